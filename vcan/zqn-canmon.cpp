// zqn-canmon: prints the traffic on a CAN interface in candump's log format.
//
// Plain SocketCAN only: a raw socket bound to the interface, whole-frame
// reads. Linked with libzqnvcan.so, so the same program runs on the virtual
// bus across processes (ZQN_VCAN_DIR) and, unchanged, on a kernel's can0.
//
// It outlives its interface: down (the kernel's ENETDOWN) and up again, and
// gone (ENODEV: an adapter unplugged, or the bus daemon stopped) and back
// under a new index; it says so on stderr, with the gap, and records on.
#include "bus_hint.h"
#include "vcan.h"
#include "vcand_proto.h"

#include "candump_line.h"
#include "cli_options.h"

#include <errno.h>
#include <getopt.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <string>

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

namespace {

const char* const kUsage =
    "usage: zqn-canmon [options]\n"
    "\n"
    "Prints every frame seen on a CAN interface, one line each, in candump's\n"
    "log format: (seconds.microseconds) IFACE ID#DATA, time of receipt. Runs\n"
    "until SIGINT or SIGTERM, or until N frames were seen. On the virtual bus\n"
    "across processes give -d DIR (or ZQN_VCAN_DIR=DIR) as given to zqn-vcand;\n"
    "without it, it reads the kernel's interface. Started before the bus's\n"
    "daemon, it waits up to 10 s for DIR and its daemon.\n"
    "\n"
    "The interface going down and up, or away and back (an adapter re-plugged,\n"
    "the bus daemon restarted) does not end it: it says so on stderr with the\n"
    "gap and records on, as candump -D does.\n"
    "\n"
    "options:\n"
    "  -i, --interface IFACE  the interface (default: can0)\n"
    "  -d, --dir DIR          the virtual bus of 'zqn-vcand --dir DIR' (the same\n"
    "                         as ZQN_VCAN_DIR=DIR)\n"
    "  -o, --output FILE      write the lines to FILE (created or truncated); then\n"
    "                         they go to standard output only if it is no terminal\n"
    "  -f, --frames N         stop after N frames\n"
    "  -h, --help             this text\n"
    "      --version          the program's version\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 a socket or output failure, 2 bad usage.\n";

// How long a monitor started before the bus waits for it.
constexpr int kBusWaitMs = 10000;
// How often it looks for an interface that went away.
constexpr int kLookMs = 200;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// Parses a positive count. Returns false for anything else.
bool parse_count(const char* s, long* out) {
    long long v;
    if (!zqncli::parse_whole(s, 1, LONG_MAX, v)) {
        return false;
    }
    *out = long(v);
    return true;
}

int usage_error(const std::string& msg) {
    fprintf(stderr, "zqn-canmon: %s\n", msg.c_str());
    return 2;
}

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The wall-clock time of day, for the notes on stderr.
std::string clock_text() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             int(tv.tv_usec / 1000));
    return buf;
}

void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);  // a signal ends it early, as it should
}

// Whether a bus daemon answers on DIR/vcand.sock.
bool daemon_serves(const std::string& dir) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::string path = dir + "/vcand.sock";
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// -d DIR given before the daemon made it or serves it: waits up to
// kBusWaitMs, saying so once. Returns 0 once it serves; else, after the
// reason, the exit status: 2 for DIR no directory, 1 for no daemon, 0 for a
// stop request.
int wait_for_bus(const std::string& dir) {
    double end = now_s() + kBusWaitMs / 1000.0;
    bool said = false;
    struct stat st;
    while (!g_stop) {
        bool there = stat(dir.c_str(), &st) == 0;
        if (there && !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "zqn-canmon: --dir %s: not a directory\n", dir.c_str());
            return 2;
        }
        std::string problem = there ? vcan::proto::private_dir_problem(dir, st, geteuid()) : "";
        if (!problem.empty()) {
            fprintf(stderr, "zqn-canmon: refused: %s\n", problem.c_str());
            return 1;
        }
        if (there && daemon_serves(dir)) {
            return 0;
        }
        if (now_s() > end) {
            if (!there) {
                fprintf(stderr,
                        "zqn-canmon: --dir %s: not a directory (no bus there after %d s: start "
                        "'zqn-vcand -d %s' first)\n",
                        dir.c_str(), kBusWaitMs / 1000, dir.c_str());
                return 2;
            }
            fprintf(stderr, "zqn-canmon: no bus daemon serves %s (start 'zqn-vcand -d %s')\n",
                    dir.c_str(), dir.c_str());
            return 1;
        }
        if (!said) {
            fprintf(stderr, "zqn-canmon: waiting for the bus in %s (zqn-vcand -d %s)\n",
                    dir.c_str(), dir.c_str());
            said = true;
        }
        pause_ms(kLookMs);
    }
    return 0;
}

// A raw CAN socket bound to `ifname`, with a bounded read wait (so that a stop
// request is seen even if its signal came just before the read began).
// Returns it, or -1 with *error (the failing call with its fix) and *gone
// true if the interface is not there (or not yet, or not any more).
int open_bound(const std::string& ifname, int* ifindex, std::string* error, bool* gone) {
    *gone = false;
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        *error = vcan::socket_hint(errno);
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    if (ioctl(s, SIOCGIFINDEX, &ifr) != 0) {
        *gone = errno == ENODEV;
        *error = vcan::interface_hint(ifname, errno);
        close(s);
        return -1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        *gone = errno == ENODEV;
        *error = "bind " + ifname + ": " + strerror(errno);
        close(s);
        return -1;
    }
    struct timeval tv = {0, 500000};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        *error = std::string("setsockopt SO_RCVTIMEO: ") + strerror(errno);
        close(s);
        return -1;
    }
    *ifindex = ifr.ifr_ifindex;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    enum { OPT_VERSION = 256 };
    static const struct option kOptions[] = {
        {"interface", required_argument, nullptr, 'i'},
        {"dir", required_argument, nullptr, 'd'},
        {"output", required_argument, nullptr, 'o'},
        {"frames", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    std::string ifname = "can0";
    const char* out_path = nullptr;
    std::string dir;
    long count = 0;  // 0: no limit
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":i:d:o:f:h", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'i':
                ifname = optarg;
                break;
            case 'd':
                dir = optarg;
                break;
            case 'o':
                out_path = optarg;
                break;
            case 'f':
                if (!parse_count(optarg, &count)) {
                    return usage_error(std::string("-f/--frames needs a positive count, not '") +
                                       optarg + "'");
                }
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            case OPT_VERSION:
                printf("zqn-canmon %s\n", ZQN_VERSION);
                return 0;
            default:
                return usage_error(zqncli::option_error(c, argv[optind - 1]));
        }
    }
    if (optind < argc) {
        return usage_error("unexpected argument '" + std::string(argv[optind]) + "' (see --help)");
    }
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        return usage_error("bad interface name '" + ifname + "'");
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;  // no SA_RESTART: a signal ends a blocked read
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        perror("zqn-canmon: sigaction");
        return 1;
    }
    if (!dir.empty()) {
        if (int status = wait_for_bus(dir); status != 0 || g_stop) {
            return status;
        }
        std::string error;
        if (!zqncli::use_bus_dir(dir.c_str(), error)) {
            return usage_error(error);
        }
    }

    std::string error;
    bool gone = false;
    int ifindex = 0;
    int s = open_bound(ifname, &ifindex, &error, &gone);
    if (s < 0) {
        fprintf(stderr, "zqn-canmon: %s\n", error.c_str());
        return 1;
    }
    FILE* out = nullptr;
    if (out_path != nullptr && (out = fopen(out_path, "w")) == nullptr) {
        fprintf(stderr, "zqn-canmon: %s: %s\n", out_path, strerror(errno));
        close(s);
        return 1;
    }
    // With -o the lines go to the file; on a terminal they would only
    // scroll through whatever else runs there (zqn-host's live view).
    bool to_stdout = out == nullptr || !isatty(STDOUT_FILENO);
    fprintf(stderr, "zqn-canmon: listening on %s\n", ifname.c_str());

    int rc = 0;
    long seen = 0;
    double gap_start = 0;  // the interface went down or away then; 0 none
    while (!g_stop && (count == 0 || seen < count)) {
        if (s < 0) {
            // Gone: looks for it again, under whatever index it comes back.
            pause_ms(kLookMs);
            if (g_stop) {
                break;
            }
            s = open_bound(ifname, &ifindex, &error, &gone);
            if (s < 0 && !gone) {
                fprintf(stderr, "zqn-canmon: %s\n", error.c_str());
                rc = 1;
                break;
            }
            if (s >= 0) {
                fprintf(stderr,
                        "zqn-canmon: %s back at %s (ifindex %d) after a gap of %.1f s; "
                        "recording on\n",
                        ifname.c_str(), clock_text().c_str(), ifindex, now_s() - gap_start);
                gap_start = 0;
            }
            continue;
        }
        vcan::Record rec;
        ssize_t n = read(s, &rec.frame, sizeof rec.frame);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (n < 0 && errno == ENETDOWN) {
            // Reads wait while it is down; the first frame after says it is up.
            if (gap_start == 0) {
                gap_start = now_s();
                fprintf(stderr, "zqn-canmon: %s down at %s; recording goes on when it is up\n",
                        ifname.c_str(), clock_text().c_str());
            }
            continue;
        }
        if (n < 0 && errno == ENODEV) {
            if (gap_start == 0) {
                gap_start = now_s();
            }
            fprintf(stderr,
                    "zqn-canmon: %s gone at %s (adapter unplugged, or the bus daemon stopped); "
                    "waiting for it to come back\n",
                    ifname.c_str(), clock_text().c_str());
            close(s);
            s = -1;
            continue;
        }
        if (n < 0) {
            perror("zqn-canmon: read");
            rc = 1;
            break;
        }
        if (n != ssize_t(sizeof rec.frame)) {
            fprintf(stderr, "zqn-canmon: read: short frame of %zd bytes\n", n);
            rc = 1;
            break;
        }
        if (gettimeofday(&rec.ts, nullptr) != 0) {
            perror("zqn-canmon: gettimeofday");
            rc = 1;
            break;
        }
        if (gap_start != 0) {
            fprintf(stderr, "zqn-canmon: %s up again: frames after a gap of %.1f s\n",
                    ifname.c_str(), now_s() - gap_start);
            gap_start = 0;
        }
        rec.ifname = ifname;
        std::string line = cantext::format_line(rec.ts, rec.ifname, rec.frame) + "\n";
        if (to_stdout && (fputs(line.c_str(), stdout) == EOF || fflush(stdout) != 0)) {
            perror("zqn-canmon: write stdout");
            rc = 1;
            break;
        }
        if (out != nullptr && (fputs(line.c_str(), out) == EOF || fflush(out) != 0)) {
            fprintf(stderr, "zqn-canmon: write %s: %s\n", out_path, strerror(errno));
            rc = 1;
            break;
        }
        seen++;
    }
    if (out != nullptr && fclose(out) != 0) {
        fprintf(stderr, "zqn-canmon: close %s: %s\n", out_path, strerror(errno));
        rc = 1;
    }
    if (s >= 0 && close(s) != 0) {
        perror("zqn-canmon: close");
        rc = 1;
    }
    return rc;
}
