// Live frames put back in bus order before they are decoded: a module's
// answer read before its request (as a monitor on a multi-CPU machine can)
// is still paired with it, and no frame is ever lost to the holding.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "candump_line.h"
#include "session.h"
#include "stamp_order.h"

using namespace zqndecode;

namespace {

constexpr int64_t kHold = 50000;
constexpr int64_t kT0 = 1700000000000000;  // µs since the epoch

FrameIn frame(int64_t t_us, const char* text) {
    FrameIn in;
    in.t_us = t_us;
    in.ifname = "can0";
    std::string error;
    EXPECT_TRUE(cantext::parse_frame_text(text, in.frame, error)) << text << ": " << error;
    return in;
}

std::vector<int64_t> stamps(const std::vector<FrameIn>& frames) {
    std::vector<int64_t> out;
    for (const FrameIn& f : frames) {
        out.push_back(f.t_us);
    }
    return out;
}

// Pushed in the order a socket read them; given out in stamp order once
// held long enough, equal stamps in the order read.
TEST(StampOrder, HoldsThenGivesOutInStampOrder) {
    struct Case {
        const char* what;
        std::vector<int64_t> read;  // stamps, in the order read (µs after kT0)
        int64_t now;                // µs after kT0
        std::vector<int64_t> due;   // given out by due(now)
        std::vector<int64_t> rest;  // then still held
    };
    const std::vector<Case> cases = {
        {"answer read before its request", {900, 100}, 100 + kHold, {100}, {900}},
        {"both held long enough", {900, 100}, 900 + kHold, {100, 900}, {}},
        {"nothing held long enough", {30000, 20000}, 10000, {}, {20000, 30000}},
        {"equal stamps in the order read",
         {500, 200, 500, 200},
         600 + kHold,
         {200, 200, 500, 500},
         {}},
    };
    for (const Case& c : cases) {
        StampOrder order(kHold);
        for (size_t i = 0; i < c.read.size(); ++i) {
            FrameIn f = frame(kT0 + c.read[i], "0289F000#");
            f.frame.data[0] = uint8_t(i);  // which read it was
            order.push(f);
        }
        std::vector<FrameIn> due = order.due(kT0 + c.now);
        std::vector<int64_t> want_due, want_rest;
        for (int64_t t : c.due)
            want_due.push_back(kT0 + t);
        for (int64_t t : c.rest)
            want_rest.push_back(kT0 + t);
        EXPECT_EQ(stamps(due), want_due) << c.what;
        EXPECT_EQ(stamps(order.rest()), want_rest) << c.what;
        if (std::string(c.what) == "equal stamps in the order read") {
            ASSERT_EQ(due.size(), 4u);
            EXPECT_EQ(due[0].frame.data[0], 1);
            EXPECT_EQ(due[1].frame.data[0], 3);
            EXPECT_EQ(due[2].frame.data[0], 0);
            EXPECT_EQ(due[3].frame.data[0], 2);
        }
    }
}

// A frame that comes in after its time was settled is given out at once,
// behind those already given: decoded, never dropped.
TEST(StampOrder, ALateFrameIsStillGivenOut) {
    StampOrder order(kHold);
    order.push(frame(kT0 + 1000, "0289F000#"));
    EXPECT_EQ(order.due(kT0 + 1000 + kHold).size(), 1u);
    order.push(frame(kT0 + 500, "028900F0#"));
    std::vector<FrameIn> late = order.due(kT0 + 1001 + kHold);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].t_us, kT0 + 500);
    EXPECT_EQ(order.held(), 0u);
}

// The fault the holding mends: read as they came, an answer before its
// request is "no request" and the request later "unanswered"; put in stamp
// order they are one answered pair.
TEST(StampOrder, AnswerReadBeforeItsRequestIsPaired) {
    const FrameIn request = frame(kT0, "028900F0#");
    const FrameIn answer = frame(kT0 + 3000, "0289F000#00061A8000001D4C");

    auto types = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            Json::Value v;
            Json::Reader().parse(l, v);
            out.push_back(v["type"].asString() + (v.isMember("answers") ? " answers" : "") +
                          (v["marks"].isArray() && !v["marks"].empty()
                               ? " " + v["marks"][0].asString()
                               : ""));
        }
        return out;
    };

    Session as_read(0, true);
    std::vector<std::string> lines = as_read.frame(answer);
    for (const std::string& l : as_read.frame(request))
        lines.push_back(l);
    for (const std::string& l : as_read.finish())
        lines.push_back(l);
    EXPECT_EQ(types(lines), (std::vector<std::string>{"frame no_request", "frame", "unanswered"}))
        << ::testing::PrintToString(lines);

    Session held(0, true);
    StampOrder order(kHold);
    order.push(answer);
    order.push(request);
    lines.clear();
    for (const FrameIn& f : order.due(kT0 + 3000 + kHold)) {
        for (const std::string& l : held.frame(f))
            lines.push_back(l);
    }
    for (const std::string& l : held.tick(order.settled(kT0 + 3000 + kHold)))
        lines.push_back(l);
    for (const std::string& l : held.finish())
        lines.push_back(l);
    EXPECT_EQ(types(lines), (std::vector<std::string>{"frame", "frame answers"}))
        << ::testing::PrintToString(lines);
}

}  // namespace
