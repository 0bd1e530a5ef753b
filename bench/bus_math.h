// Wire time of classic CAN frames with 29-bit identifiers at 125 kbit/s, and
// the split of a recorded stretch of traffic into requests and answers.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <vector>

#include "infy_protocol.h"
#include "modsim/modsim.h"
#include "vcan.h"

namespace zqnbench {

// 8 us per bit at 125 kbit/s.
constexpr double kBitUs = 8.0;
// Our bus address: source of every request, destination of every answer.
constexpr uint8_t kMonitor = InfyCAN::MONITOR_ADDR;

// Bits of a 29-bit data frame with `len` data bytes, interframe space
// included, without stuffing (67 for 0 bytes, 131 for 8): the count the
// simulator paces its bus by, one formula for both.
using modsim::frame_bits;

// The same with the most stuff bits the frame can carry: one per 4 bits of
// the 54 + 8 * len stuffed bits (start of frame to CRC) after the first
// (80 for 0 bytes, 160 for 8).
inline int frame_bits_worst(int len) {
    return frame_bits(len) + (53 + 8 * len) / 4;
}

inline uint8_t id_src(canid_t id) {
    return InfyCAN::id_fields(id).src_addr;
}
inline uint8_t id_dst(canid_t id) {
    return InfyCAN::id_fields(id).dst_addr;
}
inline uint8_t id_cmd(canid_t id) {
    return InfyCAN::id_fields(id).cmd_id;
}

// Microseconds of a record's time stamp (wall clock, as the bus takes it).
inline int64_t record_us(const vcan::Record& r) {
    return static_cast<int64_t>(r.ts.tv_sec) * 1000000 + r.ts.tv_usec;
}

// Bus time of a set of frames, in microseconds.
struct BusTime {
    double nominal_us = 0;
    double worst_us = 0;
    int frames = 0;
};

inline void add_frame(BusTime& t, int len) {
    t.nominal_us += frame_bits(len) * kBitUs;
    t.worst_us += frame_bits_worst(len) * kBitUs;
    ++t.frames;
}

// The recorded frames whose time stamp lies in [from_us, to_us].
inline std::vector<vcan::Record> frames_between(const std::vector<vcan::Record>& recs,
                                                int64_t from_us, int64_t to_us) {
    std::vector<vcan::Record> out;
    for (const vcan::Record& r : recs) {
        const int64_t t = record_us(r);
        if (t >= from_us && t <= to_us) {
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace zqnbench
