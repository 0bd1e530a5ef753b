// Shared pieces of the bus behaviour suites: frames, reads with a deadline,
// and a fixture whose parameter is the bus. Every case is listed once per
// bus, as ".../Virtual" (the in-process virtual bus, always run) and
// ".../Kernel" (the kernel's can0, which must exist and be up; run only with
// ZQN_TEST_BUS=kernel, skipped with the reason otherwise), so that each
// emulated behaviour is checked against the kernel's own. Cases that need
// the virtual bus's controls skip on the kernel by name (NEEDS_VIRTUAL_BUS).
#pragma once

#include "vcan/testbus.h"
#include "vcan/vcan.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace vcantest {

enum class Bus { Virtual, Kernel };

inline const char* bus_name(Bus b) {
    return b == Bus::Kernel ? "Kernel" : "Virtual";
}
inline void PrintTo(Bus b, std::ostream* os) {
    *os << bus_name(b);
}
struct BusName {
    std::string operator()(const ::testing::TestParamInfo<Bus>& info) const {
        return bus_name(info.param);
    }
};

#define INSTANTIATE_ON_EACH_BUS(suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                          \
                             ::testing::Values(vcantest::Bus::Virtual, vcantest::Bus::Kernel), \
                             vcantest::BusName())

#define NEEDS_VIRTUAL_BUS(what)                                                     \
    do {                                                                            \
        if (kernel()) {                                                             \
            GTEST_SKIP() << "needs the virtual bus's " << what << " (not on can0)"; \
        }                                                                           \
    } while (0)

inline struct can_frame make_frame(uint32_t id, std::initializer_list<uint8_t> data) {
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.len = uint8_t(data.size());
    int k = 0;
    for (uint8_t b : data) {
        f.data[k++] = b;
    }
    return f;
}

// Index of interface `ifname` as SIOCGIFINDEX on a CAN socket gives it, or
// -1 (errno kept).
inline int can_ifindex(const char* ifname) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFINDEX, &ifr);
    int err = errno;
    close(fd);
    errno = err;
    return r == 0 ? ifr.ifr_ifindex : -1;
}

inline int bind_can(int fd, int ifindex) {
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
}

// An open raw CAN socket bound to `ifname`, or -1 (the failing call's errno
// kept).
inline int open_can(const char* ifname, int type_flags = 0) {
    int idx = can_ifindex(ifname);
    if (idx < 0) {
        return -1;
    }
    int fd = socket(PF_CAN, SOCK_RAW | type_flags, CAN_RAW);
    if (fd < 0) {
        return -1;
    }
    if (bind_can(fd, idx) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

inline int set_rcvtimeo_ms(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads one frame, waiting at most `ms`. Returns read()'s result; errno kept.
inline ssize_t read_frame(int fd, struct can_frame* f, int ms) {
    if (set_rcvtimeo_ms(fd, ms) != 0) {
        return -1;
    }
    memset(f, 0xAA, sizeof *f);
    return read(fd, f, sizeof *f);
}

// The identifiers of every frame waiting on `fd` (until `ms` pass without
// one).
inline std::vector<canid_t> read_ids(int fd, int ms = 50) {
    std::vector<canid_t> ids;
    struct can_frame f;
    while (read_frame(fd, &f, ms) == ssize_t(sizeof f)) {
        ids.push_back(f.can_id);
    }
    return ids;
}

inline void expect_nothing(int fd) {
    struct can_frame f;
    errno = 0;
    EXPECT_EQ(read_frame(fd, &f, 20), -1);
    EXPECT_EQ(errno, EAGAIN) << strerror(errno);
}

inline void expect_same(const struct can_frame& a, const struct can_frame& b) {
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << std::hex << "id " << a.can_id << " vs " << b.can_id
                                           << ", len " << int(a.len) << " vs " << int(b.len);
}

inline double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class VcanBus : public ::testing::TestWithParam<Bus> {
  protected:
    void SetUp() override {
        vcan::reset();
        if (!kernel()) {
            ASSERT_GT(vcan::add_interface("can0"), 0);
            return;
        }
        // Sockets made from here on are the kernel's.
        vcan::disable_inprocess();
        if (!vcan::test_on_kernel_bus()) {
            GTEST_SKIP() << "runs on the kernel's can0 only with ZQN_TEST_BUS=kernel";
        }
        ASSERT_TRUE(vcan::kernel_has_can())
            << "ZQN_TEST_BUS=kernel but the kernel offers no CAN sockets";
        ASSERT_GT(can_ifindex("can0"), 0) << "the kernel has no can0: " << strerror(errno);
    }
    void TearDown() override {
        for (int fd : fds_) {
            close(fd);
        }
        if (kernel() && link_changed_) {
            set_link("can0", true);
        }
        vcan::reset();
    }

    bool kernel() const { return GetParam() == Bus::Kernel; }

    // open_can, closed again at the end of the test.
    int open(const char* ifname = "can0", int type_flags = 0) {
        int fd = open_can(ifname, type_flags);
        EXPECT_GE(fd, 0) << ifname << ": " << strerror(errno);
        keep(fd);
        return fd;
    }
    // A socket not bound yet, closed at the end of the test.
    int open_unbound(int type_flags = 0) {
        int fd = socket(PF_CAN, SOCK_RAW | type_flags, CAN_RAW);
        EXPECT_GE(fd, 0) << strerror(errno);
        keep(fd);
        return fd;
    }
    void keep(int fd) {
        if (fd >= 0) {
            fds_.push_back(fd);
        }
    }

    // A second interface "can1", a bus of its own: added on the virtual bus;
    // on the kernel it must exist already and be virtual (a vcan), not a
    // controller, which may sit on can0's wire. Returns its index, or 0 (the
    // caller skips) with the reason in *why.
    int second_interface(std::string* why) {
        if (!kernel()) {
            return vcan::add_interface("can1");
        }
        int idx = can_ifindex("can1");
        struct stat st;
        if (idx <= 0) {
            *why = "the kernel has no can1";
        } else if (stat("/sys/class/net/can1/device", &st) == 0) {
            *why = "the kernel's can1 is a controller, maybe on can0's wire";
        } else {
            return idx;
        }
        return 0;
    }

    // Takes `ifname` down or up: vcan::set_interface_up on the virtual bus,
    // SIOCSIFFLAGS (root) on the kernel. False if that failed.
    bool set_link(const char* ifname, bool up) {
        if (!kernel()) {
            return vcan::set_interface_up(ifname, up);
        }
        link_changed_ = true;
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ADD_FAILURE() << "socket(AF_INET): " << strerror(errno);
            return false;
        }
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
        bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        if (ok) {
            ifr.ifr_flags = short(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
            ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        }
        if (!ok) {
            ADD_FAILURE() << "ioctl(SIOCGIFFLAGS/SIOCSIFFLAGS) " << ifname << ": "
                          << strerror(errno);
        }
        close(fd);
        return ok;
    }

    std::vector<int> fds_;
    bool link_changed_ = false;
};

}  // namespace vcantest
