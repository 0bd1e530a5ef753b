/*
 * Classifies a CAN frame and unpacks its values into a Decoded. decode_frame() filters in steps:
 * error frames first, then standard identifiers, identifiers with unused bits set, other device
 * numbers and remote frames, each leaving with a reason. What remains is sorted by which end is
 * the monitor, and requests and answers go on to decode_request() or decode_answer(). The protocol
 * table, reached through command_row(), sets how long an answer must be. Nothing is kept between
 * calls, so each frame is read by itself.
 */
#include "frame_decode.h"

#include <cstdio>

#include "error_frame.h"
#include "infy_protocol.h"

namespace zqndecode {

using namespace InfyCAN;

namespace {

// Bits 28-26 of the identifier: always zero in this protocol.
constexpr uint32_t UNUSED_ID_BITS = 0x1C000000u;

// Minimum data length of an answer, per command (0: anything goes).
unsigned answer_min_len(const Decoded& d) {
    const CommandInfo* row = command_row(d.dev, d.cmd);
    return row ? row->answer_len : 0;
}

// Fills at most one group of values, and none when the data is shorter than the table asks. The
// read cases index the bytes without a check of their own, so the table's answer_len has to cover
// them: 8 bytes for voltage and current, 3 for the count, 7 for the status.
void decode_answer(Decoded& d) {
    const unsigned need = answer_min_len(d);
    if (d.data.size() < need) {
        d.short_len = true;
        d.need_len = need;
        return;
    }
    const uint8_t* b = d.data.data();
    switch (d.cmd) {
        case CMD_READ_SYS_VOLT_CURR:
        case CMD_READ_MODULE_VOLT_CURR:
            d.has_float_vi = true;
            d.voltage_v = can_bytes_to_float(b);
            d.current_a = can_bytes_to_float(b + 4);
            break;
        case CMD_READ_MODULE_VOLT_CURR_FIX:
            d.has_fixed_vi = true;
            d.voltage_mv = big_endian_to_uint32(b);
            d.current_ma = big_endian_to_uint32(b + 4);
            break;
        case CMD_READ_MODULE_COUNT:
            d.has_count = true;
            d.count = b[2];
            d.count_format_bad = b[0] != 0 || b[1] != 0;
            break;
        case CMD_READ_MODULE_STATUS:
            d.has_status = true;
            d.group = b[2];
            // The temperature is signed: 0xF6 is -10, where the plain byte would give 246.
            d.temp_c = static_cast<int8_t>(b[4]);
            d.walkin = (b[5] & 0x40) != 0;
            d.comm_error = (b[6] & 0x80) != 0;
            d.over_temp = (b[6] & 0x10) != 0;
            d.fault = (b[6] & 0x02) != 0;
            break;
        case CMD_SET_POWER:
            // If the table asks for no data here, an empty answer gets this far, and b must then
            // not be read.
            if (!d.data.empty()) {
                d.has_power = true;
                // Zero means on; any other value reads as off.
                d.power_on = b[0] == 0x00;
            }
            break;
        case CMD_SET_SYS_VOLT_CURR:
        case CMD_SET_VOLT_CURR:
            if (d.data.size() >= 8) {
                d.has_setpoint = true;
                d.setpoint_mv = big_endian_to_uint32(b);
                d.setpoint_ma = big_endian_to_uint32(b + 4);
            }
            break;
        default:
            break;
    }
}

// The table's length is for answers, so the lengths of requests are given here: 1 byte for power,
// 8 for the two 32-bit setpoints.
void decode_request(Decoded& d) {
    const uint8_t* b = d.data.data();
    switch (d.cmd) {
        case CMD_SET_POWER:
            if (d.data.empty()) {
                d.short_len = true;
                d.need_len = 1;
            } else {
                d.has_power = true;
                d.power_on = b[0] == 0x00;
            }
            break;
        case CMD_SET_SYS_VOLT_CURR:
        case CMD_SET_VOLT_CURR:
            if (d.data.size() < 8) {
                d.short_len = true;
                d.need_len = 8;
            } else {
                d.has_setpoint = true;
                d.setpoint_mv = big_endian_to_uint32(b);
                d.setpoint_ma = big_endian_to_uint32(b + 4);
            }
            break;
        default:
            break;  // the reads carry no values
    }
}

}  // namespace

// False for anything but a request, and for a broadcast power or setpoint write. A broadcast read
// still expects an answer.
bool answer_expected(const Decoded& d) {
    const bool broadcast_write =
        d.dst == BROADCAST_ADDR &&
        (d.cmd == CMD_SET_POWER || d.cmd == CMD_SET_SYS_VOLT_CURR || d.cmd == CMD_SET_VOLT_CURR);
    return d.kind == Kind::Request && !broadcast_write;
}

Decoded decode_frame(const struct can_frame& f) {
    Decoded d;
    // A length above 8 would run past f.data when the bytes are copied.
    const uint8_t len = f.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : f.len;
    d.extended = (f.can_id & CAN_EFF_FLAG) != 0;
    d.remote = (f.can_id & CAN_RTR_FLAG) != 0;
    // This comes before any use of the identifier as an address, because its bits are error
    // classes in such a frame.
    if (f.can_id & CAN_ERR_FLAG) {
        d.kind = Kind::Error;
        d.id = f.can_id & CAN_ERR_MASK;
        d.data.assign(f.data, f.data + len);
        d.other_reason = error_frame_text(f);
        return d;
    }
    d.id = f.can_id & (d.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    // A remote frame can state a length but carries no data, so data stays empty.
    if (!d.remote) {
        d.data.assign(f.data, f.data + len);
    }
    // kind is still Other from its initializer, so this return and the ones below need only a
    // reason.
    if (!d.extended) {
        d.other_reason = "standard identifier";
        return d;
    }
    if (d.id & UNUSED_ID_BITS) {
        d.other_reason = "identifier bits 28-26 set";
        return d;
    }
    const IdFields fields = id_fields(f.can_id);
    d.dev = fields.dev_id;
    d.cmd = fields.cmd_id;
    d.dst = fields.dst_addr;
    d.src = fields.src_addr;
    if (d.dev != DEV_ID_SINGLE && d.dev != DEV_ID_GROUP) {
        char why[32];
        std::snprintf(why, sizeof why, "device number %u", d.dev);
        d.other_reason = why;
        return d;
    }
    if (d.remote) {
        d.other_reason = "remote frame";
        return d;
    }
    // Known means that command_key() has a name for it. Its fallback, such as "cmd_0x1f", is told
    // by the prefix, so no real key may start with "cmd_".
    d.known_cmd = command_key(d.cmd).rfind("cmd_", 0) != 0;
    // The source is tested first, so a frame from the monitor to itself counts as a request.
    if (d.src == MONITOR_ADDR) {
        d.kind = Kind::Request;
        decode_request(d);
    } else if (d.dst == MONITOR_ADDR) {
        d.kind = Kind::Answer;
        decode_answer(d);
    } else {
        d.kind = Kind::Foreign;
    }
    return d;
}

std::string command_key(uint8_t cmd) {
    switch (cmd) {
        case CMD_READ_SYS_VOLT_CURR:
            return "sys_volt_curr";
        case CMD_READ_MODULE_COUNT:
            return "module_count";
        case CMD_READ_MODULE_VOLT_CURR:
            return "volt_curr";
        case CMD_READ_MODULE_VOLT_CURR_FIX:
            return "volt_curr_fixed";
        case CMD_READ_MODULE_STATUS:
            return "status";
        case CMD_SET_POWER:
            return "power";
        case CMD_SET_SYS_VOLT_CURR:
            return "set_sys_volt_curr";
        case CMD_SET_VOLT_CURR:
            return "set_volt_curr";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "cmd_0x%02x", cmd);
    return buf;
}

std::string command_text(uint8_t cmd) {
    switch (cmd) {
        case CMD_READ_SYS_VOLT_CURR:
            return "read V/I total";
        case CMD_READ_MODULE_COUNT:
            return "read count";
        case CMD_READ_MODULE_VOLT_CURR:
            return "read V/I float";
        case CMD_READ_MODULE_VOLT_CURR_FIX:
            return "read V/I mV/mA";
        case CMD_READ_MODULE_STATUS:
            return "read status";
        case CMD_SET_POWER:
            return "power on/off";
        case CMD_SET_SYS_VOLT_CURR:
            return "set total V/I";
        case CMD_SET_VOLT_CURR:
            return "set V/I";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "cmd 0x%02X", cmd);
    return buf;
}

const CommandInfo* command_row(uint8_t dev, uint8_t cmd) {
    const CommandInfo* first = nullptr;
    for (int i = 0; i < OP_COUNT; ++i) {
        const CommandInfo& row = command_info(static_cast<Op>(i));
        if (row.code != cmd) {
            continue;
        }
        if (row.dev_id == dev) {
            return &row;
        }
        // Kept as the fallback while the search goes on for a row with the exact device number.
        if (!first) {
            first = &row;
        }
    }
    return first;
}

// dev only picks the word for a low address, so 1 is "group 1" or "module 1"; the monitor and the
// broadcast address read the same for both.
std::string address_name(uint8_t dev, uint8_t addr) {
    if (addr == MONITOR_ADDR) {
        return "monitor";
    }
    if (addr == BROADCAST_ADDR) {
        return "broadcast";
    }
    if (addr <= LAST_MODULE_ADDR) {
        return (dev == DEV_ID_GROUP ? "group " : "module ") + std::to_string(addr);
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "address 0x%02X", addr);
    return buf;
}

}  // namespace zqndecode
