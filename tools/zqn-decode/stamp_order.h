// Live frames put back in bus order. On a machine with more than one CPU
// the kernel may hand a module's fast answer to a monitoring socket before
// the request that caused it; the receive time stamps (taken as each frame
// entered the stack) keep the bus's order. StampOrder holds each frame for
// `hold_us` after its stamp and gives the held frames out in stamp order.
// A frame that arrives later than that is given out at once, after those
// already given: never dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "report.h"

namespace zqndecode {

class StampOrder {
  public:
    explicit StampOrder(int64_t hold_us) : hold_us_(hold_us) {}

    void push(const FrameIn& in);
    // The frames whose stamp is at least `hold_us` before `now_us`, oldest
    // first (frames of equal stamps in arrival order).
    std::vector<FrameIn> due(int64_t now_us);
    // Every frame still held, oldest first.
    std::vector<FrameIn> rest();
    // The latest time whose frames have all been given out: a request's
    // timeout may be judged up to here.
    int64_t settled(int64_t now_us) const { return now_us - hold_us_; }
    size_t held() const { return held_.size(); }

  private:
    int64_t hold_us_;
    std::vector<FrameIn> held_;  // in stamp order
};

}  // namespace zqndecode
