// The raw CAN socket's options and message calls, as the kernel has them:
// filters, error filter, loopback and own messages, options set before bind,
// sendto/recvfrom/sendmsg/recvmsg with the interface named, time stamps as
// control messages, readiness for poll/select/epoll, and what is refused. On
// the virtual bus and, with ZQN_TEST_BUS=kernel, on the kernel's can0.
#include "vcan_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vcantest;

class VcanRaw : public VcanBus {
  protected:
    // Writes `ids` (no data) on `fd`, in order.
    void write_ids(int fd, const std::vector<canid_t>& ids) {
        for (canid_t id : ids) {
            struct can_frame f = make_frame(id, {});
            ASSERT_EQ(write(fd, &f, sizeof f), ssize_t(sizeof f))
                << std::hex << id << ": " << strerror(errno);
        }
    }
};

double wall_s() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One frame by recvmsg with room for control messages. Returns recvmsg's
// result; the message header in *m, the frame in *f, the sender's address in
// *sa.
struct Received {
    ssize_t n = -1;
    int flags = 0;
    struct can_frame frame;
    struct sockaddr_can addr;
    socklen_t addrlen = 0;
    std::vector<struct cmsghdr*> cmsgs;
    alignas(struct cmsghdr) unsigned char control[512];
};
void receive(int fd, Received* r, int ms = 1000) {
    ASSERT_EQ(set_rcvtimeo_ms(fd, ms), 0);
    struct iovec iov = {&r->frame, sizeof r->frame};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    memset(&r->addr, 0, sizeof r->addr);
    m.msg_name = &r->addr;
    m.msg_namelen = sizeof r->addr;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = r->control;
    m.msg_controllen = sizeof r->control;
    r->n = recvmsg(fd, &m, 0);
    r->flags = m.msg_flags;
    r->addrlen = m.msg_namelen;
    r->cmsgs.clear();
    if (r->n >= 0) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            r->cmsgs.push_back(c);
        }
    }
}

const struct cmsghdr* find_cmsg(const Received& r, int type) {
    for (const struct cmsghdr* c : r.cmsgs) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == type) {
            return c;
        }
    }
    return nullptr;
}

// python-can's order: options first, then bind. They must hold after it.
TEST_P(VcanRaw, OptionsSetBeforeBindHoldAfterIt) {
    int tx = open();
    int rx = open_unbound();
    int on = 1;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0) << strerror(errno);
    struct can_filter only = {0x123, CAN_SFF_MASK};
    ASSERT_EQ(setsockopt(rx, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof only), 0)
        << strerror(errno);
    ASSERT_EQ(setsockopt(rx, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on), 0);
    ASSERT_EQ(bind_can(rx, can_ifindex("can0")), 0) << strerror(errno);

    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &v, &len), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(getsockopt(rx, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &v, &len), 0);
    EXPECT_EQ(v, 1);
    struct can_filter back[2];
    len = sizeof back;
    ASSERT_EQ(getsockopt(rx, SOL_CAN_RAW, CAN_RAW_FILTER, back, &len), 0);
    ASSERT_EQ(len, socklen_t(sizeof only));
    EXPECT_EQ(back[0].can_id, only.can_id);
    EXPECT_EQ(back[0].can_mask, only.can_mask);

    write_ids(tx, {0x124, 0x123});
    Received r;
    receive(rx, &r);
    ASSERT_EQ(r.n, ssize_t(sizeof r.frame)) << strerror(errno);
    EXPECT_EQ(r.frame.can_id, 0x123u);
    const struct cmsghdr* c = find_cmsg(r, SCM_TIMESTAMPNS);
    ASSERT_NE(c, nullptr) << "no SCM_TIMESTAMPNS";
    ASSERT_EQ(c->cmsg_len, CMSG_LEN(sizeof(struct timespec)));
    struct timespec ts;
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    EXPECT_NEAR(double(ts.tv_sec) + ts.tv_nsec / 1e9, wall_s(), 5.0);
    expect_nothing(rx);
}

// The kernel's matching rule: (id & mask) == (filter id & mask), != for
// CAN_INV_FILTER; CAN_EFF_FLAG and CAN_RTR_FLAG in the mask make the frame
// kind count; error frames only through the error mask or a filter whose
// mask holds CAN_ERR_FLAG; a frame matching several filters arrives once,
// with CAN_RAW_JOIN_FILTERS only if it matches all.
TEST_P(VcanRaw, FiltersFollowTheKernelsRule) {
    const canid_t E = CAN_EFF_FLAG, R = CAN_RTR_FLAG, ERR = CAN_ERR_FLAG;
    const std::vector<canid_t> sent = {
        0x123,          0x124,          0x123 | R,          E | 0x123,
        E | 0x12345678, E | 0x12345679, E | R | 0x12345678, ERR | 0x004,
        ERR | 0x040};
    struct Case {
        const char* what;
        std::vector<struct can_filter> filters;
        uint32_t err_mask;
        bool join;
        std::vector<canid_t> expect;
    } cases[] = {
        {"default: everything but error frames",
         {{0, 0}},
         0,
         false,
         {0x123, 0x124, 0x123 | R, E | 0x123, E | 0x12345678, E | 0x12345679, E | R | 0x12345678}},
        {"11 bits, any kind", {{0x123, CAN_SFF_MASK}}, 0, false, {0x123, 0x123 | R, E | 0x123}},
        {"standard data frame 0x123 only", {{0x123, CAN_SFF_MASK | E | R}}, 0, false, {0x123}},
        {"standard frames 0x123", {{0x123, CAN_SFF_MASK | E}}, 0, false, {0x123, 0x123 | R}},
        {"one extended id", {{E | 0x12345678, CAN_EFF_MASK | E | R}}, 0, false, {E | 0x12345678}},
        {"inverted",
         {{0x123 | CAN_INV_FILTER, CAN_SFF_MASK}},
         0,
         false,
         {0x124, E | 0x12345678, E | 0x12345679, E | R | 0x12345678}},
        {"two filters, a frame matching both arrives once",
         {{0x123, CAN_SFF_MASK}, {0x120, 0x7F0}},
         0,
         false,
         {0x123, 0x124, 0x123 | R, E | 0x123}},
        {"joined: all must match",
         {{0x123, CAN_SFF_MASK}, {0x120, 0x7F0}},
         0,
         true,
         {0x123, 0x123 | R, E | 0x123}},
        {"no filters: nothing", {}, 0, false, {}},
        {"no filters, error mask", {}, 0x040, false, {ERR | 0x040}},
        {"error filter by mask flag", {{0, ERR | 0x004}}, 0, false, {ERR | 0x004}},
        {"error mask with the default filter",
         {{0, 0}},
         CAN_ERR_MASK,
         false,
         {0x123, 0x124, 0x123 | R, E | 0x123, E | 0x12345678, E | 0x12345679, E | R | 0x12345678,
          ERR | 0x004, ERR | 0x040}},
    };
    int tx = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rx = open();
        socklen_t flen = socklen_t(c.filters.size() * sizeof(struct can_filter));
        ASSERT_EQ(setsockopt(rx, SOL_CAN_RAW, CAN_RAW_FILTER,
                             c.filters.empty() ? nullptr : c.filters.data(), flen),
                  0)
            << strerror(errno);
        ASSERT_EQ(setsockopt(rx, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &c.err_mask, sizeof c.err_mask),
                  0);
        int join = c.join;
        ASSERT_EQ(setsockopt(rx, SOL_CAN_RAW, CAN_RAW_JOIN_FILTERS, &join, sizeof join), 0);
        write_ids(tx, sent);
        EXPECT_EQ(read_ids(rx), c.expect);
    }
    // Bad sizes.
    struct can_filter f[2] = {};
    int one = 1;
    errno = 0;
    EXPECT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_FILTER, f, sizeof f - 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &one, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setsockopt(tx, SOL_CAN_RAW, 99, &one, sizeof one), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    EXPECT_EQ(setsockopt(tx, SOL_IP, CAN_RAW_LOOPBACK, &one, sizeof one), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Frames from a socket of this host carry MSG_DONTROUTE, the sender's own
// (CAN_RAW_RECV_OWN_MSGS) MSG_CONFIRM too, which is how candump -x tells TX
// from RX; without CAN_RAW_LOOPBACK a frame reaches no socket here.
TEST_P(VcanRaw, LoopbackAndOwnMessagesAndTheirFlags) {
    int tx = open(), rx = open();
    int on = 1, off = 0;
    ASSERT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on), 0);
    write_ids(tx, {0x321});
    const int idx = can_ifindex("can0");
    for (int fd : {rx, tx}) {
        Received r;
        receive(fd, &r);
        ASSERT_EQ(r.n, ssize_t(sizeof r.frame)) << strerror(errno);
        EXPECT_EQ(r.frame.can_id, 0x321u);
        EXPECT_EQ(r.flags & (MSG_DONTROUTE | MSG_CONFIRM),
                  fd == tx ? (MSG_DONTROUTE | MSG_CONFIRM) : MSG_DONTROUTE);
        EXPECT_EQ(r.addr.can_family, AF_CAN);
        EXPECT_EQ(r.addr.can_ifindex, idx);
    }
    // No transmit time stamps were asked for: the error queue is empty.
    struct can_frame f;
    errno = 0;
    EXPECT_EQ(recv(tx, &f, sizeof f, MSG_ERRQUEUE | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &off, sizeof off), 0);
    write_ids(tx, {0x322});
    expect_nothing(rx);
    expect_nothing(tx);
    int v = 1;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(tx, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &v, &len), 0);
    EXPECT_EQ(v, 0);
}

// sendto and sendmsg name the interface; an unbound socket may send that
// way; ifindex 0 names none (ENXIO). recvfrom tells where a frame came from.
TEST_P(VcanRaw, SendtoAndRecvfromNameTheInterface) {
    int rx = open();
    int tx = open_unbound();
    struct sockaddr_can to;
    memset(&to, 0, sizeof to);
    to.can_family = AF_CAN;
    to.can_ifindex = can_ifindex("can0");
    struct can_frame f = make_frame(0x80000042, {0x42});
    ASSERT_EQ(sendto(tx, &f, sizeof f, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
              ssize_t(sizeof f))
        << strerror(errno);
    struct can_frame got;
    struct sockaddr_can from;
    socklen_t fromlen = sizeof from;
    ASSERT_EQ(set_rcvtimeo_ms(rx, 1000), 0);
    ASSERT_EQ(
        recvfrom(rx, &got, sizeof got, 0, reinterpret_cast<struct sockaddr*>(&from), &fromlen),
        ssize_t(sizeof got));
    expect_same(got, f);
    EXPECT_EQ(from.can_ifindex, to.can_ifindex);

    // sendmsg from two pieces.
    struct iovec iov[2] = {{&f, 4}, {reinterpret_cast<char*>(&f) + 4, sizeof f - 4}};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    ASSERT_EQ(sendmsg(tx, &m, 0), ssize_t(sizeof f)) << strerror(errno);
    ASSERT_EQ(read_frame(rx, &got, 1000), ssize_t(sizeof got));
    expect_same(got, f);

    to.can_ifindex = 0;
    errno = 0;
    EXPECT_EQ(sendto(tx, &f, sizeof f, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, ENXIO);
    to.can_family = AF_INET;
    errno = 0;
    EXPECT_EQ(sendto(tx, &f, sizeof f, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, EINVAL);
    expect_nothing(rx);
}

// recvmmsg: several frames in one call, in order, each with its length and
// its interface; a call that does not wait for the first frame finds
// nothing; MSG_WAITFORONE waits for the first only; the timeout is looked at
// after each frame, not waited for; other descriptors go to the C library.
TEST_P(VcanRaw, RecvmmsgTakesSeveralFramesInOrder) {
    int tx = open(), rx = open();
    ASSERT_EQ(set_rcvtimeo_ms(rx, 1000), 0);
    struct can_frame frames[8];
    struct sockaddr_can from[8];
    struct iovec iov[8];
    struct mmsghdr vec[8];
    auto fresh = [&] {
        memset(vec, 0, sizeof vec);
        memset(from, 0, sizeof from);
        for (int i = 0; i < 8; ++i) {
            iov[i] = {&frames[i], sizeof frames[i]};
            vec[i].msg_hdr.msg_iov = &iov[i];
            vec[i].msg_hdr.msg_iovlen = 1;
            vec[i].msg_hdr.msg_name = &from[i];
            vec[i].msg_hdr.msg_namelen = sizeof from[i];
        }
    };
    auto ids = [&](int n) {
        std::vector<canid_t> out;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(vec[i].msg_len, sizeof frames[i]);
            EXPECT_EQ(from[i].can_ifindex, can_ifindex("can0"));
            out.push_back(frames[i].can_id);
        }
        return out;
    };
    fresh();
    errno = 0;
    EXPECT_EQ(recvmmsg(rx, vec, 8, MSG_DONTWAIT, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);

    write_ids(tx, {0x11, 0x12, 0x13, 0x14, 0x15});
    fresh();
    ASSERT_EQ(recvmmsg(rx, vec, 5, 0, nullptr), 5) << strerror(errno);
    EXPECT_EQ(ids(5), (std::vector<canid_t>{0x11, 0x12, 0x13, 0x14, 0x15}));

    write_ids(tx, {0x21, 0x22, 0x23});
    fresh();
    ASSERT_EQ(recvmmsg(rx, vec, 2, 0, nullptr), 2) << strerror(errno);
    EXPECT_EQ(ids(2), (std::vector<canid_t>{0x21, 0x22}));
    fresh();
    ASSERT_EQ(recvmmsg(rx, vec, 8, MSG_WAITFORONE, nullptr), 1) << strerror(errno);
    EXPECT_EQ(ids(1), (std::vector<canid_t>{0x23}));

    write_ids(tx, {0x31, 0x32});
    struct timespec tiny = {0, 1};
    fresh();
    ASSERT_EQ(recvmmsg(rx, vec, 8, 0, &tiny), 1) << strerror(errno);
    EXPECT_EQ(ids(1), (std::vector<canid_t>{0x31}));
    EXPECT_EQ(tiny.tv_sec, 0);
    EXPECT_EQ(tiny.tv_nsec, 0);  // what is left of it
    EXPECT_EQ(read_ids(rx), (std::vector<canid_t>{0x32}));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0) << strerror(errno);
    keep(pair[0]);
    keep(pair[1]);
    ASSERT_EQ(send(pair[1], "ab", 2, 0), 2);
    fresh();
    ASSERT_EQ(recvmmsg(pair[0], vec, 8, MSG_DONTWAIT, nullptr), 1) << strerror(errno);
    EXPECT_EQ(vec[0].msg_len, 2u);
    EXPECT_EQ(memcmp(&frames[0], "ab", 2), 0);
}

// Bound to ifindex 0, a socket hears every interface and learns from the
// address which one.
TEST_P(VcanRaw, BoundToEveryInterfaceHearsThemAll) {
    std::string why;
    const int idx1 = second_interface(&why);
    if (idx1 == 0) {
        GTEST_SKIP() << why;
    }
    const int idx0 = can_ifindex("can0");
    int any = open_unbound();
    ASSERT_EQ(bind_can(any, 0), 0) << strerror(errno);
    int tx0 = open("can0"), tx1 = open("can1");
    write_ids(tx0, {0x100});
    write_ids(tx1, {0x101});
    for (auto [id, idx] : {std::pair<canid_t, int>{0x100, idx0}, {0x101, idx1}}) {
        Received r;
        receive(any, &r);
        ASSERT_EQ(r.n, ssize_t(sizeof r.frame)) << strerror(errno);
        EXPECT_EQ(r.frame.can_id, id);
        EXPECT_EQ(r.addr.can_ifindex, idx);
    }
    // It sends only where it says.
    struct can_frame f = make_frame(0x102, {});
    errno = 0;
    EXPECT_EQ(write(any, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO);
}

// SO_TIMESTAMP (timeval) and SO_TIMESTAMPING with software receive stamps
// (the first of three timespecs, as candump -H reads them) as control
// messages; SIOCGSTAMP gives the stamp of the last frame read by a socket
// without such an option, ENOENT before (and on the kernel a socket with the
// option never records one).
TEST_P(VcanRaw, TimeStampsAsControlMessagesAndSiocgstamp) {
    int tx = open(), rx = open(), ts_rx = open(), plain = open();
    struct timeval tv;
    for (int fd : {rx, plain}) {
        errno = 0;
        EXPECT_EQ(ioctl(fd, SIOCGSTAMP, &tv), -1);  // nothing read yet
        EXPECT_EQ(errno, ENOENT);
    }
    int on = 1;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    int flags =
        SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
    ASSERT_EQ(setsockopt(ts_rx, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags), 0)
        << strerror(errno);
    Received r;
    if (kernel()) {
        // The kernel turns receive stamping on from a work queue the first
        // time a socket asks for it; a frame that arrives before that has no
        // stamp to give as SO_TIMESTAMPING. Frames until one carries it.
        bool stamped = false;
        for (int i = 0; i < 40 && !stamped; ++i) {
            write_ids(tx, {0x76});
            receive(ts_rx, &r);
            stamped = find_cmsg(r, SCM_TIMESTAMPING) != nullptr;
            if (!stamped) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        ASSERT_TRUE(stamped) << "the kernel gave no receive stamp for 40 frames";
        read_ids(rx);
        read_ids(plain);
    }
    write_ids(tx, {0x77});
    const double now = wall_s();

    receive(rx, &r);
    ASSERT_EQ(r.n, ssize_t(sizeof r.frame)) << strerror(errno);
    const struct cmsghdr* c = find_cmsg(r, SCM_TIMESTAMP);
    ASSERT_NE(c, nullptr) << "no SCM_TIMESTAMP";
    ASSERT_EQ(c->cmsg_len, CMSG_LEN(sizeof(struct timeval)));
    memcpy(&tv, CMSG_DATA(c), sizeof tv);
    EXPECT_NEAR(double(tv.tv_sec) + tv.tv_usec / 1e6, now, 5.0);
    errno = 0;
    EXPECT_EQ(ioctl(rx, SIOCGSTAMP, &tv), -1);
    EXPECT_EQ(errno, ENOENT);

    struct can_frame f;
    ASSERT_EQ(read_frame(plain, &f, 1000), ssize_t(sizeof f));
    ASSERT_EQ(ioctl(plain, SIOCGSTAMP, &tv), 0) << strerror(errno);
    EXPECT_NEAR(double(tv.tv_sec) + tv.tv_usec / 1e6, now, 5.0);

    receive(ts_rx, &r);
    ASSERT_EQ(r.n, ssize_t(sizeof r.frame)) << strerror(errno);
    c = find_cmsg(r, SCM_TIMESTAMPING);
    ASSERT_NE(c, nullptr) << "no SCM_TIMESTAMPING";
    ASSERT_EQ(c->cmsg_len, CMSG_LEN(3 * sizeof(struct timespec)));
    struct timespec three[3];
    memcpy(three, CMSG_DATA(c), sizeof three);
    EXPECT_NEAR(double(three[0].tv_sec) + three[0].tv_nsec / 1e9, now, 5.0);
    EXPECT_EQ(three[2].tv_sec, 0);  // no hardware stamp on this bus
}

// Readiness is the descriptor's own: poll, select and epoll see a frame.
TEST_P(VcanRaw, PollSelectAndEpollSeeAFrame) {
    int tx = open(), rx = open();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    keep(ep);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = rx;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, rx, &ev), 0) << strerror(errno);
    struct epoll_event out;
    EXPECT_EQ(epoll_wait(ep, &out, 1, 0), 0);
    write_ids(tx, {0x55});
    ASSERT_EQ(epoll_wait(ep, &out, 1, 1000), 1);
    EXPECT_EQ(out.data.fd, rx);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(rx, &set);
    struct timeval tv = {1, 0};
    ASSERT_EQ(select(rx + 1, &set, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(rx, &set));
    struct pollfd p = {rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(read_ids(rx), std::vector<canid_t>{0x55});
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

// The virtual bus's interfaces have the classic MTU (as a 125 kbit/s
// controller has): a CAN FD frame is refused with EINVAL even after
// CAN_RAW_FD_FRAMES, which the socket accepts. The kernel's vcan has the FD
// MTU and takes it, but gives it to no socket without CAN_RAW_FD_FRAMES.
// Classic frames pass either way. The virtual bus offers no other CAN
// protocol.
TEST_P(VcanRaw, FdFramesAndOtherProtocolsAreRefused) {
    int tx = open(), rx = open();
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "can0");
    ASSERT_EQ(ioctl(tx, SIOCGIFMTU, &ifr), 0) << strerror(errno);
    if (!kernel()) {
        EXPECT_EQ(ifr.ifr_mtu, int(CAN_MTU));
    }
    int on = 1;
    ASSERT_EQ(setsockopt(tx, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on), 0) << strerror(errno);
    struct canfd_frame fd = {};
    fd.can_id = 0x80000001;
    fd.len = 12;
    errno = 0;
    if (ifr.ifr_mtu == int(CANFD_MTU)) {
        EXPECT_EQ(write(tx, &fd, sizeof fd), ssize_t(sizeof fd)) << strerror(errno);
    } else {
        EXPECT_EQ(write(tx, &fd, sizeof fd), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    write_ids(tx, {0x80000002});
    EXPECT_EQ(read_ids(rx), std::vector<canid_t>{0x80000002});
    if (kernel()) {
        return;  // which other protocols a kernel offers depends on its modules
    }
    for (int proto : {CAN_BCM, CAN_TP16, CAN_TP20, CAN_MCNET, CAN_ISOTP, CAN_J1939}) {
        errno = 0;
        EXPECT_EQ(socket(PF_CAN, SOCK_DGRAM, proto), -1) << "protocol " << proto;
        EXPECT_EQ(errno, EPROTONOSUPPORT) << "protocol " << proto;
    }
    errno = 0;
    EXPECT_EQ(socket(PF_CAN, SOCK_RAW, CAN_NPROTO), -1);
    EXPECT_EQ(errno, EINVAL);
}

INSTANTIATE_ON_EACH_BUS(VcanRaw);

}  // namespace
