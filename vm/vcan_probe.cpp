// vcan-probe: checks, on a kernel with SocketCAN, the behaviour of a vcan
// interface that the driver and the userspace bus both rely on. It needs
// nothing from the project, so it also runs where no project build exists.
//
//   vcan-probe up IFACE     frames between two raw sockets on IFACE (must be up)
//   vcan-probe down IFACE   a write on IFACE (must be down) fails with ENETDOWN
//
// Prints one "probe: PASS <name>" or "probe: FAIL <name>: <why>" line per
// check and exits 0 only when every check passed.
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

int failures = 0;

void report(bool ok, const char* name, const std::string& why) {
    if (ok) {
        std::printf("probe: PASS %s\n", name);
    } else {
        std::printf("probe: FAIL %s: %s\n", name, why.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

std::string errno_text(const char* call) {
    return std::string(call) + ": " + strerror(errno);
}

// Closes fd; a failing close is a failed check of its own.
void close_fd(int fd) {
    if (close(fd) != 0) {
        report(false, "close", errno_text("close"));
    }
}

// Index of the interface, or -1 with errno set (ENODEV for an unknown name).
int if_index(int fd, const char* name) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        return -1;
    }
    return ifr.ifr_ifindex;
}

// A raw CAN socket bound to the interface, with a receive timeout; -1 and a
// line on stderr naming the failing call otherwise.
int open_bound(const char* name, int timeout_ms) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        std::perror("socket(PF_CAN)");
        return -1;
    }
    int index = if_index(fd, name);
    if (index < 0) {
        std::perror("ioctl(SIOCGIFINDEX)");
        close_fd(fd);
        return -1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        close_fd(fd);
        return -1;
    }
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        std::perror("setsockopt(SO_RCVTIMEO)");
        close_fd(fd);
        return -1;
    }
    return fd;
}

can_frame make_frame(canid_t id, uint8_t len, uint8_t first_byte) {
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.can_dlc = len;
    for (int i = 0; i < len; ++i) {
        f.data[i] = static_cast<uint8_t>(first_byte + i);
    }
    return f;
}

// Whole-frame write; a short write counts as a failure (errno EIO then).
bool write_frame(int fd, const can_frame& f) {
    ssize_t n = write(fd, &f, sizeof f);
    if (n != static_cast<ssize_t>(sizeof f)) {
        if (n >= 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

// 1 for a whole frame, 0 for a timeout (EAGAIN), -1 for anything else.
int read_frame(int fd, can_frame& f) {
    ssize_t n = read(fd, &f, sizeof f);
    if (n == static_cast<ssize_t>(sizeof f)) {
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    if (n >= 0) {
        errno = EIO;
    }
    return -1;
}

bool same_frame(const can_frame& a, const can_frame& b) {
    return a.can_id == b.can_id && a.can_dlc == b.can_dlc && memcmp(a.data, b.data, a.can_dlc) == 0;
}

std::string describe(const can_frame& f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "id 0x%x len %u", f.can_id, f.can_dlc);
    return buf;
}

// Sends `sent` on tx and expects exactly it on rx.
void check_passes(const char* name, int tx, int rx, const can_frame& sent) {
    if (!write_frame(tx, sent)) {
        report(false, name, errno_text("write"));
        return;
    }
    can_frame got;
    int r = read_frame(rx, got);
    if (r <= 0) {
        report(false, name, r == 0 ? "nothing arrived within 1 s" : errno_text("read"));
        return;
    }
    report(same_frame(got, sent), name, "got " + describe(got) + ", sent " + describe(sent));
}

int probe_up(const char* ifname) {
    int a = open_bound(ifname, 1000);
    int b = open_bound(ifname, 1000);
    report(a >= 0 && b >= 0, "two raw sockets bound", "see the line above");
    if (a < 0 || b < 0) {
        return 1;
    }

    // The extended flag travels in the identifier word, as the channel reads it.
    check_passes("extended frame delivered with bit 31 set", a, b,
                 make_frame(0x028905F0u | CAN_EFF_FLAG, 8, 0x10));
    check_passes("zero-length frame delivered with len 0", a, b,
                 make_frame(0x028905F0u | CAN_EFF_FLAG, 0, 0));
    check_passes("standard-id frame delivered without bit 31", a, b, make_frame(0x123, 2, 0xA0));

    // The sender does not receive its own frames; the wait honours SO_RCVTIMEO.
    struct timeval tv = {0, 200000};
    if (setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        report(false, "sender does not see its own frames", errno_text("setsockopt"));
    } else {
        can_frame got;
        auto start = std::chrono::steady_clock::now();
        int r = read_frame(a, got);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        report(r == 0, "sender does not see its own frames",
               r > 0 ? "got " + describe(got) : errno_text("read"));
        report(r != 0 || waited >= 150, "receive timeout of 200 ms waits at least 150 ms",
               "returned after " + std::to_string(waited) + " ms");
    }

    // Order is kept for a burst (vcan has no queue limit that 64 frames reach).
    bool ok = true;
    std::string why;
    const int burst = 64;
    for (int i = 0; i < burst && ok; ++i) {
        if (!write_frame(a, make_frame(CAN_EFF_FLAG | (0x02890000u + i), 1, i))) {
            ok = false;
            why = errno_text("write");
        }
    }
    for (int i = 0; i < burst && ok; ++i) {
        can_frame got;
        int r = read_frame(b, got);
        if (r <= 0) {
            ok = false;
            why = r == 0 ? "frame " + std::to_string(i) + " missing" : errno_text("read");
        } else if (got.can_id != (CAN_EFF_FLAG | (0x02890000u + i)) || got.data[0] != i) {
            ok = false;
            why = "frame " + std::to_string(i) + " is " + describe(got);
        }
    }
    report(ok, "burst of 64 frames arrives complete and in order", why);

    // An unknown name fails the index lookup with ENODEV.
    errno = 0;
    int idx = if_index(a, "zqnnone9");
    report(idx < 0 && errno == ENODEV, "unknown interface fails SIOCGIFINDEX with ENODEV",
           idx >= 0 ? "lookup succeeded" : errno_text("ioctl(SIOCGIFINDEX)"));

    close_fd(a);
    close_fd(b);
    return failures == 0 ? 0 : 1;
}

int probe_down(const char* ifname) {
    int a = open_bound(ifname, 200);
    report(a >= 0, "socket binds to an interface that is down", "see the line above");
    if (a < 0) {
        return 1;
    }
    bool wrote = write_frame(a, make_frame(0x028905F0u | CAN_EFF_FLAG, 8, 0));
    report(!wrote && errno == ENETDOWN, "write on a down interface fails with ENETDOWN",
           wrote ? "write succeeded" : errno_text("write"));
    close_fd(a);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vcan-probe up|down IFACE\n");
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "up") {
        return probe_up(argv[2]);
    }
    if (mode == "down") {
        return probe_down(argv[2]);
    }
    std::fprintf(stderr, "vcan-probe: unknown mode '%s'\n", argv[1]);
    return 2;
}
