// zqn-host polling 4 simulated modules on a zqn-vcand bus whose wire meets
// each fault of a charger's bus (zqn-vcand --fault, the faults the kernel's
// slcan driver showed in the VM, slcan/README.md) while it polls: no crash,
// every record whole, every module in communication error while the wire is
// dead, the diagnosis naming the state in words, healthy again in the first
// record after the fault ends. The cycle (time between records) under each
// fault is printed; its bound is a check that polling goes on, not a target.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "bus_programs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: the driver's slowest cycle in the VM was 7.5 s (bus-off).
constexpr double kMaxCycleS = 12.0;

// One record of zqn-host --json, when the test saw it.
struct Rec {
    Clock::time_point at;
    Json::Value v;
    bool healthy() const {
        for (const Json::Value& m : v["modules"]) {
            if (m["comm_error"].asInt() != 0) {
                return false;
            }
        }
        return v["modules"].size() == 4;
    }
    bool all_silent() const {
        for (const Json::Value& m : v["modules"]) {
            if (m["comm_error"].asInt() == 0) {
                return false;
            }
        }
        return v["modules"].size() == 4;
    }
};

class WireFault : public Bus {
  protected:
    // zqn-host polling 4 modules (module ADDR at 30 + ADDR degrees, so that
    // an answer taken for another module's shows).
    void start_polling() {
        if (on_kernel_bus()) {
            GTEST_SKIP() << "the faults are the virtual bus's (zqn-vcand --fault); this run is on "
                            "the kernel's can0";
        }
        start_modules(4, {"--temp", "0=30", "--temp", "1=31", "--temp", "2=32", "--temp", "3=33"});
        pids_.push_back(start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--listen", "0.2", "--addr",
                               "4", "--json", "--no-input", "--seconds", "170"},
                              "", dir_ + "/host.out", dir_ + "/host.err", env_));
        host_ = pids_.back();
    }

    // zqn-vcand DIR ARGS... (--fault can0 X, --link can0 down ...).
    void vcand(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ZQN_VCAND_BIN, "--dir", dir_ + "/bus"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = start(argv, "", dir_ + "/ctl.out", dir_ + "/ctl.err", env_);
        ASSERT_EQ(wait_exit(p, 10), 0) << read_file(dir_ + "/ctl.err");
        std::printf("  %s", read_file(dir_ + "/ctl.out").c_str());
    }

    // Reads host.out's new whole lines: records (each checked whole) and
    // notes. False once the host ended.
    bool poll_output() {
        const std::string text = read_file(dir_ + "/host.out");
        while (true) {
            size_t end = text.find('\n', done_);
            if (end == std::string::npos) {
                break;
            }
            std::vector<Json::Value> v = json_lines(text.substr(done_, end + 1 - done_));
            done_ = end + 1;
            EXPECT_EQ(v.size(), 1u) << "not one JSON line: " << text.substr(done_);
            if (v.size() != 1) {
                continue;
            }
            if (v[0]["type"].asString() == "record") {
                const Json::Value& r = v[0];
                EXPECT_EQ(r["seq"].asUInt(), records_.size() + 1) << "a record missing";
                EXPECT_EQ(r["module_number"].asUInt(), 4u);
                EXPECT_EQ(r["modules"].size(), 4u) << "a record not whole";
                records_.push_back(Rec{Clock::now(), r});
            } else if (v[0]["type"].asString() == "note") {
                notes_ += v[0]["text"].asString() + "\n";
            }
        }
        return kill(host_, 0) == 0 || errno != ESRCH;
    }

    // Waits for `n` more records, at most kMaxCycleS apart. False (with a
    // failure) if they did not come.
    bool more_records(size_t n) {
        const size_t want = records_.size() + n;
        Clock::time_point last = records_.empty() ? Clock::now() : records_.back().at;
        while (records_.size() < want) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            size_t before = records_.size();
            bool alive = poll_output();
            if (records_.size() > before) {
                last = records_.back().at;
            }
            double gap = std::chrono::duration<double>(Clock::now() - last).count();
            if (!alive || gap > kMaxCycleS + 20) {
                ADD_FAILURE() << (alive ? "no record for " + std::to_string(gap) + " s"
                                        : "zqn-host ended")
                              << "\n"
                              << read_file(dir_ + "/host.err");
                return false;
            }
        }
        return true;
    }

    // Prints the cycle of records [from, to) and checks its bound.
    void cycle(const char* what, size_t from, size_t to) {
        double lo = 1e9, hi = 0;
        for (size_t k = std::max<size_t>(from, 1); k < to; k++) {
            double s = std::chrono::duration<double>(records_[k].at - records_[k - 1].at).count();
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        if (hi > 0) {
            std::printf("cycle %-28s %.2f-%.2f s over %zu records\n", what, lo, hi, to - from);
        }
        EXPECT_LT(hi, kMaxCycleS) << what;
    }

    pid_t host_ = -1;
    size_t done_ = 0;
    std::vector<Rec> records_;
    std::string notes_;
};

// One fault while zqn-host polls.
struct Case {
    const char* name;
    const char* fault;
    bool dead;          // every module silent while it lasts
    const char* words;  // what the diagnosis says of it
    bool down_up;       // ends only with down and up
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fault;
}

class EachFault : public WireFault, public ::testing::WithParamInterface<Case> {};

TEST_P(EachFault, PollingRidesThroughIt) {
    const Case c = GetParam();
    start_polling();
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(more_records(2));
    ASSERT_TRUE(records_.back().healthy()) << "healthy before the fault";
    cycle("none", 0, records_.size());

    vcand({"--fault", "can0", c.fault});
    // The record in progress may still have had answers: the fault's own
    // records are the ones after it.
    const size_t in = records_.size() + 1;
    ASSERT_TRUE(more_records(4));
    for (size_t k = in; k < records_.size(); k++) {
        if (c.dead) {
            EXPECT_TRUE(records_[k].all_silent()) << "record " << k + 1 << " under " << c.fault;
        } else {
            EXPECT_TRUE(records_[k].healthy()) << "record " << k + 1 << " under " << c.fault;
        }
    }
    cycle(c.fault, in, records_.size());
    if (c.words[0] != '\0') {
        EXPECT_NE(notes_.find(c.words), std::string::npos) << notes_;
    }
    vcand({"--link", "can0", "show"});

    vcand({"--fault", "can0", "none"});
    if (c.down_up) {
        // Still bus-off: nothing gets through until down and up.
        const size_t still = records_.size() + 1;
        ASSERT_TRUE(more_records(2));
        EXPECT_TRUE(records_[still].all_silent()) << "a bus-off controller sends nothing";
        // Bus-off lasts until the restart, however old its error frame:
        // the diagnosis never turns into "bring it up", which would not help.
        const size_t said = notes_.find(c.words);
        ASSERT_NE(said, std::string::npos) << notes_;
        EXPECT_EQ(notes_.find(" is down", said), std::string::npos) << notes_;
        vcand({"--link", "can0", "down"});
        vcand({"--link", "can0", "up"});
    }
    // The record in progress when it ended may be partly dead; the next is
    // whole again.
    const size_t back = records_.size() + 1;
    ASSERT_TRUE(more_records(2));
    EXPECT_TRUE(records_[back].healthy()) << "healthy within one cycle after the fault";
    for (size_t m = 0; m < 4; m++) {
        EXPECT_EQ(records_[back].v["modules"][int(m)]["temp"].asInt(), 30 + int(m))
            << "module " << m << "'s answer taken for another's";
    }
    cycle("after it", back, records_.size());
}

// Bus-off right after the modules were unpowered: the answers to the
// requests held meanwhile arrive together when power comes back, and must
// not be taken for the answers of later exchanges. In the VM the driver
// published healthy records while bus-off for as many cycles as such
// answers waited in its socket (slcan/README.md, the FINDING lines); here,
// with the kernel's queue of 10, the first record after the switch (all
// four modules "healthy" before the channel dropped waiting frames).
TEST_F(WireFault, BusOffRightAfterUnpoweredShowsNoStaleAnswers) {
    start_polling();
    if (IsSkipped()) {
        return;
    }
    ASSERT_TRUE(more_records(2));
    vcand({"--fault", "can0", "unpowered"});
    ASSERT_TRUE(more_records(4));
    const size_t from = records_.size();
    // Right after a record: the next round's requests all meet the short.
    vcand({"--fault", "can0", "none"});
    vcand({"--fault", "can0", "busoff"});
    const size_t in = from;
    ASSERT_TRUE(more_records(4));
    for (size_t k = in; k < records_.size(); k++) {
        EXPECT_TRUE(records_[k].all_silent())
            << "record " << k + 1 << " healthy while bus-off: late answers taken as fresh ones";
    }
    cycle("busoff after unpowered", from, records_.size());
    vcand({"--link", "can0", "down"});
    vcand({"--link", "can0", "up"});
    vcand({"--fault", "can0", "none"});
    const size_t back = records_.size() + 1;
    ASSERT_TRUE(more_records(2));
    EXPECT_TRUE(records_[back].healthy()) << "healthy within one cycle after down and up";
}

INSTANTIATE_TEST_SUITE_P(
    , EachFault,
    ::testing::Values(Case{"Unpowered", "unpowered", true,
                           "no other node acknowledges can0's frames", false},
                      Case{"BusOff", "busoff", true, "can0's controller is bus-off", true},
                      Case{"ErrorBurst", "errors crc 24", false, "", false},
                      Case{"Slow", "slow 400", true, "", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
