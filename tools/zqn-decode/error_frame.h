// A CAN error frame (CAN_ERR_FLAG in the identifier, as the kernel's
// drivers report them, linux/can/error.h) in words: one entry per class of
// error it reports.
#pragma once

#include <linux/can.h>

#include <string>
#include <vector>

namespace zqndecode {

struct ErrorClass {
    std::string key;   // stable short name: "no-ack", "bus-off", "error-passive" ...
    std::string text;  // what it means at the charger
};

std::vector<ErrorClass> error_classes(const struct can_frame& f);

// The classes' texts joined by "; " ("error frame" when it names none).
std::string error_frame_text(const struct can_frame& f);

}  // namespace zqndecode
