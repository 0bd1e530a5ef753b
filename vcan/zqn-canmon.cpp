// zqn-canmon: prints the traffic on a CAN interface in candump's log format.
//
// Plain SocketCAN only: a raw socket bound to the interface, whole-frame
// reads. Linked with libzqnvcan.so, so the same program runs on the virtual
// bus across processes (ZQN_VCAN_DIR) and, unchanged, on a kernel's can0.
#include "vcan.h"

#include "candump_line.h"

#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace {

const char* const kUsage =
    "usage: zqn-canmon [-i IFACE] [-o FILE] [-n COUNT]\n"
    "\n"
    "Prints every frame seen on the CAN interface IFACE, one line each, in\n"
    "candump's log format: (seconds.microseconds) IFACE ID#DATA, time of\n"
    "receipt. Runs until SIGINT or SIGTERM, or until COUNT frames were seen.\n"
    "On the virtual bus across processes, start it with ZQN_VCAN_DIR=DIR as\n"
    "given to zqn-vcand; without it, it reads the kernel's interface.\n"
    "\n"
    "  -i IFACE    interface (default: can0)\n"
    "  -o FILE     also write the lines to FILE (created or truncated)\n"
    "  -n COUNT    stop after COUNT frames\n"
    "  -h, --help  this text\n";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

// Parses a positive count. Returns false for anything else.
bool parse_count(const char* s, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v <= 0) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string ifname = "can0";
    const char* out_path = nullptr;
    long count = 0;  // 0: no limit
    for (int k = 1; k < argc; k++) {
        std::string arg = argv[k];
        bool has_value = k + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-i" && has_value) {
            ifname = argv[++k];
        } else if (arg == "-o" && has_value) {
            out_path = argv[++k];
        } else if (arg == "-n" && has_value) {
            if (!parse_count(argv[++k], &count)) {
                fprintf(stderr, "zqn-canmon: -n needs a positive count, not '%s'\n", argv[k]);
                return 2;
            }
        } else {
            fprintf(stderr, "zqn-canmon: unknown option or missing value '%s'\n%s", arg.c_str(),
                    kUsage);
            return 2;
        }
    }
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        fprintf(stderr, "zqn-canmon: bad interface name '%s'\n", ifname.c_str());
        return 2;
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
