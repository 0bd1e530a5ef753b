// The CAN_RAW socket options and who receives a frame, as the kernel's raw
// CAN protocol decides it. Shared by the in-process bus (vcan.cpp) and the
// bus daemon (zqn-vcand.cpp).
#pragma once

#include <linux/can.h>
#include <linux/can/raw.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcan {

// The options of one raw socket, with the kernel's defaults.
struct RawOpts {
    bool loopback = true;                            // CAN_RAW_LOOPBACK
    bool recv_own = false;                           // CAN_RAW_RECV_OWN_MSGS
    bool fd_frames = false;                          // CAN_RAW_FD_FRAMES
    bool join = false;                               // CAN_RAW_JOIN_FILTERS
    uint32_t err_mask = 0;                           // CAN_RAW_ERR_FILTER, CAN_ERR_MASK bits
    std::vector<struct can_filter> filters{{0, 0}};  // one filter passing all
};

// Whether filter `f` passes `id`, with the kernel's rule: a filter whose mask
// holds CAN_ERR_FLAG concerns error frames only and passes those sharing a bit
// with the mask; any other filter passes a frame that is no error frame when
// (id & mask) == (filter id & mask), or != for CAN_INV_FILTER. A mask naming
// CAN_EFF_FLAG on a standard-id filter compares the 11 standard bits only.
inline bool filter_passes(const struct can_filter& f, canid_t id) {
    canid_t fid = f.can_id;
    canid_t mask = f.can_mask;
    if (mask & CAN_ERR_FLAG) {
        return (id & CAN_ERR_FLAG) && (id & mask & CAN_ERR_MASK);
    }
    if (id & CAN_ERR_FLAG) {
        return false;
    }
    bool inverted = fid & CAN_INV_FILTER;
    if ((mask & CAN_EFF_FLAG) && !(fid & CAN_EFF_FLAG)) {
        mask &= CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG;
    }
    fid &= mask;
    return inverted ? (id & mask) != fid : (id & mask) == fid;
}

// Whether a socket with options `o` receives a frame with identifier `id`
// (sender and loopback already decided): error frames pass the error mask or
// an error filter, others a filter; with CAN_RAW_JOIN_FILTERS every filter
// must pass. No filters at all: only error frames the mask names.
inline bool raw_accepts(const RawOpts& o, canid_t id) {
    size_t matches = 0;
    if ((id & CAN_ERR_FLAG) && (id & o.err_mask & CAN_ERR_MASK)) {
        matches++;
    }
    for (const struct can_filter& f : o.filters) {
        matches += filter_passes(f, id) ? 1 : 0;
    }
    if (matches == 0) {
        return false;
    }
    return !o.join || o.filters.size() <= 1 || matches >= o.filters.size();
}

}  // namespace vcan
