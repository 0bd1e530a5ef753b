// controller-probe: what a CAN controller's interface does that the driver
// and the virtual bus meet, on two controllers A and B wired to one bus (both
// up at the same bit rate). It needs nothing from the project.
//
//   controller-probe wire A B        frames from A reach B over the wire, and
//                                    other sockets on A (local echo), not the sender
//   controller-probe burst A B N     N frames written back to back on A: how many
//                                    the interface takes, what the rest get
//                                    (errno), and that B receives exactly those
//   controller-probe errors A MS     prints every error frame A reports in MS ms
//   controller-probe gone A MS       a socket bound to A while A goes away and
//                                    comes back within MS ms: what writes and
//                                    reads give then
//
// Prints "probe: PASS <name>", "probe: FAIL <name>: <why>" or "probe: INFO
// <what>" lines and exits 0 only when every check passed.
#include <errno.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "probe_lib.h"

namespace {

using namespace probe;

// Name of an errno value as the kernel's headers spell it, for the few a
// write on a CAN socket can give.
std::string errno_name(int err) {
    switch (err) {
        case ENOBUFS:
            return "ENOBUFS";
        case EAGAIN:
            return "EAGAIN";
        case ENETDOWN:
            return "ENETDOWN";
        case ENXIO:
            return "ENXIO";
        case ENODEV:
            return "ENODEV";
        case EIO:
            return "EIO";
        default:
            return "errno " + std::to_string(err);
    }
}

// Passes when fd's next frame is `want`.
void expect_frame(const std::string& name, int fd, const can_frame& want) {
    can_frame got;
    int r = read_frame(fd, got);
    if (r <= 0) {
        report(false, name, r == 0 ? "nothing arrived" : errno_text("read", errno));
        return;
    }
    report(same_frame(got, want), name, "got " + describe(got) + ", sent " + describe(want));
}

int probe_wire(const char* a_name, const char* b_name) {
    int a = open_bound(a_name, 1000);
    int a2 = open_bound(a_name, 1000);
    int b = open_bound(b_name, 1000);
    report(a >= 0 && a2 >= 0 && b >= 0, "raw sockets bound on both controllers",
           "see the line above");
    if (a < 0 || a2 < 0 || b < 0) {
        return 1;
    }
    const std::string from_a = std::string(" (") + a_name + " to " + b_name + ")";
    can_frame f = make_frame(0x028905F0u | CAN_EFF_FLAG, 8, 0x10);
    int err = write_frame(a, f);
    report(err == 0, "write on the controller" + from_a, errno_text("write", err));
    expect_frame("frame crosses the wire" + from_a, b, f);
    expect_frame("local echo reaches another socket on the sender's interface" + from_a, a2, f);

    struct timeval tv = {0, 200000};
    if (setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        report(false, "sender does not see its own frames", errno_text("setsockopt", errno));
    } else {
        can_frame got;
        int r = read_frame(a, got);
        report(r == 0, "sender does not see its own frames",
               r > 0 ? "got " + describe(got) : errno_text("read", errno));
    }

    // The other way, with a zero-length and a standard-id frame.
    can_frame g = make_frame(0x0289F005u | CAN_EFF_FLAG, 0, 0);
    can_frame s = make_frame(0x123, 2, 0xA0);
    int e1 = write_frame(b, g);
    int e2 = write_frame(b, s);
    report(e1 == 0 && e2 == 0, "write on the other controller", errno_text("write", e1 ? e1 : e2));
    expect_frame("zero-length frame crosses the wire", a, g);
    expect_frame("standard-id frame crosses the wire", a, s);
    close_fd(a);
    close_fd(a2);
    close_fd(b);
    return failures == 0 ? 0 : 1;
}

int probe_burst(const char* a_name, const char* b_name, int count) {
    int a = open_bound(a_name, 1000);
    int b = open_bound(b_name, 500);
    report(a >= 0 && b >= 0, "raw sockets bound on both controllers", "see the line above");
    if (a < 0 || b < 0) {
        return 1;
    }
    // Back to back, as fast as write returns: what the interface takes.
    std::map<int, int> refused;
    int written = 0;
    int first_refusal = -1;
    bool taken[4096] = {};
    if (count > 4096) {
        count = 4096;
    }
    for (int i = 0; i < count; ++i) {
        int err = write_frame(a, make_frame(CAN_EFF_FLAG | (0x02890000u + i), 2, 0));
        if (err == 0) {
            ++written;
            taken[i] = true;
        } else {
            ++refused[err];
            if (first_refusal < 0) {
                first_refusal = i;
            }
        }
    }
    std::string refusals;
    for (const auto& r : refused) {
        refusals += " " + std::to_string(r.second) + " refused with " + errno_name(r.first);
    }
    info("burst of " + std::to_string(count) + " frames on " + a_name + ": " +
         std::to_string(written) + " written" + refusals +
         (first_refusal >= 0 ? ", first refusal at frame " + std::to_string(first_refusal) : ""));
    if (refused.empty()) {
        // The queue never filled: the controller took each frame as fast as
        // it was written, so there is no refusal to judge.
        info("no write of the burst refused: the transmit queue never filled");
    } else {
        bool only_enobufs = refused.size() == 1 && refused.count(ENOBUFS);
        report(only_enobufs, "a refused write in a burst fails with ENOBUFS", refusals);
    }

    // The other side receives exactly the frames written, in order.
    bool ok = true;
    std::string why;
    int received = 0;
    for (int i = 0; i < count && ok; ++i) {
        if (!taken[i]) {
            continue;
        }
        can_frame got;
        int r = read_frame(b, got);
        if (r <= 0) {
            ok = false;
            why = r == 0 ? "frame " + std::to_string(i) + " missing" : errno_text("read", errno);
        } else if (got.can_id != (CAN_EFF_FLAG | (0x02890000u + i))) {
            ok = false;
            why = "frame " + std::to_string(i) + " is " + describe(got);
        } else {
            ++received;
        }
    }
    if (ok) {
        can_frame extra;
        int r = read_frame(b, extra);
        if (r > 0) {
            ok = false;
            why = "an extra frame " + describe(extra);
        }
    }
    report(ok, "the other controller receives exactly the written frames, in order", why);

    // A sender that waits a millisecond and writes again after ENOBUFS gets
    // every frame out.
    int retries = 0;
    ok = true;
    for (int i = 0; i < count && ok; ++i) {
        int err;
        int tries = 0;
        while ((err = write_frame(a, make_frame(CAN_EFF_FLAG | 0x02880000u, 1, 0))) == ENOBUFS &&
               tries < 1000) {
            ++retries;
            ++tries;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (err != 0) {
            ok = false;
            why = errno_text("write", err);
        }
    }
    for (int i = 0; i < count && ok; ++i) {
        can_frame got;
        int r = read_frame(b, got);
        if (r <= 0) {
            ok = false;
            why = "frame " + std::to_string(i) + " of the paced burst missing";
        }
    }
    info("paced burst of " + std::to_string(count) + " frames: " + std::to_string(retries) +
         " writes repeated after ENOBUFS");
    report(ok, "a burst written again after ENOBUFS arrives complete", why);
    close_fd(a);
    close_fd(b);
    return failures == 0 ? 0 : 1;
}

int probe_errors(const char* a_name, int ms) {
    int a = open_bound(a_name, 100);
    if (a < 0) {
        report(false, "raw socket bound", "see the line above");
        return 1;
    }
    can_err_mask_t mask = CAN_ERR_MASK;
    if (setsockopt(a, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) < 0) {
        report(false, "error filter set", errno_text("setsockopt(CAN_RAW_ERR_FILTER)", errno));
        close_fd(a);
        return 1;
    }
    // Only error frames: no data frame passes the filter.
    struct can_filter none = {0, CAN_ERR_FLAG};
    if (setsockopt(a, SOL_CAN_RAW, CAN_RAW_FILTER, &none, sizeof none) < 0) {
        report(false, "data filter set", errno_text("setsockopt(CAN_RAW_FILTER)", errno));
        close_fd(a);
        return 1;
    }
    std::printf("probe: listening for error frames on %s\n", a_name);
    std::fflush(stdout);
    int seen = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        can_frame f;
        int r = read_frame(a, f);
        if (r < 0) {
            report(false, "error frames read", errno_text("read", errno));
            break;
        }
        if (r == 0) {
            continue;
        }
        ++seen;
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "error frame on %s: class 0x%03X ctrl 0x%02X prot 0x%02X%02X "
                      "tx/rx errors %u/%u",
                      a_name, f.can_id & CAN_ERR_MASK, f.data[1], f.data[2], f.data[3], f.data[6],
                      f.data[7]);
        info(buf);
    }
    info(std::to_string(seen) + " error frames on " + a_name + " in " + std::to_string(ms) + " ms");
    close_fd(a);
    return failures == 0 ? 0 : 1;
}

// A socket bound to A while A goes away and comes back (the adapter
// unplugged and plugged in again), receiving nothing (an empty filter) so
// that only errors reach its reads: what a write and the reads give once A
// is gone, and once A is back under a new index.
int probe_gone(const char* a_name, int ms) {
    int a = open_bound(a_name, 200);
    if (a < 0) {
        report(false, "raw socket bound", "see the line above");
        return 1;
    }
    if (setsockopt(a, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0) {
        report(false, "empty filter set", errno_text("setsockopt(CAN_RAW_FILTER)", errno));
        close_fd(a);
        return 1;
    }
    unsigned index = if_nametoindex(a_name);
    std::printf("probe: bound on %s (interface index %u)\n", a_name, index);
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (if_nametoindex(a_name) == index && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (if_nametoindex(a_name) == index) {
        report(false, "the interface went away", "it is still there");
        close_fd(a);
        return 1;
    }
    can_frame f = make_frame(CAN_EFF_FLAG | 0x028905F0u, 8, 0);
    int werr = write_frame(a, f);
    can_frame got;
    int r1 = read_frame(a, got);
    int e1 = r1 < 0 ? errno : 0;
    int r2 = read_frame(a, got);
    int e2 = r2 < 0 ? errno : 0;
    info(std::string("once ") + a_name + " is gone: write " + errno_name(werr) + ", first read " +
         (r1 == 0 ? "timeout" : errno_name(e1)) + ", second read " +
         (r2 == 0 ? "timeout" : errno_name(e2)));
    report(werr == ENXIO, "a write on a socket whose interface went away fails with ENXIO",
           "write: " + errno_name(werr));
    report(r1 < 0 && e1 == ENODEV, "the first read after it fails with ENODEV",
           r1 == 0 ? "it timed out" : "read: " + errno_name(e1));
    report(r2 == 0, "the next read times out (the socket is no longer bound)",
           r2 > 0 ? "it read a frame" : "read: " + errno_name(e2));
    while (if_nametoindex(a_name) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    unsigned back = if_nametoindex(a_name);
    if (back == 0) {
        report(false, "the interface came back", "not within the time given");
    } else {
        werr = write_frame(a, f);
        info(std::string(a_name) + " back as index " + std::to_string(back) + " (was " +
             std::to_string(index) + "): a write on the old socket: " +
             (werr == 0 ? std::string("written") : errno_name(werr)));
        report(werr == ENXIO, "the old socket stays unbound once the interface is back",
               werr == 0 ? "the write went through" : "write: " + errno_name(werr));
    }
    close_fd(a);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: controller-probe wire A B | burst A B N | errors A MS | gone A MS\n";
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "wire" && argc == 4) {
        return probe_wire(argv[2], argv[3]);
    }
    if (mode == "burst" && argc == 5) {
        return probe_burst(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "errors" && argc == 4) {
        return probe_errors(argv[2], std::atoi(argv[3]));
    }
    if (mode == "gone" && argc == 4) {
        return probe_gone(argv[2], std::atoi(argv[3]));
    }
    std::fputs(usage, stderr);
    return 2;
}
