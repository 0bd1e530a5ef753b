// Shared pieces of the libFuzzer targets: a byte reader over the input, the
// in-process virtual bus with can0, frames queued from the modules' side, and
// the white-box door into the device (QXRChargerZQNTestAccess, shared with the
// device tests).
//
// All targets run on the in-process virtual bus (libzqnvcan): frames injected
// on can0 land in the receive queue of every socket bound to it. A target
// arms the modules' "answers" before it calls the operation under test; the
// bus's write hook injects them right after each request is written (the
// channel drops whatever was waiting before), and the operation reads them
// off its socket without any peer thread.
//
// Single-threaded use only (libFuzzer calls a target from one thread).
#pragma once

#include <linux/can.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// While it lives, calls `answer` with every request written on can0, from
// the bus's write hook: right after the request is on the bus, on the
// writing thread, so what it injects is queued after the request (an answer
// waiting before its request is written is an earlier request's, and the
// channel drops it).
class OnRequest {
  public:
    explicit OnRequest(std::function<void(const struct can_frame&)> answer) {
        vcan::on_write("can0", std::move(answer));
    }
    ~OnRequest() { vcan::on_write("can0", nullptr); }
    OnRequest(const OnRequest&) = delete;
    OnRequest& operator=(const OnRequest&) = delete;
};

// One awaited answer as the fuzzer shapes it.
struct Answer {
    uint8_t dev;
    uint8_t cmd;
    uint8_t src;
};

// The modules' side of an exchange of awaited answers, built by
// queue_exchange: batch k is injected right after the first request written
// on can0 for step k (its device number and command, to the step's source)
// once batch k - 1 went out; other requests get nothing. With no step, the
// one batch goes out after the first request. As long as the object lives.
class Exchange {
  public:
    Exchange(std::vector<Answer> steps, std::vector<std::vector<struct can_frame>> batches)
        : steps_(std::move(steps)),
          batches_(std::move(batches)),
          hook_([this](const struct can_frame& req) { answer(req); }) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

  private:
    void answer(const struct can_frame& req) {
        if (next_ >= batches_.size()) {
            return;
        }
        if (next_ < steps_.size()) {
            const InfyCAN::IdFields f = InfyCAN::id_fields(req.can_id);
            const Answer& a = steps_[next_];
            if (f.dev_id != a.dev || f.cmd_id != a.cmd || f.dst_addr != a.src) {
                return;
            }
        }
        for (const struct can_frame& f : batches_[next_++]) {
            if (!vcan::inject("can0", f)) {
                fail("vcan::inject on can0");
            }
        }
    }

    std::vector<Answer> steps_;
    std::vector<std::vector<struct can_frame>> batches_;
    size_t next_ = 0;
    OnRequest hook_;
};

// The modules' side of an exchange of `steps` awaited answers, in order.
// Each record of the input is 14 bytes: a control byte, the 32-bit
// identifier word, a length byte and 8 data bytes. Control bit 0 makes the
// record the answer of the current step (its identifier replaced by the
// proper one, the remote flag kept from the input) and moves on to the next
// step, unless the record is an error frame; otherwise it is an arbitrary
// frame between answers. A remote frame with the answer's identifier is no
// answer, so the step stays where it is. At most `max_records` records are
// read. Steps the input left unanswered get a proper 8-byte zero answer, so
// no wait runs into its timeout and an execution stays fast. The frames up
// to and including step k's answer come right after step k's request, the
// frames after the last answer with it too (with the first request when no
// answer is awaited; see Exchange). Lengths above 8 are cut to their remainder (the bus
// refuses them).
inline std::unique_ptr<Exchange> queue_exchange(Bytes& in, const Answer* steps, size_t count,
                                                size_t max_records) {
    std::vector<std::vector<struct can_frame>> batches(count == 0 ? 1 : count);
    size_t step = 0;
    auto add = [&](uint32_t id, uint8_t len, const uint8_t* data) {
        struct can_frame f;
        std::memset(&f, 0, sizeof f);
        f.can_id = id;
        f.can_dlc = static_cast<uint8_t>(len % 9);
        std::memcpy(f.data, data, f.can_dlc);
        batches[std::min(step, batches.size() - 1)].push_back(f);
    };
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
        bool answered = false;
        if ((control & 1) != 0 && step < count && (id & CAN_ERR_FLAG) == 0) {
            const Answer& a = steps[step];
            const uint32_t remote = id & CAN_RTR_FLAG;
            id = answer_id(a.dev, a.cmd, a.src) | remote;
            answered = remote == 0;
        }
        add(id, len, data);
        if (answered) {
            ++step;
        }
    }
    const uint8_t zeros[8] = {};
    for (; step < count; ++step) {
        add(answer_id(steps[step].dev, steps[step].cmd, steps[step].src), 8, zeros);
    }
    return std::unique_ptr<Exchange>(
        new Exchange(std::vector<Answer>(steps, steps + count), std::move(batches)));
}

}  // namespace zqnfuzz
