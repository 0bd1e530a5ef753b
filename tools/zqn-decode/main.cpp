// zqn-decode: CAN traffic read as the power-module protocol, one line a
// frame, from candump -L logs or live from an interface.
//
// Live it uses plain SocketCAN only (a raw socket bound to the interface,
// one frame a recvmsg with its SO_TIMESTAMP receive stamp); linked with libzqnvcan.so, the same
// program reads the virtual bus across processes (ZQN_VCAN_DIR) and, unchanged, a kernel's can0.
#include <errno.h>
#include <getopt.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "can_listener.h"
#include "candump_line.h"
#include "cli_options.h"
#include "infy_protocol.h"
#include "listen_run.h"
#include "session.h"
#include "stamp_order.h"
#include "tracker.h"

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

using namespace zqndecode;

namespace {

// The usage text, in two parts around the answer waits (usage_text).
const char* const kUsageHead =
    "usage: zqn-decode [options] [FILE]\n"
    "       zqn-decode [options] -i IFACE\n"
    "       zqn-decode --view -i IFACE [--plain | --json]\n"
    "       zqn-decode --replay FILE [--speed N] [--plain | --json]\n"
    "\n"
    "Reads CAN traffic as the power-module protocol and prints one line per\n"
    "frame: time, direction, address and command by name, the values with\n"
    "their units, and for an answer the request it answers and the latency.\n"
    "Input is a candump -L log (FILE, or standard input without FILE or with\n"
    "'-'), its frames taken in time-stamp order, or with -i the live traffic\n"
    "of a CAN interface until SIGINT or SIGTERM (on the virtual bus across\n"
    "processes with -d DIR or ZQN_VCAN_DIR=DIR as given to zqn-vcand, else\n"
    "the kernel's interface).\n"
    "\n"
    "Marked, never dropped: UNANSWERED (a request without an answer within\n";
// Begins with the closing parenthesis that kUsageHead leaves open: usage_text() puts the sentence
// about the timeouts between the two halves, so an edit to either half must keep the joined
// sentence whole.
const char* const kUsageTail =
    "), LATE, NO REQUEST (an answer nobody asked for),\n"
    "FOREIGN SOURCE (neither from nor to the monitor, 0xF0), SHORT, other\n"
    "protocol (standard identifier, another device number). A log line that\n"
    "cannot be read is reported with its number and skipped. Error frames\n"
    "(CAN_ERR_FLAG, as candump -e logs them) are marked ERROR FRAME with their\n"
    "class in words. Live, the interface going down, away or coming back (a\n"
    "re-plugged adapter) is noted and decoding goes on.\n"
    "\n"
    "With --view: a listen-only live view of a charger in service, from the\n"
    "traffic alone: per module the last readings and their age, alarms, the\n"
    "setpoint the host sent and its echo, latency and unanswered requests, the\n"
    "host's polling, and a diagnosis in words with the time each finding\n"
    "began. It opens no socket for sending, loads no plug-in and needs no\n"
    "settings. At a terminal it is a screen (q quits); otherwise, or with\n"
    "--plain/--json, one event or one table a line. --replay plays a\n"
    "candump -L log through the same view.\n"
    "\n"
    "options:\n"
    "  -i, --interface IFACE  decode the live traffic of IFACE (e.g. can0)\n"
    "  -d, --dir DIR          live on the virtual bus of 'zqn-vcand --dir DIR'\n"
    "                         (the same as ZQN_VCAN_DIR=DIR)\n"
    "  -o, --output FILE      write to FILE (created or truncated), not stdout\n"
    "  -s, --summary          only the summary, one line per address: answers\n"
    "                         per command, latency min/median/max, polling\n"
    "                         period, when last heard, last values with their\n"
    "                         age at the end (not the lines of the frames)\n"
    "  -j, --json             one JSON object per line (frames, unanswered\n"
    "                         requests, bad lines, summary; the view's events\n"
    "                         and tables)\n"
    "  -p, --plot FILE.svg    draw each module's voltage, current and answer\n"
    "                         latency over time into FILE.svg\n"
    "  -t, --timeout MS       one answer timeout for every request\n"
    "  -f, --frames N         live: stop after N frames\n"
    "      --view             the listen-only view of -i IFACE\n"
    "      --replay FILE      the view of a candump -L log ('-': standard input)\n"
    "      --speed N          replay at N times the recorded speed (default 1;\n"
    "                         0: without waiting)\n"
    "      --plain            the view as lines of text, also at a terminal\n"
    "  -h, --help             this text\n"
    "  -V, --version          the program's version\n"
    "\n"
    "Exit status: 0 decoded (bad lines reported on standard error), 1 an\n"
    "input, output or socket failure, 2 bad usage.\n";

// The usage text: the answer waits it names are the protocol core's (the
// tracker's, answer_timeout_us).
std::string usage_text() {
    // Looks the wait up by operation, so the help text follows the protocol table when a timeout
    // there changes.
    const auto wait = [](InfyCAN::Op op) {
        return std::to_string(InfyCAN::command_info(op).answer_timeout_ms) + " ms";
    };
    // The explicit std::string makes the first + a string concatenation; two const char pointers
    // cannot be added.
    return std::string(kUsageHead) + "its timeout: " + wait(InfyCAN::Op::READ_MODULE_STATUS) +
           " for a status read, " + wait(InfyCAN::Op::SET_MODULE_POWER) +
           " for one module's on/off,\n" + std::to_string(longest_answer_wait_ms()) +
           " ms otherwise" + kUsageTail;
}

// Written by the signal handler and read by the live loop, hence volatile sig_atomic_t, a type
// that a handler may set while normal code runs. It goes from 0 to 1 and is not reset here.
volatile sig_atomic_t g_stop = 0;

// Sets the flag and does nothing else, because a handler may interrupt stdio or the allocator in
// mid-call. Flushing and the closing lines are left to the normal path once the loop sees the
// flag.
void on_signal(int) {
    g_stop = 1;
}

// Returns the exit status for bad usage, so that main can report and leave in one statement:
// return usage_error(...).
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zqn-decode: %s\n", msg.c_str());
    return 2;
}

// A count or a time from 1 to `max`.
bool parse_positive(const char* s, long max, long& out) {
    // v is read only after parse_whole has succeeded, and `out` keeps its old value when the text
    // is refused. The upper bound is itself a long, so the narrowing below cannot lose digits.
    long long v;
    if (!zqncli::parse_whole(s, 1, max, v)) {
        return false;
    }
    out = long(v);
    return true;
}

// Widens the seconds before multiplying, so the product is computed in 64 bits whatever the width
// of time_t. For example, 1700000000 s and 250000 us give 1700000000250000.
int64_t micros(const struct timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Where the lines go.
class Output {
  public:
    // An empty path means standard output. Otherwise the file is created or truncated here, before
    // any input is read, and a failure is reported at once with the reason from errno.
    bool open(const std::string& path) {
        if (path.empty()) {
            f_ = stdout;
            name_ = "standard output";
            return true;
        }
        name_ = path;
        f_ = std::fopen(path.c_str(), "w");
        if (f_ == nullptr) {
            std::fprintf(stderr, "zqn-decode: fopen %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }
    // With --summary the lines of frames are not written, only the summary.
    void mute_lines() { mute_ = true; }
    // Writes each line with its line end and stops at the first failure. When muted it skips the
    // lines but still honours `flush`, and it returns true, so callers need not know about
    // --summary. Without `flush` the text may stay in the stdio buffer, and an error such as a
    // full disk may not show until close().
    bool write(const std::vector<std::string>& lines, bool flush = false) {
        for (const std::string& l : lines) {
            if (mute_) {
                break;
            }
            if (std::fputs(l.c_str(), f_) == EOF || std::fputc('\n', f_) == EOF) {
                return failed("write");
            }
        }
        if (flush && std::fflush(f_) != 0) {
            return failed("fflush");
        }
        return true;
    }
    // Does not look at mute_, which is how the summary gets out when the lines are muted. The text
    // must bring its own line ends.
    bool write_text(const std::string& text) {
        return std::fputs(text.c_str(), f_) != EOF || failed("write");
    }
    // Must be called and its result checked, since buffered text may reach the disk only now.
    // Standard output is flushed but left open, because this object did not open it.
    bool close() {
        if (f_ != stdout) {
            return std::fclose(f_) == 0 || failed("fclose");
        }
        return std::fflush(f_) == 0 || failed("fflush");
    }

  private:
    // Returns false in every case, so that it can end an expression such as `... ||
    // failed("write")`. It reads errno and so has to run directly after the call that failed.
    bool failed(const char* what) {
        std::fprintf(stderr, "zqn-decode: %s %s: %s\n", what, name_.c_str(), std::strerror(errno));
        return false;
    }
    FILE* f_ = nullptr;
    // Used in error messages only; writing goes through f_.
    std::string name_;
    bool mute_ = false;
};

// One line of a log: a frame or a line that could not be read.
struct LogItem {
    int64_t t_us = 0;  // a bad line: the time of the frame before it
    unsigned line_no = 0;
    // Tells which members below are filled: `frame` when true, `text` and `reason` when false.
    bool ok = false;
    FrameIn frame;
    std::string text, reason;
};

// Works in two passes: the whole input is read and parsed first, then sorted by time and handed to
// the session. Nothing is written to `out` before the input ends, even from a pipe, and memory use
// grows with the length of the log. Complaints about bad lines go to standard error during the
// first pass, so they come in file order.
bool decode_log(std::istream& in, const std::string& name, Session& s, Output& out) {
    std::vector<LogItem> items;
    std::string line;
    unsigned no = 0;
    // The smallest possible time, so that bad lines ahead of the first frame also sort ahead of
    // every frame.
    int64_t last_t = INT64_MIN;
    while (std::getline(in, line)) {
        // Counted before anything is skipped, blank lines included, so the number matches the line
        // in the file.
        ++no;
        LogItem it;
        it.line_no = no;
        cantext::LogLine ll;
        std::string error;
        if (cantext::parse_line(line, ll, error)) {
            it.ok = true;
            // last_t moves only on a readable line; a run of bad lines therefore shares the time
            // of the frame above it.
            it.t_us = last_t = micros(ll.ts);
            it.frame.t_us = it.t_us;
            it.frame.ifname = ll.ifname;
            it.frame.frame = ll.frame;
        } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;  // blank lines are no frames and no fault
        } else {
            // Borrowing the previous frame's time keeps the bad line next to that frame through
            // the sort.
            it.t_us = last_t;
            it.text = line;
            it.reason = error;
            std::fprintf(stderr, "zqn-decode: %s:%u: %s (line skipped)\n", name.c_str(), no,
                         error.c_str());
        }
        items.push_back(it);
    }
    // getline ends the loop in the same way at the end of the input and on a read error; bad()
    // tells the two apart. After a read error none of the collected items is decoded.
    if (in.bad()) {
        std::fprintf(stderr, "zqn-decode: read %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    // A monitor on a multi-core machine may log an answer before its
    // request; the time stamps give the bus order.
    std::stable_sort(items.begin(), items.end(),
                     [](const LogItem& a, const LogItem& b) { return a.t_us < b.t_us; });
    for (const LogItem& it : items) {
        // Both kinds of item go through the session, which returns the lines to print, perhaps
        // with requests that timed out before this frame.
        const std::vector<std::string> lines =
            it.ok ? s.frame(it.frame) : s.bad_line(it.line_no, it.text, it.reason);
        if (!out.write(lines)) {
            return false;
        }
    }
    return true;
}

// How long a live frame waits for frames stamped before it.
constexpr int64_t kHoldUs = 50000;

// A change of the link as a line of its own: where the record has its gap.
std::string link_line(const LinkNote& n, const std::string& ifname, bool json) {
    const char* what = n.what == LinkNote::Down   ? "down"
                       : n.what == LinkNote::Gone ? "gone"
                                                  : "back";
    char t[32];
    // The fraction is padded to six digits, without which 5000042 us would read as 5.42 instead of
    // 5.000042.
    std::snprintf(t, sizeof t, "%lld.%06lld", static_cast<long long>(n.t_us / 1000000),
                  static_cast<long long>(n.t_us % 1000000));
    if (json) {
        return std::string("{\"type\":\"link\",\"iface\":\"") + ifname + "\",\"state\":\"" + what +
               "\",\"time\":\"" + t + "\",\"ifindex\":" + std::to_string(n.ifindex) + "}";
    }
    // The text form names the index only when it is positive, whereas the JSON object above
    // carries the number as it is.
    const std::string index = n.ifindex > 0 ? " (ifindex " + std::to_string(n.ifindex) + ")" : "";
    switch (n.what) {
        case LinkNote::Down:
            return std::string("---    ") + t + "  " + ifname + " DOWN" + index +
                   ": gap begins, nothing is heard until it is up";
        case LinkNote::Gone:
            return std::string("---    ") + t + "  " + ifname +
                   " GONE: gap begins, the adapter was removed; waiting for it";
        case LinkNote::Back:
            // Leaves the switch for the return below it, so that every path through the function
            // ends in a return.
            break;
    }
    return std::string("---    ") + t + "  " + ifname + " BACK" + index + ": gap ends";
}

// Runs until a signal, `count` frames (0: no limit) or an error. Each pass reads at most one
// frame, writes link changes, then gives out the frames whose holding time is over. False means
// that opening, reading or writing failed; a stop by signal is a normal end.
bool decode_live(const std::string& ifname, long count, bool json, Session& s, Output& out) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: a signal ends a blocked read
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        std::perror("zqn-decode: sigaction");
        return false;
    }
    CanListener can(ifname);
    std::string error;
    // A failed open does not return here: the loop is skipped because ok is false, and the
    // function ends by its usual path with false.
    bool ok = can.open(error);
    if (!ok) {
        std::fprintf(stderr, "zqn-decode: %s\n", error.c_str());
    } else {
        std::fprintf(stderr, "zqn-decode: listening on %s\n", ifname.c_str());
    }
    // Frames are decoded in the order of their receive stamps, each held
    // kHoldUs after its stamp for a frame stamped earlier that is still on
    // its way to this socket.
    StampOrder order(kHoldUs);
    // Every write is flushed, so someone reading through a pipe or a file sees a frame's lines as
    // soon as it is given out. The first failed write stops the rest.
    auto give_out = [&](const std::vector<FrameIn>& frames) {
        for (const FrameIn& f : frames) {
            if (!out.write(s.frame(f), true)) {
                return false;
            }
        }
        return true;
    };
    // Counts frames read, not frames printed. When -f is reached some may still be held in
    // `order`; they are written after the loop.
    long seen = 0;
    while (ok && !g_stop && (count == 0 || seen < count)) {
        FrameIn in;
        // FrameIn gives `frame` no initial value, so it is zeroed here and data bytes that the
        // read does not fill are not left indeterminate.
        std::memset(&in.frame, 0, sizeof in.frame);
        int64_t stamp_us = 0;
        const CanListener::Got got = can.read(in.frame, stamp_us, error);
        struct timeval now;
        // Taken after the read, which may have waited, so that the holding time is measured
        // against the present and not against the moment before the wait.
        if (gettimeofday(&now, nullptr) != 0) {
            std::perror("zqn-decode: gettimeofday");
            ok = false;
            break;
        }
        // A gap in the link: the frames before it first, then the note.
        const std::vector<LinkNote> notes = can.take_notes();
        if (!notes.empty()) {
            // rest() ignores the holding time on purpose: frames still held were read before this
            // change and have to stand before its line. A frame read in this same pass is pushed
            // further down and so follows the note.
            ok = give_out(order.rest());
            for (const LinkNote& n : notes) {
                ok = ok && out.write({link_line(n, ifname, json)}, true);
            }
        }
        if (got == CanListener::Got::Nothing) {
            // Nothing new: what is due, then the requests whose timeout
            // ended before every frame that could answer them is in.
            ok = ok && give_out(order.due(micros(now))) &&
                 out.write(s.tick(order.settled(micros(now))), true);
            continue;
        }
        if (got == CanListener::Got::Failed) {
            std::fprintf(stderr, "zqn-decode: %s\n", error.c_str());
            // No break is needed: the loop condition sees ok and ends, and the frames still held
            // are given out below.
            ok = false;
        } else {
            // Without a stamp (a stack that gives none), the time it was read.
            in.t_us = stamp_us != 0 ? stamp_us : micros(now);
            in.ifname = ifname;
            // Pushed before due() is asked, so a frame already older than the hold goes out in
            // this same pass. If an answer stamped 1000400 us is read before its request stamped
            // 1000000, the request is placed ahead of it; the request is due from 1050000 and the
            // answer from 1050400.
            order.push(in);
            ok = ok && give_out(order.due(micros(now)));
            ++seen;
        }
    }
    // At the end (a signal, the -f count, an error) every frame read is
    // decoded.
    ok = give_out(order.rest()) && ok;
    return ok;
}

}  // namespace

// Works in phases: parse the options, reject combinations that make no sense, then either hand
// over to the listen-only view or decode a log or an interface line by line. In the second case
// the remaining requests, the summary and the plot follow in that order. Bad usage gives 2, a
// failure 1.
int main(int argc, char** argv) {
    // The options whose letters are missing from the getopt string below (v, r, S, P) exist in
    // their long form only; the letters merely serve as cases of the switch.
    static const struct option kOptions[] = {{"interface", required_argument, nullptr, 'i'},
                                             {"dir", required_argument, nullptr, 'd'},
                                             {"output", required_argument, nullptr, 'o'},
                                             {"summary", no_argument, nullptr, 's'},
                                             {"json", no_argument, nullptr, 'j'},
                                             {"plot", required_argument, nullptr, 'p'},
                                             {"timeout", required_argument, nullptr, 't'},
                                             {"frames", required_argument, nullptr, 'f'},
                                             {"view", no_argument, nullptr, 'v'},
                                             {"replay", required_argument, nullptr, 'r'},
                                             {"speed", required_argument, nullptr, 'S'},
                                             {"plain", no_argument, nullptr, 'P'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {"version", no_argument, nullptr, 'V'},
                                             {nullptr, 0, nullptr, 0}};
    std::string ifname, out_path, plot_path;
    bool summary = false, json = false, view = false, plain = false, speed_given = false;
    ListenOptions listen;
    long timeout_ms = 0, count = 0;
    // Silences getopt's own messages, since the default case words the error itself.
    opterr = 0;
    int c;
    // The leading colon makes getopt return ':' for a missing argument and '?' for an unknown
    // option, so that option_error can tell them apart.
    while ((c = getopt_long(argc, argv, ":i:d:o:sjp:t:f:hV", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'i':
                ifname = optarg;
                // IFNAMSIZ counts the terminating zero, so a name must be shorter than it: at most
                // 15 characters with Linux's value of 16.
                if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
                    return usage_error("bad interface name '" + ifname + "'");
                }
                break;
            case 'd': {
                std::string error;
                // Applied during parsing, and so before the code below opens an interface.
                if (!zqncli::use_bus_dir(optarg, error)) {
                    return usage_error(error);
                }
                break;
            }
            case 'o':
                out_path = optarg;
                break;
            case 's':
                summary = true;
                break;
            case 'j':
                json = true;
                break;
            case 'p':
                plot_path = optarg;
                break;
            case 't':
                // Up to one hour. Zero is refused, which leaves timeout_ms == 0 free to mean that
                // the option was not given; count works in the same way.
                if (!parse_positive(optarg, 3600000, timeout_ms)) {
                    return usage_error(std::string("--timeout needs milliseconds, not '") + optarg +
                                       "'");
                }
                break;
            case 'f':
                if (!parse_positive(optarg, 1000000000, count)) {
                    return usage_error(std::string("--frames needs a positive count, not '") +
                                       optarg + "'");
                }
                break;
            case 'v':
                view = true;
                break;
            case 'r':
                listen.replay_path = optarg;
                break;
            case 'S': {
                long long v;
                // Zero is allowed here, unlike in the other numbers, because it asks for a replay
                // without waiting.
                if (!zqncli::parse_whole(optarg, 0, 100000, v)) {
                    return usage_error(std::string("--speed needs a whole number from 0 to 100000, "
                                                   "not '") +
                                       optarg + "'");
                }
                listen.speed = long(v);
                // Kept apart from the value, since an explicit speed may equal the default and
                // must still be rejected outside a replay.
                speed_given = true;
                break;
            }
            case 'P':
                plain = true;
                break;
            case 'h':
                std::fputs(usage_text().c_str(), stdout);
                return 0;
            case 'V':
                std::puts("zqn-decode " ZQN_VERSION);
                return 0;
            default:
                return usage_error(zqncli::option_error(c, argv[optind - 1]));
        }
    }
    // Taking the file name moves optind on, so anything still left after it is a second file and
    // is refused below.
    std::string in_path = optind < argc ? argv[optind++] : "";
    if (optind < argc) {
        return usage_error("one input file at most (see --help)");
    }
    if (!ifname.empty() && !in_path.empty()) {
        return usage_error("either -i IFACE or a FILE, not both");
    }
    if (ifname.empty() && count != 0) {
        return usage_error("--frames is for -i only");
    }

    // --replay selects the view by itself. The checks run before any signal handler or input is
    // set up, and this branch returns, so no Output or Session is made for the view.
    if (view || !listen.replay_path.empty()) {
        if (!listen.replay_path.empty() && (view || !ifname.empty() || !in_path.empty())) {
            return usage_error("--replay FILE plays a capture: not with --view, -i or a FILE");
        }
        if (view && ifname.empty()) {
            return usage_error("--view needs -i IFACE (or --replay FILE for a capture)");
        }
        // These options are refused, not ignored, so that nobody waits for a file or a summary
        // that the view does not produce.
        if (summary || !plot_path.empty() || !out_path.empty() || count != 0 || timeout_ms != 0) {
            return usage_error("--view and --replay take only --plain, --json and --speed");
        }
        if (speed_given && listen.replay_path.empty()) {
            return usage_error("--speed is for --replay");
        }
        if (plain && json) {
            return usage_error("either --plain or --json");
        }
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;  // no SA_RESTART: a signal ends a blocked read
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
            std::perror("zqn-decode: sigaction");
            return 1;
        }
        listen.ifname = ifname;
        listen.lines = plain;
        listen.json = json;
        // The view gets the stop flag, and its result becomes the exit status unchanged.
        return run_listen(listen, g_stop);
    }
    // Reached only without --view and --replay, where neither option would have an effect.
    if (plain || speed_given) {
        return usage_error("--plain and --speed are for --view and --replay");
    }

    Output out;
    if (!out.open(out_path)) {
        return 1;
    }
    if (summary) {
        out.mute_lines();
    }
    // Microseconds from here on. Without --timeout this passes 0, and the session uses each
    // command's own timeout.
    Session s(timeout_ms * 1000, json);
    bool ok;
    if (!ifname.empty()) {
        ok = decode_live(ifname, count, json, s, out);
    } else if (in_path.empty() || in_path == "-") {
        ok = decode_log(std::cin, "standard input", s, out);
    } else {
        std::ifstream in(in_path);
        if (!in) {
            std::fprintf(stderr, "zqn-decode: open %s: %s\n", in_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
        ok = decode_log(in, in_path, s, out);
    }
    // Done even when decoding failed, so that what was read is still accounted for; the call
    // stands left of ok for that reason. Under --summary write() drops these lines, but finish()
    // still has to run before the summary and the plot are taken from the session.
    ok = out.write(s.finish()) && ok;
    if (summary) {
        ok = out.write_text(s.summary()) && ok;
    }
    // A failure here counts as a failed run, because buffered output may be lost at this point.
    ok = out.close() && ok;
    if (!plot_path.empty()) {
        const std::string title = "zqn-decode: " + (ifname.empty() ? in_path : ifname);
        std::ofstream f(plot_path, std::ios::trunc);
        // Checks opening, writing and closing in turn. The close belongs inside the test because
        // the stream may hold text back until then; the comma expression closes first and then
        // tests the stream's state.
        if (!f || !(f << svg_document(s.plot(), title)) || !(f.close(), f)) {
            std::fprintf(stderr, "zqn-decode: write %s: %s\n", plot_path.c_str(),
                         std::strerror(errno));
            ok = false;
        }
    }
    // Bad lines are counted for the user but leave the exit status alone: a log with three of them
    // and no other trouble still ends with 0.
    if (s.bad_lines() != 0) {
        std::fprintf(stderr, "zqn-decode: %u bad line(s) skipped\n", s.bad_lines());
    }
    return ok ? 0 : 1;
}
