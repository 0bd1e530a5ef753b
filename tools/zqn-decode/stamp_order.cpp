#include "stamp_order.h"

#include <algorithm>

namespace zqndecode {

void StampOrder::push(const FrameIn& in) {
    // After every frame of the same or an earlier stamp: equal stamps keep
    // their arrival order.
    auto at = std::upper_bound(held_.begin(), held_.end(), in.t_us,
                               [](int64_t t, const FrameIn& f) { return t < f.t_us; });
    held_.insert(at, in);
}

std::vector<FrameIn> StampOrder::due(int64_t now_us) {
    const int64_t until = settled(now_us);
    auto end =
        std::find_if(held_.begin(), held_.end(), [&](const FrameIn& f) { return f.t_us > until; });
    std::vector<FrameIn> out(held_.begin(), end);
    held_.erase(held_.begin(), end);
    return out;
}

std::vector<FrameIn> StampOrder::rest() {
    std::vector<FrameIn> out;
    out.swap(held_);
    return out;
}

}  // namespace zqndecode
