// The charger device's data record: published under data id 6400 and cached
// by the host byte for byte, so this layout binds every reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_interface.h"

#define QXR_MAX_MODULES 16

// Id under which the device publishes this record (the block id of SendSP).
// The record's own data_id field is another number: the data id the host
// gave the device's Init.
constexpr int QXR_RECORD_ID = 6400;

// The device's DeviceIoControl codes: a voltage and current setpoint (JSON
// text), a power command (two bytes); any other code, the idle one among
// them, reads back the outcome of the last command that reached the modules.
constexpr int QXR_IOCTL_IDLE = 0;
constexpr int QXR_IOCTL_SET_VOLT_CURR = 51;
constexpr int QXR_IOCTL_POWER = 53;

#pragma pack(push, 1)
// Slot i describes the module at CAN address i. Native byte order
// (little-endian on the target), IEEE-754 single floats, no padding.
struct QXRChargerZQN_Data_t {
    uint32_t data_id;                                // 0   the data id the host gave Init
    uint32_t module_number;                          // 4   accepted module count
    float module_voltage[QXR_MAX_MODULES];           // 8   V
    float module_current[QXR_MAX_MODULES];           // 72  A
    float module_charge_ah[QXR_MAX_MODULES];         // 136 Ah
    uint8_t module_status[QXR_MAX_MODULES];          // 200 1 = switched on by the last command
    int8_t module_temp[QXR_MAX_MODULES];             // 216 degrees Celsius
    uint8_t module_walkin_enabled[QXR_MAX_MODULES];  // 232 1 = the module reports walk-in enabled
    uint8_t module_comm_error[QXR_MAX_MODULES];      // 248 1 = a read failed or module reports it
    uint8_t module_over_temp[QXR_MAX_MODULES];       // 264 1 = the module reports over-temperature
    uint8_t module_fault[QXR_MAX_MODULES];           // 280 1 = the module reports a fault
    tele_c_time update_time;                         // 296 time of the latest publication
};
#pragma pack(pop)

static_assert(sizeof(QXRChargerZQN_Data_t) == 303, "record must be 303 packed bytes");
static_assert(offsetof(QXRChargerZQN_Data_t, data_id) == 0, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_number) == 4, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_voltage) == 8, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_current) == 72, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_charge_ah) == 136, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_status) == 200, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_temp) == 216, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_walkin_enabled) == 232, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_comm_error) == 248, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_over_temp) == 264, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, module_fault) == 280, "layout");
static_assert(offsetof(QXRChargerZQN_Data_t, update_time) == 296, "layout");
// The time stamp's own layout, which the record's last 7 bytes take.
static_assert(offsetof(tele_c_time, year) == 0, "layout");
static_assert(offsetof(tele_c_time, month) == 2, "layout");
static_assert(offsetof(tele_c_time, day) == 3, "layout");
static_assert(offsetof(tele_c_time, hour) == 4, "layout");
static_assert(offsetof(tele_c_time, minute) == 5, "layout");
static_assert(offsetof(tele_c_time, second) == 6, "layout");
