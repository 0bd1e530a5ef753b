// libzqnvcan.so: interposes the socket calls, emulates PF_CAN raw sockets on
// top of AF_UNIX SOCK_SEQPACKET descriptors, and runs the in-process bus.
//
// Every virtual CAN socket is a real AF_UNIX SOCK_SEQPACKET descriptor handed
// to the program, so poll, select, epoll, O_NONBLOCK, SO_RCVTIMEO and the
// other socket-level options are the kernel's own. What arrives on it are the
// records of vcand_proto.h (a frame with its interface, flags and time stamp,
// or an error event), which the read calls here turn into what a kernel CAN
// socket gives. In-process mode: the descriptor is one end of a socketpair;
// the library keeps the other end ("bus end") and a write is fanned out at
// once, under the bus lock, by a non-blocking send on the bus end of every
// socket that receives it. Cross-process mode: the descriptor is a
// connection to zqn-vcand, which does the fan-out.
//
// Descriptors that are not virtual CAN sockets take the fast path: one atomic
// load in a fixed table, then the C library. No lock, no allocation. Which
// numbers are ours is remembered, not asked of the kernel: close, dup2,
// dup3, close_range and closefrom are interposed too and forget a number
// they close. A call on a virtual socket makes the one system call the
// kernel's bus would (a send or a receive), and interface names and indexes
// come from the bus's own tables (cross-process: the daemon's links file).
#include "vcan.h"

#include "vcan_fault.h"
#include "vcan_internal.h"

#include "candump_line.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

namespace proto = vcan::proto;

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
using recvfrom_fn = ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
using sendto_fn = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
using recvmsg_fn = ssize_t (*)(int, struct msghdr*, int);
using recvmmsg_fn = int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
using sendmsg_fn = ssize_t (*)(int, const struct msghdr*, int);
using close_fn = int (*)(int);
using read_chk_fn = ssize_t (*)(int, void*, size_t, size_t);
using recv_chk_fn = ssize_t (*)(int, void*, size_t, size_t, int);
using recvfrom_chk_fn = ssize_t (*)(int, void*, size_t, size_t, int, struct sockaddr*, socklen_t*);
using nametoindex_fn = unsigned int (*)(const char*);
using indextoname_fn = char* (*)(unsigned int, char*);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using close_range_fn = int (*)(unsigned int, unsigned int, int);
using closefrom_fn = void (*)(int);

// With 64-bit time on a 32-bit system the C library's recvmmsg taking the
// 64-bit timespec is __recvmmsg64 (and the definition below is given that
// name by <sys/socket.h>).
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
const char kRecvmmsgName[] = "__recvmmsg64";
#else
const char kRecvmmsgName[] = "recvmmsg";
#endif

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
std::atomic<recvfrom_fn> g_recvfrom{nullptr};
std::atomic<sendto_fn> g_sendto{nullptr};
std::atomic<recvmsg_fn> g_recvmsg{nullptr};
std::atomic<recvmmsg_fn> g_recvmmsg{nullptr};
std::atomic<sendmsg_fn> g_sendmsg{nullptr};
std::atomic<close_fn> g_close{nullptr};
std::atomic<read_chk_fn> g_read_chk{nullptr};
std::atomic<recv_chk_fn> g_recv_chk{nullptr};
std::atomic<recvfrom_chk_fn> g_recvfrom_chk{nullptr};
std::atomic<nametoindex_fn> g_nametoindex{nullptr};
std::atomic<indextoname_fn> g_indextoname{nullptr};
std::atomic<dup2_fn> g_dup2{nullptr};
std::atomic<dup3_fn> g_dup3{nullptr};
std::atomic<close_range_fn> g_close_range{nullptr};
std::atomic<closefrom_fn> g_closefrom{nullptr};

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
    next_fn(g_recvfrom, "recvfrom");
    next_fn(g_sendto, "sendto");
    next_fn(g_recvmsg, "recvmsg");
    next_fn(g_recvmmsg, kRecvmmsgName);
    next_fn(g_sendmsg, "sendmsg");
    next_fn(g_close, "close");
    next_fn(g_read_chk, "__read_chk");
    next_fn(g_recv_chk, "__recv_chk");
    next_fn(g_recvfrom_chk, "__recvfrom_chk");
    next_fn(g_nametoindex, "if_nametoindex");
    next_fn(g_indextoname, "if_indextoname");
    next_fn(g_dup2, "dup2");
    next_fn(g_dup3, "dup3");
}

// For calls an older C library may lack: null if it does.
template <typename F>
F optional_fn(std::atomic<F>& slot, const char* name) {
    F f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    return f;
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

// The time-stamp options a program set, answered from here: every record
// carries its time stamp, so the descriptor itself needs none.
struct Stamps {
    int stamp_opt = 0;  // SO_TIMESTAMP{,NS}_{OLD,NEW} last enabled, 0 none
    int tsing_opt = 0;  // SO_TIMESTAMPING_{OLD,NEW} last set, 0 none
    uint32_t tsing_flags = 0;
    bool rxq_ovfl = false;  // SO_RXQ_OVFL
};

struct Sock {
    Mode mode;
    int bus_fd;       // in-process: our end of the pair; remote: -1 (after its
                      // daemon went away: the idle end of its stand-in)
    uint64_t token;   // remote: the daemon's name for it, 0 without a daemon
    std::string dir;  // remote: the bus directory
    bool bound;
    int ifindex;  // bound interface; 0 while bound: every interface
    vcan::RawOpts opts;
    Stamps stamps;
    uint32_t drops;      // in-process: frames lost to a full queue
    int64_t last_ts_ns;  // time stamp of the last frame read, for SIOCGSTAMP
    // The kernel's pending socket error (sk_err): set when the bound
    // interface goes down (ENETDOWN) or away (ENODEV), reported once by the
    // next read, write or SO_ERROR, ahead of frames already queued. In-process
    // it is set here directly; a remote socket also compares the links
    // file's down count with the one it saw last.
    int pending_err;
    uint32_t seen_downs;
    // An error was taken while the event record announcing it may still be
    // queued behind frames: reads then look for it at the head and drop it.
    bool stale_events;
};

struct Iface {
    std::string name;
    int ifindex;
    bool up;
    int fail_count;
    int fail_err;
    int short_count;
    vcan::Controller ctl;  // the wire's faults (vcan_fault.h)
};

struct Bus {
    std::mutex mu;
    std::map<int, Sock> socks;  // by descriptor
    std::vector<Iface> ifaces;
    int next_ifindex = 1;
    bool recording = false;
    std::vector<vcan::Record> records;
    // Runs the controllers' timed work (retries, late frames) while a fault
    // has any; started by the first fault.
    std::condition_variable tick_cv;
    bool ticker_started = false;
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
// Caller holds bus().mu.
Sock* find_sock(Bus& b, int fd) {
    auto it = b.socks.find(fd);
    return it == b.socks.end() ? nullptr : &it->second;
}

// Forgets every socket numbered `first` to `last` (a range about to be
// closed, or a number about to be replaced).
void forget_range(unsigned int first, unsigned int last) {
    // Without a socket of ours in the range no lock is taken (close_range
    // is called in children after fork, where another thread of the parent
    // may have held it).
    bool any = false;
    for (unsigned int fd = first; fd <= last && fd < unsigned(kMaxFds) && !any; fd++) {
        any = is_can_fd(int(fd));
    }
    if (!any) {
        return;
    }
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.socks.lower_bound(int(std::min(first, unsigned(INT32_MAX))));
    while (it != b.socks.end() && unsigned(it->first) <= last) {
        int fd = (it++)->first;
        drop_sock(b, fd);
    }
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Puts `frame` into the receive queue of every in-process socket that
// receives it on `iface` as the kernel's raw sockets decide (bound there or to
// every interface, filters, loopback and own-message options of sender and
// receiver), dropping it where the queue is full, and records it if
// recording is on. `sender` is the writing socket, -1 for a frame from
// another node. Caller holds bus().mu.
void deliver(Bus& b, const Iface& iface, const struct can_frame& frame, int sender, int64_t ts) {
    auto snd = sender >= 0 ? b.socks.find(sender) : b.socks.end();
    bool local = snd != b.socks.end();
    // Without loopback a frame written here reaches no socket on this host.
    if (!local || snd->second.opts.loopback) {
        for (auto& [fd, s] : b.socks) {
            if (s.mode != Mode::InProcess || !s.bound ||
                (s.ifindex != iface.ifindex && s.ifindex != 0)) {
                continue;
            }
            bool own = fd == sender;
            if ((own && !s.opts.recv_own) || !vcan::raw_accepts(s.opts, frame.can_id)) {
                continue;
            }
            proto::RxRec rec;
            memset(&rec, 0, sizeof rec);
            rec.ifindex = iface.ifindex;
            rec.flags = (local ? MSG_DONTROUTE : 0) | (own ? MSG_CONFIRM : 0);
            rec.drops = s.drops;
            rec.ts_ns = ts;
            rec.frame = frame;
            // EAGAIN: the receiver's queue is full, the frame is lost for it as
            // on a real bus. Nothing else can fail on a live pair we own.
            if (vcan::detail::real_send(s.bus_fd, &rec, sizeof rec, MSG_DONTWAIT | MSG_NOSIGNAL) <
                0) {
                s.drops++;
            }
        }
    }
    if (b.recording) {
        vcan::Record rec;
        rec.ts.tv_sec = time_t(ts / 1000000000);
        rec.ts.tv_usec = suseconds_t(ts % 1000000000 / 1000);
        rec.ifname = iface.name;
        rec.frame = frame;
        b.records.push_back(std::move(rec));
    }
}

// Wakes a reader of in-process socket `s` for its pending error `err`: an
// event record in its queue (a reader that finds the error already taken
// skips it).
void post_event(const Sock& s, int err) {
    proto::CtlMsg ev;
    memset(&ev, 0, sizeof ev);
    ev.magic = proto::MAGIC;
    ev.op = proto::OP_EVENT;
    ev.err = err;
    vcan::detail::real_send(s.bus_fd, &ev, sizeof ev, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Sets the pending error of every socket bound to `ifindex`, and unbinds
// them if `unbind` (dropping their filters, as the kernel does when an
// interface is unregistered). Sockets bound to every interface are not
// concerned. Caller holds bus().mu.
void notify_bound(Bus& b, int ifindex, int err, bool unbind) {
    for (auto& [fd, s] : b.socks) {
        if (s.mode == Mode::InProcess && s.bound && s.ifindex == ifindex) {
            s.pending_err = err;
            post_event(s, err);
            if (unbind) {
                s.bound = false;
                s.ifindex = 0;
                s.opts.filters.clear();
            }
        }
    }
}

int fail(int err) {
    errno = err;
    return -1;
}

// The pending error of `s` (see Sock::pending_err), 0 if none; taken (and, for
// ENODEV, the socket unbound) if `take`. Caller holds bus().mu.
int sock_error(Sock& s, bool take) {
    int err = s.pending_err;
    if (err == 0 && s.mode == Mode::Remote && s.bound && s.ifindex != 0) {
        uint32_t word = vcan::detail::remote_link(s.dir, s.ifindex);
        if (proto::link_state(word) == proto::LINK_STATE_NONE) {
            err = ENODEV;
            if (take) {
                s.bound = false;  // the daemon unbound it already
                s.ifindex = 0;
                s.opts.filters.clear();
            }
        } else if (proto::link_downs(word) != s.seen_downs) {
            err = ENETDOWN;
            if (take) {
                s.seen_downs = proto::link_downs(word);
            }
        }
    }
    if (take) {
        s.pending_err = 0;
    }
    return err;
}

// Whether the next record queued on `fd` is an event record.
bool event_at_head(int fd) {
    proto::CtlMsg ev;
    return vcan::detail::real_recv(fd, &ev, sizeof ev, MSG_PEEK | MSG_DONTWAIT) ==
               ssize_t(sizeof ev) &&
           ev.magic == proto::MAGIC && ev.op == proto::OP_EVENT;
}

// Removes event records at the head of socket `s`'s queue (descriptor `fd`)
// while no error is pending, so that poll does not report a socket readable
// for an error already taken. Caller holds bus().mu.
void drop_stale_events(Sock& s, int fd) {
    while (s.stale_events && sock_error(s, false) == 0 && event_at_head(fd)) {
        proto::CtlMsg ev;
        vcan::detail::real_recv(fd, &ev, sizeof ev, MSG_DONTWAIT);
        s.stale_events = false;
    }
}

// Takes the pending error of `s`, if any, and drops the event records that
// announced it. Returns it, or 0. Caller holds bus().mu.
int take_error(Sock& s, int fd) {
    int err = sock_error(s, true);
    if (err != 0) {
        s.stale_events = true;
        drop_stale_events(s, fd);
    }
    return err;
}

// ---- the emulated calls on virtual CAN sockets ----

// socket(PF_CAN, ...) on a virtual bus. Returns the new descriptor or -1 with
// errno. A remote socket is connected to the daemon at once; without a
// daemon it is an idle descriptor on which interface lookups and bind fail
// with ENODEV.
int can_socket(Mode mode, int type, int protocol) {
    if (protocol < 0 || protocol >= CAN_NPROTO) {
        return fail(EINVAL);
    }
    if (protocol != CAN_RAW) {
        return fail(EPROTONOSUPPORT);  // BCM, ISO-TP, J1939: not offered
    }
    if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW) {
        return fail(EPROTOTYPE);
    }
    int sv[2] = {-1, -1};
    uint64_t token = 0;
    std::string dir;
    if (mode == Mode::Remote) {
        dir = vcan::detail::remote_dir();
        sv[0] = vcan::detail::remote_open(dir, &token);
        if (sv[0] < 0 && errno == EACCES) {
            return -1;  // a directory others can write to, or a daemon of another user
        }
    }
    if (sv[0] < 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return -1;
    }
    if (mode == Mode::Remote && sv[1] >= 0) {
        vcan::detail::real_close(sv[1]);  // no daemon: nothing will arrive
        sv[1] = -1;
    }
    int fd = sv[0];
    int err = 0;
    if (fd >= kMaxFds) {
        err = EMFILE;
    } else if ((sv[1] >= 0 && fcntl(sv[1], F_SETFL, O_NONBLOCK) != 0) ||
               fcntl(fd, F_SETFL, (type & SOCK_NONBLOCK) ? O_NONBLOCK : 0) != 0 ||
               fcntl(fd, F_SETFD, (type & SOCK_CLOEXEC) ? FD_CLOEXEC : 0) != 0) {
        err = errno;
    }
    if (err != 0) {
        vcan::detail::real_close(sv[0]);
        if (sv[1] >= 0) {
            vcan::detail::real_close(sv[1]);
        }
        return fail(err);
    }
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    drop_sock(b, fd);  // a stale entry under the same number
    Sock s;
    s.mode = mode;
    s.bus_fd = sv[1];
    s.token = token;
    s.dir = dir;
    s.bound = false;
    s.ifindex = 0;
    s.drops = 0;
    s.last_ts_ns = 0;
    s.pending_err = 0;
    s.seen_downs = 0;
    s.stale_events = false;
    b.socks[fd] = std::move(s);
    g_is_can[fd].store(1, std::memory_order_release);
    return fd;
}

// Writes a time stamp of `ns` into `out` as the ioctl or control message of
// that name wants it: a timeval or timespec of longs (the _OLD forms) or of
// 64-bit fields (_NEW). Returns the bytes written.
size_t put_stamp(int64_t ns, bool micro, bool wide, void* out) {
    int64_t sec = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    if (micro) {
        frac /= 1000;
    }
    if (wide) {
        int64_t v[2] = {sec, frac};
        memcpy(out, v, sizeof v);
        return sizeof v;
    }
    long v[2] = {long(sec), long(frac)};
    memcpy(out, v, sizeof v);
    return sizeof v;
}

// Returns 0, or -1 with errno; *handled false means `fd` turned out not to be
// ours or the request is not one for a CAN socket, and the caller must
// forward the call.
int can_ioctl(int fd, unsigned long request, void* arg, bool* handled) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    bool stamp = request == SIOCGSTAMP_OLD || request == SIOCGSTAMPNS_OLD ||
                 request == SIOCGSTAMP_NEW || request == SIOCGSTAMPNS_NEW;
    *handled = s != nullptr && (request == SIOCGIFINDEX || request == SIOCGIFNAME ||
                                request == SIOCGIFMTU || stamp);
    if (!*handled) {
        return 0;
    }
    if (arg == nullptr) {
        return fail(EFAULT);
    }
    if (stamp) {
        if (s->last_ts_ns == 0) {
            return fail(ENOENT);
        }
        put_stamp(s->last_ts_ns, request == SIOCGSTAMP_OLD || request == SIOCGSTAMP_NEW,
                  request == SIOCGSTAMP_NEW || request == SIOCGSTAMPNS_NEW, arg);
        return 0;
    }
    struct ifreq* ifr = static_cast<struct ifreq*>(arg);
    Mode mode = s->mode;
    std::string dir = s->dir;
    // A socket without a daemon (none when it was made, or gone since)
    // looks again whether one serves the directory now.
    bool fresh = s->token == 0;
    if (request == SIOCGIFINDEX || request == SIOCGIFMTU) {
        // As the kernel does: the name ends at IFNAMSIZ - 1 characters.
        std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ - 1));
        bool mtu = request == SIOCGIFMTU;  // classic frames only: CAN_MTU
        if (mode == Mode::InProcess) {
            Iface* i = iface_by_name(b, name);
            if (i == nullptr) {
                return fail(ENODEV);
            }
            (mtu ? ifr->ifr_mtu : ifr->ifr_ifindex) = mtu ? int(CAN_MTU) : i->ifindex;
            return 0;
        }
        lock.unlock();
        int idx = vcan::detail::remote_ifindex(dir, name.c_str(), fresh);
        if (idx < 0) {
            return -1;
        }
        (mtu ? ifr->ifr_mtu : ifr->ifr_ifindex) = mtu ? int(CAN_MTU) : idx;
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
        if (!vcan::detail::remote_ifname(dir, idx, &name, fresh)) {
            return fail(ENODEV);
        }
    }
    memset(ifr->ifr_name, 0, IFNAMSIZ);
    memcpy(ifr->ifr_name, name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
    return 0;
}

// Tells the daemon the binding and options of remote socket `fd`, given
// here (the Sock's own are changed by the caller once this succeeded).
// Called without the bus lock. Returns 0 or -1 with errno.
int remote_apply(const std::string& dir, uint64_t token, bool bound, int ifindex,
                 const vcan::RawOpts& opts) {
    if (token == 0) {
        return fail(ENODEV);  // no daemon when the socket was made
    }
    return vcan::detail::remote_setup(dir, token, bound, ifindex, opts);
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
    if (s->bound && s->ifindex == sa.can_ifindex) {
        return 0;
    }
    if (s->mode == Mode::InProcess) {
        Iface* i = sa.can_ifindex == 0 ? nullptr : iface_by_index(b, sa.can_ifindex);
        if (sa.can_ifindex != 0 && i == nullptr) {
            return fail(ENODEV);
        }
        s->bound = true;
        s->ifindex = sa.can_ifindex;
        // The kernel binds to an interface that is down and reports it once.
        if (i != nullptr && !i->up) {
            s->pending_err = ENETDOWN;
            post_event(*s, ENETDOWN);
        }
        return 0;
    }
    std::string dir = s->dir;
    uint64_t token = s->token;
    vcan::RawOpts opts = s->opts;
    lock.unlock();
    if (remote_apply(dir, token, true, sa.can_ifindex, opts) != 0) {
        return -1;
    }
    // Down now: the error the kernel reports once (the daemon sends the
    // event that wakes a reader).
    uint32_t word = vcan::detail::remote_link(dir, sa.can_ifindex);
    lock.lock();
    if ((s = find_sock(b, fd)) != nullptr) {
        s->bound = true;
        s->ifindex = sa.can_ifindex;
        s->seen_downs = proto::link_downs(word);
        if (sa.can_ifindex != 0 && proto::link_state(word) == proto::LINK_STATE_DOWN) {
            s->pending_err = ENETDOWN;
        }
    }
    return 0;
}

// An int option's value; EINVAL unless `len` is exactly an int's, EFAULT
// without a value.
int int_opt(const void* val, socklen_t len, int* out) {
    if (len != socklen_t(sizeof(int))) {
        return fail(EINVAL);
    }
    if (val == nullptr) {
        return fail(EFAULT);
    }
    memcpy(out, val, sizeof(int));
    return 0;
}

bool is_stamp_opt(int name) {
    return name == SO_TIMESTAMP_OLD || name == SO_TIMESTAMP_NEW || name == SO_TIMESTAMPNS_OLD ||
           name == SO_TIMESTAMPNS_NEW;
}

bool is_tsing_opt(int name) {
    return name == SO_TIMESTAMPING_OLD || name == SO_TIMESTAMPING_NEW;
}

// Same contract as can_ioctl. SOL_CAN_RAW as the kernel has it; the
// time-stamp options of SOL_SOCKET are kept here (each record carries its
// time stamp); other SOL_SOCKET options go to the descriptor.
int can_setsockopt(int fd, int level, int name, const void* val, socklen_t len, bool* handled) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr && (level != SOL_SOCKET || is_stamp_opt(name) || is_tsing_opt(name) ||
                                name == SO_RXQ_OVFL);
    if (!*handled) {
        return 0;
    }
    int v = 0;
    if (level == SOL_SOCKET) {
        if (is_tsing_opt(name)) {
            // An int of flags, or struct so_timestamping starting with one.
            if (len < socklen_t(sizeof(int))) {
                return fail(EINVAL);
            }
            if (val == nullptr) {
                return fail(EFAULT);
            }
            memcpy(&v, val, sizeof v);
            if (uint32_t(v) & ~uint32_t(SOF_TIMESTAMPING_MASK)) {
                return fail(EINVAL);
            }
            s->stamps.tsing_opt = name;
            s->stamps.tsing_flags = uint32_t(v);
            return 0;
        }
        if (len < socklen_t(sizeof(int))) {
            return fail(EINVAL);
        }
        if (val == nullptr) {
            return fail(EFAULT);
        }
        memcpy(&v, val, sizeof v);
        if (name == SO_RXQ_OVFL) {
            s->stamps.rxq_ovfl = v != 0;
        } else {
            s->stamps.stamp_opt = v != 0 ? name : 0;
        }
        return 0;
    }
    if (level != SOL_CAN_RAW) {
        return fail(EINVAL);
    }
    vcan::RawOpts opts = s->opts;
    switch (name) {
        case CAN_RAW_FILTER: {
            if (len % sizeof(struct can_filter) != 0 ||
                len / sizeof(struct can_filter) > CAN_RAW_FILTER_MAX) {
                return fail(EINVAL);
            }
            if (len > 0 && val == nullptr) {
                return fail(EFAULT);
            }
            size_t n = len / sizeof(struct can_filter);
            opts.filters.resize(n);
            if (n > 0) {
                memcpy(opts.filters.data(), val, len);
            }
            break;
        }
        case CAN_RAW_ERR_FILTER:
            if (int_opt(val, len, &v) != 0) {
                return -1;
            }
            opts.err_mask = uint32_t(v) & CAN_ERR_MASK;
            break;
        case CAN_RAW_LOOPBACK:
        case CAN_RAW_RECV_OWN_MSGS:
        case CAN_RAW_FD_FRAMES:
        case CAN_RAW_JOIN_FILTERS:
            if (int_opt(val, len, &v) != 0) {
                return -1;
            }
            (name == CAN_RAW_LOOPBACK        ? opts.loopback
             : name == CAN_RAW_RECV_OWN_MSGS ? opts.recv_own
             : name == CAN_RAW_FD_FRAMES     ? opts.fd_frames
                                             : opts.join) = v != 0;
            break;
        default:
            return fail(ENOPROTOOPT);
    }
    if (s->mode == Mode::Remote && s->token != 0) {
        std::string dir = s->dir;
        uint64_t token = s->token;
        bool bound = s->bound;
        int ifindex = s->ifindex;
        lock.unlock();
        if (remote_apply(dir, token, bound, ifindex, opts) != 0) {
            return -1;
        }
        lock.lock();
        if ((s = find_sock(b, fd)) == nullptr) {
            return 0;
        }
    }
    s->opts = std::move(opts);
    return 0;
}

// Copies an int answer to a getsockopt caller, cut to its buffer as the
// kernel does.
int put_int_opt(int v, void* val, socklen_t* len) {
    if (int(*len) < 0) {
        return fail(EINVAL);
    }
    socklen_t n = std::min(*len, socklen_t(sizeof v));
    memcpy(val, &v, n);
    *len = n;
    return 0;
}

// Same contract as can_ioctl. Answers SOL_CAN_RAW, the identity options as a
// CAN raw socket, SO_ERROR from an error event waiting, and the time-stamp
// options; the rest goes to the descriptor.
int can_getsockopt(int fd, int level, int name, void* val, socklen_t* len, bool* handled) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr && (level != SOL_SOCKET || name == SO_TYPE || name == SO_DOMAIN ||
                                name == SO_PROTOCOL || name == SO_ERROR || is_stamp_opt(name) ||
                                is_tsing_opt(name) || name == SO_RXQ_OVFL);
    if (!*handled) {
        return 0;
    }
    if (val == nullptr || len == nullptr) {
        return fail(EFAULT);
    }
    if (level == SOL_CAN_RAW) {
        const vcan::RawOpts& o = s->opts;
        switch (name) {
            case CAN_RAW_FILTER: {
                socklen_t need = socklen_t(o.filters.size() * sizeof(struct can_filter));
                if (*len < need) {
                    *len = need;
                    return fail(ERANGE);
                }
                memcpy(val, o.filters.data(), need);
                *len = need;
                return 0;
            }
            case CAN_RAW_ERR_FILTER:
                return put_int_opt(int(o.err_mask), val, len);
            case CAN_RAW_LOOPBACK:
                return put_int_opt(o.loopback, val, len);
            case CAN_RAW_RECV_OWN_MSGS:
                return put_int_opt(o.recv_own, val, len);
            case CAN_RAW_FD_FRAMES:
                return put_int_opt(o.fd_frames, val, len);
            case CAN_RAW_JOIN_FILTERS:
                return put_int_opt(o.join, val, len);
            default:
                return fail(ENOPROTOOPT);
        }
    }
    if (level != SOL_SOCKET) {
        return fail(EINVAL);  // as the kernel's raw CAN sockets answer
    }
    if (*len < socklen_t(sizeof(int))) {
        return fail(EINVAL);
    }
    int v = 0;
    if (is_stamp_opt(name)) {
        bool ns = name == SO_TIMESTAMPNS_OLD || name == SO_TIMESTAMPNS_NEW;
        int set = s->stamps.stamp_opt;
        v = set != 0 && ns == (set == SO_TIMESTAMPNS_OLD || set == SO_TIMESTAMPNS_NEW);
    } else if (is_tsing_opt(name)) {
        v = int(s->stamps.tsing_flags);
    } else if (name == SO_RXQ_OVFL) {
        v = s->stamps.rxq_ovfl;
    } else if (name == SO_TYPE) {
        v = SOCK_RAW;
    } else if (name == SO_DOMAIN) {
        v = AF_CAN;
    } else if (name == SO_PROTOCOL) {
        v = CAN_RAW;
    } else {  // SO_ERROR
        v = take_error(*s, fd);
    }
    memcpy(val, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

// Appends one control message to `msg` if it fits; sets MSG_CTRUNC if not.
// *used counts the bytes of msg_control filled so far.
void add_cmsg(struct msghdr* msg, size_t* used, int type, const void* data, size_t len) {
    if (msg->msg_control == nullptr || *used + CMSG_SPACE(len) > msg->msg_controllen) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    struct cmsghdr* c =
        reinterpret_cast<struct cmsghdr*>(static_cast<char*>(msg->msg_control) + *used);
    memset(c, 0, CMSG_SPACE(len));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(len);
    memcpy(CMSG_DATA(c), data, len);
    *used += CMSG_SPACE(len);
}

// The control messages the kernel gives with a received frame, for the
// options in `st`: the time stamp, the SO_TIMESTAMPING one (software receive
// stamp only; a virtual bus has no hardware), the drop count.
void add_cmsgs(struct msghdr* msg, const Stamps& st, int64_t ts, uint32_t drops) {
    size_t used = 0;
    unsigned char buf[3 * 2 * sizeof(int64_t)];
    if (st.stamp_opt != 0) {
        bool micro = st.stamp_opt == SO_TIMESTAMP_OLD || st.stamp_opt == SO_TIMESTAMP_NEW;
        bool wide = st.stamp_opt == SO_TIMESTAMP_NEW || st.stamp_opt == SO_TIMESTAMPNS_NEW;
        size_t n = put_stamp(ts, micro, wide, buf);
        add_cmsg(msg, &used, st.stamp_opt, buf, n);
    }
    if (st.tsing_opt != 0 && (st.tsing_flags & SOF_TIMESTAMPING_SOFTWARE) &&
        (st.tsing_flags & SOF_TIMESTAMPING_RX_SOFTWARE)) {
        memset(buf, 0, sizeof buf);
        size_t n = put_stamp(ts, false, st.tsing_opt == SO_TIMESTAMPING_NEW, buf);
        add_cmsg(msg, &used, st.tsing_opt, buf, 3 * n);
    }
    if (st.rxq_ovfl && drops != 0) {
        add_cmsg(msg, &used, SO_RXQ_OVFL, &drops, sizeof drops);
    }
    msg->msg_controllen = used;
}

// Remote socket `fd` whose daemon went away (its connection hung up): from
// now on an idle descriptor under the same number, with the same status
// flags and time-outs, on which reads wait (or time out) and writes fail
// with ENXIO, as on a kernel socket whose interface was unplugged. Returns
// whether the socket was bound to one interface (it then reports ENODEV
// once, as the kernel does); also true if no stand-in could be made, then
// every read reports it. Caller holds bus().mu.
bool orphan_sock(Sock& s, int fd) {
    bool was_bound = s.bound && s.ifindex != 0;
    s.token = 0;
    s.bound = false;
    s.ifindex = 0;
    s.opts.filters.clear();
    s.pending_err = 0;
    s.stale_events = false;
    if (s.bus_fd >= 0) {
        return was_bound;  // already a stand-in
    }
    // What the program set on the descriptor: its status flags and time-outs
    // (in the kernel's original layout of two longs, which holds any time-out
    // whatever time_t the program was built with, and which emulators answer
    // too).
    int fl = fcntl(fd, F_GETFL);
    int fdfl = fcntl(fd, F_GETFD);
    long rcv[2] = {0, 0}, snd[2] = {0, 0};
    socklen_t rlen = sizeof rcv, slen = sizeof snd;
    int sv[2];
    if (fl < 0 || fdfl < 0 ||
        vcan::detail::real_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_OLD, rcv, &rlen) != 0 ||
        vcan::detail::real_getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO_OLD, snd, &slen) != 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        return true;  // keeps the hung-up descriptor
    }
    if (next_fn(g_dup3, "dup3")(sv[0], fd, (fdfl & FD_CLOEXEC) ? O_CLOEXEC : 0) != fd) {
        vcan::detail::real_close(sv[0]);
        vcan::detail::real_close(sv[1]);
        return true;
    }
    // Values its predecessor held: a fresh socket takes them.
    (void)fcntl(fd, F_SETFL, fl);
    (void)vcan::detail::real_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_OLD, rcv, rlen);
    (void)vcan::detail::real_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO_OLD, snd, slen);
    vcan::detail::real_close(sv[0]);
    s.bus_fd = sv[1];
    return was_bound;
}

// recvmsg and every read call on a virtual CAN socket: one frame into the
// caller's buffers (cut to them with MSG_TRUNC, as the kernel does), its
// interface in msg_name, its flags (MSG_DONTROUTE, MSG_CONFIRM) in msg_flags,
// the requested control messages; an error event instead fails with its
// errno. Waiting, timeouts and EAGAIN are the descriptor's own. A remote
// socket whose daemon went away reads ENODEV. Returns the bytes of the frame
// copied; *handled as in can_ioctl.
ssize_t can_recvmsg(int fd, struct msghdr* msg, int flags, bool* handled) {
    Stamps st;
    Bus& b = bus();
    {
        std::lock_guard<std::mutex> lock(b.mu);
        Sock* s = find_sock(b, fd);
        *handled = s != nullptr;
        if (s == nullptr) {
            return 0;
        }
        st = s->stamps;
        if (flags & MSG_ERRQUEUE) {
            return fail(EAGAIN);  // no transmit time stamps: the error queue stays empty
        }
        // A pending error comes before the frames queued, as on the kernel.
        if (int err = take_error(*s, fd)) {
            return fail(err);
        }
    }
    union {
        proto::RxRec rx;
        proto::CtlMsg ev;
        unsigned char bytes[sizeof(proto::RxRec) + sizeof(proto::CtlMsg)];
    } rec;
    for (;;) {
        ssize_t r =
            vcan::detail::real_recv(fd, &rec, sizeof rec, flags & (MSG_DONTWAIT | MSG_PEEK));
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            // The daemon, hence the interface, is gone.
            std::lock_guard<std::mutex> lock(b.mu);
            Sock* s = find_sock(b, fd);
            if (s == nullptr) {
                return fail(EBADF);  // closed meanwhile by another thread
            }
            if (s->mode == Mode::InProcess || orphan_sock(*s, fd) || s->bus_fd < 0) {
                return fail(ENODEV);
            }
            continue;  // unbound: waits as any unbound socket does
        }
        if (r == ssize_t(sizeof rec.ev) && rec.ev.magic == proto::MAGIC &&
            rec.ev.op == proto::OP_EVENT) {
            // The pending error woke us up; it may have been taken already
            // (by a write or SO_ERROR), then the event is skipped.
            if (flags & MSG_PEEK) {
                vcan::detail::real_recv(fd, &rec, sizeof rec, MSG_DONTWAIT);
            }
            std::lock_guard<std::mutex> lock(b.mu);
            Sock* s = find_sock(b, fd);
            if (s == nullptr) {
                return fail(EBADF);  // closed meanwhile by another thread
            }
            int err = take_error(*s, fd);
            s->stale_events = false;  // this was the event announcing it
            if (err != 0) {
                return fail(err);
            }
            continue;
        }
        if (r == ssize_t(sizeof rec.rx)) {
            break;
        }
        // Anything else is no record of ours: skipped.
    }
    const struct can_frame& f = rec.rx.frame;
    size_t done = 0;
    for (size_t k = 0; k < size_t(msg->msg_iovlen) && done < sizeof f; k++) {
        size_t n = std::min(msg->msg_iov[k].iov_len, sizeof f - done);
        if (n > 0 && msg->msg_iov[k].iov_base == nullptr) {
            return fail(EFAULT);
        }
        memcpy(msg->msg_iov[k].iov_base, reinterpret_cast<const char*>(&f) + done, n);
        done += n;
    }
    msg->msg_flags = int(rec.rx.flags) | (done < sizeof f ? MSG_TRUNC : 0);
    if (msg->msg_name != nullptr) {
        struct sockaddr_can sa;
        memset(&sa, 0, sizeof sa);
        sa.can_family = AF_CAN;
        sa.can_ifindex = rec.rx.ifindex;
        // The kernel gives family and ifindex only.
        const socklen_t kNameLen = offsetof(struct sockaddr_can, can_ifindex) + sizeof(int);
        memcpy(msg->msg_name, &sa, std::min(msg->msg_namelen, kNameLen));
        msg->msg_namelen = kNameLen;
    }
    add_cmsgs(msg, st, rec.rx.ts_ns, rec.rx.drops);
    if (!(flags & MSG_PEEK)) {
        // The entry was checked against the descriptor above; looked up
        // again without that (an fstat per frame), the worst a close and
        // reuse meanwhile by another thread can do is set another virtual
        // socket's stamp or drop one of its stale event records.
        std::lock_guard<std::mutex> lock(b.mu);
        auto it = b.socks.find(fd);
        if (it != b.socks.end()) {
            Sock* s = &it->second;
            // As on the kernel, SIOCGSTAMP knows only frames read without a
            // time-stamp option (those get their stamp as a control message).
            if (st.stamp_opt == 0 &&
                !(st.tsing_flags & (SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE))) {
                s->last_ts_ns = rec.rx.ts_ns;
            }
            drop_stale_events(*s, fd);
        }
    }
    return (flags & MSG_TRUNC) ? ssize_t(sizeof f) : ssize_t(done);
}

// read / recv / recvfrom through can_recvmsg.
ssize_t can_recv(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* fromlen,
                 bool* handled) {
    struct iovec iov = {buf, n};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (from != nullptr && fromlen != nullptr) {
        msg.msg_name = from;
        msg.msg_namelen = *fromlen;
    }
    ssize_t r = can_recvmsg(fd, &msg, flags, handled);
    if (r >= 0 && msg.msg_name != nullptr) {
        *fromlen = msg.msg_namelen;
    }
    return r;
}

// recvmmsg as the kernel does it for a CAN socket: one frame per message
// through can_recvmsg, at most UIO_MAXIOV; MSG_WAITFORONE makes every
// message after the first one not wait; the timeout is looked at after each
// frame (so it never ends a wait for one) and what is left of it written
// back. An error ends the call; after at
// least one frame the count is returned and a pending error is left for the
// next call.
int64_t monotonic_ns();

int can_recvmmsg(int fd, struct mmsghdr* vec, unsigned int vlen, int flags,
                 struct timespec* timeout, bool* handled) {
    {
        Bus& b = bus();
        std::lock_guard<std::mutex> lock(b.mu);
        *handled = find_sock(b, fd) != nullptr;
        if (!*handled) {
            return 0;
        }
    }
    int64_t deadline = 0;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000) {
            return fail(EINVAL);
        }
        deadline = monotonic_ns() + int64_t(timeout->tv_sec) * 1000000000 + timeout->tv_nsec;
    }
    vlen = std::min(vlen, 1024u);  // UIO_MAXIOV, the kernel's limit
    unsigned int got = 0;
    while (got < vlen) {
        int f = flags & ~MSG_WAITFORONE;
        if (got > 0) {
            if (flags & MSG_WAITFORONE) {
                f |= MSG_DONTWAIT;
            }
            // An error waiting for the socket is the next call's.
            Bus& b = bus();
            std::lock_guard<std::mutex> lock(b.mu);
            Sock* s = find_sock(b, fd);
            if (s == nullptr || sock_error(*s, false) != 0) {
                break;
            }
        }
        ssize_t r = can_recvmsg(fd, &vec[got].msg_hdr, f, handled);
        if (!*handled) {
            *handled = true;  // closed meanwhile by another thread
            r = fail(EBADF);
        }
        if (r < 0) {
            if (got == 0) {
                return -1;
            }
            break;
        }
        vec[got].msg_len = unsigned(r);
        ++got;
        if (timeout != nullptr) {
            // As the kernel: what is left is written back, the call ends
            // once nothing is.
            const int64_t left = std::max<int64_t>(0, deadline - monotonic_ns());
            timeout->tv_sec = time_t(left / 1000000000);
            timeout->tv_nsec = long(left % 1000000000);
            if (left == 0) {
                break;
            }
        }
    }
    return int(got);
}

// ---- the wire's faults (vcan_fault.h) ----

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Passes on what the controller of `iface` gave out: error frames to the
// sockets that asked for them, frames the wire carried (as their writer's,
// if it is still open), bus-off as ENETDOWN for every bound socket. Caller
// holds bus().mu.
void pass_out(Bus& b, Iface& iface, const std::vector<vcan::Controller::Out>& out) {
    for (const vcan::Controller::Out& o : out) {
        switch (o.kind) {
            case vcan::Controller::Out::ErrorFrame:
                deliver(b, iface, o.frame, -1, now_ns());
                break;
            case vcan::Controller::Out::Frame: {
                int sender = int(o.sender);
                deliver(b, iface, o.frame, find_sock(b, sender) != nullptr ? sender : -1, now_ns());
                break;
            }
            case vcan::Controller::Out::WentBusOff:
                notify_bound(b, iface.ifindex, ENETDOWN, false);
                break;
        }
    }
}

// The controllers' timed work, on a thread of its own: it sleeps until the
// next retry or late frame is due. Never ends (the bus lives as long as the
// process).
void tick_loop() {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    for (;;) {
        int64_t now = monotonic_ns();
        int64_t due = vcan::Controller::kNever;
        for (Iface& i : b.ifaces) {
            if (!i.ctl.idle()) {
                std::vector<vcan::Controller::Out> out;
                i.ctl.advance(now, &out);
                pass_out(b, i, out);
            }
            due = std::min(due, i.ctl.next_due());
        }
        if (due == vcan::Controller::kNever) {
            b.tick_cv.wait(lock);
        } else {
            b.tick_cv.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(due - now, 0)));
        }
    }
}

// Tells the ticker that something may be due sooner; starts it the first
// time. Caller holds bus().mu.
void wake_ticker(Bus& b) {
    if (!b.ticker_started) {
        try {
            std::thread(tick_loop).detach();
            b.ticker_started = true;
        } catch (const std::system_error&) {
            // No thread: the timed work is done at the next write instead.
        }
    }
    b.tick_cv.notify_one();
}

// A write on interface `i` while its controller is not idle. Caller holds
// bus().mu.
ssize_t faulty_send(Bus& b, Iface& i, const struct can_frame& frame, int fd, int64_t ts) {
    std::vector<vcan::Controller::Out> out;
    int err = i.ctl.write(frame, uint64_t(fd), ts, monotonic_ns(), false, &out);
    pass_out(b, i, out);
    wake_ticker(b);
    if (err != 0) {
        return fail(err);
    }
    return ssize_t(sizeof frame);
}

// inject() while the controller of `i` is not idle: a bus-off controller
// takes nothing. Caller holds bus().mu.
bool faulty_inject(Bus& b, Iface& i, const struct can_frame& frame) {
    std::vector<vcan::Controller::Out> out;
    bool taken = i.ctl.receive(frame, monotonic_ns(), &out);
    pass_out(b, i, out);
    if (taken) {
        deliver(b, i, frame, -1, now_ns());
    }
    return true;
}

// The write hooks by interface name, under their own lock (a hook runs
// without it). Never destroyed, as bus().
struct WriteHooks {
    std::mutex mu;
    std::map<std::string, std::function<void(const struct can_frame&)>> by_name;
};

WriteHooks& write_hooks() {
    static WriteHooks* h = new WriteHooks;
    return *h;
}

// Calls the write hook of `ifname`, if any (see vcan::on_write). Caller
// holds no lock of the bus.
void call_write_hook(const std::string& ifname, const struct can_frame& frame) {
    std::function<void(const struct can_frame&)> hook;
    {
        WriteHooks& h = write_hooks();
        std::lock_guard<std::mutex> lock(h.mu);
        auto it = h.by_name.find(ifname);
        if (it == h.by_name.end()) {
            return;
        }
        hook = it->second;  // a copy: the hook may replace itself
    }
    hook(frame);
}

// sendmsg and every write call on a virtual CAN socket: one struct can_frame,
// on the interface msg_name names or else the bound one, with the kernel's
// checks in the kernel's order. Returns sizeof(struct can_frame), a short
// count (injected fault) or -1 with errno; *handled as in can_ioctl.
ssize_t can_sendmsg(int fd, const struct msghdr* msg, bool* handled) {
    Bus& b = bus();
    std::unique_lock<std::mutex> lock(b.mu);
    Sock* s = find_sock(b, fd);
    *handled = s != nullptr;
    if (s == nullptr) {
        return 0;
    }
    int ifindex = s->bound ? s->ifindex : 0;
    if (msg->msg_name != nullptr) {
        struct sockaddr_can sa;
        memset(&sa, 0, sizeof sa);
        if (msg->msg_namelen <
            socklen_t(offsetof(struct sockaddr_can, can_ifindex) + sizeof(int))) {
            return fail(EINVAL);
        }
        memcpy(&sa, msg->msg_name, std::min(size_t(msg->msg_namelen), sizeof sa));
        if (sa.can_family != AF_CAN) {
            return fail(EINVAL);
        }
        ifindex = sa.can_ifindex;
    }
    size_t n = 0;
    for (size_t k = 0; k < size_t(msg->msg_iovlen); k++) {
        n += msg->msg_iov[k].iov_len;
    }
    // The kernel's order: no such interface, then a size that is not one
    // classic frame (a CAN FD frame too: the interface's MTU is CAN_MTU),
    // then the socket's pending error, then a bad length code, then a link
    // that is down.
    Iface* i = nullptr;
    uint32_t word = proto::LINK_STATE_NONE;
    if (s->mode == Mode::Remote) {
        word = s->token == 0 ? uint32_t(proto::LINK_STATE_NONE)
                             : vcan::detail::remote_link(s->dir, ifindex);
        if (proto::link_state(word) == proto::LINK_STATE_NONE) {
            return fail(ENXIO);
        }
    } else if ((i = iface_by_index(b, ifindex)) == nullptr) {
        return fail(ENXIO);
    }
    struct can_frame frame;
    if (n != sizeof frame) {
        return fail(EINVAL);
    }
    size_t done = 0;
    for (size_t k = 0; k < size_t(msg->msg_iovlen) && done < sizeof frame; k++) {
        size_t len = std::min(msg->msg_iov[k].iov_len, sizeof frame - done);
        if (len > 0 && msg->msg_iov[k].iov_base == nullptr) {
            return fail(EFAULT);
        }
        memcpy(reinterpret_cast<char*>(&frame) + done, msg->msg_iov[k].iov_base, len);
        done += len;
    }
    if (int err = take_error(*s, fd)) {
        return fail(err);
    }
    if (frame.len > CAN_MAX_DLEN) {
        return fail(EINVAL);
    }
    bool down =
        s->mode == Mode::Remote ? proto::link_state(word) == proto::LINK_STATE_DOWN : !i->up;
    if (down) {
        return fail(ENETDOWN);
    }
    int64_t ts = now_ns();
    if (s->mode == Mode::Remote) {
        if (proto::link_tx_full(word)) {
            return fail(ENOBUFS);  // the daemon holds a full transmit queue
        }
        lock.unlock();
        proto::TxRec rec;
        memset(&rec, 0, sizeof rec);
        rec.ifindex = ifindex;
        rec.ts_ns = ts;
        rec.frame = frame;
        ssize_t r = vcan::detail::real_send(fd, &rec, sizeof rec, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return fail(ENOBUFS);  // the daemon is behind: the kernel's "queue full"
        }
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            return fail(ENXIO);  // the daemon, hence the interface, is gone
        }
        return r < 0 ? -1 : ssize_t(sizeof frame);
    }
    if (i->fail_count > 0) {
        i->fail_count--;
        return fail(i->fail_err);
    }
    if (i->short_count > 0) {
        i->short_count--;
        return ssize_t(sizeof frame / 2);
    }
    if (!i->ctl.idle()) {
        return faulty_send(b, *i, frame, fd, ts);
    }
    deliver(b, *i, frame, fd, ts);
    const std::string ifname = i->name;
    lock.unlock();
    call_write_hook(ifname, frame);
    return ssize_t(sizeof frame);
}

// write / send / sendto through can_sendmsg.
ssize_t can_send(int fd, const void* buf, size_t n, const struct sockaddr* to, socklen_t tolen,
                 bool* handled) {
    struct iovec iov = {const_cast<void*>(buf), n};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_name = const_cast<struct sockaddr*>(to);
    msg.msg_namelen = tolen;
    return can_sendmsg(fd, &msg, handled);
}

// close on a virtual CAN socket: forgets it, then closes it. Returns what
// close returns.
int can_close(int fd) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    drop_sock(b, fd);
    return vcan::detail::real_close(fd);
}

// The virtual bus's index of interface `name`, 0 if it has none (or no
// virtual bus is in use).
unsigned int virtual_ifindex(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    if (g_inprocess.load(std::memory_order_acquire)) {
        Bus& b = bus();
        std::lock_guard<std::mutex> lock(b.mu);
        Iface* i = iface_by_name(b, std::string(name, strnlen(name, IFNAMSIZ - 1)));
        return i != nullptr ? unsigned(i->ifindex) : 0;
    }
    std::string dir = vcan::detail::remote_dir();
    int idx = dir.empty() ? -1 : vcan::detail::remote_ifindex(dir, name, true);
    return idx > 0 ? unsigned(idx) : 0;
}

// The virtual bus's name of interface `ifindex`, empty if none.
std::string virtual_ifname(unsigned int ifindex) {
    std::string name;
    if (g_inprocess.load(std::memory_order_acquire)) {
        Bus& b = bus();
        std::lock_guard<std::mutex> lock(b.mu);
        if (Iface* i = iface_by_index(b, int(ifindex))) {
            name = i->name;
        }
        return name;
    }
    std::string dir = vcan::detail::remote_dir();
    if (dir.empty() || !vcan::detail::remote_ifname(dir, int(ifindex), &name, true)) {
        name.clear();
    }
    return name;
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
        int r = can_setsockopt(fd, level, name, val, len, &handled);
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
        ssize_t r = can_recv(fd, buf, n, 0, nullptr, nullptr, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_read, "read")(fd, buf, n);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, flags, nullptr, nullptr, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recv, "recv")(fd, buf, n, flags);
}

ssize_t recvfrom(int fd, void* __restrict buf, size_t n, int flags,
                 struct sockaddr* __restrict from, socklen_t* __restrict fromlen) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, flags, from, fromlen, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recvfrom, "recvfrom")(fd, buf, n, flags, from, fromlen);
}

ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_recvmsg(fd, msg, flags, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recvmsg, "recvmsg")(fd, msg, flags);
}

int recvmmsg(int fd, struct mmsghdr* vec, unsigned int vlen, int flags, struct timespec* timeout) {
    if (is_can_fd(fd)) {
        bool handled;
        int r = can_recvmmsg(fd, vec, vlen, flags, timeout, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recvmmsg, kRecvmmsgName)(fd, vec, vlen, flags, timeout);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_send(fd, buf, n, nullptr, 0, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_write, "write")(fd, buf, n);
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_send(fd, buf, n, nullptr, 0, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_send, "send")(fd, buf, n, flags);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
               socklen_t tolen) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_send(fd, buf, n, to, tolen, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_sendto, "sendto")(fd, buf, n, flags, to, tolen);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    if (is_can_fd(fd)) {
        bool handled;
        ssize_t r = can_sendmsg(fd, msg, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_sendmsg, "sendmsg")(fd, msg, flags);
}

int close(int fd) {
    if (is_can_fd(fd)) {
        return can_close(fd);
    }
    return next_fn(g_close, "close")(fd);
}

// What read, recv and recvfrom become in code built with _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    if (is_can_fd(fd) && n <= buflen) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, 0, nullptr, nullptr, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_read_chk, "__read_chk")(fd, buf, n, buflen);
}

ssize_t __recv_chk(int fd, void* buf, size_t n, size_t buflen, int flags) {
    if (is_can_fd(fd) && n <= buflen) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, flags, nullptr, nullptr, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recv_chk, "__recv_chk")(fd, buf, n, buflen, flags);
}

ssize_t __recvfrom_chk(int fd, void* buf, size_t n, size_t buflen, int flags, struct sockaddr* from,
                       socklen_t* fromlen) {
    if (is_can_fd(fd) && n <= buflen) {
        bool handled;
        ssize_t r = can_recv(fd, buf, n, flags, from, fromlen, &handled);
        if (handled) {
            return r;
        }
    }
    return next_fn(g_recvfrom_chk, "__recvfrom_chk")(fd, buf, n, buflen, flags, from, fromlen);
}

// A virtual CAN socket's number closed or replaced: forgotten first.
int dup2(int oldfd, int newfd) __THROW {
    if (is_can_fd(newfd) && oldfd != newfd) {
        forget_range(unsigned(newfd), unsigned(newfd));
    }
    return next_fn(g_dup2, "dup2")(oldfd, newfd);
}

int dup3(int oldfd, int newfd, int flags) __THROW {
    if (is_can_fd(newfd) && oldfd != newfd) {
        forget_range(unsigned(newfd), unsigned(newfd));
    }
    return next_fn(g_dup3, "dup3")(oldfd, newfd, flags);
}

int close_range(unsigned int first, unsigned int last, int flags) __THROW {
    if (!(flags & CLOSE_RANGE_CLOEXEC)) {
        forget_range(first, last);
    }
    close_range_fn f = optional_fn(g_close_range, "close_range");
    if (f == nullptr) {
        return int(syscall(SYS_close_range, first, last, flags));
    }
    return f(first, last, flags);
}

void closefrom(int lowfd) __THROW {
    forget_range(unsigned(std::max(lowfd, 0)), ~0u);
    if (closefrom_fn f = optional_fn(g_closefrom, "closefrom")) {
        f(lowfd);
    } else {
        syscall(SYS_close_range, unsigned(std::max(lowfd, 0)), ~0u, 0);
    }
}

// Interface names of the virtual bus first, then the machine's.
unsigned int if_nametoindex(const char* name) __THROW {
    unsigned int idx = virtual_ifindex(name);
    return idx != 0 ? idx : next_fn(g_nametoindex, "if_nametoindex")(name);
}

char* if_indextoname(unsigned int ifindex, char* name) __THROW {
    std::string v = virtual_ifname(ifindex);
    if (!v.empty() && name != nullptr) {
        memset(name, 0, IF_NAMESIZE);
        memcpy(name, v.data(), std::min(v.size(), size_t(IF_NAMESIZE - 1)));
        return name;
    }
    return next_fn(g_indextoname, "if_indextoname")(ifindex, name);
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
    Iface i;
    i.name = name;
    i.ifindex = b.next_ifindex++;
    i.up = true;
    i.fail_count = 0;
    i.fail_err = 0;
    i.short_count = 0;
    b.ifaces.push_back(std::move(i));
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
        i->ctl.restart();  // its queue flushed; up again, error-active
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
    if (!i->ctl.idle()) {
        return faulty_inject(b, *i, frame);
    }
    deliver(b, *i, frame, -1, now_ns());
    return true;
}

void on_write(const std::string& ifname, std::function<void(const struct can_frame&)> hook) {
    WriteHooks& h = write_hooks();
    std::lock_guard<std::mutex> lock(h.mu);
    if (hook) {
        h.by_name[ifname] = std::move(hook);
    } else {
        h.by_name.erase(ifname);
    }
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
        if (s.mode == Mode::InProcess && s.bound && s.ifindex == i->ifindex) {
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

bool set_fault(const std::string& ifname, const std::string& fault, std::string* error) {
    std::string why;
    vcan::Fault f;
    if (!parse_fault(fault, &f, &why)) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Iface* i = iface_by_name(b, ifname);
    if (i == nullptr) {
        if (error != nullptr) {
            *error = "no interface " + ifname;
        }
        return false;
    }
    std::vector<Controller::Out> out;
    i->ctl.set_fault(f, monotonic_ns(), &out);
    pass_out(b, *i, out);
    wake_ticker(b);
    return true;
}

bool link_status(const std::string& ifname, LinkStatus* out) {
    Bus& b = bus();
    std::lock_guard<std::mutex> lock(b.mu);
    Iface* i = iface_by_name(b, ifname);
    if (i == nullptr) {
        return false;
    }
    out->up = i->up;
    out->carrier = !i->ctl.bus_off();
    out->can_state = can_state_name(i->ctl.state());
    out->fault = fault_text(i->ctl.fault());
    out->tx_errors = i->ctl.tx_errors();
    out->rx_errors = i->ctl.rx_errors();
    out->held = i->ctl.held();
    return true;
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
    WriteHooks& h = write_hooks();
    std::lock_guard<std::mutex> hook_lock(h.mu);
    h.by_name.clear();
}

}  // namespace vcan
