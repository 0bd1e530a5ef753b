// Records the framework shares with every device.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// A local wall-clock time as stored in published records: 7 bytes, packed,
// multi-byte fields in the machine's byte order.
struct tele_c_time {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(tele_c_time) == 7, "tele_c_time must be 7 packed bytes");
