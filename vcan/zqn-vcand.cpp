// zqn-vcand: the virtual CAN bus across processes.
//
// Serves the bus directory's socket DIR/vcand.sock. Programs linked with
// libzqnvcan.so and started with ZQN_VCAN_DIR=DIR connect there for each CAN
// socket they create; the daemon passes each frame a socket writes to every
// socket that receives it as a kernel's raw CAN sockets would (bound to that
// interface or to all, filters, loopback and own-message options), in order,
// and drops it for a socket whose queue is full (the writer never waits for a
// slow reader). It also takes interfaces down and up, removes and adds them
// on request (zqn-vcand --link). Protocol: vcand_proto.h.
//
// Single-threaded: one poll loop over the listening sockets (DIR/vcand.sock
// and one DIR/IFACE per interface, all served alike) and the clients.
#include "cli_options.h"
#include "vcan_fault.h"
#include "vcan_raw.h"
#include "vcand_proto.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

namespace {

namespace proto = vcan::proto;

const char* const kUsage =
    "usage: zqn-vcand -d DIR [-i IFACE]... [IFACE...]\n"
    "       zqn-vcand -d DIR --link IFACE down|up|remove|add|show\n"
    "       zqn-vcand -d DIR --fault IFACE none|unpowered|busoff|errors [crc|stuff|form] N|slow "
    "MS\n"
    "\n"
    "Serves the virtual CAN interfaces IFACE (default: can0) to programs linked\n"
    "with libzqnvcan.so and started with -d DIR (or ZQN_VCAN_DIR=DIR), at the\n"
    "socket DIR/vcand.sock; DIR is created (mode 0700) if missing, and must be\n"
    "owned by this user and writable by no one else. DIR/IFACE exists while\n"
    "interface IFACE does. Only processes of the same user (or root) are served.\n"
    "Runs until SIGINT or SIGTERM, then removes its files (DIR/next-ifindex\n"
    "stays: a daemon started again gives its interfaces new indexes, as a\n"
    "re-plugged adapter gets).\n"
    "\n"
    "With --link, asks the daemon serving DIR to take IFACE down or up, to remove\n"
    "it, or to add it (up, with a new interface index), as `ip link` does on a\n"
    "kernel, and prints the outcome. Sockets bound to IFACE meet the kernel's\n"
    "errors: ENETDOWN once after down, and on writes while down; ENODEV once\n"
    "after remove (they are unbound), then ENXIO on writes. show prints the\n"
    "interface's state: up or down, NO-CARRIER, the controller's state\n"
    "(ERROR-ACTIVE, ERROR-WARNING, ERROR-PASSIVE, BUS-OFF), its error counters,\n"
    "the frames held and the fault.\n"
    "\n"
    "With --fault, gives IFACE's wire a fault of a real bus, as the kernel's CAN\n"
    "drivers report it (sockets that set CAN_RAW_ERR_FILTER get the error frames),\n"
    "and prints the state as show does:\n"
    "  unpowered  nobody acknowledges: frames are held (11 at most, then writes\n"
    "             fail with ENOBUFS); ACK errors, error-warning, error-passive\n"
    "  busoff     a short: the next frame ends in bus-off (NO-CARRIER, ENETDOWN\n"
    "             once, later writes go nowhere) until --link IFACE down, then up\n"
    "  errors [crc|stuff|form] N  the next N frames are destroyed once and sent\n"
    "             again, an error frame each\n"
    "  slow MS    each frame passes MS ms late, one after the other\n"
    "  none       a healthy wire again: held frames go out now, in order (a\n"
    "             bus-off controller still needs down and up)\n"
    "\n"
    "options:\n"
    "  -d, --dir DIR          bus directory (required)\n"
    "  -i, --interface IFACE  serve IFACE too (repeatable; the same as naming it\n"
    "                         after the options)\n"
    "      --link IFACE       change interface IFACE of the running daemon\n"
    "      --fault IFACE      give interface IFACE's wire a fault\n"
    "  -h, --help             this text\n"
    "      --version          the program's version\n"
    "\n"
    "Exit status: 0 after a clean stop or a --link done, 1 a failure, 2 bad usage.\n";

int usage_error(const std::string& msg) {
    fprintf(stderr, "zqn-vcand: %s\n", msg.c_str());
    return 2;
}

// How long --link waits for the daemon's answer.
constexpr int kAnswerTimeoutMs = 5000;

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Iface {
    std::string name;
    int ifindex;
    bool up;
    int listen_fd;         // DIR/<name>: exists while the interface does
    vcan::Controller ctl;  // the wire's faults (vcan_fault.h)
};

struct Client {
    int fd;
    bool is_sock;  // a CAN socket (after OP_HELLO), else a request connection
    uint64_t token;
    bool bound;
    int ifindex;  // 0 while bound: every interface
    vcan::RawOpts opts;
    uint32_t drops;
};

struct Daemon {
    std::string dir;
    std::vector<Iface> ifaces;
    std::vector<Client> clients;
    int next_ifindex = 1;
    uint32_t* links = nullptr;  // DIR/links, mapped
    // Out of descriptors: a descriptor held in reserve, given up for a moment
    // to take a waiting connection and close it at once; the refusals are
    // logged once, then at most once a minute.
    int reserve_fd = -1;
    unsigned long refused = 0;     // connections refused since the last report
    time_t refused_report = 0;     // when the last report was printed, 0 never
    int64_t listen_paused_ms = 0;  // no reserve either: listening resumes then
};

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A fresh token for a CAN socket: 64 random bits, never 0 and never one in
// use. Returns 0 if the system has no randomness to give.
uint64_t new_token(const Daemon& d) {
    for (;;) {
        uint64_t t = 0;
        if (getrandom(&t, sizeof t, 0) != ssize_t(sizeof t)) {
            perror("zqn-vcand: getrandom");
            return 0;
        }
        bool used = t == 0;
        for (const Client& c : d.clients) {
            used = used || (c.is_sock && c.token == t);
        }
        if (!used) {
            return t;
        }
    }
}

Iface* iface_by_index(Daemon& d, int ifindex) {
    for (Iface& i : d.ifaces) {
        if (i.ifindex == ifindex) {
            return &i;
        }
    }
    return nullptr;
}

Iface* iface_by_name(Daemon& d, const std::string& name) {
    for (Iface& i : d.ifaces) {
        if (i.name == name) {
            return &i;
        }
    }
    return nullptr;
}

// The links word's bits for the controller of `ifindex` (none for an
// interface that is not, or no longer, served).
uint32_t controller_bits(Daemon& d, int ifindex) {
    Iface* i = iface_by_index(d, ifindex);
    if (i == nullptr) {
        return 0;
    }
    return (uint32_t(i->ctl.state()) << proto::LINK_CAN_STATE_SHIFT) |
           (i->ctl.queue_full() ? proto::LINK_TX_FULL : 0) |
           (i->ctl.bus_off() ? proto::LINK_NO_CARRIER : 0);
}

// Sets the state of `ifindex` in the links file, with its controller's;
// LINK_STATE_DOWN, or `went_down` (bus-off), also counts one more time down.
void set_link_state(Daemon& d, int ifindex, uint8_t state, bool went_down = false) {
    uint32_t downs = proto::link_downs(d.links[ifindex]) +
                     (state == proto::LINK_STATE_DOWN || went_down ? 1 : 0);
    uint32_t bits = state == proto::LINK_STATE_NONE ? 0 : controller_bits(d, ifindex);
    __atomic_store_n(&d.links[ifindex], (downs << 8) | bits | state, __ATOMIC_RELEASE);
}

int listen_on(const std::string& path);

// Writes the next interface index to DIR/next-ifindex, so that a daemon
// started later on this directory goes on from there.
void save_next_ifindex(const Daemon& d) {
    std::string path = d.dir + "/" + proto::kNextIndexName;
    std::string tmp = path + ".new";
    std::string text = std::to_string(d.next_ifindex) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0 && close(fd) != 0) {
        ok = false;
    }
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "zqn-vcand: write %s: %s (a restarted daemon may reuse indexes)\n",
                path.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
}

// The first index to hand out: DIR/next-ifindex's, else 1. Indexes wrap
// around before the links file's end (`count` interfaces must fit).
int load_next_ifindex(const std::string& dir, size_t count) {
    std::string path = dir + "/" + proto::kNextIndexName;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    char buf[16] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    long v = n > 0 ? strtol(buf, nullptr, 10) : 0;
    if (v < 1 || v + long(count) >= proto::kMaxIfindex) {
        v = 1;
    }
    return int(v);
}

// Adds interface `name`, up, with the next index, and its socket DIR/<name>
// (served as DIR/vcand.sock is; it tells scripts the interface exists).
// Returns the index, or -1 with errno.
int add_iface(Daemon& d, const std::string& name) {
    if (name == proto::kSocketName || name == proto::kLinksName || name == proto::kNextIndexName ||
        name == std::string(proto::kNextIndexName) + ".new") {
        errno = EINVAL;  // the daemon's own files
        return -1;
    }
    if (iface_by_name(d, name) != nullptr) {
        errno = EEXIST;
        return -1;
    }
    if (d.next_ifindex >= proto::kMaxIfindex) {
        errno = ENOSPC;
        return -1;
    }
    int fd = listen_on(d.dir + "/" + name);
    if (fd < 0) {
        errno = EEXIST;
        return -1;
    }
    int ifindex = d.next_ifindex++;
    save_next_ifindex(d);
    d.ifaces.push_back(Iface{name, ifindex, true, fd, vcan::Controller()});
    // The name first: a client that sees the word up reads it.
    char* names = reinterpret_cast<char*>(d.links) + proto::kLinksWordsSize;
    memset(names + size_t(ifindex) * proto::kLinkNameSize, 0, proto::kLinkNameSize);
    memcpy(names + size_t(ifindex) * proto::kLinkNameSize, name.data(),
           std::min(name.size(), proto::kLinkNameSize - 1));
    set_link_state(d, ifindex, proto::LINK_STATE_UP);
    return ifindex;
}

// Removes interface `i` and its socket.
void remove_iface(Daemon& d, Iface* i) {
    set_link_state(d, i->ifindex, proto::LINK_STATE_NONE);
    close(i->listen_fd);
    std::string path = d.dir + "/" + i->name;
    if (unlink(path.c_str()) != 0) {
        fprintf(stderr, "zqn-vcand: unlink %s: %s\n", path.c_str(), strerror(errno));
    }
    d.ifaces.erase(d.ifaces.begin() + (i - d.ifaces.data()));
}

// Sends a control record. Returns false if the client must be dropped.
bool send_ctl(int fd, const proto::CtlMsg& msg) {
    return send(fd, &msg, sizeof msg, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof msg);
}

bool answer_err(int fd, int err) {
    proto::CtlMsg msg = proto::ctl_msg(proto::OP_ERR);
    msg.err = err;
    return send_ctl(fd, msg);
}

// Queues error `err` for the next read of every socket bound to `ifindex`;
// with `unbind` they lose their binding and filters, as kernel sockets do
// when their interface is unregistered.
void notify_bound(Daemon& d, int ifindex, int err, bool unbind) {
    proto::CtlMsg ev = proto::ctl_msg(proto::OP_EVENT);
    ev.err = err;
    for (Client& c : d.clients) {
        if (c.fd >= 0 && c.is_sock && c.bound && c.ifindex == ifindex) {
            send_ctl(c.fd, ev);  // a full queue loses it, as it loses frames
            if (unbind) {
                c.bound = false;
                c.ifindex = 0;
                c.opts.filters.clear();
            }
        }
    }
}

constexpr size_t kNoSender = size_t(-1);

void faulty_fan_out(Daemon& d, Iface& i, size_t from, const proto::TxRec& tx);

// Passes `frame` on interface `i` to every socket that receives it: as
// written by client `from` (kNoSender: none still connected), by a socket
// of this host if `local` (else an error frame of the controller).
void deliver(Daemon& d, Iface* i, size_t from, bool local, const struct can_frame& frame,
             int64_t ts_ns) {
    if (from != kNoSender && !d.clients[from].opts.loopback) {
        return;  // reaches no socket on this host
    }
    for (size_t k = 0; k < d.clients.size(); k++) {
        Client& c = d.clients[k];
        if (c.fd < 0 || !c.is_sock || !c.bound || (c.ifindex != i->ifindex && c.ifindex != 0)) {
            continue;
        }
        bool own = k == from;
        if ((own && !c.opts.recv_own) || !vcan::raw_accepts(c.opts, frame.can_id)) {
            continue;
        }
        proto::RxRec rx;
        memset(&rx, 0, sizeof rx);
        rx.ifindex = i->ifindex;
        rx.flags = (local ? MSG_DONTROUTE : 0) | (own ? MSG_CONFIRM : 0);
        rx.drops = c.drops;
        rx.ts_ns = ts_ns;
        rx.frame = frame;
        // EAGAIN: queue full, dropped as on a real bus. EPIPE and the like:
        // the client is going; its hangup is seen on the next poll.
        if (send(c.fd, &rx, sizeof rx, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            c.drops++;
        }
    }
}

// Passes a frame from client `from` to every socket that receives it.
void fan_out(Daemon& d, size_t from, const proto::TxRec& tx) {
    Iface* i = iface_by_index(d, tx.ifindex);
    if (i == nullptr || !i->up || tx.frame.len > CAN_MAX_DLEN) {
        return;  // the writer's library refused it already, or the link just changed
    }
    if (!i->ctl.idle()) {
        faulty_fan_out(d, *i, from, tx);
        return;
    }
    deliver(d, i, from, true, tx.frame, tx.ts_ns);
}

void drop_client(Client& c) {
    close(c.fd);
    c.fd = -1;
}

// Carries out `action` on interface `name`. Returns its ifindex or -1 with
// errno.
int link_action(Daemon& d, const std::string& name, uint32_t action) {
    if (action == proto::LINK_ADD) {
        if (!proto::valid_ifname(name.c_str(), name.size())) {
            errno = EINVAL;
            return -1;
        }
        return add_iface(d, name);
    }
    Iface* i = iface_by_name(d, name);
    if (i == nullptr) {
        errno = ENODEV;
        return -1;
    }
    int ifindex = i->ifindex;
    switch (action) {
        case proto::LINK_DOWN:
            if (i->up) {
                i->up = false;
                i->ctl.restart();  // its queue flushed; up again, error-active
                set_link_state(d, ifindex, proto::LINK_STATE_DOWN);
                notify_bound(d, ifindex, ENETDOWN, false);
            }
            return ifindex;
        case proto::LINK_UP:
            i->up = true;
            set_link_state(d, ifindex, proto::LINK_STATE_UP);
            return ifindex;
        case proto::LINK_REMOVE:
            notify_bound(d, ifindex, ENODEV, true);
            remove_iface(d, i);
            return ifindex;
        default:
            errno = EINVAL;
            return -1;
    }
}

void serve(Daemon& d, size_t k);

// ---- the wire's faults (vcan_fault.h) ----

int64_t wall_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Passes on what the controller of `i` gave out: error frames to the
// sockets that asked for them, frames the wire carried (as their writer's,
// if it is still connected), bus-off as ENETDOWN for every bound socket;
// then the links word.
void pass_out(Daemon& d, Iface& i, const std::vector<vcan::Controller::Out>& out) {
    bool went_down = false;
    for (const vcan::Controller::Out& o : out) {
        if (o.kind == vcan::Controller::Out::WentBusOff) {
            notify_bound(d, i.ifindex, ENETDOWN, false);
            went_down = true;
            continue;
        }
        size_t from = kNoSender;
        for (size_t k = 0; o.kind == vcan::Controller::Out::Frame && k < d.clients.size(); k++) {
            const Client& c = d.clients[k];
            if (c.fd >= 0 && c.is_sock && c.token == o.sender) {
                from = k;
            }
        }
        deliver(d, &i, from, o.kind == vcan::Controller::Out::Frame, o.frame, wall_ns());
    }
    set_link_state(d, i.ifindex, i.up ? proto::LINK_STATE_UP : proto::LINK_STATE_DOWN, went_down);
}

// A frame from client `from` while the controller of `i` is not idle. The
// writer was told it was sent: taken even into a full queue (the links
// word tells later writes ENOBUFS).
void faulty_fan_out(Daemon& d, Iface& i, size_t from, const proto::TxRec& tx) {
    std::vector<vcan::Controller::Out> out;
    i.ctl.write(tx.frame, d.clients[from].token, tx.ts_ns, monotonic_ns(), true, &out);
    pass_out(d, i, out);
}

// The controllers' timed work due by now (retries, late frames).
void tick(Daemon& d) {
    int64_t now = monotonic_ns();
    for (Iface& i : d.ifaces) {
        if (!i.ctl.idle() && i.ctl.next_due() <= now) {
            std::vector<vcan::Controller::Out> out;
            i.ctl.advance(now, &out);
            pass_out(d, i, out);
        }
    }
}

// Milliseconds until a controller has timed work, -1 if none has.
int64_t tick_wait_ms(const Daemon& d) {
    int64_t due = vcan::Controller::kNever;
    for (const Iface& i : d.ifaces) {
        due = std::min(due, i.ctl.next_due());
    }
    if (due == vcan::Controller::kNever) {
        return -1;
    }
    return std::max<int64_t>((due - monotonic_ns() + 999999) / 1000000, 0);
}

// OP_FAULT: sets the fault of `name`'s wire if `body` names one, and
// answers with its status. Returns false if the connection must be dropped.
bool fault_request(Daemon& d, int fd, const std::string& name, const unsigned char* body,
                   size_t len) {
    if (len > proto::kFaultTextMax) {
        return false;
    }
    Iface* i = iface_by_name(d, name);
    if (i == nullptr) {
        return answer_err(fd, ENODEV);
    }
    std::string text(reinterpret_cast<const char*>(body), len);
    if (!text.empty()) {
        vcan::Fault f;
        std::string why;
        if (!vcan::parse_fault(text, &f, &why)) {
            return answer_err(fd, EINVAL);
        }
        std::vector<vcan::Controller::Out> out;
        i->ctl.set_fault(f, monotonic_ns(), &out);
        pass_out(d, *i, out);
        printf("zqn-vcand: %s fault %s (ifindex %d)\n", name.c_str(), text.c_str(), i->ifindex);
        fflush(stdout);
    }
    struct {
        proto::CtlMsg msg;
        char text[proto::kFaultTextMax];
    } ans;
    memset(&ans, 0, sizeof ans);
    ans.msg = proto::ctl_msg(proto::OP_ACK);
    ans.msg.ifindex = i->ifindex;
    ans.msg.arg = d.links[i->ifindex];
    ans.msg.err = int32_t((uint32_t(i->ctl.tx_errors()) << 16) | uint32_t(i->ctl.rx_errors()));
    ans.msg.reserved = uint32_t(i->ctl.held());
    std::string now = vcan::fault_text(i->ctl.fault());
    memcpy(ans.text, now.data(), std::min(now.size(), sizeof ans.text));
    size_t n = sizeof ans.msg + std::min(now.size(), sizeof ans.text);
    return send(fd, &ans, n, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(n);
}

// OP_SETUP from a request connection: the binding and options of the socket
// with `msg.token`, applied once what that socket sent before is passed on.
// Returns false if the request connection must be dropped.
bool setup(Daemon& d, int fd, const proto::CtlMsg& msg, const unsigned char* body, size_t len) {
    proto::SetupBody sb;
    if (len < sizeof sb) {
        return false;
    }
    memcpy(&sb, body, sizeof sb);
    if (sb.nfilters > CAN_RAW_FILTER_MAX || len != sizeof sb + sb.nfilters * sizeof(can_filter)) {
        return false;
    }
    // Copied now: serving the socket below reuses the receive buffer.
    std::vector<can_filter> filters(sb.nfilters);
    if (sb.nfilters > 0) {
        memcpy(filters.data(), body + sizeof sb, sb.nfilters * sizeof(can_filter));
    }
    size_t k = 0;
    while (k < d.clients.size() &&
           !(d.clients[k].fd >= 0 && d.clients[k].is_sock && d.clients[k].token == msg.token)) {
        k++;
    }
    if (k == d.clients.size()) {
        return answer_err(fd, ENODEV);
    }
    serve(d, k);  // its earlier frames go out under its earlier options
    if (d.clients[k].fd < 0) {
        return answer_err(fd, ENODEV);
    }
    Iface* i = nullptr;
    if (sb.bound && sb.ifindex != 0 && (i = iface_by_index(d, sb.ifindex)) == nullptr) {
        return answer_err(fd, ENODEV);
    }
    Client& c = d.clients[k];
    bool rebound = sb.bound && !(c.bound && c.ifindex == sb.ifindex);
    c.bound = sb.bound != 0;
    c.ifindex = sb.bound ? sb.ifindex : 0;
    c.opts.loopback = sb.loopback != 0;
    c.opts.recv_own = sb.recv_own != 0;
    c.opts.fd_frames = sb.fd_frames != 0;
    c.opts.join = sb.join != 0;
    c.opts.err_mask = sb.err_mask & CAN_ERR_MASK;
    c.opts.filters = std::move(filters);
    if (rebound && i != nullptr && !i->up) {
        // The kernel binds to an interface that is down and reports it once.
        proto::CtlMsg ev = proto::ctl_msg(proto::OP_EVENT);
        ev.err = ENETDOWN;
        send_ctl(c.fd, ev);
    }
    return send_ctl(fd, proto::ctl_msg(proto::OP_ACK));
}

// A request on a connection that is no CAN socket. Returns false if the
// connection must be dropped.
bool request(Daemon& d, size_t k, const unsigned char* buf, size_t n) {
    proto::CtlMsg msg;
    if (n < sizeof msg) {
        return false;
    }
    memcpy(&msg, buf, sizeof msg);
    if (msg.magic != proto::MAGIC) {
        return false;
    }
    int fd = d.clients[k].fd;
    std::string name(msg.name, strnlen(msg.name, sizeof msg.name));
    proto::CtlMsg ans = proto::ctl_msg(proto::OP_ACK);
    switch (msg.op) {
        case proto::OP_HELLO:
            if (n != sizeof msg) {
                return false;
            }
            if ((ans.token = new_token(d)) == 0) {
                return answer_err(fd, EAGAIN);
            }
            d.clients[k].is_sock = true;
            d.clients[k].token = ans.token;
            return send_ctl(fd, ans);
        case proto::OP_QUERY:
            if (Iface* i = iface_by_name(d, name)) {
                ans.ifindex = i->ifindex;
                return send_ctl(fd, ans);
            }
            return answer_err(fd, ENODEV);
        case proto::OP_NAME:
            if (Iface* i = iface_by_index(d, msg.ifindex)) {
                ans.ifindex = i->ifindex;
                memcpy(ans.name, i->name.data(), std::min(i->name.size(), sizeof ans.name - 1));
                return send_ctl(fd, ans);
            }
            return answer_err(fd, ENODEV);
        case proto::OP_SETUP:
            return setup(d, fd, msg, buf + sizeof msg, n - sizeof msg);
        case proto::OP_FAULT:
            return fault_request(d, fd, name, buf + sizeof msg, n - sizeof msg);
        case proto::OP_LINK: {
            int idx = link_action(d, name, msg.arg);
            if (idx < 0) {
                return answer_err(fd, errno);
            }
            ans.ifindex = idx;
            printf("zqn-vcand: %s %s (ifindex %d)\n", name.c_str(),
                   msg.arg == proto::LINK_DOWN     ? "down"
                   : msg.arg == proto::LINK_UP     ? "up"
                   : msg.arg == proto::LINK_REMOVE ? "removed"
                                                   : "added",
                   idx);
            fflush(stdout);
            return send_ctl(fd, ans);
        }
        default:
            return false;
    }
}

// Handles what client `k` sent. Closes it (fd -1) when it hung up or broke
// the protocol. Reads at most a bounded number of records so that one busy
// client cannot starve the others.
void serve(Daemon& d, size_t k) {
    static unsigned char buf[sizeof(proto::CtlMsg) + sizeof(proto::SetupBody) +
                             CAN_RAW_FILTER_MAX * sizeof(can_filter) + 64];
    for (int budget = 64; budget > 0 && d.clients[k].fd >= 0; budget--) {
        ssize_t n = recv(d.clients[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        bool keep = n > 0;
        if (keep && d.clients[k].is_sock) {
            if (n == ssize_t(sizeof(proto::TxRec))) {
                proto::TxRec tx;
                memcpy(&tx, buf, sizeof tx);
                fan_out(d, k, tx);
            }
            // Anything else is not a frame; the client library never sends it.
        } else if (keep) {
            keep = request(d, k, buf, size_t(n));
        }
        if (!keep) {
            drop_client(d.clients[k]);
        }
    }
}

// Out of descriptors with connections waiting on `listen_fd`: takes each
// with the reserve descriptor and closes it at once (its client reads
// ENODEV, as with no daemon), so the listening socket does not stay
// readable and the loop does not spin. Without a reserve, listening pauses
// for a moment. Logs once, then at most once a minute.
void refuse_waiting(Daemon& d, int listen_fd, int err) {
    time_t now = time(nullptr);
    if (d.refused_report == 0) {
        fprintf(stderr,
                "zqn-vcand: accept4: %s: refusing new connections until descriptors are free "
                "(raise the limit with ulimit -n, or close clients)\n",
                strerror(err));
        d.refused_report = now;
    }
    for (;;) {
        if (d.reserve_fd < 0) {
            d.listen_paused_ms = monotonic_ms() + 200;
            break;
        }
        close(d.reserve_fd);
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            d.refused++;
        }
        d.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;  // none waiting any more (or still none to take it with)
        }
    }
    if (d.refused > 0 && now - d.refused_report >= 60) {
        fprintf(stderr, "zqn-vcand: refused %lu connections in %ld s: %s\n", d.refused,
                long(now - d.refused_report), strerror(err));
        d.refused = 0;
        d.refused_report = now;
    }
}

// Accepts every waiting connection; refuses peers of other users.
void accept_all(Daemon& d, int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                refuse_waiting(d, listen_fd, errno);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                       errno != ECONNABORTED) {
                perror("zqn-vcand: accept4");
            }
            return;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            perror("zqn-vcand: getsockopt SO_PEERCRED");
            close(fd);
            continue;
        }
        if (cred.uid != geteuid() && cred.uid != 0) {
            fprintf(stderr, "zqn-vcand: refused pid %d of uid %u\n", int(cred.pid),
                    unsigned(cred.uid));
            close(fd);
            continue;
        }
        d.clients.push_back(Client{fd, false, 0, false, 0, vcan::RawOpts(), 0});
    }
}

bool fill_addr(const std::string& path, struct sockaddr_un* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (path.size() >= sizeof sa->sun_path) {
        fprintf(stderr, "zqn-vcand: %s: path too long for a socket\n", path.c_str());
        return false;
    }
    memcpy(sa->sun_path, path.c_str(), path.size());
    return true;
}

// Creates the listening socket at `path`, replacing a socket left behind by a
// daemon that is gone. Returns it, or -1 after printing why.
int listen_on(const std::string& path) {
    struct sockaddr_un sa;
    if (!fill_addr(path, &sa)) {
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "zqn-vcand: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            perror("zqn-vcand: socket");
            return -1;
        }
        int r = connect(probe, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        close(probe);
        if (r == 0) {
            fprintf(stderr, "zqn-vcand: %s is served by another daemon\n", path.c_str());
            return -1;
        }
        if (unlink(path.c_str()) != 0) {
            fprintf(stderr, "zqn-vcand: unlink %s: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("zqn-vcand: socket");
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "zqn-vcand: bind %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "zqn-vcand: chmod/listen %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// A links file left by a daemon that died: every interface of it gone for
// the clients that still map it (as if that daemon had stopped cleanly).
void retire_links(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_size >= off_t(proto::kLinksWordsSize)) {
        void* m = mmap(nullptr, proto::kLinksWordsSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            uint32_t* words = static_cast<uint32_t*>(m);
            for (int k = 0; k < proto::kMaxIfindex; k++) {
                __atomic_store_n(&words[k], words[k] & ~uint32_t(0xff), __ATOMIC_RELEASE);
            }
            munmap(m, proto::kLinksWordsSize);
        }
    }
    close(fd);
}

// Writes a new links file at `path` (one state byte per interface index),
// replacing one left behind, and maps it. Returns the mapping or nullptr
// after printing why.
uint32_t* create_links(const std::string& path) {
    retire_links(path);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fprintf(stderr, "zqn-vcand: unlink %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "zqn-vcand: create %s: %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    // Held while this daemon lives (the descriptor stays open): a client
    // that finds the file unlocked knows its daemon is gone, even one killed
    // outright.
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    void* m = MAP_FAILED;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        // Served all the same; only a daemon killed outright then goes
        // unnoticed by its clients until another one replaces it.
        fprintf(stderr, "zqn-vcand: lock %s: %s\n", path.c_str(), strerror(errno));
    }
    if (ftruncate(fd, off_t(proto::kLinksSize)) != 0) {
        fprintf(stderr, "zqn-vcand: ftruncate %s: %s\n", path.c_str(), strerror(errno));
    } else if ((m = mmap(nullptr, proto::kLinksSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
               MAP_FAILED) {
        fprintf(stderr, "zqn-vcand: mmap %s: %s\n", path.c_str(), strerror(errno));
    }
    if (m == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    return static_cast<uint32_t*>(m);
}

// A request connection to the daemon serving `dir`, or -1 after printing
// why.
int connect_daemon(const std::string& dir) {
    struct sockaddr_un sa;
    if (!fill_addr(dir + "/" + proto::kSocketName, &sa)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("zqn-vcand: socket");
        return -1;
    }
    struct ucred cred;
    socklen_t credlen = sizeof cred;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "zqn-vcand: no daemon serves %s: %s (start one: zqn-vcand -d %s)\n",
                dir.c_str(), strerror(errno), dir.c_str());
        close(fd);
        return -1;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) != 0 ||
        (cred.uid != geteuid() && cred.uid != 0)) {
        fprintf(stderr, "zqn-vcand: the daemon serving %s runs as another user\n", dir.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// The status line of --fault and --link IFACE show, from the daemon's
// OP_FAULT answer, as `ip -details link` would put it: "can0 up,
// NO-CARRIER, can state BUS-OFF, tx errors 256, rx errors 0, 0 frames
// held, fault busoff (ifindex 1)".
std::string status_line(const std::string& name, const proto::CtlMsg& ans,
                        const std::string& fault) {
    static const vcan::CanState kStates[] = {vcan::CanState::ErrorActive,
                                             vcan::CanState::ErrorWarning,
                                             vcan::CanState::ErrorPassive, vcan::CanState::BusOff};
    uint32_t word = ans.arg;
    uint32_t counters = uint32_t(ans.err);
    std::string line = name + (proto::link_state(word) == proto::LINK_STATE_DOWN ? " down" : " up");
    if (word & proto::LINK_NO_CARRIER) {
        line += ", NO-CARRIER";
    }
    line +=
        std::string(", can state ") + vcan::can_state_name(kStates[proto::link_can_state(word)]);
    line += ", tx errors " + std::to_string(counters >> 16) + ", rx errors " +
            std::to_string(counters & 0xffff) + ", " + std::to_string(ans.reserved) +
            " frames held" + (proto::link_tx_full(word) ? " (queue full)" : "") + ", fault " +
            fault + " (ifindex " + std::to_string(ans.ifindex) + ")";
    return line;
}

// zqn-vcand --fault IFACE FAULT, and --link IFACE show (empty `fault`):
// one OP_FAULT request to the daemon serving `dir`. Returns the exit status.
int fault_command(const std::string& dir, const std::string& name, const std::string& fault) {
    if (!proto::valid_ifname(name.c_str(), name.size())) {
        return usage_error("--fault needs an interface name and a fault (see --help)");
    }
    vcan::Fault f;
    std::string why;
    if (!fault.empty() && !vcan::parse_fault(fault, &f, &why)) {
        return usage_error(why + " (see --help)");
    }
    int fd = connect_daemon(dir);
    if (fd < 0) {
        return 1;
    }
    struct {
        proto::CtlMsg msg;
        char text[proto::kFaultTextMax];
    } req, ans;
    memset(&req, 0, sizeof req);
    req.msg = proto::ctl_msg(proto::OP_FAULT);
    memcpy(req.msg.name, name.data(), name.size());
    size_t n = std::min(fault.size(), sizeof req.text);
    memcpy(req.text, fault.data(), n);
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = 1;
    ssize_t got = 0;
    if (send(fd, &req, sizeof req.msg + n, MSG_NOSIGNAL) != ssize_t(sizeof req.msg + n)) {
        perror("zqn-vcand: send");
    } else if (poll(&pfd, 1, kAnswerTimeoutMs) <= 0) {
        fprintf(stderr, "zqn-vcand: no answer from the daemon\n");
    } else if ((got = recv(fd, &ans, sizeof ans, 0)) < ssize_t(sizeof ans.msg) ||
               ans.msg.magic != proto::MAGIC) {
        fprintf(stderr, "zqn-vcand: bad answer from the daemon\n");
    } else if (ans.msg.op != proto::OP_ACK) {
        fprintf(stderr, "zqn-vcand: %s %s: %s\n", name.c_str(),
                fault.empty() ? "show" : fault.c_str(), strerror(ans.msg.err));
    } else {
        std::string now(ans.text, size_t(got) - sizeof ans.msg);
        printf("zqn-vcand: %s\n", status_line(name, ans.msg, now).c_str());
        rc = 0;
    }
    close(fd);
    return rc;
}

// zqn-vcand --link: one request to the daemon serving `dir`. Returns the
// exit status.
int link_command(const std::string& dir, const std::string& name, const std::string& action) {
    if (action == "show") {
        return fault_command(dir, name, "");
    }
    uint32_t op = action == "down"     ? uint32_t(proto::LINK_DOWN)
                  : action == "up"     ? uint32_t(proto::LINK_UP)
                  : action == "remove" ? uint32_t(proto::LINK_REMOVE)
                  : action == "add"    ? uint32_t(proto::LINK_ADD)
                                       : 0u;
    if (op == 0 || !proto::valid_ifname(name.c_str(), name.size())) {
        return usage_error(
            "--link needs an interface name and down|up|remove|add|show (see --help)");
    }
    int fd = connect_daemon(dir);
    if (fd < 0) {
        return 1;
    }
    proto::CtlMsg msg = proto::ctl_msg(proto::OP_LINK);
    memcpy(msg.name, name.data(), name.size());
    msg.arg = op;
    proto::CtlMsg ans;
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = 1;
    if (send(fd, &msg, sizeof msg, MSG_NOSIGNAL) != ssize_t(sizeof msg)) {
        perror("zqn-vcand: send");
    } else if (poll(&pfd, 1, kAnswerTimeoutMs) <= 0) {
        fprintf(stderr, "zqn-vcand: no answer from the daemon\n");
    } else if (recv(fd, &ans, sizeof ans, 0) != ssize_t(sizeof ans) || ans.magic != proto::MAGIC) {
        fprintf(stderr, "zqn-vcand: bad answer from the daemon\n");
    } else if (ans.op != proto::OP_ACK) {
        fprintf(stderr, "zqn-vcand: %s %s: %s\n", name.c_str(), action.c_str(), strerror(ans.err));
    } else {
        printf("zqn-vcand: %s %s (ifindex %d)\n", name.c_str(), action.c_str(), ans.ifindex);
        rc = 0;
    }
    close(fd);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    enum { OPT_LINK = 256, OPT_FAULT, OPT_VERSION };
    static const struct option kOptions[] = {
        {"dir", required_argument, nullptr, 'd'},
        {"interface", required_argument, nullptr, 'i'},
        {"link", required_argument, nullptr, OPT_LINK},
        {"fault", required_argument, nullptr, OPT_FAULT},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    std::string dir, link, fault;
    std::vector<std::string> args;  // the interfaces, from -i and after the options
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":d:i:h", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'd':
                dir = optarg;
                break;
            case 'i':
                args.push_back(optarg);
                break;
            case OPT_LINK:
                link = optarg;
                break;
            case OPT_FAULT:
                fault = optarg;
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            case OPT_VERSION:
                printf("zqn-vcand %s\n", ZQN_VERSION);
                return 0;
            default:
                return usage_error(zqncli::option_error(opt, argv[optind - 1]));
        }
    }
    if (dir.empty()) {
        return usage_error("-d/--dir DIR is required (see --help)");
    }
    if (!link.empty() && !fault.empty()) {
        return usage_error("--link and --fault: one at a time (see --help)");
    }
    if (!link.empty()) {
        if (!args.empty() || argc - optind != 1) {
            return usage_error("--link needs one action: down|up|remove|add|show (see --help)");
        }
        return link_command(dir, link, argv[optind]);
    }
    if (!fault.empty()) {
        // "errors crc 24" may come as one word or as several.
        std::string text;
        for (int k = optind; k < argc; k++) {
            text += (text.empty() ? "" : " ") + std::string(argv[k]);
        }
        if (!args.empty() || text.empty()) {
            return usage_error(
                "--fault needs a fault: none|unpowered|busoff|errors N|slow MS "
                "(see --help)");
        }
        return fault_command(dir, fault, text);
    }
    args.insert(args.end(), argv + optind, argv + argc);
    std::vector<std::string> names;
    for (const std::string& arg : args) {
        if (!proto::valid_ifname(arg.c_str(), arg.size())) {
            fprintf(stderr,
                    "zqn-vcand: bad interface name '%s' (1 to 15 characters, no '/', not "
                    "starting with '.')\n",
                    arg.c_str());
            return 2;
        }
        if (std::find(names.begin(), names.end(), arg) != names.end()) {
            fprintf(stderr, "zqn-vcand: interface '%s' given twice\n", arg.c_str());
            return 2;
        }
        names.push_back(arg);
    }
    if (names.empty()) {
        names.push_back("can0");
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr,
                "zqn-vcand: mkdir %s: %s (give a folder of your own: one made with mktemp -d, "
                "or $XDG_RUNTIME_DIR/zqn-bus)\n",
                dir.c_str(), strerror(errno));
        return 1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "zqn-vcand: %s is not a directory\n", dir.c_str());
        return 1;
    }
    std::string problem = proto::private_dir_problem(dir, st, geteuid());
    if (!problem.empty()) {
        fprintf(stderr, "zqn-vcand: refused: %s\n", problem.c_str());
        return 1;
    }

    // SIGINT and SIGTERM are blocked except inside ppoll, so a stop request
    // can never fall between the check and the wait.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &block, &wait_mask) != 0) {
        perror("zqn-vcand: sigprocmask");
        return 1;
    }
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        perror("zqn-vcand: sigaction");
        return 1;
    }
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
        perror("zqn-vcand: sigaction");
        return 1;
    }

    const std::string sock_path = dir + "/" + proto::kSocketName;
    const std::string links_path = dir + "/" + proto::kLinksName;
    int listen_fd = listen_on(sock_path);
    if (listen_fd < 0) {
        return 1;
    }
    Daemon d;
    d.dir = dir;
    d.next_ifindex = load_next_ifindex(dir, names.size());
    d.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (d.reserve_fd < 0) {
        perror("zqn-vcand: open /dev/null");
        close(listen_fd);
        unlink(sock_path.c_str());
        return 1;
    }
    d.links = create_links(links_path);
    if (d.links == nullptr) {
        close(listen_fd);
        unlink(sock_path.c_str());
        return 1;
    }
    for (const std::string& name : names) {
        int idx = add_iface(d, name);
        if (idx < 0) {
            fprintf(stderr, "zqn-vcand: cannot serve %s: %s\n", name.c_str(), strerror(errno));
            while (!d.ifaces.empty()) {
                remove_iface(d, &d.ifaces.back());
            }
            close(listen_fd);
            unlink(sock_path.c_str());
            unlink(links_path.c_str());
            return 1;
        }
        printf("zqn-vcand: serving %s (ifindex %d) at %s\n", name.c_str(), idx, sock_path.c_str());
    }
    printf("zqn-vcand: ready\n");
    fflush(stdout);

    int rc = 0;
    std::vector<struct pollfd> pfds;
    std::vector<int> ready;
    while (!g_stop) {
        // The listening sockets (DIR/vcand.sock, then each interface's), then
        // the clients.
        // Out of descriptors without a reserve: the listening sockets wait.
        pfds.clear();
        int64_t pause_ms = d.listen_paused_ms - monotonic_ms();
        if (pause_ms <= 0) {
            d.listen_paused_ms = 0;
            pfds.push_back({listen_fd, POLLIN, 0});
            for (const Iface& i : d.ifaces) {
                pfds.push_back({i.listen_fd, POLLIN, 0});
            }
        }
        size_t nlisten = pfds.size();
        for (const Client& c : d.clients) {
            pfds.push_back({c.fd, POLLIN, 0});
        }
        // The controllers' retries and late frames wake the loop too.
        int64_t wait_ms = pause_ms > 0 ? pause_ms : -1;
        int64_t tick_ms = tick_wait_ms(d);
        if (tick_ms >= 0 && (wait_ms < 0 || tick_ms < wait_ms)) {
            wait_ms = tick_ms;
        }
        struct timespec pause = {time_t(wait_ms / 1000), long(wait_ms % 1000) * 1000000};
        int polled = ppoll(pfds.data(), pfds.size(), wait_ms >= 0 ? &pause : nullptr, &wait_mask);
        tick(d);
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("zqn-vcand: ppoll");
            rc = 1;
            break;
        }
        ready.clear();
        for (size_t k = 0; k < nlisten; k++) {
            if (pfds[k].revents & POLLIN) {
                ready.push_back(pfds[k].fd);
            }
        }
        // Clients first, in the order they came: frames already queued are
        // passed on before a new client joins.
        size_t known = d.clients.size();
        for (size_t k = 0; k < known; k++) {
            if (pfds[nlisten + k].revents != 0) {
                serve(d, k);
            }
        }
        // A request may have removed an interface, and its socket with it.
        for (int fd : ready) {
            bool open = fd == listen_fd;
            for (const Iface& i : d.ifaces) {
                open = open || i.listen_fd == fd;
            }
            if (open) {
                accept_all(d, fd);
            }
        }
        d.clients.erase(std::remove_if(d.clients.begin(), d.clients.end(),
                                       [](const Client& c) { return c.fd < 0; }),
                        d.clients.end());
    }

    for (const Client& c : d.clients) {
        close(c.fd);
    }
    while (!d.ifaces.empty()) {
        remove_iface(d, &d.ifaces.back());
    }
    close(listen_fd);
    for (const std::string& path : {sock_path, links_path}) {
        if (unlink(path.c_str()) != 0) {
            fprintf(stderr, "zqn-vcand: unlink %s: %s\n", path.c_str(), strerror(errno));
            rc = 1;
        }
    }
    if (rc == 0) {
        printf("zqn-vcand: stopped\n");
    }
    return rc;
}
