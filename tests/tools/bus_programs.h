// The programs of the bus run as separate processes for the tests: the bus
// daemon (on the virtual bus), the module simulator, the bus monitor and
// zqn-host, each with its output in a file of a temporary directory. With
// ZQN_TEST_BUS=kernel the programs use the kernel's can0 instead. Included
// by one test program each (the fixture is its own).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "programs.h"

namespace {

using namespace testprograms;

inline bool on_kernel_bus() {
    const char* v = std::getenv("ZQN_TEST_BUS");
    return v != nullptr && std::string(v) == "kernel";
}

// The bus with its daemon (virtual bus only), the simulator and the monitor,
// in a temporary directory; everything is stopped by the destructor.
class Bus : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqn-tools-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (!on_kernel_bus()) {
            const std::string busdir = dir_ + "/bus";
            ASSERT_EQ(mkdir(busdir.c_str(), 0700), 0);
            env_.push_back("ZQN_VCAN_DIR=" + busdir);
            pids_.push_back(start({ZQN_VCAND_BIN, "--dir", busdir, "can0"}, "", dir_ + "/vcand.out",
                                  dir_ + "/vcand.err"));
            struct stat st;
            ASSERT_TRUE(wait_until([&] { return stat((busdir + "/can0").c_str(), &st) == 0; }, 10))
                << "bus daemon did not come up: " << read_file(dir_ + "/vcand.err");
        }
    }

    void TearDown() override {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            if (*it > 0) {
                kill(*it, SIGTERM);
                wait_exit(*it, 10);
            }
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (!HasFailure() && std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir_;
        }
    }

    // The monitor, writing the candump log to dir/candump.log.
    pid_t start_monitor() {
        pid_t p = start({ZQN_CANMON_BIN, "-i", "can0", "-o", dir_ + "/candump.log"}, "",
                        dir_ + "/canmon.out", dir_ + "/canmon.err", env_);
        pids_.push_back(p);
        // Bound once it runs: give it a moment before any frame is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return p;
    }

    // `n` simulated modules; `extra`: more of the simulator's options.
    void start_modules(int n, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{ZQN_MODSIM_BIN, "-i", "can0", "-n", std::to_string(n)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pids_.push_back(start(argv, "", dir_ + "/modsim.out", dir_ + "/modsim.err", env_));
        ASSERT_TRUE(wait_until(
            [&] { return read_file(dir_ + "/modsim.out").find("modules on") != std::string::npos; },
            10))
            << "simulator did not start: " << read_file(dir_ + "/modsim.err");
    }

    // Runs zqn-host with `args` and the script text on standard input;
    // returns its exit status. Output in dir/host.out and dir/host.err. On
    // the test's own bus no other master can be: a short listen first.
    int run_host(const std::vector<std::string>& args, const std::string& script,
                 double seconds = 60) {
        const std::string in = dir_ + "/script.txt";
        std::ofstream(in, std::ios::trunc) << script;
        std::vector<std::string> argv{ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--listen", "0.2"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = start(argv, in, dir_ + "/host.out", dir_ + "/host.err", env_);
        return wait_exit(p, seconds);
    }

    std::string dir_;
    std::vector<std::string> env_;
    std::vector<pid_t> pids_;
};

}  // namespace
