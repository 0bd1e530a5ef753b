// The virtual CAN bus in-process, driven through the plain SocketCAN calls,
// and the same cases on the kernel's can0 (see vcan_fixture.h).
#include "vcan_fixture.h"
#include "vcan/vcan.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace vcantest;

// Drives the bus through ordinary socket, bind, write, read and poll calls and checks what each
// socket sees: a frame written on one must come out byte for byte on the others, and a refused one
// must come out nowhere. The bus is the parameter of each TEST_P. Cases that steer the bus itself
// through vcan:: calls (faults, injection, removal, recording) are held behind NEEDS_VIRTUAL_BUS
// or in_process(). The typical path is to open sockets, disturb the bus, compare return value and
// errno, then prove with expect_nothing() that no stray frame was queued.
class VcanTest : public VcanBus {};

TEST_P(VcanTest, FramesReachEveryOtherSocketOnTheInterfaceInOrderNotTheSender) {
    std::string why;
    if (second_interface(&why) == 0) {
        GTEST_SKIP() << why;
    }
    // a, b and c share can0, while other sits on can1 to show that frames do not cross between
    // interfaces.
    int a = open(), b = open(), c = open(), other = open("can1");
    // Flags and every byte, padding included, go through as written.
    struct can_frame sent[3] = {
        make_frame(0x828905F0, {}),
        make_frame(0x8A09F005, {1, 2, 3, 4, 5, 6, 7, 8}),
        make_frame(0x123, {0xde, 0xad}),
    };
    // Nonzero values in fields that carry no payload show up a bus that rebuilds frames from id,
    // length and data. len8_dlc goes on the eight-byte frame because a raw length code of 9 to 15
    // has meaning only when len is 8.
    sent[2].__pad = 0x5a;
    sent[1].len8_dlc = 0x0f;
    for (const auto& f : sent) {
        ASSERT_EQ(write(a, &f, sizeof f), ssize_t(sizeof f)) << strerror(errno);
    }
    // b is drained completely before c is looked at, so each socket must hold its own queue:
    // reading on one takes nothing from the other.
    for (int rx : {b, c}) {
        for (const auto& f : sent) {
            struct can_frame got;
            ASSERT_EQ(read_frame(rx, &got, 1000), ssize_t(sizeof got)) << strerror(errno);
            expect_same(got, f);
        }
    }
    // The sender hears nothing because CAN_RAW_RECV_OWN_MSGS is off unless a socket asks for it.
    expect_nothing(a);
    expect_nothing(other);
    // And the other way round, through send().
    ASSERT_EQ(send(b, &sent[0], sizeof sent[0], 0), ssize_t(sizeof sent[0]));
    struct can_frame got;
    ASSERT_EQ(read_frame(a, &got, 1000), ssize_t(sizeof got));
    expect_same(got, sent[0]);
    ASSERT_EQ(recv(c, &got, sizeof got, 0), ssize_t(sizeof got));
    expect_same(got, sent[0]);
    expect_nothing(b);
}

TEST_P(VcanTest, InterfaceLookupAndBindRefuseUnknownNamesAndIndexes) {
    NEEDS_VIRTUAL_BUS("interfaces of any name");
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "can9");
    errno = 0;
    EXPECT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);

    // A name filling all 16 bytes is cut to 15, as the kernel does.
    int idx = vcan::add_interface("abcdefghijklmno");
    // An index must be positive: 0 means every interface in bind(), and -1 is how add_interface()
    // reports failure.
    ASSERT_GT(idx, 0);
    // memcpy, since the 15 letters plus X fill ifr_name and leave no room for a terminator; strcpy
    // would write a 17th byte past the field.
    memcpy(ifr.ifr_name, "abcdefghijklmnoX", IFNAMSIZ);
    ASSERT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), 0);
    EXPECT_EQ(ifr.ifr_ifindex, idx);
    // Sixteen characters leave no room for the terminator, and here the name is refused, not cut
    // as in the ioctl above.
    EXPECT_EQ(vcan::add_interface("abcdefghijklmnop"), -1);
    EXPECT_EQ(vcan::add_interface("abcdefghijklmno"), idx);  // idempotent

    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    // Each row breaks one thing: an index nobody has, a foreign address family, and a length of 4,
    // which ends just before can_ifindex in the address.
    struct {
        int ifindex;
        int family;
        socklen_t len;
        int err;
    } cases[] = {
        {idx + 100, AF_CAN, sizeof addr, ENODEV},
        {idx, AF_INET, sizeof addr, EINVAL},
        {idx, AF_CAN, 4, EINVAL},
    };
    for (const auto& c : cases) {
        addr.can_ifindex = c.ifindex;
        addr.can_family = sa_family_t(c.family);
        errno = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), c.len), -1);
        EXPECT_EQ(errno, c.err) << "ifindex " << c.ifindex << " len " << c.len;
    }
    // A failed bind must not leave the socket half bound, so the list is still empty here and
    // holds exactly fd after the good bind.
    EXPECT_TRUE(vcan::bound_sockets("abcdefghijklmno").empty());
    addr.can_family = AF_CAN;
    addr.can_ifindex = idx;
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(vcan::bound_sockets("abcdefghijklmno"), std::vector<int>{fd});

    ifr.ifr_ifindex = idx;
    ASSERT_EQ(ioctl(fd, SIOCGIFNAME, &ifr), 0);
    EXPECT_STREQ(ifr.ifr_name, "abcdefghijklmno");

    // A socket asked for with another type or protocol is refused.
    errno = 0;
    // CAN_RAW exists but only as SOCK_RAW, hence EPROTOTYPE; CAN_BCM is not offered at all, hence
    // EPROTONOSUPPORT. The codes differ, so the second check cannot pass on an errno left by the
    // first.
    EXPECT_EQ(socket(PF_CAN, SOCK_DGRAM, CAN_RAW), -1);
    EXPECT_EQ(errno, EPROTOTYPE);
    EXPECT_EQ(socket(PF_CAN, SOCK_DGRAM, CAN_BCM), -1);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
}

TEST_P(VcanTest, BadWritesFailAndDeliverNothing) {
    int tx = open(), rx = open();
    int unbound = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(unbound, 0);
    fds_.push_back(unbound);
    unsigned char bytes[32] = {};
    struct can_frame nine = make_frame(0x80000001, {1, 2, 3, 4, 5, 6, 7, 8});
    // The frame keeps its full 16 bytes, so only the length code, one above the limit of 8, can be
    // the reason for the refusal.
    nine.len = 9;
    struct can_frame ok = make_frame(0x80000001, {1});
    // A classic frame is exactly 16 bytes, so 15 and 17 test both sides of that size. The last row
    // has a valid frame but a socket with no interface to send on.
    struct {
        const char* what;
        int fd;
        const void* buf;
        size_t n;
        int err;
    } cases[] = {
        {"15 bytes", tx, bytes, 15, EINVAL},
        {"17 bytes", tx, bytes, 17, EINVAL},
        {"length code 9", tx, &nine, sizeof nine, EINVAL},
        {"unbound socket", unbound, &ok, sizeof ok, ENXIO},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(write(c.fd, c.buf, c.n), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    // One look after the loop covers all four rows, as a frame let through by any of them would
    // still be queued on rx.
    expect_nothing(rx);
    // An unbound socket hears nothing either.
    ASSERT_EQ(write(tx, &ok, sizeof ok), ssize_t(sizeof ok));
    expect_nothing(unbound);
}

TEST_P(VcanTest, ReceiveTimeoutGivesEagainAndPollSeesFrames) {
    int tx = open(), rx = open();
    ASSERT_EQ(set_rcvtimeo_ms(rx, 150), 0);
    struct can_frame f;
    double t0 = now_ms();
    errno = 0;
    EXPECT_EQ(read(rx, &f, sizeof f), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The bound is 10 ms under the timeout to allow for clock and timer rounding. There is no
    // upper bound, so a busy machine does not fail the test.
    EXPECT_GE(now_ms() - t0, 140.0);

    struct pollfd p = {rx, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    struct can_frame sent = make_frame(0x80000002, {9});
    ASSERT_EQ(write(tx, &sent, sizeof sent), ssize_t(sizeof sent));
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    ASSERT_EQ(read(rx, &f, sizeof f), ssize_t(sizeof f));
    expect_same(f, sent);

    // SOCK_NONBLOCK is honoured.
    int nb = open("can0", SOCK_NONBLOCK);
    errno = 0;
    EXPECT_EQ(read(nb, &f, sizeof f), -1);
    EXPECT_EQ(errno, EAGAIN);
    int type = 0;
    socklen_t len = sizeof type;
    // SO_TYPE gives the bare type, without the SOCK_NONBLOCK bit passed at creation.
    ASSERT_EQ(getsockopt(nb, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_RAW);
}

// A link taken down and up while sockets poll it, as the kernel does it: each
// socket bound there holds the error ENETDOWN, which wakes a poller and is
// taken once by whichever comes first of its next read, write or SO_ERROR
// (ahead of frames queued before); writes while down fail with ENETDOWN;
// reads just wait. After up, a socket that never looked still takes its
// error once; then everything flows again.
TEST_P(VcanTest, LinkDownAndUpWhilePolling) {
    // Each socket meets the error its own way: rx by reading, tx by writing, asker by SO_ERROR,
    // and idle not until the link is up again.
    int tx = open(), rx = open(), idle = open(), asker = open();
    struct can_frame f = make_frame(0x80000003, {3});
    struct can_frame early = make_frame(0x80000013, {0x13});
    ASSERT_EQ(write(tx, &early, sizeof early), ssize_t(sizeof early));
    int poller = open();  // nothing queued: only the error makes it ready
    struct pollfd p = {poller, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 0);
    ASSERT_TRUE(set_link("can0", false));
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    // Either bit will do; what matters is that poll woke with no frame queued.
    EXPECT_NE(p.revents & (POLLIN | POLLERR), 0);
    p.fd = rx;
    struct can_frame got;
    errno = 0;
    // The error comes out ahead of the frame already queued, which the next read then still
    // delivers.
    EXPECT_EQ(read_frame(rx, &got, 1000), -1);
    EXPECT_EQ(errno, ENETDOWN);
    ASSERT_EQ(read_frame(rx, &got, 1000), ssize_t(sizeof got));  // queued before
    expect_same(got, early);
    expect_nothing(rx);  // down: a read waits out its timeout
    // With the error taken and the queue empty, a link that is merely down must not count as
    // readiness, or a poll loop would spin.
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    for (int k = 0; k < 2; k++) {  // the pending error, then the link state
        errno = 0;
        EXPECT_EQ(write(tx, &f, sizeof f), -1);
        EXPECT_EQ(errno, ENETDOWN) << "write " << k;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Asking clears the error: the first call gives ENETDOWN, the second 0.
    ASSERT_EQ(getsockopt(asker, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, ENETDOWN);
    ASSERT_EQ(getsockopt(asker, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);
    // These calls report by return value: false for an interface that is down, and false for a
    // name that does not exist.
    if (in_process()) {
        EXPECT_FALSE(vcan::inject("can0", f));
        EXPECT_FALSE(vcan::set_interface_up("can7", true));
    }

    ASSERT_TRUE(set_link("can0", true));
    errno = 0;
    // The link is up, yet the error from the down event is still pending on idle, so its first
    // write fails and only the second goes out.
    EXPECT_EQ(write(idle, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENETDOWN);
    ASSERT_EQ(write(idle, &f, sizeof f), ssize_t(sizeof f));
    ASSERT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f));
    // Two frames are due, one from idle and one from tx, with equal bytes. A third would mean that
    // one of the writes that failed with ENETDOWN was delivered after all.
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(read_frame(rx, &got, 1000), ssize_t(sizeof got)) << strerror(errno);
        expect_same(got, f);
    }
    expect_nothing(rx);
}

TEST_P(VcanTest, InjectedWriteFaultsFailOrShortenThenClear) {
    NEEDS_VIRTUAL_BUS("write faults");
    int tx = open(), rx = open();
    struct can_frame f = make_frame(0x80000004, {4});
    // The count is used up by writes on the interface: exactly the next two fail, with the errno
    // given here.
    vcan::fail_next_writes("can0", 2, ENOBUFS);
    for (int k = 0; k < 2; k++) {
        errno = 0;
        EXPECT_EQ(write(tx, &f, sizeof f), -1);
        EXPECT_EQ(errno, ENOBUFS);
    }
    vcan::short_next_writes("can0", 1);
    // A shortened write reports 8 of the 16 bytes, and the frame is dropped whole; no half frame
    // reaches rx.
    EXPECT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f / 2));
    expect_nothing(rx);
    // Used up: writes go through again.
    ASSERT_EQ(write(rx, &f, sizeof f), ssize_t(sizeof f));
    struct can_frame got;
    ASSERT_EQ(read_frame(tx, &got, 1000), ssize_t(sizeof got));
    expect_same(got, f);
    // A count of 0 clears a fault still pending.
    vcan::fail_next_writes("can0", 5, EIO);
    vcan::fail_next_writes("can0", 0, EIO);
    EXPECT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f));
}

TEST_P(VcanTest, InjectedStandardFrameReachesEveryBoundSocket) {
    NEEDS_VIRTUAL_BUS("inject()");
    int a = open(), b = open();
    struct can_frame f = make_frame(0x123, {0x11, 0x22, 0x33, 0x44});
    // An injected frame has no sending socket to leave out, so both a and b get it, unlike a frame
    // written by one of them.
    ASSERT_TRUE(vcan::inject("can0", f));
    for (int rx : {a, b}) {
        struct can_frame got;
        ASSERT_EQ(read_frame(rx, &got, 1000), ssize_t(sizeof got));
        expect_same(got, f);
    }
    EXPECT_FALSE(vcan::inject("nosuch", f));
    // inject() applies the same length limit as write(): a code of 9 is turned down.
    f.len = 9;
    EXPECT_FALSE(vcan::inject("can0", f));
}

TEST_P(VcanTest, RemovedInterfaceUnbindsItsSockets) {
    NEEDS_VIRTUAL_BUS("interface removal");
    int a = open(), b = open();
    // The list is compared in ascending order of descriptor, whichever of the two was opened
    // first.
    EXPECT_EQ(vcan::bound_sockets("can0"), (std::vector<int>{std::min(a, b), std::max(a, b)}));
    ASSERT_TRUE(vcan::remove_interface("can0"));
    EXPECT_FALSE(vcan::remove_interface("can0"));
    struct can_frame f = make_frame(0x80000005, {});
    errno = 0;
    // The write fails with ENXIO, as on a socket never bound, and does not use up the ENODEV that
    // the read on the same socket finds below.
    EXPECT_EQ(write(a, &f, sizeof f), -1);
    EXPECT_EQ(errno, ENXIO);
    for (int fd : {a, b}) {
        struct can_frame got;
        errno = 0;
        EXPECT_EQ(read_frame(fd, &got, 1000), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    // A new interface of the same name gets a new index; old sockets stay off it.
    ASSERT_GT(vcan::add_interface("can0"), 0);
    int c = open();
    ASSERT_EQ(write(c, &f, sizeof f), ssize_t(sizeof f));
    expect_nothing(a);
    expect_nothing(b);
}

TEST_P(VcanTest, FullReceiveQueueDropsNewFramesWithoutBlockingTheWriter) {
    if (GetParam() == Bus::CrossProcess) {
        GTEST_SKIP() << "across processes a writer ahead of the daemon gets ENOBUFS: "
                        "CrossProcess.ClientsBehaveAsKernelCanSockets has the burst";
    }
    // Nothing reads while the loop below writes, all in one thread, so a bus that blocked on a
    // full queue would hang the test. tx_only is never read at all.
    int tx = open(), rx = open(), tx_only = open();
    (void)tx_only;
    const int kFrames = 20000;
    double t0 = now_ms();
    for (int k = 0; k < kFrames; k++) {
        // The id carries the frame's number, which the reader checks for gaps; 20000 fits easily
        // in 29 bits. The data byte is its low 8 bits, so frame 300 carries 44.
        struct can_frame f = make_frame(0x80000000 | uint32_t(k), {uint8_t(k)});
        ASSERT_EQ(write(tx, &f, sizeof f), ssize_t(sizeof f)) << "frame " << k;
    }
    double took = now_ms() - t0;
    int got_count = 0;
    struct can_frame got;
    // Writing is over, so the first read to wait 20 ms in vain marks the end of the queue and ends
    // the loop.
    ASSERT_EQ(set_rcvtimeo_ms(rx, 20), 0);
    while (read(rx, &got, sizeof got) == ssize_t(sizeof got)) {
        // What arrives is the head of the stream, in order; the rest was lost.
        ASSERT_EQ(got.can_id, 0x80000000u | uint32_t(got_count));
        got_count++;
    }
    // The capacity is not pinned down, only printed. The upper bound proves that the queue really
    // overflowed; without drops the test would show nothing.
    EXPECT_GT(got_count, 10);
    EXPECT_LT(got_count, kFrames);
    printf("receive queue held %d frames; %d writes took %.1f ms\n", got_count, kFrames, took);
}

TEST_P(VcanTest, RecordsTrafficAndPrintsCandumpLines) {
    NEEDS_VIRTUAL_BUS("traffic record");
    int tx = open(), rx = open();
    (void)rx;
    struct can_frame a = make_frame(0x828905F0, {});
    struct can_frame b = make_frame(0x123, {0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(write(tx, &a, sizeof a), ssize_t(sizeof a));  // not recording yet
    vcan::record(true);
    ASSERT_EQ(write(tx, &a, sizeof a), ssize_t(sizeof a));
    ASSERT_TRUE(vcan::inject("can0", b));
    vcan::fail_next_writes("can0", 1, EIO);
    EXPECT_EQ(write(tx, &a, sizeof a), -1);  // never on the bus, never recorded
    // Of the four frames sent so far only two count: the write and the injection made while
    // recording was on.
    std::vector<vcan::Record> recs = vcan::recorded();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].ifname, "can0");
    expect_same(recs[0].frame, a);
    expect_same(recs[1].frame, b);
    EXPECT_GT(recs[0].ts.tv_sec, 1600000000);
    // Equal stamps are allowed, because two frames can fall within the same microsecond.
    EXPECT_FALSE(timercmp(&recs[1].ts, &recs[0].ts, <));
    vcan::clear_recorded();
    EXPECT_TRUE(vcan::recorded().empty());
    vcan::record(false);
    // The list was emptied before recording stopped, so finding it still empty shows that this
    // write was not recorded.
    ASSERT_EQ(write(tx, &a, sizeof a), ssize_t(sizeof a));
    EXPECT_TRUE(vcan::recorded().empty());
}

TEST(CandumpLine, MatchesCandumpLogFormat) {
    struct can_frame eight = make_frame(0x80000001, {1, 2, 3, 4, 5, 6, 7, 0xAB});
    struct can_frame eight_dlc = eight;
    eight_dlc.len8_dlc = 0xE;
    struct can_frame rtr = make_frame(0x40000123, {});
    struct can_frame rtr_dlc = rtr;
    rtr_dlc.len = 4;
    struct can_frame err = make_frame(0x20000004, {0, 0x08, 0, 0, 0, 0, 0, 0});
    // Standard ids print as 3 hex digits, extended and error ids as 8. The extended flag is
    // dropped (0x828905F0 gives 028905F0) but the error flag stays (20000004). A remote frame
    // prints R, with its length only if nonzero, and a raw length code follows eight data bytes as
    // _E.
    struct {
        struct timeval ts;
        const char* ifname;
        struct can_frame f;
        const char* line;
    } cases[] = {
        {{1703260800, 123456},
         "can0",
         make_frame(0x828905F0, {}),
         "(1703260800.123456) can0 028905F0#"},
        {{1703260800, 123456},
         "can0",
         make_frame(0x123, {0x11, 0x22, 0x33, 0x44}),
         "(1703260800.123456) can0 123#11223344"},
        {{1, 2}, "vcan1", make_frame(0x7, {0x0f}), "(0000000001.000002) vcan1 007#0F"},
        {{5, 0}, "can0", eight, "(0000000005.000000) can0 00000001#01020304050607AB"},
        {{5, 0}, "can0", eight_dlc, "(0000000005.000000) can0 00000001#01020304050607AB_E"},
        {{5, 0}, "can0", rtr, "(0000000005.000000) can0 123#R"},
        {{5, 0}, "can0", rtr_dlc, "(0000000005.000000) can0 123#R4"},
        {{5, 0}, "can0", err, "(0000000005.000000) can0 20000004#0008000000000000"},
    };
    for (const auto& c : cases) {
        vcan::Record rec{c.ts, c.ifname, c.f};
        EXPECT_EQ(vcan::candump_line(rec), c.line);
    }
}

TEST_P(VcanTest, OtherDescriptorsAreUntouched) {
    NEEDS_VIRTUAL_BUS("interposer");
    int can = open();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // 16 bytes, the size of a frame, are just bytes on a pipe.
    char out[16] = "0123456789abcde", in[16] = {};
    ASSERT_EQ(write(p[1], out, sizeof out), ssize_t(sizeof out));
    // On a CAN socket 3 bytes would be refused; a pipe takes them and keeps no boundaries, so the
    // reads below choose their own sizes.
    ASSERT_EQ(write(p[1], "xyz", 3), 3);
    ASSERT_EQ(read(p[0], in, sizeof in), ssize_t(sizeof in));
    EXPECT_EQ(memcmp(in, out, sizeof in), 0);
    ASSERT_EQ(read(p[0], in, 3), 3);
    EXPECT_EQ(memcmp(in, "xyz", 3), 0);
    ASSERT_EQ(close(p[0]), 0);

    // A CAN socket's number replaced behind the library's back (dup2 does not
    // go through close) is an ordinary descriptor from then on.
    ASSERT_EQ(dup2(p[1], can), can);
    ASSERT_EQ(close(p[1]), 0);
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[1], can), can);
    // A CAN socket would answer EINVAL to 3 bytes, so success here shows that the number is no
    // longer treated as one.
    EXPECT_EQ(write(can, "abc", 3), 3);
    ASSERT_EQ(read(p[0], in, 3), 3);
    EXPECT_TRUE(vcan::bound_sockets("can0").empty());
    close(p[0]);
    close(p[1]);

    // AF_UNIX sockets keep their own behaviour.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    EXPECT_EQ(send(sv[0], "hi", 2, 0), 2);
    EXPECT_EQ(recv(sv[1], in, sizeof in, 0), 2);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(close(sv[0]), 0);
    EXPECT_EQ(close(sv[1]), 0);
    errno = 0;
    // The second close must fail as the system's own does; no descriptor is opened in between that
    // could have taken the number.
    EXPECT_EQ(close(sv[1]), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_P(VcanTest, ClosedSocketLeavesTheBus) {
    NEEDS_VIRTUAL_BUS("socket list");
    int a = open();
    int b = open_can("can0");
    ASSERT_GE(b, 0);
    ASSERT_EQ(close(b), 0);
    EXPECT_EQ(vcan::bound_sockets("can0"), std::vector<int>{a});
    errno = 0;
    EXPECT_EQ(close(b), -1);
    EXPECT_EQ(errno, EBADF);
}

// A plug-in that does not link the library, loaded after start, still gets
// the virtual bus (it finds socket() etc. in the global scope).
TEST_P(VcanTest, DlopenedPluginUsesTheBus) {
    NEEDS_VIRTUAL_BUS("interposer");
    int rx = open();
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call; RTLD_LOCAL keeps
    // the plug-in's own symbols out of the global scope.
    void* h = dlopen(VCAN_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    using send_fn = int (*)(const char*, uint32_t);
    // The lookup is by plain name and the cast is unchecked, so send_fn has to be kept in step
    // with the plug-in's function by hand.
    auto plugin_send = reinterpret_cast<send_fn>(dlsym(h, "vcan_plugin_send"));
    ASSERT_NE(plugin_send, nullptr) << dlerror();
    EXPECT_EQ(plugin_send("can0", 0x8A09F005), 0);
    struct can_frame got;
    ASSERT_EQ(read_frame(rx, &got, 1000), ssize_t(sizeof got));
    EXPECT_EQ(got.can_id, 0x8A09F005u);
    // The plug-in returns an errno value directly, 0 for success, so the unknown interface shows
    // up as ENODEV in the result.
    EXPECT_EQ(plugin_send("nosuch", 1), ENODEV);
    dlclose(h);
}

// TEST_P bodies run only once instantiated for their fixture; CandumpLine is a plain TEST and does
// not depend on this.
INSTANTIATE_ON_EACH_BUS(VcanTest);

}  // namespace
