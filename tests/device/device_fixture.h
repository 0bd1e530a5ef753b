// Shared pieces of the device tests: log capture, waiting, and a fixture with
// a bus, the module simulator on "can0" and devices as the host holds them (in
// a shared_ptr, data id set by the host's Init).
//
// The bus is the test's parameter: every case is listed once per bus, as
// ".../Virtual" (the in-process virtual bus, always run) and ".../Kernel" (the
// kernel's can0, brought up beforehand; run only with ZQN_TEST_BUS=kernel,
// skipped with the reason otherwise). On the kernel's can0 the simulator and
// the device share the one interface; cases that need the virtual bus's fault
// controls skip there by name (NEEDS_VIRTUAL_BUS).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "QXRChargerZQN.h"
#include "test_access/device_test_access.h"
#include "fake_clock.h"
#include "modsim/modsim.h"
#include "tvx_host.h"
#include "testbus.h"
#include "vcan.h"

using A = QXRChargerZQNTestAccess;

enum class Bus { Virtual, Kernel };

inline const char* bus_name(Bus b) {
    return b == Bus::Kernel ? "Kernel" : "Virtual";
}
// What --gtest_list_tests and failure messages print for the parameter.
inline void PrintTo(Bus b, std::ostream* os) {
    *os << bus_name(b);
}
struct BusName {
    std::string operator()(const ::testing::TestParamInfo<Bus>& info) const {
        return bus_name(info.param);
    }
};

// Lists every case of `suite` once per bus.
#define INSTANTIATE_ON_EACH_BUS(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(Bus::Virtual, Bus::Kernel), BusName())

// Skips the current case on the kernel's can0, where `what` (one of the
// virtual bus's fault controls or its traffic record) does not exist.
#define NEEDS_VIRTUAL_BUS(what)                                                     \
    do {                                                                            \
        if (GetParam() == Bus::Kernel) {                                            \
            GTEST_SKIP() << "needs the virtual bus's " << what << " (not on can0)"; \
        }                                                                           \
    } while (0)

// Standard output and standard error of a stretch of a test (whole process,
// all threads). One at a time.
class Capture {
  public:
    Capture() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~Capture() { finish(); }
    void finish() {
        if (done_) {
            return;
        }
        done_ = true;
        fflush(stdout);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        // Failure messages written meanwhile went into the capture too.
        if (::testing::Test::HasFailure()) {
            std::cout << "---- captured standard output ----\n"
                      << out_ << "---- captured standard error ----\n"
                      << err_ << "---- end of capture ----" << std::endl;
        }
    }
    const std::string& out() {
        finish();
        return out_;
    }
    const std::string& err() {
        finish();
        return err_;
    }

  private:
    bool done_ = false;
    std::string out_;
    std::string err_;
};

inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Polls pred every 10 ms until it holds or timeout passes.
template <typename P>
bool wait_until(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::Reader r;
    EXPECT_TRUE(r.parse(text, v)) << text;
    return v;
}

inline Json::Value settings_with_addr(int addr) {
    Json::Value root;
    root["appSetting"]["addr"] = addr;
    return root;
}

class DeviceBus : public ::testing::TestWithParam<Bus> {
  protected:
    static constexpr int kDataId = 6400;

    void SetUp() override {
        fake_clock_reset();
        vcan::reset();
        if (!kernel()) {
            vcan::enable_inprocess();
            return;
        }
        // Sockets made from here on, the device's and the simulator's, are
        // the kernel's.
        vcan::disable_inprocess();
        if (!vcan::test_on_kernel_bus()) {
            GTEST_SKIP() << "runs on the kernel's can0 only with ZQN_TEST_BUS=kernel";
        }
        ASSERT_TRUE(vcan::kernel_has_can())
            << "ZQN_TEST_BUS=kernel but the kernel offers no CAN sockets";
    }
    void TearDown() override {
        EXPECT_TRUE(tvxhost::drain_threshold_work());
        sim_.reset();
        vcan::reset();
        fake_clock_reset();
    }

    bool kernel() const { return GetParam() == Bus::Kernel; }

    // Interface can0 with `modules` simulated modules on it. On the kernel's
    // bus can0 is the machine's own.
    void start_bus(int modules) {
        if (!kernel()) {
            ASSERT_GT(vcan::add_interface("can0"), 0);
        }
        sim_.reset(new modsim::Simulator("can0", modules));
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }
    // Stops the simulator and, on the virtual bus, removes can0, so that
    // start_bus can begin again.
    void stop_bus() {
        sim_.reset();
        if (!kernel()) {
            vcan::reset();
        }
    }
    modsim::Simulator& sim() { return *sim_; }

    // An open channel on can0, as InitSetting makes it.
    static std::unique_ptr<InfyCANComm> open_can() {
        std::unique_ptr<InfyCANComm> c(new InfyCANComm("can0"));
        EXPECT_EQ(c->init(), InfyCAN::ERR_SUCCESS);
        return c;
    }

    // A new device as the host holds it before InitSetting.
    static std::shared_ptr<QXRChargerZQN> make_device() {
        std::shared_ptr<QXRChargerZQN> d = std::make_shared<QXRChargerZQN>();
        d->Init(std::weak_ptr<TVXController>(), kDataId, Json::Value());
        return d;
    }

    // A device without a sampling thread whose modules count as initialised:
    // single cycles (A::cycle) and commands are driven by the test.
    std::shared_ptr<QXRChargerZQN> ready_device(int modules) {
        std::shared_ptr<QXRChargerZQN> d = make_device();
        A::attach(*d, open_can(), true, static_cast<uint32_t>(modules));
        return d;
    }

    // Frames the simulator received with command `cmd`.
    std::vector<modsim::Request> requests_with_cmd(uint8_t cmd) {
        std::vector<modsim::Request> r;
        for (const modsim::Request& q : sim_->requests()) {
            if (q.cmd() == cmd) {
                r.push_back(q);
            }
        }
        return r;
    }

    std::unique_ptr<modsim::Simulator> sim_;
};
