// zqn-host as a person meets it: in a real terminal (a tmux session of its
// own: keys sent with send-keys, the screen read with capture-pane) on a bus
// with simulated modules, and in the line mode for the diagnoses a
// technician meets (a wrong module count, no can0, no CAN in the kernel) and
// the setpoints that are refused before anything reaches the device.
#include <sys/socket.h>

#include <linux/can.h>
#include <net/if.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_programs.h"
#include "driver_lines.h"

namespace {

// Runs argv, returns its exit status (-1 when it could not be run) with its
// standard output in `out`.
int run_capture(const std::vector<std::string>& argv, std::string& out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (dup2(p[1], 1) < 0) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("execvp");
        _exit(127);
    }
    close(p[1]);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            out.append(buf, size_t(n));
        }
    }
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The screen's rows, and all of it as one line (rows joined by a space) for
// text the view wraps.
std::string flat(const std::string& screen) {
    std::string f;
    for (const std::string& l : lines_of(screen)) {
        size_t end = l.find_last_not_of(' ');
        if (end == std::string::npos) {
            continue;
        }
        f += (f.empty() ? "" : " ") + l.substr(0, end + 1);
    }
    return f;
}

// The row of module `slot` in the table.
std::string slot_row(const std::string& screen, int slot) {
    const std::regex start("^ +" + std::to_string(slot) + "  [a-z]");
    for (const std::string& l : lines_of(screen)) {
        if (std::regex_search(l, start)) {
            return l;
        }
    }
    return "";
}

double number_after(const std::string& text, const std::string& key) {
    size_t p = text.find(key);
    return p == std::string::npos ? -1.0 : std::atof(text.c_str() + p + key.size());
}

// zqn-host in a terminal (120 x 45 unless told) in a tmux server of the
// test's own.
class Terminal : public Bus {
  protected:
    void TearDown() override {
        if (!socket_.empty()) {
            std::string out;
            run_capture({"tmux", "-S", socket_, "kill-server"}, out);
        }
        Bus::TearDown();
    }

    // Starts zqn-host with `args` in the terminal; what it exits with is
    // shown below its last screen.
    void start_host(const std::vector<std::string>& args, int cols = 120, int rows = 45) {
        socket_ = dir_ + "/tmux.sock";
        std::string cmd;
        const char* emulator = std::getenv("ZQN_EMULATOR");
        if (emulator != nullptr && *emulator != '\0') {
            cmd += std::string(emulator) + " ";
        }
        cmd += std::string(ZQN_HOST_BIN) + " --plugin " + ZQN_PLUGIN;
        for (const std::string& a : args) {
            cmd += " '" + a + "'";
        }
        cmd += "; echo \"zqn-host exited with $?\"; sleep 600";
        start_in_terminal(cmd, cols, rows);
    }

    // Runs the shell command `cmd` in the terminal, with the bus's
    // environment.
    void start_in_terminal(const std::string& cmd, int cols, int rows) {
        socket_ = dir_ + "/tmux.sock";
        std::vector<std::string> argv{"tmux",
                                      "-S",
                                      socket_,
                                      "-f",
                                      "/dev/null",
                                      "new-session",
                                      "-d",
                                      "-s",
                                      "zqn",
                                      "-x",
                                      std::to_string(cols),
                                      "-y",
                                      std::to_string(rows),
                                      "--",
                                      "env"};
        argv.insert(argv.end(), env_.begin(), env_.end());
        argv.insert(argv.end(), {"sh", "-c", cmd});
        std::string out;
        ASSERT_EQ(run_capture(argv, out), 0) << "tmux new-session failed (is tmux installed?)";
    }

    std::string screen() {
        std::string out;
        EXPECT_EQ(run_capture({"tmux", "-S", socket_, "capture-pane", "-p", "-t", "zqn"}, out), 0);
        return out;
    }

    // A screen read while the view redraws may be half new, half old (under
    // an emulator a redraw is slow enough to be caught): a screen counts
    // once two reads 50 ms apart agree.
    std::string settled_screen() {
        std::string s = screen();
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::string again = screen();
            if (again == s) {
                break;
            }
            s = again;
        }
        return s;
    }

    // Waits up to `seconds` for a settled screen that `pred` accepts;
    // returns the last screen read.
    std::string wait_screen(const std::function<bool(const std::string&)>& pred, double seconds) {
        std::string s;
        wait_until(
            [&] {
                s = settled_screen();
                return pred(s);
            },
            seconds);
        return s;
    }
    std::string wait_text(const std::string& text, double seconds = 20) {
        return wait_screen([&](const std::string& s) { return flat(s).find(text) != npos; },
                           seconds);
    }
    // The screen a check used, in the test's output.
    static void show(const std::string& when, const std::string& s) {
        std::printf("---- screen %s ----\n%s---- end of screen ----\n", when.c_str(), s.c_str());
    }

    void keys(const std::vector<std::string>& k) {
        std::vector<std::string> argv{"tmux", "-S", socket_, "send-keys", "-t", "zqn"};
        argv.insert(argv.end(), k.begin(), k.end());
        std::string out;
        ASSERT_EQ(run_capture(argv, out), 0);
    }
    // Types a command line and Enter.
    void type(const std::string& line) {
        keys({"-l", line});
        keys({"Enter"});
    }

    // -d on the virtual bus (zqn-host's option, not the environment).
    std::vector<std::string> bus_args() {
        return on_kernel_bus() ? std::vector<std::string>{}
                               : std::vector<std::string>{"-d", dir_ + "/bus"};
    }

    static constexpr size_t npos = std::string::npos;
    std::string socket_;
};

bool has(const std::string& screen, const std::string& text) {
    return flat(screen).find(text) != std::string::npos;
}

// Start, the first record, `set 400 30`, `on`, a silent module shown as not
// answering (dashes, never 0 V or 0 °C), `off` with the session's charge
// kept, the history, `help`, `quit`.
TEST_F(Terminal, LiveViewThroughASession) {
    start_modules(4, {"--silent", "2"});
    std::vector<std::string> args{"-n", "4", "--param2", "250", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);

    std::string s = wait_text("record #1 (data id 6400, device id 1)");
    ASSERT_TRUE(has(s, "record #1 (data id 6400, device id 1)")) << s;
    show("at the first record", s);
    EXPECT_TRUE(has(s, "plug-in 1.") && has(s, "addr 4, param2 250")) << s;
    EXPECT_TRUE(has(s, "diagnosis: module 2 does not answer (communication error)")) << s;
    EXPECT_TRUE(has(s, "--- driver's lines")) << s;
    // Columns: state, voltage, current, out, temp, setpoint, charge, walk-in.
    const std::regex silent(" 2  no answer +- +- +- +- +- +- +-$");
    const std::regex idle(" ok +0\\.00 +0\\.00 +off +25 +[-0-9./]+ +0\\.0000 +no$");
    EXPECT_TRUE(std::regex_search(slot_row(s, 2), silent)) << s;
    for (int m : {0, 1, 3}) {
        EXPECT_TRUE(std::regex_search(slot_row(s, m), idle)) << "module " << m << "\n" << s;
    }

    // Module 2 does not take the setpoint: the command fails and says why.
    type("set 400 30");
    s = wait_text("result: set 400 V, 30 A in total");
    EXPECT_TRUE(has(s, "returned -1 (FAILED)")) << s;
    // Why, right under the result (the same words were noted before).
    const std::string after = flat(s).substr(flat(s).find("returned -1 (FAILED)"));
    EXPECT_NE(after.find("zqn-host: modules 0, 1, 3 took 400 V / 7.5 A; 2 did not answer: 22.5 A "
                         "of 30 A delivered"),
              npos)
        << s;
    EXPECT_NE(after.find("zqn-host: module 2 does not answer"), npos) << s;

    type("on");
    s = wait_text("result: on (code 53, value 1): returned 0 (ok)");
    ASSERT_TRUE(has(s, "result: on (code 53, value 1): returned 0 (ok)")) << s;
    const std::regex on(" ok +400\\.00 +7\\.50 +on +25 +400/7\\.5 +[0-9.]+ +no$");
    s = wait_screen(
        [&](const std::string& t) {
            return std::regex_search(slot_row(t, 3), on) &&
                   number_after(t, "session charge ") > 0.0;
        },
        20);
    show("after on", s);
    for (int m : {0, 1, 3}) {
        EXPECT_TRUE(std::regex_search(slot_row(s, m), on)) << "module " << m << "\n" << s;
    }
    EXPECT_TRUE(std::regex_search(slot_row(s, 2), std::regex(" 2  no answer +- +- "))) << s;
    EXPECT_FALSE(std::regex_search(slot_row(s, 2), std::regex(" 0 +-$| 0\\.00 "))) << s;
    EXPECT_TRUE(std::regex_search(flat(s), std::regex("cycle [0-9]+\\.[0-9] s"))) << s;
    EXPECT_TRUE(std::regex_search(flat(s), std::regex("last record [0-9]+\\.[0-9] s ago"))) << s;

    type("off");
    s = wait_text("result: off (code 53, value 0): returned 0 (ok)");
    const double on_charge = number_after(s, "session charge ");
    s = wait_screen([&](const std::string& t) { return std::regex_search(slot_row(t, 3), idle); },
                    20);
    show("after off", s);
    ASSERT_TRUE(std::regex_search(slot_row(s, 3), idle)) << s;
    // The device cleared its counters; the session's charge stays.
    EXPECT_GT(on_charge, 0.0) << s;
    EXPECT_GE(number_after(s, "session charge "), on_charge) << s;

    // History: Up recalls the last line, Ctrl-U clears it again.
    keys({"Up"});
    s = wait_screen([](const std::string& t) { return lines_of(t).back() == "> off"; }, 5);
    EXPECT_EQ(lines_of(s).back(), "> off") << s;
    keys({"Up"});
    s = wait_screen([](const std::string& t) { return lines_of(t).back() == "> on"; }, 5);
    EXPECT_EQ(lines_of(s).back(), "> on") << s;
    keys({"C-u"});

    // A smaller terminal: the view follows its size.
    std::string out;
    ASSERT_EQ(run_capture({"tmux", "-S", socket_, "resize-window", "-t", "zqn", "-y", "30"}, out),
              0);
    s = wait_screen([](const std::string& t) { return lines_of(t).size() == 30; }, 5);
    EXPECT_EQ(lines_of(s).size(), 30u) << s;
    EXPECT_EQ(lines_of(s).back(), ">") << s;
    type("help");
    // The whole help page, not a capture taken while the view redraws.
    s = wait_screen(
        [](const std::string& t) {
            return has(t, "--- help (Esc closes") && has(t, "set <volts> <amps>") &&
                   has(t, "set 400 30");
        },
        10);
    show("with the help", s);
    EXPECT_TRUE(has(s, "set <volts> <amps>") && has(s, "set 400 30")) << s;
    // Longer than the pane here: its end a page down.
    EXPECT_TRUE(has(s, "--- help (Esc closes; PgUp/PgDn) ---")) << s;
    EXPECT_FALSE(has(s, "lines starting with # are ignored")) << s;
    keys({"NPage"});
    keys({"NPage"});
    s = wait_screen(
        [](const std::string& t) {
            return has(t, "lines starting with # are ignored") && has(t, "wait 3");
        },
        10);
    EXPECT_TRUE(has(s, "lines starting with # are ignored") && has(s, "wait 3")) << s;
    keys({"Escape"});
    // The driver's lines a page back, and to the newest again.
    keys({"PPage"});
    s = wait_text("back; PgDn for the newest", 5);
    EXPECT_TRUE(has(s, "back; PgDn for the newest")) << s;
    keys({"NPage"});
    s = wait_text("the newest; PgUp for older", 5);
    EXPECT_TRUE(has(s, "the newest; PgUp for older")) << s;

    type("quit");
    s = wait_text("zqn-host exited with", 30);
    show("after quit", s);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
    EXPECT_TRUE(has(s, "zqn-host: stopped after")) << s;
    EXPECT_TRUE(has(s, "(the driver's lines are in " + dir_ + "/driver.log)")) << s;

    // Every driver line went to the log, with the host's own, up to the
    // channel's closing.
    const std::string log = read_file(dir_ + "/driver.log");
    for (const char* line :
         {driverlines::kInitDone, "0x09: 读取模块 2 电压电流失败: Communication Timeout",
          driverlines::kAllOnDone, "result: on (code 53, value 1)", driverlines::kCanClosed}) {
        EXPECT_NE(log.find(line), npos) << line << "\n" << log;
    }
}

// Three modules answer, the settings say four: the view says so and what to
// do, and a command is refused with the same words.
TEST_F(Terminal, LiveViewWrongModuleCount) {
    start_modules(3);
    std::vector<std::string> args{"-n", "4", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);
    std::string s = wait_text("modules answered 3 but the settings say 4", 30);
    ASSERT_TRUE(has(s,
                    "diagnosis: modules answered 3 but the settings say 4: set \"addr\" to 3 "
                    "(--addr 3), or check the modules' addressing (addresses 0 to 3)"))
        << s;
    show("with the wrong count", s);
    EXPECT_TRUE(has(s, "waiting for the first record")) << s;
    type("on");
    s = wait_text("result: on", 20);
    show("after on with the wrong count", s);
    EXPECT_TRUE(has(s,
                    "zqn-host: the device has not initialised yet (no module count accepted): "
                    "modules answered 3"))
        << s;
    type("quit");
    s = wait_text("zqn-host exited with", 30);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
}

// Sixteen modules in a terminal of 80 x 24, module 12 in fault, module 15
// silent: the diagnosis names both, the modules the table has no room for
// are named, and the results of a command are on the screen. `set 400 100`
// says what each module took and what is delivered in all. At 60 x 20 the
// columns that do not fit are left out whole and named.
TEST_F(Terminal, SixteenModulesInASmallTerminal) {
    start_modules(16, {"--fault", "12", "--silent", "15"});
    std::vector<std::string> args{"-n", "16", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args, 80, 24);
    std::string s = wait_text("record #1", 40);
    show("with 16 modules in 80 x 24", s);
    EXPECT_TRUE(has(s,
                    "diagnosis: module 15 does not answer (communication error); module 12: "
                    "fault"))
        << s;
    std::smatch m;
    const std::string f = flat(s);
    ASSERT_TRUE(std::regex_search(
        f, m,
        std::regex("modules ([0-9]+)-15 hidden \\([12] not ok\\); columns walk-in hidden: "
                   "enlarge the window")))
        << s;
    const int first_hidden = std::stoi(m[1]);
    EXPECT_FALSE(slot_row(s, first_hidden - 1).empty()) << s;
    EXPECT_TRUE(slot_row(s, first_hidden).empty()) << s;
    EXPECT_EQ(lines_of(s).size(), 24u) << s;

    // 100 A over 16 modules is 6.25 A each; module 15 does not take it.
    type("set 400 100");
    s = wait_text("A of 100 A delivered", 30);
    show("after set 400 100 in 80 x 24", s);
    EXPECT_TRUE(has(s, "result: set 400 V, 100 A in total")) << s;
    EXPECT_TRUE(has(s,
                    "zqn-host: modules 0-14 took 400 V / 6.25 A; 15 did not answer: 93.75 A "
                    "of 100 A delivered"))
        << s;
    EXPECT_TRUE(std::regex_search(slot_row(s, 0), std::regex(" 400/6\\.25 "))) << s;
    EXPECT_EQ(lines_of(s).size(), 24u) << s;

    // 60 x 20: whole columns, the hidden ones named; the results still shown.
    std::string out;
    ASSERT_EQ(
        run_capture({"tmux", "-S", socket_, "resize-window", "-t", "zqn", "-x", "60", "-y", "20"},
                    out),
        0);
    type("status");
    s = wait_screen(
        [](const std::string& t) {
            return lines_of(t).size() == 20 && has(t, "result: read back (code 0)");
        },
        20);
    show("at 60 x 20", s);
    EXPECT_TRUE(has(s, "result: read back (code 0)")) << s;
    EXPECT_TRUE(has(s, "columns setpoint, charge, walk-in hidden: enlarge the window")) << s;
    EXPECT_TRUE(std::regex_search(s, std::regex(" mod  state +voltage/V +current/A +out +temp/C")))
        << s;
    EXPECT_TRUE(has(s, "diagnosis: module 15 does not answer")) << s;
    for (const std::string& l : lines_of(s)) {
        EXPECT_LE(l.size(), 60u) << l;
    }
    type("quit!");
    s = wait_text("zqn-host exited with", 30);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
}

// A fault and an over-temperature are named in the diagnosis (not only in
// their rows), with the temperature.
TEST_F(Terminal, FaultAndOverTemperatureDiagnosed) {
    start_modules(4, {"--fault", "1", "--over-temp", "3", "--temp", "3=95"});
    std::vector<std::string> args{"-n", "4", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);
    std::string s = wait_text("record #2", 30);
    show("with a fault and an over-temperature", s);
    EXPECT_TRUE(has(s, "diagnosis: module 1: fault; module 3: over-temperature 95 C")) << s;
    EXPECT_TRUE(std::regex_search(slot_row(s, 1), std::regex(" 1  fault "))) << s;
    EXPECT_TRUE(std::regex_search(slot_row(s, 3), std::regex(" 3  over-temp .* 95 "))) << s;
    EXPECT_FALSE(has(s, "modules answer")) << s;
    type("quit");
    s = wait_text("zqn-host exited with", 30);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
}

// Modules 2 and 3 silent: `set 400 40` tells per module what the bus showed
// (0 and 1 echoed their setpoint), the table's setpoint column shows what
// each took, and while the command waits for the device a busy line says for
// what: the round in progress (the silent modules of the last record, or the
// one the round waits for now), then the command's own exchanges.
TEST_F(Terminal, SetpointOutcomeAndBusyLine) {
    start_modules(4, {"--silent", "2", "--silent", "3"});
    std::vector<std::string> args{"-n", "4", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);
    std::string s = wait_text("record #2", 40);
    // Typed while a round is in progress: the pause between two rounds is
    // 2 s, each round then waits 1.3 s for each silent module.
    std::string last = "record #2";
    s = wait_text("record #3", 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2400));
    type("set 400 40");
    s = wait_text("... waiting for", 10);
    show("while set waits", s);
    EXPECT_TRUE(has(s, "(running: set 400 40)")) << s;
    EXPECT_TRUE(std::regex_search(
        flat(s), std::regex("\\.\\.\\. (waiting for the round in progress: (modules 2, 3|module "
                            "[23]) silent, about [0-9]+ s|'set 400 40': (waiting for module [23]'s "
                            "answer|talking to the modules))")))
        << s;
    s = wait_text("A of 40 A delivered", 20);
    show("after set 400 40", s);
    EXPECT_TRUE(has(s,
                    "zqn-host: modules 0, 1 took 400 V / 10 A; 2, 3 did not answer: 20 A of "
                    "40 A delivered"))
        << s;
    EXPECT_TRUE(std::regex_search(slot_row(s, 0), std::regex(" 400/10 "))) << s;
    EXPECT_TRUE(std::regex_search(slot_row(s, 1), std::regex(" 400/10 "))) << s;
    EXPECT_FALSE(std::regex_search(slot_row(s, 2), std::regex("400"))) << s;
    type("quit");
    s = wait_text("zqn-host exited with", 30);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
}

// The modules fall silent after their first readings: every value of theirs
// shows "-" with the age of the last reading. `on` is a broadcast no module
// confirms, and the console says so, then what the next round showed;
// `status` says what its read-back means, also after a refused command.
TEST_F(Terminal, PowerCommandsAndReadBackTold) {
    start_modules(4);
    std::vector<std::string> args{"-n", "4", "--param2", "250", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);
    std::string s = wait_text("record #1", 30);
    // The modules go silent: a simulator that never answers takes over.
    kill(pids_.back(), SIGTERM);
    EXPECT_EQ(wait_exit(pids_.back(), 10), 0);
    pids_.pop_back();
    start_modules(4, {"--silent", "all"});
    s = wait_screen(
        [](const std::string& t) {
            return std::regex_search(slot_row(t, 3), std::regex("no answer [0-9]+ s"));
        },
        30);
    show("with the modules silent", s);
    for (int m = 0; m < 4; ++m) {
        EXPECT_TRUE(
            std::regex_search(slot_row(s, m), std::regex("^ +[0-9]  no answer [0-9]+ s( +-){7}$")))
            << "module " << m << "\n"
            << s;
    }
    type("on");
    s = wait_text("after on, the next round", 30);
    show("after on", s);
    EXPECT_TRUE(has(s, "result: on (code 53, value 1): returned 0 (ok)")) << s;
    EXPECT_TRUE(has(s,
                    "zqn-host: on sent to all (modules do not confirm); the next round shows "
                    "their state"))
        << s;
    EXPECT_TRUE(has(s, "zqn-host: after on, the next round: modules 0-3 do not answer")) << s;
    EXPECT_TRUE(std::regex_search(slot_row(s, 0), std::regex("no answer [0-9]+ s( +-){7}$"))) << s;
    type("status");
    s = wait_text("last outcome 1 (success)", 20);
    EXPECT_TRUE(has(s,
                    "zqn-host: the last command that reached the modules (on) succeeded (both "
                    "broadcasts were sent; the modules do not confirm a power command)"))
        << s;
    // Refused before any CAN traffic: the read-back is still the outcome
    // of `on`, and the console says so.
    type("set 30 10");
    s = wait_text("error: set: 30 V", 20);
    type("status");
    s = wait_screen(
        [](const std::string& t) { return has(t, "the last command was refused before"); }, 20);
    show("status after a refused set", s);
    EXPECT_TRUE(has(s,
                    "zqn-host: the last command was refused before any CAN traffic; the last "
                    "one that reached the modules (on) succeeded"))
        << s;
    type("quit!");
    s = wait_text("zqn-host exited with", 30);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
}

// Leaving with modules switched on: the live view asks (another key stays,
// o switches them off and leaves; y leaves them on); the line mode says so;
// --off-at-exit switches them off first (the last power frame on the bus is
// "off").
TEST_F(Terminal, LeavingWithModulesOn) {
    start_modules(4);
    std::vector<std::string> args{"-n", "4", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);
    std::string s = wait_text("record #1", 30);
    type("on");
    s = wait_text("after on, the next round", 30);
    type("quit");
    s = wait_text("are still switched on: y leaves", 10);
    show("asked before leaving", s);
    EXPECT_TRUE(has(s,
                    "zqn-host: modules 0-3 are still switched on: y leaves them on, o switches "
                    "them off and leaves, any other key stays"))
        << s;
    EXPECT_TRUE(has(s, "... leave with modules on? y: leave, o: off first, other key: stay")) << s;
    keys({"x"});
    s = wait_text("zqn-host: not leaving", 10);
    EXPECT_FALSE(has(s, "zqn-host exited with")) << s;
    // Ctrl-D on the empty line asks the same.
    keys({"C-d"});
    s = wait_text("> quit (Ctrl-D)", 10);
    s = wait_text("leave with modules on?", 10);
    keys({"o"});
    s = wait_text("zqn-host exited with", 30);
    show("after leaving with o", s);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
    EXPECT_FALSE(has(s, "still switched on")) << s;
    const std::string log = read_file(dir_ + "/driver.log");
    EXPECT_NE(log.find("result: off (code 53, value 0): returned 0 (ok)"), npos) << log;
}

TEST_F(Bus, LineModeLeavingWithModulesOn) {
    start_modules(4);
    start_monitor();
    int rc = run_host({"--addr", "4"}, "wait 1 20\non\nwait 1 20\nquit\n");
    std::string out = read_file(dir_ + "/host.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("zqn-host: modules 0-3 are still switched on"), std::string::npos) << out;

    rc = run_host({"--addr", "4", "--off-at-exit"}, "wait 1 20\non\nwait 1 20\nquit\n");
    out = read_file(dir_ + "/host.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("zqn-host: --off-at-exit: switching the modules off"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("still switched on"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The last power broadcast on the bus switches off (data byte 01).
    const std::string log = read_file(dir_ + "/candump.log");
    const size_t last = log.rfind("029A3FF0#");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_EQ(log.substr(last, 11), "029A3FF0#01") << log;
}

// The bus daemon restarted under a running session (to its clients as an
// adapter unplugged and plugged back): the console says the interface is
// gone, never the wiring, and makes the device anew once it is back. A link
// taken down is told as such.
TEST_F(Terminal, BusDaemonRestartedAndLinkDown) {
    if (on_kernel_bus()) {
        GTEST_SKIP() << "restarts the virtual bus's daemon; this run is on the kernel's can0";
    }
    start_modules(2);
    std::vector<std::string> args{"-n", "2", "-l", dir_ + "/driver.log"};
    const std::vector<std::string> bus = bus_args();
    args.insert(args.end(), bus.begin(), bus.end());
    start_host(args);
    std::string s = wait_text("record #1", 30);
    const std::string busdir = dir_ + "/bus";
    // The daemon goes: pids_[0] is the daemon, the simulator's is the last.
    kill(pids_[0], SIGTERM);
    EXPECT_EQ(wait_exit(pids_[0], 10), 0);
    s = wait_text("diagnosis: can0 is gone", 30);
    show("with the bus daemon gone", s);
    EXPECT_TRUE(has(s, "diagnosis: can0 is gone (sends fail: ")) << s;
    EXPECT_TRUE(has(s, "the bus daemon stopped or the CAN adapter was unplugged")) << s;
    pids_[0] = start({ZQN_VCAND_BIN, "--dir", busdir, "can0"}, "", dir_ + "/vcand2.out",
                     dir_ + "/vcand2.err");
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return stat((busdir + "/can0").c_str(), &st) == 0; }, 10));
    // A simulator of the new daemon (the old one's socket went with it).
    kill(pids_.back(), SIGTERM);
    wait_exit(pids_.back(), 10);
    pids_.pop_back();
    start_modules(2);
    s = wait_text("all 2 modules answer", 40);
    show("after the daemon's restart", s);
    // Made anew for the failing sends, or for the new index a daemon may give.
    EXPECT_TRUE(has(s, "went away and is back") || has(s, "came back as a new interface")) << s;
    EXPECT_TRUE(has(s, "re-creating the device")) << s;
    EXPECT_TRUE(has(s, "diagnosis: -")) << s;

    // The daemon's --link, as a program (under the emulator on a cross build).
    auto link = [&](const char* state) {
        return wait_exit(start({ZQN_VCAND_BIN, "--dir", busdir, "--link", "can0", state}, "",
                               dir_ + "/link.out", dir_ + "/link.err"),
                         30);
    };
    ASSERT_EQ(link("down"), 0) << read_file(dir_ + "/link.err");
    s = wait_text("diagnosis: can0 is down", 30);
    show("with can0 down", s);
    EXPECT_TRUE(has(s, "diagnosis: can0 is down: bring it up with 'zqn-vcand --dir " + busdir +
                           " --link can0 up'"))
        << s;
    ASSERT_EQ(link("up"), 0) << read_file(dir_ + "/link.err");
    s = wait_text("diagnosis: -", 30);
    EXPECT_TRUE(has(s, "diagnosis: -")) << s;
    type("quit");
    s = wait_text("zqn-host exited with", 30);
    EXPECT_TRUE(has(s, "zqn-host exited with 0")) << s;
    // Never the wiring for a daemon's restart or a link taken down.
    const std::string log = read_file(dir_ + "/driver.log");
    EXPECT_EQ(log.find("wiring"), npos) << log;
}

// The controller's error frames in words: with no acknowledgement for the
// device's frames (error frames with CAN_ERR_ACK, sent here by can-utils'
// cansend on the virtual bus), the diagnosis names the likely causes.
TEST_F(Bus, ErrorFramesInWords) {
    if (on_kernel_bus()) {
        GTEST_SKIP() << "injects error frames on the virtual bus; this run is on the kernel's can0";
    }
    if (std::system("command -v cansend > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cansend (can-utils) is not installed";
    }
    const char* emulator = std::getenv("ZQN_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') {
        GTEST_SKIP() << "the build's bus library does not preload into this machine's cansend";
    }
    start_modules(2, {"--silent", "all"});
    pid_t host =
        start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "-n", "2", "--no-input", "--seconds", "12"},
              "", dir_ + "/host.out", dir_ + "/host.err", env_);
    // A sanitizer build's library needs its runtime ahead of it in cansend.
    const std::string runtime = ZQN_SANITIZER_RUNTIME;
    if (!runtime.empty() && runtime[0] != '/') {
        GTEST_SKIP() << "no shared sanitizer runtime to preload into cansend (" << runtime << ")";
    }
    const std::string preload = "LD_PRELOAD='" + (runtime.empty() ? "" : runtime + " ") +
                                ZQN_VCAN_LIB + "' ASAN_OPTIONS=detect_leaks=0";
    const std::string cmd = "env ZQN_VCAN_DIR='" + dir_ + "/bus' " + preload +
                            " cansend can0 20000020#0000000000000000";
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(wait_exit(host, 30), 0);
    const std::string out = read_file(dir_ + "/host.out");
    EXPECT_NE(out.find("zqn-host: no other node acknowledges can0's frames: modules unpowered, or "
                       "the cable or termination"),
              std::string::npos)
        << out;
}

// scripts/demo.sh --interactive gives the person the live view (not the
// plain lines a pipe would get), and the host's log goes to its file. The
// demo runs on programs linked into a folder of the test's own, so that it
// never touches the build tree's demo/ folder.
TEST_F(Terminal, InteractiveDemoShowsTheLiveView) {
    if (on_kernel_bus()) {
        GTEST_SKIP() << "the demo makes a virtual bus of its own; this run is on the kernel's can0";
    }
    const char* emulator = std::getenv("ZQN_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') {
        GTEST_SKIP() << "the demo runs the programs directly, not through " << emulator;
    }
    const std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    for (const char* p :
         {ZQN_HOST_BIN, ZQN_MODSIM_BIN, ZQN_CANMON_BIN, ZQN_EXPECT_BIN, ZQN_VCAND_BIN}) {
        const std::string path = p;
        const std::string link = bin + path.substr(path.rfind('/'));
        ASSERT_EQ(symlink(p, link.c_str()), 0) << link;
    }
    std::string root = ZQN_DEMO_SESSION;
    root = root.substr(0, root.rfind("/tools/"));
    start_in_terminal("'" + root + "/scripts/demo.sh' --interactive --no-build --build '" + bin +
                          "'; echo \"demo exited with $?\"; sleep 600",
                      120, 45);
    std::string s = wait_text("record #1 (data id 6400, device id 1)", 40);
    show("the interactive demo", s);
    EXPECT_TRUE(has(s, "diagnosis: -")) << s;
    EXPECT_TRUE(has(
        s, "--- driver's lines (the newest; PgUp for older; all in " + bin + "/demo/host.log) ---"))
        << s;
    type("quit");
    s = wait_text("demo exited with", 40);
    show("after the demo", s);
    EXPECT_TRUE(has(s, "demo exited with 0")) << s;
    EXPECT_TRUE(has(s, ">>> Done. Logs: " + bin + "/demo/")) << s;
    const std::string log = read_file(bin + "/demo/host.log");
    EXPECT_NE(log.find(driverlines::kInitDone), npos) << log;
}

// The same diagnosis in the line mode (standard input not a terminal).
TEST_F(Bus, LineModeWrongModuleCount) {
    start_modules(3);
    int rc = run_host({"--addr", "4", "--no-input", "--seconds", "10"}, "");
    const std::string out = read_file(dir_ + "/host.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("zqn-host: modules answered 3 but the settings say 4: set \"addr\" to 3"),
              std::string::npos)
        << out;
}

// No module on the bus: the count requests the console saw go unanswered.
TEST_F(Bus, LineModeCountUnanswered) {
    int rc = run_host({"--addr", "4", "--no-input", "--seconds", "6"}, "");
    const std::string out = read_file(dir_ + "/host.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("zqn-host: no module answers the count request (the settings say 4)"),
              std::string::npos)
        << out;
}

// Setpoints outside the modules' range are refused before the device sees
// them, naming the wrong value; a total above "param2" is sent with a warning.
TEST_F(Bus, SetpointsCheckedFirst) {
    start_modules(4);
    int rc = run_host({"--addr", "4", "--param2", "250"},
                      "wait 1 20\nset 30 10\nset 400 1000\nset 400 500\nioctl 99 x\nquit\n");
    const std::string out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("error: set: 30 V is outside the modules' range of 40 to 1000 V; nothing "
                       "sent"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error: set: 1000 A in total is 250 A for each of the 4 modules, outside a "
                       "module's range of 0 to 133 A (at most 532 A in total); nothing sent"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("warning: 500 A in total is above \"param2\" 250 A; sent as asked, 125 A "
                       "to each module"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("result: set 400 V, 500 A in total"), std::string::npos) << out;
    // A code that is no command reads back, and the result says so.
    EXPECT_NE(out.find("result: ioctl 99 with 1 bytes 78: returned 0, bytesReturned 4, output "
                       "01000000 (99 is no command: every code but 51 and 53 reads back the "
                       "outcome of the last command that reached the modules, here 1)"),
              std::string::npos)
        << out;
    // Only the one that was sent reached the device.
    size_t calls = 0;
    for (size_t p = 0; (p = out.find("DeviceIoControl iocontrolCode:51", p)) != std::string::npos;
         ++p) {
        ++calls;
    }
    EXPECT_EQ(calls, 1u) << out;
}

// A virtual bus without can0: the device cannot start, and the host says
// which interface is missing and how to serve it.
TEST_F(Bus, NoCan0OnTheVirtualBus) {
    if (on_kernel_bus()) {
        GTEST_SKIP() << "a virtual bus of its own; this run is on the kernel's can0";
    }
    const std::string other = dir_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    pids_.push_back(
        start({ZQN_VCAND_BIN, "--dir", other, "can1"}, "", dir_ + "/v2.out", dir_ + "/v2.err"));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return stat((other + "/can1").c_str(), &st) == 0; }, 10));
    pid_t p =
        start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "4", "--no-input", "-d", other}, "",
              dir_ + "/host.out", dir_ + "/host.err");
    EXPECT_EQ(wait_exit(p, 30), 1);
    const std::string out = read_file(dir_ + "/host.out");
    EXPECT_NE(out.find("zqn-host: the virtual bus at " + other +
                       " has no can0: start it with "
                       "'zqn-vcand --dir " +
                       other + " can0'"),
              std::string::npos)
        << out;
}

// On the kernel's CAN of this machine: no CAN support, or no can0, each
// told in plain words. (A machine with a can0 has neither to show.)
TEST(HostProgram, KernelWithoutCanOrCan0) {
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    const int err = errno;
    std::string expected;
    if (fd < 0 && err == EAFNOSUPPORT) {
        expected =
            "zqn-host: this kernel has no CAN support (socket(PF_CAN): Address family not "
            "supported by protocol): load it with 'sudo modprobe can_raw'";
    } else if (fd >= 0 && if_nametoindex("can0") == 0) {
        expected = "zqn-host: there is no interface can0: plug in the CAN adapter";
    }
    if (fd >= 0) {
        close(fd);
    }
    if (expected.empty()) {
        GTEST_SKIP() << "this machine has CAN and a can0: neither diagnosis applies";
    }
    char tmpl[] = "/tmp/zqn-tools-nocan.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Without -d and without ZQN_VCAN_DIR: the kernel's CAN.
    ASSERT_EQ(unsetenv("ZQN_VCAN_DIR"), 0);
    pid_t p = start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "4", "--no-input"}, "",
                    dir + "/out", dir + "/err");
    EXPECT_EQ(wait_exit(p, 30), 1);
    const std::string out = read_file(dir + "/out");
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

// zqn-decode's listen-only view beside a polling host, at 80x24 with 16
// modules: a silent module, a fault, an over-temperature, a module that
// answers too late (the host slowed by it) and the host stopped, each named
// in the diagnosis with the time it began and none of it cut; then can0
// down, gone and back (a new index), the view staying.
class ListenView : public Terminal {
  protected:
    pid_t start_polling_host(int modules) {
        const std::string script = dir_ + "/host-script.txt";
        std::ofstream(script, std::ios::trunc) << "wait 1000 3600\n";
        pid_t p = start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", std::to_string(modules),
                         "--param2", "250"},
                        script, dir_ + "/host.out", dir_ + "/host.err", env_);
        pids_.push_back(p);
        return p;
    }
    // `program` with its arguments as a shell command, under the emulator
    // on a cross build.
    static std::string emulated(const std::string& program) {
        const char* emulator = std::getenv("ZQN_EMULATOR");
        return emulator != nullptr && *emulator != '\0' ? std::string(emulator) + " " + program
                                                        : program;
    }
    void link(const std::string& what) {
        std::string out;
        ASSERT_EQ(run_capture({"sh", "-c",
                               emulated(std::string(ZQN_VCAND_BIN) + " --dir " + dir_ +
                                        "/bus --link can0 " + what)},
                              out),
                  0)
            << what;
    }
};

const char* const kClock = "[0-9]{2}:[0-9]{2}:[0-9]{2}";

bool matches(const std::string& screen, const std::string& re) {
    return std::regex_search(flat(screen), std::regex(re));
}

TEST_F(ListenView, NamesEachFaultWithItsStartAt80x24) {
    start_modules(16, {"--silent", "2", "--fault", "5", "--over-temp", "9", "--temp", "9=95",
                       "--delay", "12=1500"});
    const pid_t host = start_polling_host(16);
    start_in_terminal(emulated(std::string(ZQN_DECODE_BIN) + " --view -i can0") +
                          "; echo \"zqn-decode exited with $?\"; sleep 600",
                      80, 24);
    const std::string c = kClock;
    const std::vector<std::string> findings = {
        "module 2 silent since " + c + " \\([0-9]+ requests unanswered\\)",
        "module 12 answers too late \\(up to 1[45][0-9]{2} ms, after the host stopped waiting\\) "
        "since " +
            c,
        "fault on module 5 since " + c,
        "over-temperature on module 9 \\(up to 95 °C\\) since " + c,
        "the host polls every [3-9]\\.[0-9] s instead of 2 s \\(cycle [0-9.]+ s; waiting out the "
        "time-outs of module 2\\) since " +
            c,
    };
    std::string s = wait_screen(
        [&](const std::string& sc) {
            for (const std::string& f : findings) {
                if (!matches(sc, f)) {
                    return false;
                }
            }
            return true;
        },
        40);
    show("with the faults", s);
    for (const std::string& f : findings) {
        EXPECT_TRUE(matches(s, f)) << f;
    }
    // The diagnosis ends before the table starts: nothing of it is cut, and
    // the rows left out are named.
    const std::vector<std::string> rows = lines_of(s);
    ASSERT_EQ(rows.size(), 24u) << s;
    EXPECT_NE(rows[0].find("  zqn-decode --view can0: listening"), npos) << rows[0];
    EXPECT_TRUE(has(s, "mod      V      A   age")) << s;
    EXPECT_TRUE(matches(s, "\\(modules [0-9]+ to 15 not shown: the terminal is too small")) << s;
    EXPECT_TRUE(has(s, "listen only: nothing is sent")) << s;

    kill(host, SIGTERM);
    s = wait_screen(
        [&](const std::string& sc) {
            return matches(sc,
                           "no request for 1[0-9] s: the host is not polling \\(last request " + c);
        },
        30);
    show("the host stopped", s);
    EXPECT_TRUE(matches(s, "no request for 1[0-9] s: the host is not polling")) << s;

    if (on_kernel_bus()) {
        return;  // the link is the daemon's to change
    }
    link("down");
    s = wait_screen([&](const std::string& sc) { return matches(sc, "can0 down since " + c); }, 10);
    EXPECT_TRUE(matches(s, "can0 down since " + c + ": bring it up \\(ip link set can0 up\\)"))
        << s;
    link("up");
    link("remove");
    s = wait_screen([&](const std::string& sc) { return matches(sc, "can0 gone since " + c); }, 10);
    EXPECT_TRUE(matches(s, "can0 gone since " + c + ": the adapter was removed")) << s;
    link("add");
    s = wait_text("can0 back (ifindex 2)", 10);
    show("after the re-plug", s);
    EXPECT_TRUE(has(s, "can0 back (ifindex 2)")) << s;
    EXPECT_FALSE(has(s, "zqn-decode exited")) << s;
    keys({"q"});
    s = wait_text("zqn-decode exited with", 10);
    EXPECT_TRUE(has(s, "zqn-decode exited with 0")) << s;
}

// The view and the scrolling decoder only listen, and both live through
// can0 down/up and a re-plug: with the simulated modules (which answer any
// request) and no host, the bus carries no frame at all while they run,
// and both note each gap and go on.
TEST_F(ListenView, SendsNothingAndOutlivesTheLink) {
    if (on_kernel_bus()) {
        GTEST_SKIP() << "the link changes are the virtual bus daemon's";
    }
    start_modules(4);
    const std::vector<std::string> frames{ZQN_DECODE_BIN, "-i", "can0"};
    pid_t scroll = start(frames, "", dir_ + "/scroll.out", dir_ + "/scroll.err", env_);
    pids_.push_back(scroll);
    pid_t view = start({ZQN_DECODE_BIN, "--view", "-i", "can0", "--json"}, "", dir_ + "/view.out",
                       dir_ + "/view.err", env_);
    pids_.push_back(view);
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(dir_ + "/scroll.err").find("listening on can0") != npos &&
                   read_file(dir_ + "/view.err").find("listening on can0") != npos;
        },
        10));
    for (const char* what : {"down", "up", "remove", "add", "down", "up"}) {
        link(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // A frame of a peer after the re-plug: both still decode.
    std::string out;
    ASSERT_EQ(run_capture({"env", "ZQN_VCAN_DIR=" + dir_ + "/bus", "sh", "-c",
                           emulated(std::string(ZQN_VCAN_PEER_BIN) + " send can0 0x0289F007")},
                          out),
              0)
        << out;
    ASSERT_TRUE(
        wait_until([&] { return read_file(dir_ + "/scroll.out").find("module 7") != npos; }, 10))
        << read_file(dir_ + "/scroll.out") << read_file(dir_ + "/scroll.err");
    kill(view, SIGTERM);
    kill(scroll, SIGTERM);
    EXPECT_EQ(wait_exit(view, 10), 0) << read_file(dir_ + "/view.err");
    EXPECT_EQ(wait_exit(scroll, 10), 0) << read_file(dir_ + "/scroll.err");
    const std::string s = read_file(dir_ + "/scroll.out");
    std::printf("---- zqn-decode -i ----\n%s---- zqn-decode --view --json ----\n%s", s.c_str(),
                read_file(dir_ + "/view.out").c_str());
    // The only frame on the bus was the peer's: the two listeners sent none
    // (the modules would have answered a request).
    unsigned frame_lines = 0;
    for (const std::string& l : lines_of(s)) {
        frame_lines += !l.empty() && l[0] == '#';
    }
    EXPECT_EQ(frame_lines, 1u) << s;
    EXPECT_NE(s.find("can0 DOWN (ifindex 1): gap begins"), npos) << s;
    EXPECT_NE(s.find("can0 GONE: gap begins"), npos) << s;
    EXPECT_NE(s.find("can0 BACK (ifindex 2): gap ends"), npos) << s;
    const std::string v = read_file(dir_ + "/view.out");
    EXPECT_NE(v.find("\"text\":\"can0 down: nothing can be heard"), npos) << v;
    EXPECT_NE(v.find("\"text\":\"can0 gone: the adapter was removed"), npos) << v;
    EXPECT_NE(v.find("\"text\":\"can0 back (ifindex 2)"), npos) << v;
    EXPECT_NE(v.find("an answer from module 7 that no request went to"), npos) << v;
    EXPECT_NE(v.find("\"type\":\"table\""), npos) << v;
}

// A capture played through the view at a terminal: the recorded values in
// the table with their age, the recorded time in the diagnosis, a garbled
// line named, and the view stays at the end until q.
TEST_F(ListenView, ReplayAtATerminal) {
    const std::string log = dir_ + "/capture.log";
    std::ofstream f(log);
    // Two rounds of two modules; module 1 answers in the first only, with a
    // fault (status byte 6 bit 1).
    for (int r = 0; r < 2; ++r) {
        const long t = 1700000000 + 2 * r;
        f << "(" << t << ".000000) can0 028900F0#\n"
          << "(" << t << ".000300) can0 0289F000#00061A8000001D4C\n"
          << "(" << t << ".001000) can0 028901F0#\n";
        if (r == 0) {
            f << "(" << t << ".001300) can0 0289F001#00061A8000001D4C\n"
              << "(" << t << ".002000) can0 028401F0#\n"
              << "(" << t << ".002300) can0 0284F001#0000010019000200\n";
        }
    }
    f << "garbled line\n";
    f.close();
    start_in_terminal(
        "TZ=UTC " + emulated(std::string(ZQN_DECODE_BIN) + " --replay " + log + " --speed 4") +
            "; echo \"zqn-decode exited with $?\"; sleep 600",
        80, 24);
    std::string s = wait_text("replay ended at 22:13:2", 20);
    show("at the end of the replay", s);
    EXPECT_TRUE(has(s, "fault on module 1 since 22:13:20")) << s;
    // Module 1's reading of the first round, with its age at the end.
    EXPECT_TRUE(matches(s, "  1  400\\.0   7\\.50  2\\.0s  25  1 .* fault")) << s;
    EXPECT_TRUE(has(s, "skipped: line 10 of the capture")) << s;
    EXPECT_TRUE(matches(s, "  0  400\\.0   7\\.50 ")) << s;
    EXPECT_FALSE(has(s, "zqn-decode exited")) << s;
    keys({"q"});
    s = wait_text("zqn-decode exited with", 10);
    EXPECT_TRUE(has(s, "zqn-decode exited with 0")) << s;
}
