// The power modules' CAN protocol: see infy_protocol.h.
#include "infy_protocol.h"

#include <linux/can.h>

#include <cstring>

namespace InfyCAN {

namespace {

// One row per operation, in the order of Op. The setpoint commands sent to
// address 63 (every module, the whole system) await no answer, whatever
// their row says.
const CommandInfo kCommands[OP_COUNT] = {
    {Op::READ_SYS_VOLT_CURR, CMD_READ_SYS_VOLT_CURR, DEV_ID_GROUP, 0, 8, true, 0, 0,
     "read system voltage and current"},
    {Op::READ_MODULE_COUNT, CMD_READ_MODULE_COUNT, DEV_ID_SINGLE, 8, 3, true, 3, 1000,
     "read module count"},
    {Op::READ_MODULE_VOLT_CURR, CMD_READ_MODULE_VOLT_CURR, DEV_ID_SINGLE, 8, 8, true, 0, 0,
     "read module voltage and current (floats)"},
    {Op::READ_MODULE_VOLT_CURR_FIX, CMD_READ_MODULE_VOLT_CURR_FIX, DEV_ID_SINGLE, 0, 8, true, 3,
     1000, "read module voltage and current"},
    {Op::READ_MODULE_STATUS, CMD_READ_MODULE_STATUS, DEV_ID_SINGLE, 0, 8, true, 3, 300,
     "read module status"},
    // The device passes 200 ms, which no wait uses.
    {Op::SET_ALL_POWER, CMD_SET_POWER, DEV_ID_SINGLE, 1, 0, false, 3, 200, "all modules on/off"},
    {Op::SET_GROUP_POWER, CMD_SET_POWER, DEV_ID_GROUP, 1, 1, true, 0, 0, "group on/off"},
    // A fixed answer wait of its own; the answer's contents are not examined.
    {Op::SET_MODULE_POWER, CMD_SET_POWER, DEV_ID_SINGLE, 1, 0, true, 0, 200, "module on/off"},
    {Op::SET_MODULE_VOLT_CURR, CMD_SET_VOLT_CURR, DEV_ID_SINGLE, 8, 0, true, 3, 1000,
     "module setpoint"},
    {Op::SET_SYS_VOLT_CURR, CMD_SET_SYS_VOLT_CURR, DEV_ID_GROUP, 8, 0, true, 0, 0,
     "system or group setpoint"},
};

}  // namespace

// The masks cut dev_id to 4 bits and cmd_id to 6, so a value that is too wide loses its upper bits
// instead of spilling into a neighbouring field. Example: device 11, command 0x1A, destination 5,
// source 240 give 0x02DA05F0.
uint32_t build_can_id(uint8_t dev_id, uint8_t cmd_id, uint8_t dst_addr, uint8_t src_addr) {
    return ((static_cast<uint32_t>(dev_id) << 22) & 0x03C00000u) |
           ((static_cast<uint32_t>(cmd_id) << 16) & 0x003F0000u) |
           (static_cast<uint32_t>(dst_addr) << 8) | static_cast<uint32_t>(src_addr);
}

// Inverse of build_can_id for fields within their widths: 0x82DA05F0, with the EFF flag set, still
// gives 11, 0x1A, 5 and 240.
IdFields id_fields(uint32_t can_id) {
    const uint32_t word = can_id & ~(CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG);
    IdFields f;
    f.dev_id = static_cast<uint8_t>((word >> 22) & 0x0F);
    f.cmd_id = static_cast<uint8_t>((word >> 16) & 0x3F);
    f.dst_addr = static_cast<uint8_t>((word >> 8) & 0xFF);
    f.src_addr = static_cast<uint8_t>(word & 0xFF);
    return f;
}

std::vector<uint8_t> float_to_can_bytes(float value) {
    uint32_t bits;
    static_assert(sizeof(bits) == sizeof(value), "float must be 32 bits");
    // Copying the bytes takes the float's bit pattern unchanged; a cast would convert the number
    // instead. 1.0f becomes 0x3F800000 and goes out as 3F 80 00 00.
    std::memcpy(&bits, &value, sizeof(bits));
    return uint32_to_big_endian(bits);
}

float can_bytes_to_float(const uint8_t* bytes) {
    uint32_t bits = big_endian_to_uint32(bytes);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Shifting the value makes the result independent of the host's byte order: 1000 gives 00 00 03
// E8.
std::vector<uint8_t> uint32_to_big_endian(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

uint32_t big_endian_to_uint32(const uint8_t* bytes) {
    // Each byte is widened to unsigned before the shift; as a promoted signed int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Same byte order as uint32_to_big_endian, but written to the caller's four bytes without
// allocating a vector.
void put_big_endian(uint32_t value, uint8_t* bytes) {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// Refuses 60-62, 64-127 and 224-255, and so MONITOR_ADDR (240) as a target.
bool is_valid_module_addr(uint8_t addr) {
    return addr <= LAST_MODULE_ADDR || addr == BROADCAST_ADDR ||
           (addr >= FIRST_SINGLE_ADDR && addr <= LAST_SINGLE_ADDR);
}

const CommandInfo& command_info(Op op) {
    // The operation's value is the row index, unchecked, so a new Op needs its row at the same
    // position and a larger OP_COUNT.
    return kCommands[static_cast<int>(op)];
}

uint8_t request_dev_id(Op op, uint8_t addr) {
    // The broadcast address 63 lies above LAST_MODULE_ADDR (59), so without its own test a system
    // read would go out with device number 10 instead of 11.
    if (op == Op::READ_SYS_VOLT_CURR && addr != BROADCAST_ADDR && addr > LAST_MODULE_ADDR) {
        return DEV_ID_SINGLE;
    }
    if (op == Op::READ_MODULE_COUNT && addr != BROADCAST_ADDR) {
        return DEV_ID_GROUP;
    }
    return command_info(op).dev_id;
}

bool is_answer(uint32_t can_id, uint8_t dev_id, uint8_t cmd_id, uint8_t src) {
    // Tested on the raw word, because id_fields drops the flags.
    if ((can_id & CAN_EFF_FLAG) == 0 || (can_id & CAN_RTR_FLAG) != 0) {
        return false;
    }
    const IdFields f = id_fields(can_id);
    // An answer carries the request's addresses swapped: request 0x028905F0 to module 5 is matched
    // by 0x8289F005 as received.
    return f.dev_id == dev_id && f.cmd_id == cmd_id && f.src_addr == src &&
           f.dst_addr == MONITOR_ADDR;
}

}  // namespace InfyCAN
