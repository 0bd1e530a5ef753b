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

#include "probe_lib.h"

namespace {

using namespace probe;

// Sends `sent` on tx and expects exactly it on rx.
void check_passes(const char* name, int tx, int rx, const can_frame& sent) {
    if (int err = write_frame(tx, sent)) {
        report(false, name, errno_text("write", err));
        return;
    }
    can_frame got;
    int r = read_frame(rx, got);
    if (r <= 0) {
        report(false, name, r == 0 ? "nothing arrived within 1 s" : errno_text("read", errno));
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
        report(false, "sender does not see its own frames", errno_text("setsockopt", errno));
    } else {
        can_frame got;
        auto start = std::chrono::steady_clock::now();
        int r = read_frame(a, got);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        report(r == 0, "sender does not see its own frames",
               r > 0 ? "got " + describe(got) : errno_text("read", errno));
        report(r != 0 || waited >= 150, "receive timeout of 200 ms waits at least 150 ms",
               "returned after " + std::to_string(waited) + " ms");
    }

    // Order is kept for a burst (vcan has no queue limit that 64 frames reach).
    bool ok = true;
    std::string why;
    const int burst = 64;
    for (int i = 0; i < burst && ok; ++i) {
        if (int err = write_frame(a, make_frame(CAN_EFF_FLAG | (0x02890000u + i), 1, i))) {
            ok = false;
            why = errno_text("write", err);
        }
    }
    for (int i = 0; i < burst && ok; ++i) {
        can_frame got;
        int r = read_frame(b, got);
        if (r <= 0) {
            ok = false;
            why = r == 0 ? "frame " + std::to_string(i) + " missing" : errno_text("read", errno);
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
           idx >= 0 ? "lookup succeeded" : errno_text("ioctl(SIOCGIFINDEX)", errno));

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
    int err = write_frame(a, make_frame(0x028905F0u | CAN_EFF_FLAG, 8, 0));
    report(err == ENETDOWN, "write on a down interface fails with ENETDOWN",
           err == 0 ? "write succeeded" : errno_text("write", err));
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
