// What zqn-host must survive at a charger: a stalled terminal, hostile input
// lines, a second master on the bus, a hang-up, a shared folder for the
// cache, a flood of the driver's lines, bytes that are not UTF-8. Each as
// it was met: the programs as processes on one bus, looking at the frames
// on the bus (the monitor's candump log), the files and the output.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "bus_programs.h"
#include "cache_file.h"
#include "driver_log.h"
#include "input_line.h"
#include "output_queue.h"
#include "record_format.h"
#include "driver_lines.h"

using namespace zqntools;
using namespace zqnhost;

namespace {

// Where no other master can be (each test's own bus): a short listen (as
// run_host gives).
const std::vector<std::string> kShortListen{"--listen", "0.2"};

// The power-off broadcast (the device's initialisation sends it too), and
// the first polling request to module 0, as the candump log shows them.
const std::string kOffFrame = "029A3FF0#01";
const std::string kPollModule0 = "028900F0#";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) {
        ++n;
    }
    return n;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes all of `text`; false when the reader is gone.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::string repeated(const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += line;
    }
    return s;
}

// zqn-host --plain (and --json) writing into a pipe nobody reads: commands
// still reach the bus, polling goes on, what was dropped is said once the
// output moves, and SIGTERM ends the host while the output is stalled again.
class StalledOutput : public Bus, public ::testing::WithParamInterface<const char*> {};

TEST_P(StalledOutput, NeverBlocksTheDevice) {
    const std::string mode = GetParam();
    start_monitor();
    start_modules(1);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t host = start_on_fds(
        with({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, mode, "--addr", "1"}, kShortListen), in[0],
        out[1], dir_ + "/host.err", env_);
    ASSERT_GT(host, 0);
    pids_.push_back(host);
    close(in[0]);
    close(out[1]);
    const std::string log = dir_ + "/candump.log";
    ASSERT_TRUE(
        wait_until([&] { return read_file(log).find(kPollModule0) != std::string::npos; }, 20))
        << read_file(dir_ + "/host.err");
    // About 3 MB of help texts: far more than the pipe and any buffer hold.
    // Written from a thread: a host that stopped reading would block us.
    std::atomic<bool> written{false};
    std::thread feeder([&] {
        if (write_all(in[1], repeated("help\n", 2000) + "off\n")) {
            written = true;
        }
    });
    const bool off_seen = wait_until([&] { return count_of(read_file(log), kOffFrame) >= 2; }, 30);
    EXPECT_TRUE(off_seen) << "the 'off' typed never reached the bus";
    // Polling goes on: more requests to module 0 after the off.
    const size_t polls = count_of(read_file(log), kPollModule0);
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(log), kPollModule0) >= polls + 2; }, 15))
        << "polling stopped while the output was stalled";
    if (!off_seen) {
        kill(host, SIGKILL);  // a host stuck in its output never reads the rest
    }
    feeder.join();
    ASSERT_TRUE(off_seen);
    EXPECT_TRUE(written.load());

    // The output moves again: the count of what was lost comes.
    std::string got;
    const bool notice = wait_until(
        [&] {
            char buf[65536];
            struct pollfd p = {out[0], POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                got.append(buf, size_t(n));
            }
            return got.find("dropped while the output was stalled") != std::string::npos;
        },
        20);
    EXPECT_TRUE(notice) << got.size() << " bytes read, no notice";
    if (notice) {
        const size_t at = got.rfind("zqn-host: ", got.find("dropped while the output"));
        std::printf("%s\n", got.substr(at, got.find('\n', at) - at).c_str());
    }
    // As a line, or a JSON note.
    const std::string end = mode == "--json" ? "\",\"type\":\"note\"}\n" : "\n";
    EXPECT_NE(got.find(" of the host's lines dropped while the output was stalled" + end),
              std::string::npos);

    // Stalled again (nobody reads), with more to write: SIGTERM still ends it.
    ASSERT_TRUE(write_all(in[1], repeated("help\n", 2000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(host, SIGTERM), 0);
    EXPECT_EQ(wait_exit(host, 15), 0) << read_file(dir_ + "/host.err");
    pids_.back() = -1;
    std::printf("SIGTERM to exit with the output stalled: %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    close(in[1]);
    close(out[0]);
}

INSTANTIATE_TEST_SUITE_P(Bus, StalledOutput, ::testing::Values("--plain", "--json"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param + 2) == "plain" ? "Plain" : "Json";
                         });

// An input line longer than the reader takes is refused whole: nothing of
// it runs (here a comment whose tail, where the line was once cut, reads
// "on"); a line at the limit is taken whole.
TEST_F(Bus, LongInputLinesAreRefusedWhole) {
    start_modules(1);
    // Cut before after 17 reads of 4096 bytes (69632, the 10 of "wait 1 20\n"
    // included): the tail "on" ran.
    const std::string comment = "#" + std::string(69632 - 10 - 1, 'x') + "on\n";
    const std::string at_limit = "echo " + std::string(65536 - 5 - 2, 'y') + "ok\n";
    int rc = run_host({"--addr", "1", "--seconds", "30"},
                      "wait 1 20\n" + comment + at_limit + "status\nquit\n");
    const std::string out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << read_file(dir_ + "/host.err");
    EXPECT_EQ(count_of(out, "error: line too long: ignored"), 1u) << out.substr(0, 2000);
    EXPECT_EQ(out.find("result: on"), std::string::npos) << "the line's tail ran as a command";
    EXPECT_EQ(count_of(out, "DeviceIoControl iocontrolCode:"), 1u) << "only 'status'";
    EXPECT_NE(out.find("== " + std::string(65536 - 7, 'y') + "ok\n"), std::string::npos);
}

// The new options' values: refused with what is wrong (exit 2).
TEST(HostOptionsSurvive, ListenAndLogSizeValues) {
    char tmpl[] = "/tmp/zqn-survive-options.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--listen", "-1"}, "option --listen: '-1' is not a number of seconds from 0 to 60"},
        {{"--listen", "61"}, "'61' is not a number of seconds from 0 to 60"},
        {{"--listen", "2s"}, "'2s' is not a number of seconds"},
        {{"--log-size", "4095"}, "option --log-size: '4095' is not a size of at least 4096"},
        {{"--log-size", "10G"}, "'10G' is not a size"},
        {{"--log-size", "M"}, "'M' is not a size"},
        {{"--force=1"}, "option --force takes no value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{ZQN_HOST_BIN, "-n", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t p = start(argv, "", dir + "/out", dir + "/err");
        EXPECT_EQ(wait_exit(p, 20), 2) << c.args[0];
        EXPECT_NE(read_file(dir + "/err").find(c.message), std::string::npos)
            << read_file(dir + "/err");
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The live view's input line: a line beyond its length is refused whole.
TEST(InputLineLength, TooLongIsRefusedWhole) {
    InputLine in;
    for (size_t i = 0; i < InputLine::kMaxLength; ++i) {
        in.insert('x');
    }
    in.insert('o');
    in.insert('n');
    EXPECT_TRUE(in.key(InputLine::Key::Enter));
    EXPECT_EQ(in.take(), "");
    EXPECT_TRUE(in.too_long());
    EXPECT_TRUE(in.history().empty());
    // At the limit it is taken whole; the refusal does not stick.
    for (size_t i = 0; i < InputLine::kMaxLength; ++i) {
        in.insert('y');
    }
    EXPECT_EQ(in.take(), std::string(InputLine::kMaxLength, 'y'));
    EXPECT_FALSE(in.too_long());
}

// A second zqn-host on the bus of a running one: it hears the first one's
// requests and refuses to start (the default listening time), sending
// nothing; on the same cache the lock names the first one's process.
TEST_F(Bus, SecondMasterRefusesToStart) {
    start_monitor();
    start_modules(2);
    const std::string cache = dir_ + "/rec.cache";
    pid_t first = start(
        with({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "2", "--cache", cache, "--no-input"},
             kShortListen),
        "", dir_ + "/first.out", dir_ + "/first.err", env_);
    pids_.push_back(first);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/first.out").find("record #1") != std::string::npos; }, 20))
        << read_file(dir_ + "/first.err");

    // The default listening time, as at a charger.
    pid_t second = start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "2", "--no-input"}, "",
                         dir_ + "/host.out", dir_ + "/host.err", env_);
    int rc = wait_exit(second, 20);
    std::string err = read_file(dir_ + "/host.err");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("another master polls can0: "), std::string::npos) << err;
    EXPECT_NE(err.find(" requests from the monitor address in 3.5 s (module "), std::string::npos)
        << err;
    EXPECT_NE(err.find("not starting. --force starts anyway"), std::string::npos) << err;
    EXPECT_EQ(read_file(dir_ + "/host.out").find("InitSetting"), std::string::npos);

    rc = run_host({"--addr", "2", "--no-input", "--force", "--cache", cache}, "", 20);
    err = read_file(dir_ + "/host.err");
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("cache " + cache + " is in use by process " + std::to_string(first)),
              std::string::npos)
        << err;

    // Only the first one's initialisation switched the modules off.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_of(read_file(dir_ + "/candump.log"), kOffFrame), 1u);
}

// SIGHUP (a terminal or ssh session gone) stops like SIGTERM: the device
// is destroyed cleanly, the cache saved, no temporary file left.
TEST_F(Bus, HangUpStopsCleanly) {
    start_modules(1);
    const std::string cache = dir_ + "/rec.cache";
    pid_t p = start(
        with({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "1", "--cache", cache, "--no-input"},
             kShortListen),
        "", dir_ + "/host.out", dir_ + "/host.err", env_);
    pids_.push_back(p);
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(dir_ + "/host.out").find("record saved to cache") != std::string::npos;
        },
        20))
        << read_file(dir_ + "/host.out");
    ASSERT_EQ(kill(p, SIGHUP), 0);
    EXPECT_EQ(wait_exit(p, 20), 0);
    pids_.back() = -1;
    const std::string out = read_file(dir_ + "/host.out");
    EXPECT_NE(out.find(driverlines::kCanClosed), std::string::npos) << out;
    EXPECT_NE(out.find("zqn-host: stopped after"), std::string::npos) << out;
    EXPECT_EQ(read_file(cache).size(), RECORD_SIZE);
    std::vector<std::string> removed;
    std::string error;
    EXPECT_TRUE(remove_stale_temps(cache, removed, error)) << error;
    EXPECT_TRUE(removed.empty()) << removed[0];
}

// SIGHUP in the middle of a command (each module answers 300 ms late, so a
// setpoint to 4 modules takes over a second): the command finishes, every
// module gets its setpoint, then the host stops.
TEST_F(Bus, HangUpLetsTheCommandInProgressFinish) {
    start_monitor();
    start_modules(4, {"--delay", "all=300"});
    const std::string in = dir_ + "/script.txt";
    std::ofstream(in, std::ios::trunc) << "wait 1 30\nset 400 10\nwait 10 60\n";
    pid_t p =
        start(with({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "4", "--plain"}, kShortListen),
              in, dir_ + "/host.out", dir_ + "/host.err", env_);
    pids_.push_back(p);
    const std::string log = dir_ + "/candump.log";
    // The setpoint request to module 0: the command has begun.
    ASSERT_TRUE(
        wait_until([&] { return read_file(log).find("029C00F0#") != std::string::npos; }, 40))
        << read_file(dir_ + "/host.out");
    ASSERT_EQ(kill(p, SIGHUP), 0);
    EXPECT_EQ(wait_exit(p, 20), 0);
    pids_.back() = -1;
    const std::string frames = read_file(log);
    for (int m = 0; m < 4; ++m) {
        const std::string id = "029C0" + std::to_string(m) + "F0#";
        EXPECT_NE(frames.find(id), std::string::npos) << "no setpoint to module " << m;
    }
    const std::string out = read_file(dir_ + "/host.out");
    EXPECT_NE(out.find("result: set 400 V, 10 A in total"), std::string::npos) << out;
    EXPECT_NE(out.find("zqn-host: stopped after"), std::string::npos) << out;
}

// The same in the live view: the terminal's tmux server killed (the
// terminal gone: SIGHUP) while zqn-host shows its view.
TEST_F(Bus, HangUpOfTheLiveViewStopsCleanly) {
    if (std::system("tmux -V > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no tmux";
    }
    start_modules(1);
    const std::string cache = dir_ + "/rec.cache", log = dir_ + "/zqn-host.log";
    const std::string sock = dir_ + "/tmux.sock";
    std::string cmd =
        "tmux -S '" + sock + "' -f /dev/null new-session -d -s zqn -x 120 -y 40 -- env";
    for (const std::string& kv : env_) {
        cmd += " '" + kv + "'";
    }
    const char* emulator = std::getenv("ZQN_EMULATOR");
    if (emulator != nullptr && *emulator != '\0') {
        cmd += std::string(" ") + emulator;
    }
    for (const std::string& a :
         with({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "1", "--cache", cache, "-l", log},
              kShortListen)) {
        cmd += " '" + a + "'";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const bool saved = wait_until(
        [&] { return read_file(log).find("record saved to cache") != std::string::npos; }, 20);
    const std::string pid_file = dir_ + "/pane.pid";
    EXPECT_EQ(
        std::system(("tmux -S '" + sock + "' display -p -t zqn '#{pane_pid}' > '" + pid_file + "'")
                        .c_str()),
        0);
    const pid_t host = pid_t(std::atol(read_file(pid_file).c_str()));
    EXPECT_EQ(std::system(("tmux -S '" + sock + "' kill-server").c_str()), 0);
    ASSERT_TRUE(saved) << read_file(log);
    ASSERT_GT(host, 0);
    // Gone, or a zombie not yet reaped by whoever inherited it.
    const auto gone = [&] {
        const std::string stat = read_file("/proc/" + std::to_string(host) + "/stat");
        const size_t paren = stat.rfind(')');
        return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
    };
    EXPECT_TRUE(wait_until(gone, 20)) << "still running";
    const std::string text = read_file(log);
    EXPECT_NE(text.find("zqn-host: stopping"), std::string::npos) << text;
    EXPECT_NE(text.find(driverlines::kCanClosed), std::string::npos) << text;
    EXPECT_EQ(read_file(cache).size(), RECORD_SIZE);
    std::vector<std::string> removed;
    std::string error;
    EXPECT_TRUE(remove_stale_temps(cache, removed, error)) << error;
    EXPECT_TRUE(removed.empty());
}

// The cache path: a FIFO is refused at once (it held the start before);
// our own temporary files of a crashed save are removed at start, nothing
// else beside the cache.
TEST_F(Bus, CachePathChecksAndStaleTemporaryFiles) {
    const std::string fifo = dir_ + "/fifo.cache";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rc = run_host({"--addr", "1", "--no-input", "--cache", fifo}, "", 10);
    std::string err = read_file(dir_ + "/host.err");
    EXPECT_EQ(rc, 2) << err;
    EXPECT_NE(err.find("cache " + fifo + " is a FIFO, not a regular file; not starting"),
              std::string::npos)
        << err;

    start_modules(1);
    const std::string cache = dir_ + "/rec.cache";
    const std::string other = dir_ + "/other-file";
    std::ofstream(other) << "keep";
    struct Planted {
        std::string name;
        bool removed;
    };
    const Planted planted[] = {
        {cache + ".Ab3xY9", true},    // the pattern, a regular file of ours
        {cache + ".tmp", false},      // not six letters or digits
        {cache + ".Ab3xY9z", false},  // seven
        {cache + ".Ab3-Y9", false},   // not a letter or digit
        {cache + "X.Ab3xY9", false},  // another name's
        {cache + ".lock", false},     // the lock
    };
    for (const Planted& f : planted) {
        std::ofstream(f.name) << "torn";
    }
    const std::string link = cache + ".Lnk123";
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);  // the pattern, but a link
    // The pattern, but another user's (only root can plant that here).
    const std::string foreign = cache + ".N0body";
    std::ofstream(foreign) << "not ours";
    const bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    rc = run_host({"--addr", "1", "--no-input", "--rounds", "1", "--cache", cache}, "", 30);
    err = read_file(dir_ + "/host.err");
    EXPECT_EQ(rc, 0) << err;
    struct stat st;
    for (const Planted& f : planted) {
        EXPECT_EQ(lstat(f.name.c_str(), &st) != 0, f.removed) << f.name;
    }
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(lstat(foreign.c_str(), &st) == 0, as_root) << "another user's file";
    EXPECT_EQ(read_file(other), "keep");
    EXPECT_NE(err.find("removed " + cache + ".Ab3xY9 (left by a save that did not finish)"),
              std::string::npos)
        << err;
}

// --json stays JSON whatever bytes an input line holds, and says what came:
// a byte after an invalid lead byte (here a quote) was swallowed before.
TEST_F(Bus, JsonOutputIsValidForAnyInputBytes) {
    start_modules(1);
    const std::string script = std::string("echo caf\xc3\n") + "echo a\xc3\"b\n" +
                               "frob\xe2\x82 \"x\n" + "echo ok\x01\x7f\xf4\x90\x80\x80\n" +
                               "quit\n";
    int rc = run_host({"--addr", "1", "--json", "--seconds", "30"}, script);
    const std::string out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << read_file(dir_ + "/host.err");
    std::vector<std::string> echoes;
    for (const Json::Value& v : json_lines(out)) {
        if (v["type"].asString() == "echo") {
            echoes.push_back(v["text"].asString());
        }
    }
    const std::vector<std::string> expected{
        "caf\xef\xbf\xbd", "a\xef\xbf\xbd\"b",
        "ok\x01\x7f\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"};
    EXPECT_EQ(echoes, expected) << out;
    EXPECT_NE(out.find("\"type\":\"error\""), std::string::npos) << out;
}

TEST(ValidUtf8, InvalidSequencesBecomeReplacementCharacters) {
    const std::string r = "\xef\xbf\xbd";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xe6\xa8\xa1\xe5\x9d\x97 ok", "\xe6\xa8\xa1\xe5\x9d\x97 ok"},  // CJK kept
        {"\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c"},                        // 4 bytes kept
        {"a\xc3", "a" + r},                                              // cut at the end
        {"\xc3\"", r + "\""},                                            // the quote kept
        {"\x80x", r + "x"},                                              // stray continuation
        {"\xc0\xaf", r + r},                                             // overlong
        {"\xed\xa0\x80", r + r + r},                                     // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},                             // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},                // NUL is escaped later
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.out);
    }
}

// The queue in front of a stalled output: what does not fit is dropped and
// counted, and the count is said where the lines were lost once the output
// moves; every line pushed is either written or counted.
TEST(OutputQueueTest, DropsAndCountsWhileStalled) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    std::string error;
    OutputQueue q;
    ASSERT_TRUE(q.start(p[1], 1000, false, nullptr, error)) << error;
    close(p[1]);
    const int pushed = 400;
    for (int i = 0; i < pushed; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "ZQN: line %03d of the driver, forty-odd bytes\n", i);
        q.push(line, OutputQueue::Kind::Driver);
    }
    EXPECT_GT(q.dropped_driver(), 0u);
    // The output moves again.
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) {
            got.append(buf, size_t(n));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(q.push("ZQN: after the stall\n", OutputQueue::Kind::Driver));
    q.stop(2000);
    reader.join();
    close(p[0]);
    // Each gap (more than one when the writer got a turn meanwhile) says its
    // count where it was; the counts add up to what was dropped, and with
    // the lines written to what was pushed, in order.
    const std::string tail = " driver lines dropped while the output was stalled";
    unsigned long said = 0, written = 0;
    int last = -1;
    const std::vector<std::string> lines = lines_of(got);
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
        if (l.rfind("zqn-host: ", 0) == 0 && l.size() > tail.size() &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
            said += std::stoul(l.substr(10));
        } else if (l.rfind("ZQN: line ", 0) == 0) {
            const int n = std::atoi(l.c_str() + 10);
            EXPECT_GT(n, last) << l;
            last = n;
            ++written;
        }
    }
    EXPECT_GT(said, 0u) << got;
    EXPECT_EQ(said, q.dropped_driver());
    EXPECT_EQ(written + said, (unsigned long)pushed);
    EXPECT_EQ(lines.back(), "ZQN: after the stall");
    EXPECT_NE(lines[lines.size() - 2].find(tail), std::string::npos) << "said in place";
    EXPECT_FALSE(q.push("after the stop\n", OutputQueue::Kind::Host));
}

// Text made by the writer (a record handed over by the device's thread):
// made on the writer's thread, in its place among the lines pushed; while
// queued it counts with its longest size, and when that does not fit it is
// made at once and taken or dropped on its own size, its lines counted.
TEST(OutputQueueTest, TextMadeLaterKeepsItsPlace) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    std::string error;
    OutputQueue q;
    ASSERT_TRUE(q.start(p[1], 1000, false, nullptr, error)) << error;
    close(p[1]);
    const std::thread::id pusher = std::this_thread::get_id();
    std::atomic<int> made_here{0}, made_by_writer{0};
    const int pairs = 200;
    for (int i = 0; i < pairs; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "ZQN: line %03d of the driver, forty-odd bytes\n", i);
        q.push(line, OutputQueue::Kind::Driver);
        OutputQueue::Later later;
        later.most_bytes = 300;
        later.make = [i, pusher, &made_here, &made_by_writer] {
            (std::this_thread::get_id() == pusher ? made_here : made_by_writer)++;
            char text[64];
            std::snprintf(text, sizeof text, "record %03d\n  its row\n", i);
            return std::string(text);
        };
        q.push_later(std::move(later), OutputQueue::Kind::Host);
    }
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) {
            got.append(buf, size_t(n));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    q.stop(2000);
    reader.join();
    close(p[0]);
    EXPECT_GT(made_by_writer.load(), 0);
    EXPECT_GT(made_here.load(), 0) << "the queue was near its limit";
    EXPECT_GT(q.dropped_host(), 0u);
    // Every line written in push order, each record's two lines together;
    // the gaps' counts add up to what was dropped.
    const std::regex gap(
        "zqn-host: (?:(\\d+) driver lines)?(?: and )?(?:(\\d+) of the host's lines)? dropped "
        "while the output was stalled");
    unsigned long said_driver = 0, said_host = 0, driver_lines = 0, host_lines = 0;
    int last = -1;
    const std::vector<std::string> lines = lines_of(got);
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& l = lines[k];
        std::smatch m;
        if (std::regex_match(l, m, gap)) {
            said_driver += m[1].matched ? std::stoul(m[1]) : 0;
            said_host += m[2].matched ? std::stoul(m[2]) : 0;
        } else if (l.rfind("ZQN: line ", 0) == 0) {
            const int n = std::atoi(l.c_str() + 10) * 2;
            EXPECT_GT(n, last) << l;
            last = n;
            ++driver_lines;
        } else if (l.rfind("record ", 0) == 0) {
            const int n = std::atoi(l.c_str() + 7) * 2 + 1;
            EXPECT_GT(n, last) << l;
            last = n;
            ASSERT_LT(k + 1, lines.size());
            EXPECT_EQ(lines[k + 1], "  its row");
            host_lines += 2;
            ++k;
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
    }
    EXPECT_EQ(said_driver, q.dropped_driver());
    EXPECT_EQ(said_host, q.dropped_host());
    EXPECT_EQ(driver_lines + said_driver, (unsigned long)pairs);
    EXPECT_EQ(host_lines + said_host, (unsigned long)pairs * 2);
}

// The driver's lines: a line repeated in a row goes on once with its count;
// the log file keeps every line, rotates once at its limit (FILE.1), and
// the driver's other lines go on unchanged.
TEST(DriverLines, RepeatsCollapsedAndTheLogBounded) {
    char tmpl[] = "/tmp/zqn-driver-log.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string out_path = dir + "/out", log = dir + "/zqn-host.log";
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd, 0);
    // A descriptor of our own stands in for the driver's standard output.
    int drv = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(drv, 0);
    std::string error;
    OutputQueue q;
    ASSERT_TRUE(q.start(out_fd, 1 << 20, false, nullptr, error)) << error;
    std::vector<std::string> heard;
    std::mutex mu;
    {
        DriverLog dl;
        ASSERT_TRUE(dl.start(
            {{{drv}, &q}}, log, 8192,
            [&](const std::string& l) {
                std::lock_guard<std::mutex> lock(mu);
                heard.push_back(l);
            },
            error))
            << error;
        const std::string flood = std::string(driverlines::kNotExtended) + "\n";
        ASSERT_TRUE(write_all(
            drv, "ZQN:first line\n" + repeated(flood, 1000) + "ZQN:0x09: 模块 0 电压 400.00V\n"));
        dl.host_text(0, "result: status (ok)\n");
        // A record's text is made later, on the writer: the driver's lines
        // written before it still go first.
        ASSERT_TRUE(write_all(drv, "ZQN:before the record\n"));
        dl.host_later(0, {[] { return std::string("record #1\n"); }, 16});
        dl.stop();
    }
    q.stop(2000);
    close(out_fd);
    close(drv);
    const std::string expected = "ZQN:first line\n" + std::string(driverlines::kNotExtended) +
                                 "\n"
                                 "zqn-host: the driver's last line repeated 999 more times\n"
                                 "ZQN:0x09: 模块 0 电压 400.00V\n"
                                 "result: status (ok)\n"
                                 "ZQN:before the record\n"
                                 "record #1\n";
    EXPECT_EQ(read_file(out_path), expected);
    EXPECT_EQ(heard.size(), 5u);
    // 1000 flood lines of 55 bytes: 55 kB through a log of 8 kB, rotated.
    const std::string now = read_file(log), before = read_file(log + ".1");
    EXPECT_LE(now.size(), 8192u);
    EXPECT_LE(before.size(), 8192u);
    EXPECT_GT(before.size(), 8000u);
    const std::string tail = "ZQN:0x09: 模块 0 电压 400.00V\nZQN:before the record\n";
    EXPECT_EQ(now.substr(now.size() - tail.size()), tail);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Lines the driver writes between records reach the output while the run
// goes on (handed to the output's writer within a few milliseconds), not
// only at the next record or at the stop; in the order written.
TEST(DriverLines, ReachTheOutputBetweenRecords) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int drv = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(drv, 0);
    std::string error;
    OutputQueue q;
    ASSERT_TRUE(q.start(out[1], 1 << 20, false, nullptr, error)) << error;
    close(out[1]);
    DriverLog dl;
    ASSERT_TRUE(dl.start({{{drv}, &q}}, "", 0, nullptr, error)) << error;
    ASSERT_TRUE(write_all(drv, "ZQN: first\n"));
    ASSERT_TRUE(write_all(drv, "ZQN: second\n"));
    const std::string expected = "ZQN: first\nZQN: second\n";
    std::string got;
    struct pollfd p = {out[0], POLLIN, 0};
    while (got.size() < expected.size() && poll(&p, 1, 3000) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, expected) << "read from the output's pipe before the stop";
    dl.stop();
    q.stop(2000);
    close(out[0]);
    close(drv);
}

}  // namespace
