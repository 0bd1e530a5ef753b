// zqn-canmon: prints the traffic on a CAN interface in candump's log format.
//
// Plain SocketCAN only: a raw socket bound to the interface, whole-frame
// reads. Linked with libzqnvcan.so, so the same program runs on the virtual
// bus across processes (ZQN_VCAN_DIR) and, unchanged, on a kernel's can0.
#include "vcan.h"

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
    "without it, it reads the kernel's interface.\n"
    "\n"
    "options:\n"
    "  -i, --interface IFACE  the interface (default: can0)\n"
    "  -d, --dir DIR          the virtual bus of 'zqn-vcand --dir DIR' (the same\n"
    "                         as ZQN_VCAN_DIR=DIR)\n"
    "  -o, --output FILE      also write the lines to FILE (created or truncated)\n"
    "  -f, --frames N         stop after N frames\n"
    "  -h, --help             this text\n"
    "      --version          the program's version\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 a socket or output failure, 2 bad usage.\n";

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
    long count = 0;  // 0: no limit
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":i:d:o:f:h", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'i':
                ifname = optarg;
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

    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        perror("zqn-canmon: socket");
        return 1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    if (ioctl(s, SIOCGIFINDEX, &ifr) != 0) {
        fprintf(stderr, "zqn-canmon: SIOCGIFINDEX %s: %s\n", ifname.c_str(), strerror(errno));
        close(s);
        return 1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "zqn-canmon: bind %s: %s\n", ifname.c_str(), strerror(errno));
        close(s);
        return 1;
    }
    // A bounded wait, so that a stop request is seen even if its signal
    // arrived just before the read began.
    struct timeval tv = {0, 500000};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        perror("zqn-canmon: setsockopt SO_RCVTIMEO");
        close(s);
        return 1;
    }
    FILE* out = nullptr;
    if (out_path != nullptr && (out = fopen(out_path, "w")) == nullptr) {
        fprintf(stderr, "zqn-canmon: %s: %s\n", out_path, strerror(errno));
        close(s);
        return 1;
    }
    fprintf(stderr, "zqn-canmon: listening on %s\n", ifname.c_str());

    int rc = 0;
    long seen = 0;
    while (!g_stop && (count == 0 || seen < count)) {
        vcan::Record rec;
        ssize_t n = read(s, &rec.frame, sizeof rec.frame);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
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
        rec.ifname = ifname;
        std::string line = cantext::format_line(rec.ts, rec.ifname, rec.frame) + "\n";
        if (fputs(line.c_str(), stdout) == EOF || fflush(stdout) != 0) {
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
    if (close(s) != 0) {
        perror("zqn-canmon: close");
        rc = 1;
    }
    return rc;
}
