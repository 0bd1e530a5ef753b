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

#include "candump_line.h"
#include "cli_options.h"
#include "session.h"
#include "stamp_order.h"

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

using namespace zqndecode;

namespace {

const char* const kUsage =
    "usage: zqn-decode [options] [FILE]\n"
    "       zqn-decode [options] -i IFACE\n"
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
    "Marked, never dropped: UNANSWERED (a request without an answer within\n"
    "its timeout: 300 ms for a status read, 200 ms for one module's on/off,\n"
    "1000 ms otherwise), LATE, NO REQUEST (an answer nobody asked for),\n"
    "FOREIGN SOURCE (neither from nor to the monitor, 0xF0), SHORT, other\n"
    "protocol (standard identifier, another device number). A log line that\n"
    "cannot be read is reported with its number and skipped.\n"
    "\n"
    "options:\n"
    "  -i, --interface IFACE  decode the live traffic of IFACE (e.g. can0)\n"
    "  -d, --dir DIR          live on the virtual bus of 'zqn-vcand --dir DIR'\n"
    "                         (the same as ZQN_VCAN_DIR=DIR)\n"
    "  -o, --output FILE      write to FILE (created or truncated), not stdout\n"
    "  -s, --summary          end with one line per address: answered/unanswered\n"
    "                         per command, latency min/median/max, polling\n"
    "                         period, last values\n"
    "  -j, --json             one JSON object per line (frames, unanswered\n"
    "                         requests, bad lines, summary)\n"
    "  -p, --plot FILE.svg    draw each module's voltage, current and answer\n"
    "                         latency over time into FILE.svg\n"
    "  -t, --timeout MS       one answer timeout for every request\n"
    "  -f, --frames N         live: stop after N frames\n"
    "  -h, --help             this text\n"
    "  -V, --version          the program's version\n"
    "\n"
    "Exit status: 0 decoded (bad lines reported on standard error), 1 an\n"
    "input, output or socket failure, 2 bad usage.\n";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zqn-decode: %s\n", msg.c_str());
    return 2;
}

// A count or a time from 1 to `max`.
bool parse_positive(const char* s, long max, long& out) {
    long long v;
    if (!zqncli::parse_whole(s, 1, max, v)) {
        return false;
    }
    out = long(v);
    return true;
}

int64_t micros(const struct timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Where the lines go.
class Output {
  public:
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
    bool write(const std::vector<std::string>& lines, bool flush = false) {
        for (const std::string& l : lines) {
            if (std::fputs(l.c_str(), f_) == EOF || std::fputc('\n', f_) == EOF) {
                return failed("write");
            }
        }
        if (flush && std::fflush(f_) != 0) {
            return failed("fflush");
        }
        return true;
    }
    bool write_text(const std::string& text) {
        return std::fputs(text.c_str(), f_) != EOF || failed("write");
    }
    bool close() {
        if (f_ != stdout) {
            return std::fclose(f_) == 0 || failed("fclose");
        }
        return std::fflush(f_) == 0 || failed("fflush");
    }

  private:
    bool failed(const char* what) {
        std::fprintf(stderr, "zqn-decode: %s %s: %s\n", what, name_.c_str(), std::strerror(errno));
        return false;
    }
    FILE* f_ = nullptr;
    std::string name_;
};

// One line of a log: a frame or a line that could not be read.
struct LogItem {
    int64_t t_us = 0;  // a bad line: the time of the frame before it
    unsigned line_no = 0;
    bool ok = false;
    FrameIn frame;
    std::string text, reason;
};

bool decode_log(std::istream& in, const std::string& name, Session& s, Output& out) {
    std::vector<LogItem> items;
    std::string line;
    unsigned no = 0;
    int64_t last_t = INT64_MIN;
    while (std::getline(in, line)) {
        ++no;
        LogItem it;
        it.line_no = no;
        cantext::LogLine ll;
        std::string error;
        if (cantext::parse_line(line, ll, error)) {
            it.ok = true;
            it.t_us = last_t = micros(ll.ts);
            it.frame.t_us = it.t_us;
            it.frame.ifname = ll.ifname;
            it.frame.frame = ll.frame;
        } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;  // blank lines are no frames and no fault
        } else {
            it.t_us = last_t;
            it.text = line;
            it.reason = error;
            std::fprintf(stderr, "zqn-decode: %s:%u: %s (line skipped)\n", name.c_str(), no,
                         error.c_str());
        }
        items.push_back(it);
    }
    if (in.bad()) {
        std::fprintf(stderr, "zqn-decode: read %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    // A monitor on a multi-core machine may log an answer before its
    // request; the time stamps give the bus order.
    std::stable_sort(items.begin(), items.end(),
                     [](const LogItem& a, const LogItem& b) { return a.t_us < b.t_us; });
    for (const LogItem& it : items) {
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

// One frame and its SO_TIMESTAMP receive stamp (0 when the control message
// is missing). Returns what recvmsg returned, errno as it left it.
ssize_t read_stamped(int fd, struct can_frame& frame, int64_t& stamp_us) {
    struct iovec iov = {&frame, sizeof frame};
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct timeval))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    stamp_us = 0;
    if (n < 0) {
        return n;
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
            struct timeval tv;
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            stamp_us = micros(tv);
        }
    }
    return n;
}

bool decode_live(const std::string& ifname, long count, Session& s, Output& out) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: a signal ends a blocked read
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        std::perror("zqn-decode: sigaction");
        return false;
    }
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        std::perror("zqn-decode: socket");
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    bool ok = false;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        std::fprintf(stderr, "zqn-decode: SIOCGIFINDEX %s: %s\n", ifname.c_str(),
                     std::strerror(errno));
    } else {
        struct sockaddr_can addr;
        std::memset(&addr, 0, sizeof addr);
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifr.ifr_ifindex;
        // Short waits: a request's timeout is seen while the bus is quiet.
        struct timeval tv = {0, 50000};
        const int on = 1;
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            std::fprintf(stderr, "zqn-decode: bind %s: %s\n", ifname.c_str(), std::strerror(errno));
        } else if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            std::perror("zqn-decode: setsockopt SO_RCVTIMEO");
        } else if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
            std::perror("zqn-decode: setsockopt SO_TIMESTAMP");
        } else {
            std::fprintf(stderr, "zqn-decode: listening on %s\n", ifname.c_str());
            ok = true;
        }
    }
    // Frames are decoded in the order of their receive stamps, each held
    // kHoldUs after its stamp for a frame stamped earlier that is still on
    // its way to this socket.
    StampOrder order(kHoldUs);
    auto give_out = [&](const std::vector<FrameIn>& frames) {
        for (const FrameIn& f : frames) {
            if (!out.write(s.frame(f), true)) {
                return false;
            }
        }
        return true;
    };
    long seen = 0;
    while (ok && !g_stop && (count == 0 || seen < count)) {
        FrameIn in;
        std::memset(&in.frame, 0, sizeof in.frame);
        int64_t stamp_us = 0;
        ssize_t n = read_stamped(fd, in.frame, stamp_us);
        const int read_errno = errno;
        struct timeval now;
        if (gettimeofday(&now, nullptr) != 0) {
            std::perror("zqn-decode: gettimeofday");
            ok = false;
            break;
        }
        if (n < 0 && (read_errno == EAGAIN || read_errno == EWOULDBLOCK || read_errno == EINTR)) {
            // Nothing new: what is due, then the requests whose timeout
            // ended before every frame that could answer them is in.
            ok = give_out(order.due(micros(now))) &&
                 out.write(s.tick(order.settled(micros(now))), true);
            continue;
        }
        if (n < 0) {
            errno = read_errno;
            std::perror("zqn-decode: recvmsg");
            ok = false;
        } else if (n != ssize_t(sizeof in.frame)) {
            std::fprintf(stderr, "zqn-decode: recvmsg: short frame of %zd bytes\n", n);
            ok = false;
        } else {
            // Without a stamp (a stack that gives none), the time it was read.
            in.t_us = stamp_us != 0 ? stamp_us : micros(now);
            in.ifname = ifname;
            order.push(in);
            ok = give_out(order.due(micros(now)));
            ++seen;
        }
    }
    // At the end (a signal, the -f count, an error) every frame read is
    // decoded.
    ok = give_out(order.rest()) && ok;
    if (close(fd) != 0) {
        std::perror("zqn-decode: close");
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    static const struct option kOptions[] = {{"interface", required_argument, nullptr, 'i'},
                                             {"dir", required_argument, nullptr, 'd'},
                                             {"output", required_argument, nullptr, 'o'},
                                             {"summary", no_argument, nullptr, 's'},
                                             {"json", no_argument, nullptr, 'j'},
                                             {"plot", required_argument, nullptr, 'p'},
                                             {"timeout", required_argument, nullptr, 't'},
                                             {"frames", required_argument, nullptr, 'f'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {"version", no_argument, nullptr, 'V'},
                                             {nullptr, 0, nullptr, 0}};
    std::string ifname, out_path, plot_path;
    bool summary = false, json = false;
    long timeout_ms = 0, count = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":i:d:o:sjp:t:f:hV", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'i':
                ifname = optarg;
                if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
                    return usage_error("bad interface name '" + ifname + "'");
                }
                break;
            case 'd': {
                std::string error;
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
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'V':
                std::puts("zqn-decode " ZQN_VERSION);
                return 0;
            default:
                return usage_error(zqncli::option_error(c, argv[optind - 1]));
        }
    }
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

    Output out;
    if (!out.open(out_path)) {
        return 1;
    }
    Session s(timeout_ms * 1000, json);
    bool ok;
    if (!ifname.empty()) {
        ok = decode_live(ifname, count, s, out);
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
    ok = out.write(s.finish()) && ok;
    if (summary) {
        ok = out.write_text(s.summary()) && ok;
    }
    ok = out.close() && ok;
    if (!plot_path.empty()) {
        const std::string title = "zqn-decode: " + (ifname.empty() ? in_path : ifname);
        std::ofstream f(plot_path, std::ios::trunc);
        if (!f || !(f << svg_document(s.plot(), title)) || !(f.close(), f)) {
            std::fprintf(stderr, "zqn-decode: write %s: %s\n", plot_path.c_str(),
                         std::strerror(errno));
            ok = false;
        }
    }
    if (s.bad_lines() != 0) {
        std::fprintf(stderr, "zqn-decode: %u bad line(s) skipped\n", s.bad_lines());
    }
    return ok ? 0 : 1;
}
