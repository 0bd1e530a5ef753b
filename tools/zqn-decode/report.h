// What zqn-decode prints: one line (or one JSON object) per frame, one per
// unanswered request, and the summary per address.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <string>

#include "frame_decode.h"
#include "tracker.h"

namespace zqndecode {

// One frame as read: its time, interface and contents.
struct FrameIn {
    int64_t t_us = 0;  // since the epoch
    std::string ifname;
    struct can_frame frame;
};

// Text: "#n  seconds since `t0_us`  direction  command  values  marks  [ID#DATA]".
std::string frame_line(const FrameIn& in, const Decoded& d, const Pairing& p, int64_t t0_us);
std::string unanswered_line(const Unanswered& u, int64_t t0_us);
// One line per address, after a heading line.
std::string summary_text(const Tracker& t);

// JSON: one object per line, without the line end. Field names are listed
// in tools/zqn-decode/README-section.md.
std::string frame_json(const FrameIn& in, const Decoded& d, const Pairing& p);
std::string unanswered_json(const Unanswered& u);
// One object per address, each on its own line.
std::string summary_json(const Tracker& t);

// Median of a list (mean of the middle two for an even count); 0 if empty.
double median(std::vector<int64_t> v);

}  // namespace zqndecode
