// Shared pieces of the libFuzzer targets: a byte reader over the input, the
// in-process virtual bus with can0, frames queued from the modules' side, and
// the white-box door into the device (QXRChargerZQNTestAccess, shared with the
// device tests).
//
// All targets run on the in-process virtual bus (libzqnvcan): frames injected
// on can0 land in the receive queue of every socket bound to it, so a target
// queues the modules' "answers" before it calls the operation under test and
// the operation reads them off its socket without any peer thread.
//
// Single-threaded use only (libFuzzer calls a target from one thread).
#pragma once

#include <linux/can.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "test_access/device_test_access.h"
#include "QXRChargerZQN.h"
#include "vcan.h"

namespace zqnfuzz {

// Reads the fuzzer's bytes front to back; past the end every read gives 0.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t u8() {
        if (n_ == 0) {
            return 0;
        }
        --n_;
        return *p_++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(u8()) << (8 * i);
        }
        return v;
    }
    float f32() {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    size_t left() const { return n_; }
    const uint8_t* rest() const { return p_; }
    void skip_all() { n_ = 0; }

  private:
    const uint8_t* p_;
    size_t n_;
};

// Stops the process with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what) {
    fprintf(stderr, "zqnfuzz: invariant broken: %s\n", what);
    abort();
}

// The in-process bus with interface can0, once per process.
inline void bus_once() {
    static bool done = false;
    if (!done) {
        vcan::enable_inprocess();
        if (vcan::add_interface("can0") <= 0) {
            fail("vcan::add_interface(can0)");
        }
        done = true;
    }
}

// An open channel on can0, as InitSetting makes it.
inline std::unique_ptr<InfyCANComm> open_can0() {
    std::unique_ptr<InfyCANComm> c(new InfyCANComm("can0"));
    if (c->init() != InfyCAN::ERR_SUCCESS) {
        fail("InfyCANComm::init on the virtual can0");
    }
    return c;
}

// Identifier word of the answer a module sends the monitor (extended flag
// set): the request's device number and command, source `src`, destination
// 0xF0.
inline uint32_t answer_id(uint8_t dev, uint8_t cmd, uint8_t src) {
    return CAN_EFF_FLAG | (static_cast<uint32_t>(dev & 0x0F) << 22) |
           (static_cast<uint32_t>(cmd & 0x3F) << 16) |
           (static_cast<uint32_t>(InfyCAN::MONITOR_ADDR) << 8) | src;
}

// Queues one frame on can0 as another node's. Lengths above 8 are cut to
// their remainder (the bus refuses them).
inline void inject(uint32_t id_word, uint8_t len, const uint8_t* data) {
    struct can_frame f;
    std::memset(&f, 0, sizeof f);
    f.can_id = id_word;
    f.can_dlc = static_cast<uint8_t>(len % 9);
    std::memcpy(f.data, data, f.can_dlc);
    if (!vcan::inject("can0", f)) {
        fail("vcan::inject on can0");
    }
}

// One awaited answer as the fuzzer shapes it.
struct Answer {
    uint8_t dev;
    uint8_t cmd;
    uint8_t src;
};

// Queues the modules' side of an exchange of `steps` awaited answers, in
// order. Each record of the input is 14 bytes: a control byte, the 32-bit
// identifier word, a length byte and 8 data bytes. Control bit 0 makes the
// record the answer of the current step (its identifier replaced by the
// proper one, the remote flag kept from the input) and moves on to the next
// step, unless the record is an error frame; otherwise it is an arbitrary
// frame between answers. A remote frame with the answer's identifier is no
// answer, so the step stays where it is. At most
// `max_records` records are read. Steps the input left unanswered get a
// proper 8-byte zero answer, so no wait runs into its timeout and an
// execution stays fast.
inline void queue_exchange(Bytes& in, const Answer* steps, size_t count, size_t max_records) {
    size_t step = 0;
    for (size_t r = 0; r < max_records && in.left() >= 14; ++r) {
        const uint8_t control = in.u8();
        uint32_t id = in.u32();
        const uint8_t len = in.u8();
        uint8_t data[8];
        for (uint8_t& b : data) {
            b = in.u8();
        }
        // An error frame is never an answer: a raw socket without the error
        // filter (the channel's) does not receive it, as on the kernel, so
        // it stays an arbitrary frame and the step waits for the next record.
        if ((control & 1) != 0 && step < count && (id & CAN_ERR_FLAG) == 0) {
            const Answer& a = steps[step];
            const uint32_t remote = id & CAN_RTR_FLAG;
            id = answer_id(a.dev, a.cmd, a.src) | remote;
            if (remote == 0) {
                ++step;
            }
        }
        inject(id, len, data);
    }
    const uint8_t zeros[8] = {};
    for (; step < count; ++step) {
        inject(answer_id(steps[step].dev, steps[step].cmd, steps[step].src), 8, zeros);
    }
}

}  // namespace zqnfuzz
