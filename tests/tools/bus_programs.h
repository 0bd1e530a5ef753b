// The programs of the bus run as separate processes for the tests: the bus
// daemon (on the virtual bus), the module simulator, the bus monitor and
// zqn-host, each with its output in a file of a temporary directory. With
// ZQN_TEST_BUS=kernel the programs use the kernel's can0 instead. Included
// by one test program each (the helpers are its own).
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

namespace {

inline bool on_kernel_bus() {
    const char* v = std::getenv("ZQN_TEST_BUS");
    return v != nullptr && std::string(v) == "kernel";
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// Starts argv (under $ZQN_EMULATOR on a cross build) with standard input from
// `in` (or /dev/null) and standard output and error into files, plus the
// environment additions `env` ("K=V"). Returns the pid, or -1 after a test
// failure.
inline pid_t start(const std::vector<std::string>& argv, const std::string& in,
                   const std::string& out, const std::string& err,
                   const std::vector<std::string>& env = {}) {
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(126);
        }
        for (const std::string& kv : env) {
            putenv(const_cast<char*>(kv.c_str()));
        }
        std::vector<char*> args;
        const char* emulator = std::getenv("ZQN_EMULATOR");
        if (emulator != nullptr && *emulator != '\0') {
            args.push_back(const_cast<char*>(emulator));
        }
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        _exit(127);
    }
    return pid;
}

// Waits up to `seconds` for the child to end; returns its exit status, or
// -1 (after killing it) when it did not end in time or was killed.
inline int wait_exit(pid_t pid, double seconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (r < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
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
    // returns its exit status. Output in dir/host.out and dir/host.err.
    int run_host(const std::vector<std::string>& args, const std::string& script,
                 double seconds = 60) {
        const std::string in = dir_ + "/script.txt";
        std::ofstream(in, std::ios::trunc) << script;
        std::vector<std::string> argv{ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = start(argv, in, dir_ + "/host.out", dir_ + "/host.err", env_);
        return wait_exit(p, seconds);
    }

    std::string dir_;
    std::vector<std::string> env_;
    std::vector<pid_t> pids_;
};

inline std::vector<Json::Value> json_lines(const std::string& text) {
    std::vector<Json::Value> out;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> rd(b.newCharReader());
    for (const std::string& line : lines_of(text)) {
        Json::Value v;
        std::string errs;
        EXPECT_TRUE(rd->parse(line.data(), line.data() + line.size(), &v, &errs))
            << "not one JSON object per line: " << line;
        out.push_back(v);
    }
    return out;
}

}  // namespace
