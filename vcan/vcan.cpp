// libzqnvcan.so: interposes the socket calls, emulates PF_CAN raw sockets on
// top of AF_UNIX SOCK_SEQPACKET pairs, and runs the in-process bus.
//
// Every virtual CAN socket is one end of a socketpair, handed to the program.
// In-process mode keeps the other end ("bus end"); a write is fanned out at
// once, under the bus lock, by a non-blocking send on the bus end of every
// other socket bound to the interface, so the frame lands in that socket's
// receive queue. Reads, SO_RCVTIMEO, EAGAIN, poll and select are then the
// kernel's own AF_UNIX behaviour. In cross-process mode bind() replaces the
// program's descriptor (dup3) by a connection to zqn-vcand, which does the
// fan-out.
//
// Descriptors that are not virtual CAN sockets take the fast path: one atomic
// load in a fixed table, then the C library. No lock, no allocation.
#include "vcan.h"

#include "vcan_internal.h"

#include "candump_line.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace {

// ---- next definitions of the interposed calls ----

using socket_fn = int (*)(int, int, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using bind_fn = int (*)(int, const struct sockaddr*, socklen_t);
using setsockopt_fn = int (*)(int, int, int, const void*, socklen_t);
using getsockopt_fn = int (*)(int, int, int, void*, socklen_t*);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using recv_fn = ssize_t (*)(int, void*, size_t, int);
using send_fn = ssize_t (*)(int, const void*, size_t, int);
using close_fn = int (*)(int);
using read_chk_fn = ssize_t (*)(int, void*, size_t, size_t);
using recv_chk_fn = ssize_t (*)(int, void*, size_t, size_t, int);

// Looks `name` up once with RTLD_NEXT and caches it in `slot`. Two threads
// racing on the first call store the same value.
template <typename F>
F next_fn(std::atomic<F>& slot, const char* name) {
    F f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        if (f == nullptr) {
            static const char msg[] = "libzqnvcan: dlsym(RTLD_NEXT) found no C library call\n";
            syscall(SYS_write, 2, msg, sizeof msg - 1);
            abort();
        }
        slot.store(f, std::memory_order_release);
    }
    return f;
}

std::atomic<socket_fn> g_socket{nullptr};
std::atomic<ioctl_fn> g_ioctl{nullptr};
std::atomic<bind_fn> g_bind{nullptr};
std::atomic<setsockopt_fn> g_setsockopt{nullptr};
std::atomic<getsockopt_fn> g_getsockopt{nullptr};
std::atomic<read_fn> g_read{nullptr};
std::atomic<write_fn> g_write{nullptr};
std::atomic<recv_fn> g_recv{nullptr};
std::atomic<send_fn> g_send{nullptr};
std::atomic<close_fn> g_close{nullptr};
std::atomic<read_chk_fn> g_read_chk{nullptr};
std::atomic<recv_chk_fn> g_recv_chk{nullptr};

// Resolve everything while the process is still single-threaded.
__attribute__((constructor)) void resolve_all() {
    next_fn(g_socket, "socket");
    next_fn(g_ioctl, "ioctl");
    next_fn(g_bind, "bind");
    next_fn(g_setsockopt, "setsockopt");
    next_fn(g_getsockopt, "getsockopt");
    next_fn(g_read, "read");
    next_fn(g_write, "write");
    next_fn(g_recv, "recv");
    next_fn(g_send, "send");
    next_fn(g_close, "close");
    next_fn(g_read_chk, "__read_chk");
    next_fn(g_recv_chk, "__recv_chk");
}

// ---- which descriptors are virtual CAN sockets ----

// One flag per descriptor number, set while the number is one of ours. Read
// without the lock on every interposed call; written under the bus lock.
// A virtual CAN socket whose number does not fit is refused with EMFILE.
constexpr int kMaxFds = 65536;
std::atomic<uint8_t> g_is_can[kMaxFds];

inline bool is_can_fd(int fd) {
    return fd >= 0 && fd < kMaxFds && g_is_can[fd].load(std::memory_order_acquire) != 0;
}

// ---- bus state ----

enum class Mode { InProcess, Remote };

struct Sock {
    Mode mode;
    dev_t dev;        // identity of the descriptor we handed out, to notice
    ino_t ino;        // a number closed behind our back and reused
    int bus_fd;       // in-process: our end of the pair; remote: the idle
                      // other end until bind, then -1
    int ifindex;      // bound interface, 0 while unbound
    int pending_err;  // reported once by the next read / recv / SO_ERROR
};

struct Iface {
    std::string name;
    int ifindex;
    bool up;
    int fail_count;
    int fail_err;
    int short_count;
};

struct Bus {
    std::mutex mu;
    std::map<int, Sock> socks;  // by descriptor
    std::vector<Iface> ifaces;
    int next_ifindex = 1;
    bool recording = false;
    std::vector<vcan::Record> records;
};

std::atomic<bool> g_inprocess{false};

// Never destroyed: sockets may be closed from atexit handlers or other
// libraries' destructors after this library's own would have run.
Bus& bus() {
    static Bus* b = new Bus;
    return *b;
}

// Caller holds bus().mu.
Iface* iface_by_name(Bus& b, const std::string& name) {
    for (Iface& i : b.ifaces) {
        if (i.name == name) {
            return &i;
        }
    }
    return nullptr;
}

// Caller holds bus().mu.
Iface* iface_by_index(Bus& b, int ifindex) {
    for (Iface& i : b.ifaces) {
        if (i.ifindex == ifindex) {
            return &i;
        }
    }
    return nullptr;
}

// Forgets socket `fd` and closes its bus end; does not close `fd` itself.
// Caller holds bus().mu.
void drop_sock(Bus& b, int fd) {
    auto it = b.socks.find(fd);
    if (it == b.socks.end()) {
        return;
    }
    g_is_can[fd].store(0, std::memory_order_release);
    if (it->second.bus_fd >= 0) {
        vcan::detail::real_close(it->second.bus_fd);
    }
    b.socks.erase(it);
}

// The entry for `fd`, or nullptr if `fd` is not (or no longer) one of ours.
// An entry whose descriptor was closed without going through close() (and
// whose number may now name something else) is dropped. Caller holds
// bus().mu.
Sock* find_sock(Bus& b, int fd) {
    auto it = b.socks.find(fd);
    if (it == b.socks.end()) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
        drop_sock(b, fd);
        return nullptr;
    }
    return &it->second;
}

// Puts `frame` into the receive queue of every in-process socket bound to
// `ifindex` except `sender` (-1: none), dropping it where the queue is full,
// and records it if recording is on. Caller holds bus().mu.
void deliver(Bus& b, const Iface& iface, const struct can_frame& frame, int sender) {
    for (auto& [fd, s] : b.socks) {
        if (s.mode != Mode::InProcess || s.ifindex != iface.ifindex || fd == sender) {
            continue;
        }
        // EAGAIN: the receiver's queue is full, the frame is lost for it as on
        // a real bus. Nothing else can fail on a live pair we own.
        vcan::detail::real_send(s.bus_fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (b.recording) {
        vcan::Record rec;
        gettimeofday(&rec.ts, nullptr);
        rec.ifname = iface.name;
        rec.frame = frame;
        b.records.push_back(std::move(rec));
    }
}

// Sets the error that the next read of every socket bound to `ifindex` gets,
// and unbinds them if `unbind`. Caller holds bus().mu.
void notify_bound(Bus& b, int ifindex, int err, bool unbind) {
    for (auto& [fd, s] : b.socks) {
        if (s.mode == Mode::InProcess && s.ifindex == ifindex) {
            s.pending_err = err;
            if (unbind) {
                s.ifindex = 0;
            }
        }
    }
}

int fail(int err) {
    errno = err;
    return -1;
}

// ---- the emulated calls on virtual CAN sockets ----

// socket(PF_CAN, ...) on a virtual bus. Returns the new descriptor or -1 with
// errno.
int can_socket(Mode mode, int type, int protocol) {
    if (protocol != CAN_RAW) {
        return fail(EPROTONOSUPPORT);
    }
    if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW) {
        return fail(EPROTOTYPE);
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
        return -1;
    }
    int fd = sv[0];
    int err = 0;
    struct stat st;
    if (fd >= kMaxFds) {
        err = EMFILE;
    } else if (fcntl(fd, F_SETFL, (type & SOCK_NONBLOCK) ? O_NONBLOCK : 0) != 0 ||
               fcntl(fd, F_SETFD, (type & SOCK_CLOEXEC) ? FD_CLOEXEC : 0) != 0 ||
               fstat(fd, &st) != 0) {
        err = errno;
    }
    if (err != 0) {
        vcan::detail::real_close(sv[0]);
        vcan::detail::real_close(sv[1]);
        return fail(err);
    }
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    drop_sock(b, fd);  // a stale entry under the same number
    b.socks[fd] = Sock{mode, st.st_dev, st.st_ino, sv[1], 0, 0};
    g_is_can[fd].store(1, std::memory_order_release);
    return fd;
}

// Returns 0, or -1 with errno; *handled false means `fd` turned out not to be
// ours and the caller must forward the call.
int can_ioctl(int fd, unsigned long request, void* arg, bool* handled) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr && (request == SIOCGIFINDEX || request == SIOCGIFNAME);
    if (!*handled) {
        return 0;
    }
    if (arg == nullptr) {
        return fail(EFAULT);
    }
    struct ifreq* ifr = static_cast<struct ifreq*>(arg);
    Mode mode = s->mode;
    if (request == SIOCGIFINDEX) {
        // As the kernel does: the name ends at IFNAMSIZ - 1 characters.
        std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ - 1));
        if (mode == Mode::InProcess) {
            Iface* i = iface_by_name(b, name);
            if (i == nullptr) {
                return fail(ENODEV);
            }
            ifr->ifr_ifindex = i->ifindex;
            return 0;
        }
        lock.unlock();
        int idx = vcan::detail::remote_ifindex(vcan::detail::remote_dir(), name.c_str());
        if (idx < 0) {
            return -1;
        }
        ifr->ifr_ifindex = idx;
        return 0;
    }
    // SIOCGIFNAME
    std::string name;
    if (mode == Mode::InProcess) {
        Iface* i = iface_by_index(b, ifr->ifr_ifindex);
        if (i == nullptr) {
            return fail(ENODEV);
        }
        name = i->name;
    } else {
        int idx = ifr->ifr_ifindex;
        lock.unlock();
        if (!vcan::detail::remote_ifname(vcan::detail::remote_dir(), idx, &name)) {
            return fail(ENODEV);
        }
    }
    memset(ifr->ifr_name, 0, IFNAMSIZ);
    memcpy(ifr->ifr_name, name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
    return 0;
}

// Connects a remote socket to interface `ifindex` by putting a registered
// connection to the daemon in place of `fd`, with the receive and send
// timeouts and the O_NONBLOCK and close-on-exec flags `fd` had. Returns 0 or
// -1 with errno. Called without the bus lock.
int remote_bind(int fd, int ifindex) {
    std::string dir = vcan::detail::remote_dir();
    std::string name;
    if (dir.empty() || !vcan::detail::remote_ifname(dir, ifindex, &name)) {
        return fail(ENODEV);
    }
    int nfd = vcan::detail::remote_attach(dir, name.c_str());
    if (nfd < 0) {
        return -1;
    }
    int err = 0;
    struct timeval tv[2];
    socklen_t len[2] = {sizeof tv[0], sizeof tv[1]};
    int fl = fcntl(fd, F_GETFL);
    int fdfl = fcntl(fd, F_GETFD);
    if (fl < 0 || fdfl < 0 ||
        vcan::detail::real_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv[0], &len[0]) != 0 ||
        vcan::detail::real_getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv[1], &len[1]) != 0 ||
        vcan::detail::real_setsockopt(nfd, SOL_SOCKET, SO_RCVTIMEO, &tv[0], len[0]) != 0 ||
        vcan::detail::real_setsockopt(nfd, SOL_SOCKET, SO_SNDTIMEO, &tv[1], len[1]) != 0 ||
        fcntl(nfd, F_SETFL, fl & O_NONBLOCK) != 0) {
        err = errno;
    }
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Sock* s = err == 0 ? find_sock(b, fd) : nullptr;
    if (err == 0 && s == nullptr) {
        err = EBADF;  // closed by another thread meanwhile
    }
    struct stat st;
    if (err == 0 && dup3(nfd, fd, (fdfl & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0) {
        err = errno;
    }
    vcan::detail::real_close(nfd);
    if (err != 0) {
        return fail(err);
    }
    if (fstat(fd, &st) != 0) {
        // Cannot happen on a descriptor dup3 just made; forget it rather than
        // guess.
        err = errno;
        drop_sock(b, fd);
        return fail(err);
    }
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    if (s->bus_fd >= 0) {
        vcan::detail::real_close(s->bus_fd);
        s->bus_fd = -1;
    }
    s->ifindex = ifindex;
    s->pending_err = 0;
    return 0;
}

// Same contract as can_ioctl.
int can_bind(int fd, const struct sockaddr* addr, socklen_t len, bool* handled) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr;
    if (s == nullptr) {
        return 0;
    }
    if (addr == nullptr) {
        return fail(EFAULT);
    }
    // The kernel's minimum: family and ifindex.
    if (len < socklen_t(offsetof(struct sockaddr_can, can_ifindex) + sizeof(int))) {
        return fail(EINVAL);
    }
    struct sockaddr_can sa;
    memset(&sa, 0, sizeof sa);
    memcpy(&sa, addr, std::min(size_t(len), sizeof sa));
    if (sa.can_family != AF_CAN) {
        return fail(EINVAL);
    }
    if (s->mode == Mode::InProcess) {
        Iface* i = iface_by_index(b, sa.can_ifindex);
        if (i == nullptr) {
            return fail(ENODEV);
        }
        s->ifindex = i->ifindex;
        // The kernel binds to an interface that is down and reports it once.
        s->pending_err = i->up ? 0 : ENETDOWN;
        return 0;
    }
    if (s->ifindex != 0 && s->ifindex == sa.can_ifindex) {
        return 0;
    }
    lock.unlock();
    if (sa.can_ifindex <= 0) {
        return fail(ENODEV);
    }
    return remote_bind(fd, sa.can_ifindex);
}

// Same contract as can_ioctl. level SOL_CAN_RAW: not emulated.
int can_setsockopt(int fd, int level, bool* handled) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    *handled = find_sock(b, fd) != nullptr && level == SOL_CAN_RAW;
    return *handled ? fail(ENOPROTOOPT) : 0;
}

// Same contract as can_ioctl. Answers the identity options as a CAN raw
// socket and SO_ERROR from the pending error; the rest goes to the pair.
int can_getsockopt(int fd, int level, int name, void* val, socklen_t* len, bool* handled) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr && (level == SOL_CAN_RAW ||
                                (level == SOL_SOCKET && (name == SO_TYPE || name == SO_DOMAIN ||
                                                         name == SO_PROTOCOL || name == SO_ERROR)));
    if (!*handled) {
        return 0;
    }
    if (level == SOL_CAN_RAW) {
        return fail(ENOPROTOOPT);
    }
    if (val == nullptr || len == nullptr) {
        return fail(EFAULT);
    }
    if (*len < socklen_t(sizeof(int))) {
        return fail(EINVAL);
    }
    int v = 0;
    switch (name) {
        case SO_TYPE:
            v = SOCK_RAW;
            break;
        case SO_DOMAIN:
            v = AF_CAN;
            break;
        case SO_PROTOCOL:
            v = CAN_RAW;
            break;
        default:  // SO_ERROR
            v = s->pending_err;
            s->pending_err = 0;
            break;
    }
    memcpy(val, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

// read / recv on a virtual CAN socket: the pending error first, else the
// pair's own read. A remote socket whose daemon went away reads ENODEV.
// Returns what read returns; *handled as in can_ioctl.
ssize_t can_recv(int fd, void* buf, size_t n, int flags, bool* handled) {
    Mode mode;
    {
        Bus& b = bus();
        std::lock_guard<std::mutex> lock(b.mu);
        Sock* s = find_sock(b, fd);
        *handled = s != nullptr;
        if (s == nullptr) {
            return 0;
        }
        if (s->pending_err != 0) {
            int err = s->pending_err;
            s->pending_err = 0;
            return fail(err);
        }
        mode = s->mode;
    }
    ssize_t r = vcan::detail::real_recv(fd, buf, n, flags);
    if (r == 0 && n > 0 && mode == Mode::Remote) {
        return fail(ENODEV);
    }
    return r;
}

// write / send on a virtual CAN socket. Returns sizeof(struct can_frame), a
// short count (injected fault) or -1 with errno; *handled as in can_ioctl.
ssize_t can_send(int fd, const void* buf, size_t n, bool* handled) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr;
    if (s == nullptr) {
        return 0;
    }
    struct can_frame frame;
    if (n != sizeof frame) {
        return fail(EINVAL);
    }
    if (buf == nullptr) {
        return fail(EFAULT);
    }
    memcpy(&frame, buf, sizeof frame);
    if (frame.len > CAN_MAX_DLEN) {
        return fail(EINVAL);
    }
    if (s->ifindex == 0) {
        return fail(ENXIO);
    }
    if (s->mode == Mode::Remote) {
        lock.unlock();
        ssize_t r = vcan::detail::real_send(fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return fail(ENOBUFS);  // the daemon is behind: the kernel's "queue full"
        }
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            return fail(ENXIO);  // the daemon, hence the interface, is gone
        }
        return r;
    }
    Iface* i = iface_by_index(b, s->ifindex);
    if (i == nullptr) {
        return fail(ENXIO);  // cannot happen: removal unbinds
    }
    if (!i->up) {
        return fail(ENETDOWN);
    }
    if (i->fail_count > 0) {
        i->fail_count--;
        return fail(i->fail_err);
    }
    if (i->short_count > 0) {
        i->short_count--;
        return ssize_t(sizeof frame / 2);
    }
    deliver(b, *i, frame, fd);
    return ssize_t(sizeof frame);
}

// close on a virtual CAN socket: forgets it, then closes it. Returns what
// close returns.
int can_close(int fd) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    drop_sock(b, fd);
    return vcan::detail::real_close(fd);
}

}  // namespace

// ---- shared with vcan_remote.cpp ----

namespace vcan {
namespace detail {

int real_socket(int domain, int type, int protocol) {
    return next_fn(g_socket, "socket")(domain, type, protocol);
}
int real_getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
    return next_fn(g_getsockopt, "getsockopt")(fd, level, name, val, len);
}
int real_setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
    return next_fn(g_setsockopt, "setsockopt")(fd, level, name, val, len);
}
ssize_t real_recv(int fd, void* buf, size_t n, int flags) {
    return next_fn(g_recv, "recv")(fd, buf, n, flags);
}
ssize_t real_send(int fd, const void* buf, size_t n, int flags) {
    return next_fn(g_send, "send")(fd, buf, n, flags);
}
int real_close(int fd) {
    return next_fn(g_close, "close")(fd);
}

}  // namespace detail
}  // namespace vcan

// ---- the interposed calls ----

extern "C" {

int socket(int domain, int type, int protocol) __THROW {
    if (domain == PF_CAN) {
        if (g_inprocess.load(std::memory_order_acquire)) {
            return can_socket(Mode::InProcess, type, protocol);
        }
        if (!vcan::detail::remote_dir().empty()) {
            return can_socket(Mode::Remote, type, protocol);
        }
    }
    return next_fn(g_socket, "socket")(domain, type, protocol);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_can_fd(fd)) {
        bool handled;
        int r = can_ioctl(fd, request, arg, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_ioctl, "ioctl")(fd, request, arg);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) __THROW {
    if (is_can_fd(fd)) {
        bool handled;
        int r = can_bind(fd, addr, len, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_bind, "bind")(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void* val, socklen_t len) __THROW {
    if (is_can_fd(fd)) {
        bool handled;
        int r = can_setsockopt(fd, level, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_setsockopt, "setsockopt")(fd, level, name, val, len);
}

int getsockopt(int fd, int level, int name, void* __restrict val,
               socklen_t* __restrict len) __THROW {
    if (is_can_fd(fd)) {
        bool handled;
        int r = can_getsockopt(fd, level, name, val, len, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_getsockopt, "getsockopt")(fd, level, name, val, len);
}

ssize_t read(int fd, void* buf, size_t n) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, 0, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_read, "read")(fd, buf, n);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, flags, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recv, "recv")(fd, buf, n, flags);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_send(fd, buf, n, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_write, "write")(fd, buf, n);
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_send(fd, buf, n, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_send, "send")(fd, buf, n, flags);
}

int close(int fd) {
    if (is_can_fd(fd)) {
        return can_close(fd);
    }
    return next_fn(g_close, "close")(fd);
}

// What read and recv become in code built with _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    if (is_can_fd(fd) && n <= buflen) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, 0, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_read_chk, "__read_chk")(fd, buf, n, buflen);
}

ssize_t __recv_chk(int fd, void* buf, size_t n, size_t buflen, int flags) {
    if (is_can_fd(fd) && n <= buflen) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, flags, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recv_chk, "__recv_chk")(fd, buf, n, buflen, flags);
}

}  // extern "C"

// ---- control API ----

namespace vcan {

bool kernel_has_can() {
    int fd = detail::real_socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return false;
    }
    detail::real_close(fd);
    return true;
}

void enable_inprocess() {
    g_inprocess.store(true, std::memory_order_release);
}

void disable_inprocess() {
    g_inprocess.store(false, std::memory_order_release);
}

int add_interface(const std::string& name) {
    if (name.empty() || name.size() > IFNAMSIZ - 1 || name.find('\0') != std::string::npos) {
        return -1;
    }
    enable_inprocess();
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    if (Iface* i = iface_by_name(b, name)) {
        return i->ifindex;
    }
    b.ifaces.push_back(Iface{name, b.next_ifindex++, true, 0, 0, 0});
    return b.ifaces.back().ifindex;
}

bool remove_interface(const std::string& name) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = std::find_if(b.ifaces.begin(), b.ifaces.end(),
                           [&](const Iface& i) { return i.name == name; });
    if (it == b.ifaces.end()) {
        return false;
    }
    notify_bound(b, it->ifindex, ENODEV, true);
    b.ifaces.erase(it);
    return true;
}

bool set_interface_up(const std::string& name, bool up) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Iface* i = iface_by_name(b, name);
    if (i == nullptr) {
        return false;
    }
    if (i->up && !up) {
        notify_bound(b, i->ifindex, ENETDOWN, false);
    }
    i->up = up;
    return true;
}

void fail_next_writes(const std::string& ifname, int count, int err) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    if (Iface* i = iface_by_name(b, ifname)) {
        i->fail_count = std::max(count, 0);
        i->fail_err = err;
    }
}

void short_next_writes(const std::string& ifname, int count) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    if (Iface* i = iface_by_name(b, ifname)) {
        i->short_count = std::max(count, 0);
    }
}

bool inject(const std::string& ifname, const struct can_frame& frame) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Iface* i = iface_by_name(b, ifname);
    if (i == nullptr || !i->up || frame.len > CAN_MAX_DLEN) {
        return false;
    }
    deliver(b, *i, frame, -1);
    return true;
}

std::vector<int> bound_sockets(const std::string& ifname) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    std::vector<int> fds;
    Iface* i = iface_by_name(b, ifname);
    if (i == nullptr) {
        return fds;
    }
    for (auto& [fd, s] : b.socks) {  // std::map: ascending
        if (s.mode == Mode::InProcess && s.ifindex == i->ifindex) {
            fds.push_back(fd);
        }
    }
    return fds;
}

void record(bool on) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    b.recording = on;
}

std::vector<Record> recorded() {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    return b.records;
}

void clear_recorded() {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    b.records.clear();
}

std::string candump_line(const Record& rec) {
    return cantext::format_line(rec.ts, rec.ifname, rec.frame);
}

void reset() {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    for (const Iface& i : b.ifaces) {
        notify_bound(b, i.ifindex, ENODEV, true);
    }
    b.ifaces.clear();
    b.recording = false;
    b.records.clear();
}

}  // namespace vcan
