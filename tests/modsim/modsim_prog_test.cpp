// The zqn-modsim program: its command line, and a run with the protocol layer
// as its client on each bus (the cross-process virtual bus, the kernel's can0).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef ZQN_VCAND_BIN
#include "infy_can_comm.h"
#endif

namespace {

using testing::HasSubstr;

// A child process with its stdout and stderr on pipes.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_text, err_text;
};

// Starts `argv` (argv[0] is the program path; under $ZQN_EMULATOR if set) with `env_add` ("K=V")
// added to the environment. Fails the test (and returns pid -1) if it cannot.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {}) {
    Child c;
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return c;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return c;
    }
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]);
        close(o[1]);
        close(e[0]);
        close(e[1]);
        for (const auto& kv : env_add) {
            putenv(const_cast<char*>(kv.c_str()));
        }
        // On a cross build the target's programs run under the emulator.
        std::vector<char*> args;
        const char* emulator = getenv("ZQN_EMULATOR");
        if (emulator != nullptr && *emulator != '\0') {
            args.push_back(const_cast<char*>(emulator));
        }
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    c.pid = pid;
    c.out = o[0];
    c.err = e[0];
    return c;
}

// Reads what is there on the child's pipes, waiting at most `ms`. Returns
// false once both pipes are at end of file.
bool pump(Child& c, int ms) {
    struct pollfd p[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    if (c.out < 0 && c.err < 0) {
        return false;
    }
    int n = poll(p, 2, ms);
    if (n < 0 && errno != EINTR) {
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        return false;
    }
    int* fds[2] = {&c.out, &c.err};
    std::string* texts[2] = {&c.out_text, &c.err_text};
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t r = read(*fds[i], buf, sizeof buf);
            if (r > 0) {
                texts[i]->append(buf, static_cast<size_t>(r));
            } else {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    return c.out >= 0 || c.err >= 0;
}

// Collects all output and returns the exit status (-1 if killed by a signal
// or not started).
int finish(Child& c) {
    if (c.pid < 0) {
        return -1;
    }
    while (pump(c, 1000)) {
    }
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return -1;
        }
    }
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_file(const std::string& text) {
    char path[] = "/tmp/zqn-modsim-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0) << "mkstemp: " << std::strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    return path;
}

TEST(ModsimProgram, HelpExplainsUsageWithAnExample) {
    for (const char* flag : {"--help", "-h"}) {
        Child c = spawn({ZQN_MODSIM_BIN, "-n", "3", flag});
        EXPECT_EQ(finish(c), 0) << flag;
        EXPECT_THAT(c.out_text, HasSubstr("usage: zqn-modsim"));
        EXPECT_THAT(c.out_text, HasSubstr("Example:"));
        EXPECT_THAT(c.out_text, HasSubstr("--config FILE"));
        EXPECT_EQ(c.err_text, "");
    }
}

TEST(ModsimProgram, BadArgumentsExitTwoWithAMessage) {
    const std::string bad_key = temp_file("{\"count\": 2, \"colour\": 1}");
    const std::string bad_type = temp_file("{\"modules\": [{\"addr\": 0, \"temp\": \"hot\"}]}");
    const std::string bad_addr = temp_file("{\"count\": 2, \"modules\": [{\"addr\": 2}]}");
    const std::string not_json = temp_file("{\"count\": ");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-i"}, "option -i needs a value"},
        {{"-i", "averyveryverylongname"}, "1..15 characters"},
        {{"-n", "0"}, "-n/--modules: \"0\" is not a whole number in 1..60"},
        {{"-n", "61"}, "1..60"},
        {{"-n", "4x"}, "-n/--modules: \"4x\""},
        {{"-n", "4", "--temp", "4=10"}, "--temp address: \"4\""},
        {{"--temp", "1"}, "lacks '='"},
        {{"--temp", "1=200"}, "-128..127"},
        {{"--group", "x=2"}, "--group address"},
        {{"--short", "0=8"}, "0..7"},
        {{"--load", "0=0"}, "--load"},
        {{"--on", "0=400"}, "lacks ','"},
        {{"--count-format", "1"}, "lacks ','"},
        {{"--flood", "fast"}, "--flood"},
        {{"--flood-id", "0x1FFFFFFFF"}, "29-bit"},
        {{"--fault", "sys"}, "--fault address"},
        {{"--config", "/nonexistent/modsim.json"}, "cannot open"},
        {{"--config", bad_key}, "unknown key \"colour\""},
        {{"--config", bad_type}, "modules[0].temp"},
        {{"--config", bad_addr}, "modules[0].addr"},
        {{"--config", not_json}, "--config"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {ZQN_MODSIM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child ch = spawn(argv);
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(finish(ch), 2);
        EXPECT_THAT(ch.err_text, HasSubstr("zqn-modsim: "));
        EXPECT_THAT(ch.err_text, HasSubstr(c.message));
        EXPECT_THAT(ch.err_text, HasSubstr("--help"));
        EXPECT_EQ(ch.out_text, "");
    }
    for (const auto& f : {bad_key, bad_type, bad_addr, not_json}) {
        unlink(f.c_str());
    }
}

TEST(ModsimProgram, AnInterfaceThatIsNotThereExitsOne) {
    Child c = spawn({ZQN_MODSIM_BIN, "-i", "nosuchcan9", "-n", "2"});
    EXPECT_EQ(finish(c), 1);
    EXPECT_THAT(c.err_text, HasSubstr("zqn-modsim: cannot start on nosuchcan9: "));
    // What to do about it, not just the failing call.
    EXPECT_THAT(
        c.err_text,
        testing::AnyOf(HasSubstr("no interface nosuchcan9 (SIOCGIFINDEX: No such device): "),
                       HasSubstr("no CAN in this kernel (socket: Address family not "
                                 "supported by protocol): load it with 'modprobe")));
}

#ifdef ZQN_VCAND_BIN
// Waits up to 10 s for `text` on the child's stdout.
bool wait_output(Child& c, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.out_text.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || !pump(c, 100)) {
            return c.out_text.find(text) != std::string::npos;
        }
    }
    return true;
}

// The bus the program and this process's protocol layer meet on, listed as
// the case's last name part: "Virtual", the cross-process virtual bus (a
// daemon serving can0 in a fresh directory, joined through ZQN_VCAN_DIR), or
// "Kernel", the kernel's can0 (brought up beforehand; only with
// ZQN_TEST_BUS=kernel, skipped otherwise).
enum class Bus { Virtual, Kernel };

void PrintTo(Bus b, std::ostream* os) {
    *os << (b == Bus::Kernel ? "Kernel" : "Virtual");
}

class ModsimOnBus : public ::testing::TestWithParam<Bus> {
  protected:
    void SetUp() override {
        if (GetParam() == Bus::Kernel) {
            const char* bus = getenv("ZQN_TEST_BUS");
            if (bus == nullptr || std::strcmp(bus, "kernel") != 0) {
                GTEST_SKIP() << "runs on the kernel's can0 only with ZQN_TEST_BUS=kernel";
            }
            return;
        }
        ASSERT_NE(mkdtemp(dir_), nullptr) << std::strerror(errno);
        bus_ = spawn({ZQN_VCAND_BIN, "--dir", dir_, "can0"});
        ASSERT_GT(bus_.pid, 0);
        // It says so once it listens on every interface.
        ASSERT_TRUE(wait_output(bus_, "zqn-vcand: ready")) << bus_.out_text << bus_.err_text;
        env_ = std::string("ZQN_VCAN_DIR=") + dir_;
        ASSERT_EQ(setenv("ZQN_VCAN_DIR", dir_, 1), 0);
    }
    void TearDown() override {
        if (bus_.pid > 0) {
            unsetenv("ZQN_VCAN_DIR");
            EXPECT_EQ(kill(bus_.pid, SIGTERM), 0);
            EXPECT_EQ(finish(bus_), 0) << bus_.err_text;
            unlink((std::string(dir_) + "/next-ifindex").c_str());
            rmdir(dir_);
        }
    }
    // What the program's environment gets: the daemon's directory, or
    // nothing (the kernel's can0).
    std::vector<std::string> env() const {
        return env_.empty() ? std::vector<std::string>{} : std::vector<std::string>{env_};
    }

    // Stops the bus daemon with `sig`.
    void stop_bus(int sig) {
        ASSERT_EQ(kill(bus_.pid, sig), 0);
        finish(bus_);
    }
    // Starts it again on its directory.
    void start_bus() {
        bus_ = spawn({ZQN_VCAND_BIN, "--dir", dir_, "can0"});
        ASSERT_TRUE(wait_output(bus_, "zqn-vcand: ready")) << bus_.out_text << bus_.err_text;
    }

  private:
    char dir_[32] = "/tmp/zqn-modsim-bus-XXXXXX";
    Child bus_;
    std::string env_;
};

// The program answers the protocol layer of this process on the bus and
// stops on SIGTERM, counting what it saw.
TEST_P(ModsimOnBus, AnswersTheProtocolLayerAndStopsOnSigterm) {
    const std::string config =
        temp_file("{\"modules\": [{\"addr\": 1, \"group\": 2, \"on\": [400, 10]}]}");
    Child sim =
        spawn({ZQN_MODSIM_BIN, "-n", "3", "--config", config, "--temp", "2=-10", "-v"}, env());
    ASSERT_TRUE(wait_output(sim, "modules on can0")) << sim.out_text << sim.err_text;
    {
        InfyCANComm comm("can0");
        ASSERT_EQ(comm.init(), InfyCAN::ERR_SUCCESS);
        InfyCAN::ModuleCountData c = comm.read_module_count(63, 3, 1000);
        EXPECT_EQ(c.err, InfyCAN::ERR_SUCCESS);
        EXPECT_EQ(c.module_count, 3);
        EXPECT_EQ(comm.read_module_count(2, 3, 1000).module_count, 1);
        InfyCAN::FixedVoltCurrData f = comm.read_module_volt_curr_fixed(1, 3, 1000);
        EXPECT_EQ(f.err, InfyCAN::ERR_SUCCESS);
        EXPECT_EQ(f.voltage_mV, 400000u);
        EXPECT_EQ(f.current_mA, 10000u);
        auto s = comm.read_module_status(2, 3, 1000);
        EXPECT_EQ(s.second, InfyCAN::ERR_SUCCESS);
        EXPECT_EQ(s.first.temp, -10);
    }

    ASSERT_EQ(kill(sim.pid, SIGTERM), 0);
    EXPECT_EQ(finish(sim), 0) << sim.err_text;
    // -v logged the requests and answers.
    EXPECT_THAT(sim.out_text, HasSubstr("rx 02823FF0 [8]"));
    EXPECT_THAT(sim.out_text, HasSubstr("tx 0289F001 [8] 00 06 1A 80 00 00 27 10"));
    EXPECT_THAT(sim.out_text, HasSubstr("stopped (4 frames received, 4 answers sent)"));
    unlink(config.c_str());
}

// The bus daemon restarted under it (to the program, its adapter unplugged
// and plugged in again, under a new index): it says so once each way and
// answers on the new interface, the modules as they were.
TEST_P(ModsimOnBus, AnswersAgainAfterTheBusDaemonRestarts) {
    if (GetParam() == Bus::Kernel) {
        GTEST_SKIP() << "the daemon's restart is the virtual bus's; on a kernel it is a re-plug";
    }
    Child sim = spawn({ZQN_MODSIM_BIN, "-n", "2"}, env());
    ASSERT_TRUE(wait_output(sim, "modules on can0")) << sim.out_text << sim.err_text;
    // Waits up to 10 s for `text` after what the program printed so far.
    auto wait_new = [&](const std::string& text) {
        const size_t from = sim.out_text.size();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sim.out_text.find(text, from) == std::string::npos &&
               std::chrono::steady_clock::now() < end && pump(sim, 100)) {
        }
        return sim.out_text.find(text, from) != std::string::npos;
    };
    for (int sig : {SIGKILL, SIGTERM}) {
        stop_bus(sig);
        ASSERT_TRUE(wait_new("zqn-modsim: can0 is gone")) << sim.out_text << sim.err_text;
        start_bus();
        ASSERT_TRUE(wait_new("is back (ifindex")) << sim.out_text << sim.err_text;
        InfyCANComm comm("can0");
        ASSERT_EQ(comm.init(), InfyCAN::ERR_SUCCESS);
        InfyCAN::ModuleCountData c = comm.read_module_count(63, 3, 2000);
        EXPECT_EQ(c.err, InfyCAN::ERR_SUCCESS);
        EXPECT_EQ(c.module_count, 2);
    }
    ASSERT_EQ(kill(sim.pid, SIGTERM), 0);
    EXPECT_EQ(finish(sim), 0) << sim.err_text;
    size_t backs = 0;
    for (size_t p = sim.out_text.find("is back"); p != std::string::npos;
         p = sim.out_text.find("is back", p + 1)) {
        backs++;
    }
    EXPECT_EQ(backs, 2u) << sim.out_text;
    EXPECT_THAT(sim.out_text, HasSubstr("zqn-modsim: can0 is back (ifindex 3): answering on it"));
}

INSTANTIATE_TEST_SUITE_P(, ModsimOnBus, ::testing::Values(Bus::Virtual, Bus::Kernel),
                         [](const ::testing::TestParamInfo<Bus>& info) {
                             return std::string(info.param == Bus::Kernel ? "Kernel" : "Virtual");
                         });
#endif

}  // namespace
