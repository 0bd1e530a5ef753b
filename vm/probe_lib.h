// What the VM's probes share: their report lines, and a raw CAN socket
// bound to an interface with whole-frame reads and writes. Plain SocketCAN
// and nothing of the project, so the probes build alone (static) for the
// VM's architecture.
#pragma once

#include <errno.h>
#include <linux/can.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace probe {

inline int failures = 0;

// "probe: PASS <name>" or "probe: FAIL <name>: <why>" (counted).
inline void report(bool ok, const std::string& name, const std::string& why) {
    if (ok) {
        std::printf("probe: PASS %s\n", name.c_str());
    } else {
        std::printf("probe: FAIL %s: %s\n", name.c_str(), why.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

inline void info(const std::string& what) {
    std::printf("probe: INFO %s\n", what.c_str());
    std::fflush(stdout);
}

inline std::string errno_text(const char* call, int err) {
    return std::string(call) + ": " + strerror(err);
}

// Closes fd; a failing close is a failed check of its own.
inline void close_fd(int fd) {
    if (close(fd) != 0) {
        report(false, "close", errno_text("close", errno));
    }
}

// Index of the interface, or -1 with errno set (ENODEV for an unknown name).
inline int if_index(int fd, const char* name) {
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
inline int open_bound(const char* name, int timeout_ms) {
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

// A frame of `len` bytes counting up from `first`.
inline can_frame make_frame(canid_t id, uint8_t len, uint8_t first) {
    can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = id;
    f.can_dlc = len;
    for (int i = 0; i < len; ++i) {
        f.data[i] = static_cast<uint8_t>(first + i);
    }
    return f;
}

// 0 written; otherwise the errno of the failed write (EIO for a short one).
inline int write_frame(int fd, const can_frame& f) {
    ssize_t n = write(fd, &f, sizeof f);
    if (n == static_cast<ssize_t>(sizeof f)) {
        return 0;
    }
    return n < 0 ? errno : EIO;
}

// 1 frame read, 0 timeout, -1 error (errno set; EIO for a short read).
inline int read_frame(int fd, can_frame& f) {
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

inline bool same_frame(const can_frame& a, const can_frame& b) {
    return a.can_id == b.can_id && a.can_dlc == b.can_dlc && memcmp(a.data, b.data, a.can_dlc) == 0;
}

inline std::string describe(const can_frame& f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "id 0x%08X len %u", f.can_id, f.can_dlc);
    return buf;
}

}  // namespace probe
