// The power modules' CAN protocol as plain facts and pure functions: the
// identifier layout, the byte codecs, the address ranges and one table of the
// module commands. No socket, clock, stream or log line: the channel
// (infy_can_comm), the device and the tools take the protocol from here.
//
// The module simulator (modsim/) and zqn-expect keep encoders of their own
// on purpose: written twice, a wrong bit position here shows as a frame
// nobody answers instead of being copied to the other side of the wire.
#pragma once

#include <cstdint>
#include <vector>

namespace InfyCAN {

// Device-number field for commands to one module / to a group.
const uint8_t DEV_ID_SINGLE = 10;  // 0x0A
const uint8_t DEV_ID_GROUP = 11;   // 0x0B
// Destination meaning all modules, or the whole system.
const uint8_t BROADCAST_ADDR = 63;  // 0x3F
// Our own bus address: source of every request, destination of every answer.
const uint8_t MONITOR_ADDR = 240;  // 0xF0
// Module and group addresses: 0 to LAST_MODULE_ADDR, and the addresses
// FIRST_SINGLE_ADDR to LAST_SINGLE_ADDR, which are always asked with device
// number 10.
const uint8_t LAST_MODULE_ADDR = 59;     // 0x3B
const uint8_t FIRST_SINGLE_ADDR = 0x80;  // 128
const uint8_t LAST_SINGLE_ADDR = 0xDF;   // 223
// Setpoint limits of one module (set_module_volt_curr), ends included.
constexpr float MODULE_MIN_VOLT = 40.0f;
constexpr float MODULE_MAX_VOLT = 1000.0f;
constexpr float MODULE_MIN_CURR = 0.0f;
constexpr float MODULE_MAX_CURR_LOW = 133.0f;
// Power-state byte of command 26.
constexpr uint8_t POWER_STATE_ON = 0x00;
constexpr uint8_t POWER_STATE_OFF = 0x01;

enum CmdID : uint8_t {
    CMD_READ_SYS_VOLT_CURR = 0x01,
    CMD_READ_MODULE_COUNT = 0x02,
    CMD_READ_MODULE_VOLT_CURR = 0x03,
    CMD_READ_MODULE_VOLT_CURR_FIX = 0x09,
    CMD_READ_MODULE_STATUS = 0x04,
    CMD_SET_VOLT_CURR = 0x1C,
    CMD_SET_SYS_VOLT_CURR = 0x1B,
    CMD_SET_POWER = 0x1A,
};

// Identifier word, bit 0 least significant:
//   31     SocketCAN EFF flag      (0 here; the send sets it)
//   30-29  SocketCAN RTR/ERR flags (0)
//   28-26  unused                  (0)
//   25-22  dev_id   (4 bits)
//   21-16  cmd_id   (6 bits)
//   15-8   dst_addr (8 bits)
//   7-0    src_addr (8 bits)
uint32_t build_can_id(uint8_t dev_id, uint8_t cmd_id, uint8_t dst_addr, uint8_t src_addr);

// The four fields of an identifier word; the flag bits and bits 28-26 play
// no part.
struct IdFields {
    uint8_t dev_id;
    uint8_t cmd_id;
    uint8_t dst_addr;
    uint8_t src_addr;
};
IdFields id_fields(uint32_t can_id);

std::vector<uint8_t> float_to_can_bytes(float value);
float can_bytes_to_float(const uint8_t* bytes);  // reads bytes[0..3], MSB first
std::vector<uint8_t> uint32_to_big_endian(uint32_t value);
uint32_t big_endian_to_uint32(const uint8_t* bytes);  // reads bytes[0..3], MSB first
// Writes bytes[0..3], MSB first.
void put_big_endian(uint32_t value, uint8_t* bytes);

// 0-59 (0x00-0x3B), 63 (broadcast) and 128-223 (0x80-0xDF).
bool is_valid_module_addr(uint8_t addr);

// ---- The module commands ----

// Every exchange the driver has with the modules, one per operation (command
// 26 has three: all modules, a group, one module).
enum class Op : uint8_t {
    READ_SYS_VOLT_CURR,
    READ_MODULE_COUNT,
    READ_MODULE_VOLT_CURR,
    READ_MODULE_VOLT_CURR_FIX,
    READ_MODULE_STATUS,
    SET_ALL_POWER,
    SET_GROUP_POWER,
    SET_MODULE_POWER,
    SET_MODULE_VOLT_CURR,
    SET_SYS_VOLT_CURR,
};
constexpr int OP_COUNT = 10;

struct CommandInfo {
    Op op;
    CmdID code;
    // Device number of the request (see request_dev_id for the exceptions).
    uint8_t dev_id;
    // Data bytes of the request, and the fewest an answer must carry; an
    // answer of a command with awaits_answer false is never waited for.
    uint8_t request_len;
    uint8_t answer_len;
    bool awaits_answer;
    // Write attempts and answer timeout the device uses for it; 0 where the
    // device does not use the command and the caller gives its own.
    int retries;
    uint32_t answer_timeout_ms;
    const char* name;
};

// The table's row of `op`.
const CommandInfo& command_info(Op op);

// The device number a request of `op` to `addr` carries: the table's, except
// for reading system or group values from an address 128-223 (10) and for
// reading the module count of a group (11; of the system, 10).
uint8_t request_dev_id(Op op, uint8_t addr);

// Whether a received frame (identifier word as the socket delivers it, flags
// included) is the answer of the module, group or system `src` to a request
// of `dev_id` and `cmd_id`: an extended data frame to MONITOR_ADDR with those
// fields. A remote frame carries no data and is never an answer.
bool is_answer(uint32_t can_id, uint8_t dev_id, uint8_t cmd_id, uint8_t src);

}  // namespace InfyCAN
