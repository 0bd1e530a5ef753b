// zqn-host's device runner with the built plug-in on the in-process virtual
// bus, when the CAN adapter goes away: can0 removed and added again (a new
// interface index, as after a USB adapter was unplugged and plugged back)
// makes the runner re-create the device, say so in one line, and the modules
// are polled again; can0 merely down and up again (same index) does not.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "device_runner.h"
#include "modsim/modsim.h"
#include "output.h"
#include "tvx_host.h"
#include "vcan/vcan.h"

using namespace zqnhost;

namespace {

const int kModules = 2;

class Replug : public ::testing::Test {
  protected:
    void SetUp() override {
        vcan::reset();
        index_ = vcan::add_interface("can0");
        ASSERT_GT(index_, 0);
        start_modules();
        std::string error;
        ASSERT_TRUE(out_.open(false, error)) << error;
        out_.set_sink([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mu_);
            notes_ += text;
        });
        RunnerOptions ro;
        ro.plugin = ZQN_PLUGIN;
        ro.settings["appSetting"]["addr"] = kModules;
        ro.have_addr = true;
        ro.addr = kModules;
        ro.ifname = "can0";
        ro.print_records = false;
        runner_.reset(new DeviceRunner(out_, board_, ro));
        ASSERT_TRUE(runner_->load(error)) << error;
        ASSERT_EQ(runner_->start({}), 0) << notes();
        ASSERT_EQ(runner_->start_index(), index_);
    }
    void TearDown() override {
        EXPECT_EQ(runner_->stop(), 0);
        std::string why;
        EXPECT_TRUE(runner_->unload(why)) << why;
        out_.set_sink(nullptr);
        sim_.reset();
        vcan::reset();
    }

    void start_modules() {
        sim_.reset(new modsim::Simulator("can0", kModules));
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }

    std::string notes() {
        std::lock_guard<std::mutex> lock(mu_);
        return notes_;
    }

    // Waits up to `seconds` for a record, later than record `after`, whose
    // module slots all are `silent` (communication error) or all answer,
    // calling watch_adapter each 200 ms as the program's main thread does.
    // Returns the number of re-creations seen, or -1 when no such record came.
    int wait_for(unsigned long after, bool silent, double seconds) {
        int recreated = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
        while (std::chrono::steady_clock::now() < deadline) {
            if (runner_->watch_adapter()) {
                ++recreated;
            }
            {
                std::lock_guard<std::mutex> lock(board_.mu);
                if (board_.count > after && board_.last.module_number == kModules) {
                    int errors = 0;
                    for (int i = 0; i < kModules; ++i) {
                        errors += board_.last.module_comm_error[i] != 0;
                    }
                    if (errors == (silent ? kModules : 0)) {
                        return recreated;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return -1;
    }

    unsigned long count() {
        std::lock_guard<std::mutex> lock(board_.mu);
        return board_.count;
    }

    int index_ = 0;
    Output out_;
    Board board_;
    std::mutex mu_;
    std::string notes_;
    std::unique_ptr<modsim::Simulator> sim_;
    std::unique_ptr<DeviceRunner> runner_;
};

TEST_F(Replug, AdapterBackUnderANewIndexRecreatesTheDevice) {
    ASSERT_EQ(wait_for(0, false, 20), 0) << "no healthy record first: " << notes();

    // Unplugged: the device's socket loses its interface; the simulator's too.
    sim_.reset();
    ASSERT_TRUE(vcan::remove_interface("can0"));
    const unsigned long before = count();
    // While can0 is gone the device keeps publishing every module silent,
    // and nothing is re-created (there is nothing to bind to).
    ASSERT_EQ(wait_for(before, true, 20), 0) << notes();
    // A few rounds so: the runner looks at the interface and says why.
    ASSERT_EQ(wait_for(count() + 2, true, 30), 0) << notes();
    EXPECT_NE(notes().find("there is no interface can0"), std::string::npos) << notes();

    // Plugged back: can0 again, under another index.
    const int again = vcan::add_interface("can0");
    ASSERT_GT(again, 0);
    ASSERT_NE(again, index_);
    start_modules();
    const unsigned long gone = count();
    EXPECT_EQ(wait_for(gone, false, 30), 1) << "the modules are not polled again: " << notes();
    EXPECT_EQ(runner_->start_index(), again);
    const std::string line = "zqn-host: can0 came back as a new interface (index " +
                             std::to_string(again) + ", was " + std::to_string(index_) +
                             "): re-creating the device\n";
    EXPECT_NE(notes().find(line), std::string::npos) << notes();
    EXPECT_NE(notes().find("zqn-host: all 2 modules answer"), std::string::npos) << notes();
    // The new device goes on publishing.
    const unsigned long now = count();
    EXPECT_EQ(wait_for(now, false, 10), 0) << notes();
}

TEST_F(Replug, InterfaceDownAndUpIsNotARecreation) {
    ASSERT_EQ(wait_for(0, false, 20), 0) << notes();
    ASSERT_TRUE(vcan::set_interface_up("can0", false));
    const unsigned long before = count();
    ASSERT_EQ(wait_for(before, true, 20), 0) << notes();
    // Another round or two all silent: still the same interface.
    const unsigned long silent = count();
    ASSERT_EQ(wait_for(silent + 1, true, 20), 0) << notes();
    ASSERT_TRUE(vcan::set_interface_up("can0", true));
    const unsigned long up = count();
    EXPECT_EQ(wait_for(up, false, 20), 0) << notes();
    EXPECT_EQ(notes().find("re-creating"), std::string::npos) << notes();
    EXPECT_EQ(runner_->start_index(), index_);
}

}  // namespace
