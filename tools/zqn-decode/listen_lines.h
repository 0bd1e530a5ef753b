// The listen-only view in line mode: one event or one table a line, as text
// or as JSON objects (for output that is not a terminal).
#pragma once

#include <string>

#include "listen_model.h"

namespace zqndecode {

// "18:40:02.123  text", or {"type":"event","time":"1703260800.123456",
// "clock":"18:40:02","text":...}.
std::string event_line(const Event& e, bool json);

// The table with the host's polling and the diagnosis, as of the model's
// time: ListenModel::table_one_line(), or {"type":"table",...} with
// "host", "diagnosis" (text, since) and "modules" (one object each).
std::string table_line(const ListenModel& m, bool json);

}  // namespace zqndecode
