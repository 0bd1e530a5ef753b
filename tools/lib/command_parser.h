// The host program's command language: one command per line of standard
// input. Parsing is pure (no device, no I/O), so a refused line never reaches
// the device. Device commands are reduced to what DeviceIoControl takes: a
// code and an input buffer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "QXRChargerZQN_interface.h"

namespace zqntools {

// DeviceIoControl codes, the device's own: setpoint and power; any other code
// reads back the outcome of the last command that reached the modules (the
// host uses the idle state's code).
constexpr int IOCTL_SET_VOLT_CURR = QXR_IOCTL_SET_VOLT_CURR;
constexpr int IOCTL_POWER = QXR_IOCTL_POWER;
constexpr int IOCTL_READ_BACK = QXR_IOCTL_IDLE;
// Largest input buffer a raw ioctl may carry.
constexpr size_t MAX_IOCTL_PAYLOAD = 4096;

enum class CommandKind {
    Empty,     // blank line or comment: nothing to do
    Set,       // set <volts> <amps>
    On,        // on
    Off,       // off
    ReadBack,  // status | readback
    Ioctl,     // ioctl <code> [payload]
    Payload,   // payload [bit|reg] [len]
    Wait,      // wait [rounds] [timeout-seconds]
    Echo,      // echo <text>
    Help,      // help
    Quit,      // quit | exit
};

struct Command {
    CommandKind kind = CommandKind::Empty;
    // Device commands (Set, On, Off, ReadBack, Ioctl): the DeviceIoControl
    // code and input. `null_input` passes a null pointer (size 0).
    int code = 0;
    std::vector<unsigned char> input;
    bool null_input = true;
    // Set: what the person asked for, in V and A (total current).
    double volts = 0.0;
    double amps = 0.0;
    // Payload: table type (0 bit, 1 register) and length.
    unsigned tab = 1;
    size_t len = 0;
    // Wait: publications to wait for and the limit in seconds.
    unsigned rounds = 1;
    double timeout_s = 30.0;
    // Echo: the text.
    std::string text;
    // Quit: "quit!", leave without asking.
    bool force = false;
};

struct ParseResult {
    bool ok = false;
    Command cmd;
    std::string error;  // set when !ok: what is wrong, for the person
};

// Parses one line (without its newline; a trailing '\r' is ignored). Blank
// lines and lines starting with '#' give CommandKind::Empty. Never throws.
ParseResult parse_command(const std::string& line);

// The control document for a setpoint in V and A (total current):
// {"voltage": <volts*10>, "current": <amps*10>}, in the device's 0.1 V / 0.1 A.
std::string setpoint_document(double volts, double amps);

// The help text, several lines, each ending in '\n'.
std::string command_help();

}  // namespace zqntools
