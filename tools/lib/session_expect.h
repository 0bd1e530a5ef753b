// The CAN frames a scripted host session must produce, derived from the
// script itself, and a check of a bus monitor's log (candump -L lines)
// against them. For the session on the module simulator: its answers follow
// the simulator's model (modules start off without a setpoint; on with a
// setpoint they output exactly the setpoint; answers to setpoints echo the
// request's 8 bytes).
//
// A frame is written as candump writes it without time and interface:
// "ID#DATA", ID 8 upper-case hex digits for an extended frame, DATA upper-case
// hex, two digits a byte. An expectation is a POSIX extended regular
// expression that must match the whole text: most are literal frames, a few
// leave answer bytes open ([0-9A-F]{16}).
//
// The identifiers and payloads are written here from the modules' protocol
// as documented, not through the driver's code: a fault in the driver's
// encoding must show up as a mismatch, not be copied into the expectation.
#pragma once

#include <string>
#include <vector>

namespace zqntools {

struct ExpectedFrame {
    std::string pattern;  // ERE over "ID#DATA", anchored at both ends
    std::string note;     // what the frame is, for people
};

// The frames of a session of the host with `modules` modules ("addr" equal to
// the simulator's count) that runs the command lines of `script`:
// the module initialisation first; every "wait n" then adds n polling rounds;
// set, on and off add their frames where they stand; quit ends the script.
// False with `error` set for a line that does not parse, a frame-producing
// command before the first wait (it would race the initialisation), a raw
// ioctl with code 51 or 53 (not derivable), or `modules` outside 1..16.
bool expected_session(const std::vector<std::string>& script, unsigned modules,
                      std::vector<ExpectedFrame>& out, std::string& error);

// The "ID#DATA" part of one candump -L line "(time) iface ID#DATA", as
// cantext::frame_text writes it. False for lines of another form (blank
// lines, comments, a garbled line).
bool candump_frame_text(const std::string& line, std::string& out);

// The frames of a candump -L log in bus order: by time stamp, keeping the
// log's order for equal stamps. A monitor on a multi-core kernel can log an
// answer before the request it answers; the stamps keep the true order.
std::vector<std::string> frames_in_bus_order(const std::vector<std::string>& log);

struct CheckResult {
    bool ok = false;
    std::string report;  // one line per mismatch, or a summary when ok
};

// Compares frames (in "ID#DATA" form, in bus order) with the expectation:
// same number, each matching its pattern in order.
CheckResult check_frames(const std::vector<ExpectedFrame>& expected,
                         const std::vector<std::string>& frames);

}  // namespace zqntools
