// The commands a person or a script types, carried out on the calling thread
// (DeviceIoControl may wait for a polling cycle to finish: the sampling
// thread never waits for a command, so this cannot deadlock). Results go to
// the host's output: "result: ..." lines, or JSON objects with --json.
#pragma once

#include <string>

#include <json/json.h>

#include "board.h"
#include "device_runner.h"
#include "output.h"

namespace zqnhost {

struct Host {
    Output& out;
    Board& board;
    DeviceRunner& runner;
    const Json::Value& settings;  // the device's settings (for "param2")
};

// Runs one input line. False when the host should stop (quit).
bool run_line(Host& h, const std::string& line);

}  // namespace zqnhost
