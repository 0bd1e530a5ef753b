// Shared pieces of the bus behaviour suites: frames, reads with a deadline,
// and a fixture whose parameter is the bus. Every case is listed once per
// bus, as ".../Virtual" (the in-process virtual bus), ".../CrossProcess"
// (the bus of a zqn-vcand started for the case; both always run) and
// ".../Kernel" (the kernel's can0, which must exist and be up; run only with
// ZQN_TEST_BUS=kernel, skipped with the reason otherwise), so that each
// emulated behaviour is checked against the kernel's own. Cases that need
// the in-process bus's controls skip elsewhere by name (NEEDS_VIRTUAL_BUS).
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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

extern char** environ;

namespace vcantest {

enum class Bus { Virtual, CrossProcess, Kernel };

inline const char* bus_name(Bus b) {
    return b == Bus::Kernel ? "Kernel" : b == Bus::CrossProcess ? "CrossProcess" : "Virtual";
}
inline void PrintTo(Bus b, std::ostream* os) {
    *os << bus_name(b);
}
struct BusName {
    std::string operator()(const ::testing::TestParamInfo<Bus>& info) const {
        return bus_name(info.param);
    }
};

#define INSTANTIATE_ON_EACH_BUS(suite)                                         \
    INSTANTIATE_TEST_SUITE_P(                                                  \
        , suite,                                                               \
        ::testing::Values(vcantest::Bus::Virtual, vcantest::Bus::CrossProcess, \
                          vcantest::Bus::Kernel),                              \
        vcantest::BusName())

#define NEEDS_VIRTUAL_BUS(what)                                                            \
    do {                                                                                   \
        if (!in_process()) {                                                               \
            GTEST_SKIP() << "needs the in-process bus's " << what << " (not on this bus)"; \
        }                                                                                  \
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

// Runs `args` (through ZQN_EMULATOR under a cross build's emulator) with
// its standard output into `out_fd` if >= 0. Returns its pid, or -1.
inline pid_t spawn_program(std::vector<std::string> args, int out_fd) {
    if (const char* emu = getenv("ZQN_EMULATOR"); emu != nullptr && *emu != '\0') {
        args.insert(args.begin(), emu);
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    }
    pid_t pid = -1;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return pid;
}

// Exit status of `pid`, -1 if it died of a signal.
inline int wait_program(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VcanBus : public ::testing::TestWithParam<Bus> {
  protected:
    void SetUp() override {
        vcan::reset();
        if (GetParam() == Bus::Virtual) {
            ASSERT_GT(vcan::add_interface("can0"), 0);
            return;
        }
        // Sockets made from here on are the daemon's or the kernel's.
        vcan::disable_inprocess();
        if (GetParam() == Bus::CrossProcess) {
            start_daemon();
            return;
        }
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
        if (daemon_ > 0) {
            unsetenv("ZQN_VCAN_DIR");
            kill(daemon_, SIGTERM);
            EXPECT_EQ(wait_program(daemon_), 0) << "zqn-vcand did not stop cleanly";
            std::string cmd = "rm -rf '" + top_ + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        vcan::reset();
    }

    // zqn-vcand serving can0 and can1 in a new directory, which this
    // process's new CAN sockets then join (ZQN_VCAN_DIR).
    void start_daemon() {
        char tmpl[] = "/tmp/vcan-bus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
        top_ = tmpl;
        const std::string dir = top_ + "/bus";
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0) << strerror(errno);
        daemon_ = spawn_program({ZQN_VCAND, "--dir", dir, "can0", "can1"}, p[1]);
        close(p[1]);
        ASSERT_GT(daemon_, 0) << "posix_spawn " << ZQN_VCAND << ": " << strerror(errno);
        std::string out;
        char buf[256];
        ssize_t n;
        while (out.find("zqn-vcand: ready\n") == std::string::npos &&
               (n = read(p[0], buf, sizeof buf)) > 0) {
            out.append(buf, size_t(n));
        }
        close(p[0]);
        ASSERT_NE(out.find("zqn-vcand: ready\n"), std::string::npos) << out;
        ASSERT_EQ(setenv("ZQN_VCAN_DIR", dir.c_str(), 1), 0);
    }

    bool kernel() const { return GetParam() == Bus::Kernel; }
    bool in_process() const { return GetParam() == Bus::Virtual; }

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
        if (in_process()) {
            return vcan::add_interface("can1");
        }
        if (!kernel()) {
            return can_ifindex("can1");  // the daemon serves it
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

    // Takes `ifname` down or up: vcan::set_interface_up in-process,
    // zqn-vcand --link across processes, SIOCSIFFLAGS (root) on the kernel.
    // False if that failed.
    bool set_link(const char* ifname, bool up) {
        if (in_process()) {
            return vcan::set_interface_up(ifname, up);
        }
        if (!kernel()) {
            pid_t p = spawn_program(
                {ZQN_VCAND, "--dir", top_ + "/bus", "--link", ifname, up ? "up" : "down"}, -1);
            int rc = p > 0 ? wait_program(p) : -1;
            EXPECT_EQ(rc, 0) << "zqn-vcand --link " << ifname;
            return rc == 0;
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
    pid_t daemon_ = -1;
    std::string top_;
};

}  // namespace vcantest
