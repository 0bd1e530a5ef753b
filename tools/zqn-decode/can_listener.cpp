#include "can_listener.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zqndecode {

namespace {

// While the link is down or gone, how often it is looked at again.
constexpr int64_t kProbeUs = 500000;

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::string failed(const std::string& call, const std::string& ifname) {
    return call + " " + ifname + ": " + std::strerror(errno);
}

}  // namespace

CanListener::~CanListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// A new socket bound to the interface as it is now, with short reads,
// receive stamps and every error frame. On failure `fd` is -1, and `index`
// 0 when the interface does not exist, -1 when that could not be asked.
bool CanListener::bind_socket(int& fd, int& index, std::string& error) {
    index = -1;
    fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname_.c_str(), IFNAMSIZ - 1);
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    struct timeval tv = {0, 50000};
    const int on = 1;
    const can_err_mask_t errors = CAN_ERR_MASK;
    bool ok = false;
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        index = errno == ENODEV ? 0 : -1;
        error = failed("SIOCGIFINDEX", ifname_);
    } else if ((addr.can_ifindex = index = ifr.ifr_ifindex),
               ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        error = failed("bind", ifname_);
    } else if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        error = failed("setsockopt SO_RCVTIMEO", ifname_);
    } else if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
        error = failed("setsockopt SO_TIMESTAMP", ifname_);
    } else if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0) {
        error = failed("setsockopt CAN_RAW_ERR_FILTER", ifname_);
    } else {
        ok = true;
    }
    if (!ok) {
        ::close(fd);
        fd = -1;
    }
    return ok;
}

bool CanListener::open(std::string& error) {
    return bind_socket(fd_, ifindex_, error);
}

std::vector<LinkNote> CanListener::take_notes() {
    std::vector<LinkNote> out;
    out.swap(notes_);
    return out;
}

// Down or gone: is the interface there and up again?
void CanListener::probe(int64_t t_us) {
    if (t_us < next_probe_us_) {
        return;
    }
    next_probe_us_ = t_us + kProbeUs;
    int fd = -1, index = 0;
    std::string error;
    if (!bind_socket(fd, index, error)) {
        if (index == 0 && !gone_) {
            gone_ = true;  // removed while it was down
            notes_.push_back({LinkNote::Gone, t_us, 0});
        }
        return;
    }
    // A socket bound to a down interface has ENETDOWN pending.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        pending = errno;
    }
    if (gone_ || index != ifindex_) {
        // Back, perhaps under a new index: the new socket takes over.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
        ifindex_ = index;
        gone_ = false;
        down_ = pending == ENETDOWN;
        notes_.push_back({LinkNote::Back, t_us, index});
        if (down_) {
            notes_.push_back({LinkNote::Down, t_us, index});
        }
        return;
    }
    ::close(fd);
    if (pending != ENETDOWN) {
        down_ = false;
        notes_.push_back({LinkNote::Back, t_us, index});
    }
}

CanListener::Got CanListener::read(struct can_frame& f, int64_t& stamp_us, std::string& error) {
    stamp_us = 0;
    if (fd_ < 0) {
        // Gone: wait as a read would, then look for it.
        ::usleep(50000);
        probe(now_us());
        return Got::Nothing;
    }
    struct iovec iov = {&f, sizeof f};
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct timeval))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            if (down_) {
                probe(now_us());
            }
            return Got::Nothing;
        }
        if (e == ENETDOWN) {
            if (!down_) {
                down_ = true;
                next_probe_us_ = now_us() + kProbeUs;
                notes_.push_back({LinkNote::Down, now_us(), ifindex_});
            }
            return Got::Nothing;
        }
        if (e == ENODEV || e == ENXIO) {
            // Removed (a re-plug to come), or the bus daemon went away.
            ::close(fd_);
            fd_ = -1;
            gone_ = true;
            down_ = false;
            next_probe_us_ = now_us() + kProbeUs;
            notes_.push_back({LinkNote::Gone, now_us(), 0});
            return Got::Nothing;
        }
        errno = e;
        error = failed("recvmsg", ifname_);
        return Got::Failed;
    }
    if (n != ssize_t(sizeof f)) {
        error = "recvmsg " + ifname_ + ": short frame of " + std::to_string(n) + " bytes";
        return Got::Failed;
    }
    if (down_) {
        // Frames again: it is up.
        down_ = false;
        notes_.push_back({LinkNote::Back, now_us(), ifindex_});
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timeval))) {
            struct timeval tv;
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            stamp_us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
        }
    }
    return Got::Frame;
}

}  // namespace zqndecode
