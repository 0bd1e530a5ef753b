// One CAN frame read as the power-module protocol: who speaks to whom, which
// command, and the values it carries. Pure: no pairing, no output.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <string>
#include <vector>

#include "infy_protocol.h"

namespace zqndecode {

enum class Kind {
    Request,  // from the monitor (source 0xF0)
    Answer,   // to the monitor (destination 0xF0)
    Foreign,  // protocol frame neither from nor to the monitor
    Other,    // another protocol: standard id, other device number, ...
    Error,    // a CAN error frame
};

struct Decoded {
    Kind kind = Kind::Other;
    uint32_t id = 0;  // identifier without flag bits (29 or 11 bits)
    bool extended = false;
    bool remote = false;
    std::vector<uint8_t> data;
    std::string other_reason;  // Kind::Other / Kind::Error: why

    // Identifier fields; meaningful for Request, Answer and Foreign.
    uint8_t dev = 0, cmd = 0, dst = 0, src = 0;
    bool known_cmd = false;

    // Values, each with its flag. An answer shorter than its command needs
    // has none and `short_len` set (with `need_len`).
    bool short_len = false;
    unsigned need_len = 0;
    bool has_float_vi = false;  // cmd 1, 3 answers
    float voltage_v = 0, current_a = 0;
    bool has_fixed_vi = false;  // cmd 9 answers
    uint32_t voltage_mv = 0, current_ma = 0;
    bool has_count = false;  // cmd 2 answers
    unsigned count = 0;
    bool count_format_bad = false;  // bytes 0-1 not zero
    bool has_status = false;        // cmd 4 answers
    unsigned group = 0;
    int temp_c = 0;
    bool walkin = false, comm_error = false, over_temp = false, fault = false;
    bool has_power = false;  // cmd 26: requested state, or the answered state
    bool power_on = false;
    bool has_setpoint = false;  // cmd 27, 28: request, or the answer's echo
    uint32_t setpoint_mv = 0, setpoint_ma = 0;
};

// True for the commands that send no answer: power and setpoints to 63.
bool answer_expected(const Decoded& d);

Decoded decode_frame(const struct can_frame& f);

// Short machine names ("volt_curr_fixed") and readable names ("read V/I
// mV/mA") of the commands; "cmd 0xNN" for an unknown one.
std::string command_key(uint8_t cmd);
std::string command_text(uint8_t cmd);

// The protocol table's row of command `cmd` with device number `dev`; the
// first row of `cmd` when none has that device number (a count read of a
// group, a system read from an address 128-223); nullptr for a command the
// table does not know.
const InfyCAN::CommandInfo* command_row(uint8_t dev, uint8_t cmd);

// "monitor", "module 3", "group 1", "broadcast", or "address 0x80".
std::string address_name(uint8_t dev, uint8_t addr);

}  // namespace zqndecode
