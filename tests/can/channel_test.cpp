// The channel layer over a CAN bus: open and close, bounded writes, reads
// with a timeout, and answer matching, with plain peer sockets on can0.
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>

#include <gtest/gtest.h>
#include "vcan.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "can_bus.h"
#include "can_fixture.h"
#include "can_test_access.h"
#include "driver_lines.h"

using namespace InfyCAN;
using A = InfyCANCommTestAccess;
using cantest::capture;
using cantest::Captured;
using cantest::make_frame;
using cantest::Peer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

long long ms_since(steady_clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

class Channel : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!cantest::bus_setup(why)) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override { cantest::bus_teardown(); }

    // Opens `c`, swallowing (and checking) its start-up line.
    static void open(InfyCANComm& c) {
        Captured o = capture([&] { ASSERT_EQ(c.init(), ERR_SUCCESS); });
        ASSERT_NE(o.out.find("initialized successfully"), std::string::npos) << o.out << o.err;
    }
};

// Read in the kernel's original layout (two longs, SO_RCVTIMEO_OLD):
// qemu-user answers the 64-bit time option of an armhf build with a bogus
// int.
struct timeval rcvtimeo(int fd) {
    long old[2] = {-1, -1};
    socklen_t len = sizeof(old);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_OLD, old, &len), 0) << std::strerror(errno);
    EXPECT_EQ(len, sizeof(old));
    struct timeval tv = {};
    tv.tv_sec = old[0];
    tv.tv_usec = old[1];
    return tv;
}

TEST_F(Channel, InitTwiceKeepsTheSocket) {
    InfyCANComm c("can0");
    Captured first = capture([&] { EXPECT_EQ(c.init(), ERR_SUCCESS); });
    EXPECT_EQ(first.out, std::string(driverlines::kCanOpened) + "\n");
    EXPECT_EQ(first.err, "");
    int fd = A::socket_fd(c);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(A::initialized(c));
    struct timeval tv = rcvtimeo(fd);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 200000);

    Captured second = capture([&] { EXPECT_EQ(c.init(), ERR_SUCCESS); });
    EXPECT_EQ(second.out, "CAN interface can0 already initialized\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(A::socket_fd(c), fd);
}

TEST_F(Channel, UnknownInterfaceFailsAtIndexLookupAndMayRetry) {
    InfyCANComm c("nosuchcan7");
    for (int attempt = 0; attempt < 2; ++attempt) {
        Captured o = capture([&] { EXPECT_EQ(c.init(), ERR_CAN_SOCKET); });
        EXPECT_EQ(o.err, "CAN ioctl get interface index failed: No such device\n");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(A::socket_fd(c), -1);
        EXPECT_FALSE(A::initialized(c));
    }
    if (cantest::kernel_bus()) {
        return;  // cannot add an interface there
    }
    ASSERT_GT(vcan::add_interface("nosuchcan7"), 0);
    Captured o = capture([&] { EXPECT_EQ(c.init(), ERR_SUCCESS); });
    EXPECT_EQ(o.out, "CAN interface nosuchcan7 initialized successfully (baudrate: 125000bps)\n");
    // Nothing to close on the failed attempts: closing writes one line.
    Captured closed = capture([&] { c.close_can(); });
    EXPECT_EQ(closed.out, "CAN interface nosuchcan7 closed\n");
}

TEST_F(Channel, LongNameIsCutToFifteenCharacters) {
    NEEDS_VIRTUAL_BUS();
    ASSERT_GT(vcan::add_interface("abcdefghijklmno"), 0);
    InfyCANComm c("abcdefghijklmnoXYZ");
    Captured o = capture([&] { EXPECT_EQ(c.init(), ERR_SUCCESS); });
    EXPECT_EQ(o.out,
              "CAN interface abcdefghijklmnoXYZ initialized successfully (baudrate: 125000bps)\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(vcan::bound_sockets("abcdefghijklmno"), std::vector<int>{A::socket_fd(c)});
}

TEST_F(Channel, CloseTwiceWritesOneLine) {
    Captured o = capture([&] {
        InfyCANComm c("can0");
        ASSERT_EQ(c.init(), ERR_SUCCESS);
        int fd = A::socket_fd(c);
        c.close_can();
        EXPECT_EQ(A::socket_fd(c), -1);
        EXPECT_FALSE(A::initialized(c));
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // descriptor really closed
        c.close_can();
        // and the destructor closes nothing more
    });
    EXPECT_EQ(o.out, std::string(driverlines::kCanOpened) + "\n" + driverlines::kCanClosed + "\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(Channel, DestructorClosesAnOpenChannel) {
    Captured o = capture([&] {
        InfyCANComm c("can0");
        ASSERT_EQ(c.init(), ERR_SUCCESS);
    });
    EXPECT_EQ(o.out, std::string(driverlines::kCanOpened) + "\n" + driverlines::kCanClosed + "\n");
}

TEST_F(Channel, SendPutsTheFrameOnTheBus) {
    InfyCANComm c("can0");
    open(c);
    Peer peer;
    ASSERT_TRUE(peer.ok());
    // len 0 with junk in data: nothing of it goes out. len 3: bytes 3-7 zero.
    // len 12: cut to 8.
    Captured o = capture([&] {
        EXPECT_EQ(A::send(c, 0x028905F0, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 0, 3),
                  ERR_SUCCESS);
        EXPECT_EQ(A::send(c, 0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}, 3, 1), ERR_SUCCESS);
        EXPECT_EQ(A::send(c, 0x02C23FF0, {1, 2, 3, 4, 5, 6, 7, 8}, 12, 1), ERR_SUCCESS);
    });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    std::vector<can_frame> got = peer.sync_requests();
    ASSERT_EQ(got.size(), 3u);
    const uint8_t zero[8] = {0};
    EXPECT_EQ(got[0].can_id, 0x828905F0u);
    EXPECT_EQ(got[0].can_dlc, 0);
    EXPECT_EQ(std::memcmp(got[0].data, zero, 8), 0);
    EXPECT_EQ(got[1].can_id, 0x9FFFFFFFu);
    EXPECT_EQ(got[1].can_dlc, 3);
    const uint8_t want1[8] = {1, 2, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(got[1].data, want1, 8), 0);
    EXPECT_EQ(got[2].can_id, 0x82C23FF0u);
    EXPECT_EQ(got[2].can_dlc, 8);
    const uint8_t want2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(got[2].data, want2, 8), 0);
}

TEST_F(Channel, RetryCountZeroSendsNothing) {
    InfyCANComm c("can0");
    open(c);
    Peer peer;
    for (int retry : {0, -5}) {
        Captured o = capture([&] { EXPECT_EQ(A::send(c, 0x028905F0, {}, 0, retry), ERR_TIMEOUT); });
        EXPECT_EQ(o.out, "CAN send failed: retry count exhausted\n");
        EXPECT_EQ(o.err, "");
    }
    EXPECT_TRUE(peer.sync_requests().empty());
}

// Collects what is written to a stream line by line, with the moment each
// line was flushed (std::endl flushes, which calls sync()).
class StampedLines : public std::stringbuf {
  public:
    struct Line {
        std::string text;
        steady_clock::time_point at;
    };
    std::vector<Line> lines;

  protected:
    int sync() override {
        lines.push_back({str(), steady_clock::now()});
        str("");
        return 0;
    }
};

TEST_F(Channel, ThreeFailingWritesUseUpThreeAttempts) {
    NEEDS_VIRTUAL_BUS();
    InfyCANComm c("can0");
    open(c);
    Peer peer;
    vcan::fail_next_writes("can0", 3, ENOBUFS);
    StampedLines out;
    std::streambuf* saved = std::cout.rdbuf(&out);
    testing::internal::CaptureStderr();
    auto t0 = steady_clock::now();
    ErrorCode e = A::send(c, 0x028905F0, {}, 0, 3);
    long long elapsed = ms_since(t0);
    std::cout.rdbuf(saved);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(e, ERR_TIMEOUT);
    const std::string want[] = {
        driverlines::send_failed(2, 105) + "\n", driverlines::send_failed(1, 105) + "\n",
        driverlines::send_failed(0, 105) + "\n", "CAN send failed: retry count exhausted\n"};
    ASSERT_EQ(out.lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out.lines[i].text, want[i]);
        // Each failure line follows its 50 ms pause, so the k-th comes at
        // least k * 50 ms after the call began.
        long long at = std::chrono::duration_cast<milliseconds>(out.lines[i].at - t0).count();
        EXPECT_GE(at, 50 * static_cast<long long>(i < 3 ? i + 1 : 3)) << want[i];
    }
    EXPECT_GE(elapsed, 150);
    EXPECT_TRUE(peer.sync_requests().empty());
}

TEST_F(Channel, WriteSucceedsOnALaterAttempt) {
    NEEDS_VIRTUAL_BUS();
    InfyCANComm c("can0");
    open(c);
    Peer peer;
    // One refused write, then one that comes out short: the third goes out.
    vcan::fail_next_writes("can0", 1, ENOBUFS);
    vcan::short_next_writes("can0", 1);
    Captured o = capture([&] { EXPECT_EQ(A::send(c, 0x028905F0, {}, 0, 3), ERR_SUCCESS); });
    EXPECT_EQ(o.out,
              "[SEND] Failed, retry left: 2, errno: 105\n"
              "[SEND] Failed, retry left: 1, errno: 5\n");
    std::vector<can_frame> got = peer.sync_requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].can_id, 0x828905F0u);
}

TEST_F(Channel, InterfaceDown) {
    NEEDS_VIRTUAL_BUS();
    InfyCANComm c("can0");
    open(c);
    ASSERT_TRUE(vcan::set_interface_up("can0", false));
    Captured o = capture([&] { EXPECT_EQ(A::send(c, 0x028905F0, {}, 0, 1), ERR_TIMEOUT); });
    EXPECT_EQ(o.out,
              "[SEND] Failed, retry left: 0, errno: 100\n"
              "CAN send failed: retry count exhausted\n");
    // The failed write took the socket's pending error, as on the kernel;
    // going down once more gives the read one. The failed read does not end
    // the wait; the deadline does. The channel stays open.
    ASSERT_TRUE(vcan::set_interface_up("can0", true));
    ASSERT_TRUE(vcan::set_interface_up("can0", false));
    A::Frame f;
    Captured w = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, f, 100), ERR_TIMEOUT); });
    EXPECT_EQ(w.err.rfind(std::string(driverlines::kRecvNetDown) + "\n", 0), 0u) << w.err;
    EXPECT_NE(w.err.find("[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x5)\n"),
              std::string::npos)
        << w.err;
    EXPECT_TRUE(A::initialized(c));
}

TEST_F(Channel, ReceiveCopiesTheFrameAndSetsItsTimeout) {
    InfyCANComm c("can0");
    open(c);
    std::string why;
    int peer = cantest::open_raw("can0", 100, why);
    ASSERT_GE(peer, 0) << why;
    ASSERT_TRUE(cantest::write_frame(peer, make_frame(0x8289F005, {0x11, 0x22})));

    A::Frame f;
    std::memset(f.data, 0xEE, sizeof(f.data));
    auto before = steady_clock::now();
    Captured o = capture([&] { EXPECT_EQ(A::recv(c, f, 1500), ERR_SUCCESS); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(f.id, 0x8289F005u);
    EXPECT_EQ(f.len, 2);
    const uint8_t want[8] = {0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(f.data, want, 8), 0);
    EXPECT_GE(f.send_time, before);
    EXPECT_LE(f.send_time, steady_clock::now());
    struct timeval tv = rcvtimeo(A::socket_fd(c));
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);

    // Nothing more: a timeout, and the frame keeps what it had.
    A::Frame g;
    g.id = 0x42;
    g.len = 5;
    auto t0 = steady_clock::now();
    Captured t = capture([&] { EXPECT_EQ(A::recv(c, g, 50), ERR_TIMEOUT); });
    EXPECT_GE(ms_since(t0), 40);
    EXPECT_EQ(t.err, std::string(driverlines::kRecvTimeoutHead) + "50ms)\n");
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(g.id, 0x42u);
    EXPECT_EQ(g.len, 5);
    close(peer);
}

// The socket's receive timeout is set only when a receive asks for another
// one; it must still be the one asked for after every change and after the
// channel is closed and opened again (a new socket starts at 200 ms).
TEST_F(Channel, ReceiveTimeoutIsTheOneAskedForAcrossChangesAndReopening) {
    InfyCANComm c("can0");
    std::string why;
    int peer = cantest::open_raw("can0", 100, why);
    ASSERT_GE(peer, 0) << why;
    struct Step {
        bool reopen;
        uint32_t ms;
    };
    const Step steps[] = {{true, 200},  {false, 300}, {false, 300}, {false, 1000},
                          {true, 1000}, {false, 200}, {true, 300}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.ms) + (s.reopen ? " ms after reopening" : " ms"));
        if (s.reopen) {
            capture([&] { c.close_can(); });
            open(c);
        }
        ASSERT_TRUE(cantest::write_frame(peer, make_frame(0x8289F005, {0x01})));
        A::Frame f;
        Captured o = capture([&] { EXPECT_EQ(A::recv(c, f, s.ms), ERR_SUCCESS); });
        EXPECT_EQ(o.out + o.err, "");
        struct timeval tv = rcvtimeo(A::socket_fd(c));
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, long(s.ms));
    }
    close(peer);
}

// Records that no CAN socket delivers, through a datagram socket pair in
// place of the CAN socket: a length code above 8 is cut to 8, and half a
// record is a failed read that leaves the frame as it was.
TEST(ChannelRecords, OversizedLengthIsCutAndShortReadFails) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0) << std::strerror(errno);
    Captured o = capture([&] {
        InfyCANComm c("pair0");
        A::adopt_socket(c, sv[0]);

        can_frame big = make_frame(0x8289F005, {1, 2, 3, 4, 5, 6, 7, 8});
        big.can_dlc = 15;
        ASSERT_EQ(write(sv[1], &big, sizeof(big)), static_cast<ssize_t>(sizeof(big)));
        A::Frame f;
        EXPECT_EQ(A::recv(c, f, 1000), ERR_SUCCESS);
        EXPECT_EQ(f.len, 8);
        const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::memcmp(f.data, want, 8), 0);

        ASSERT_EQ(write(sv[1], &big, sizeof(big) / 2), static_cast<ssize_t>(sizeof(big) / 2));
        A::Frame g;
        g.id = 0x42;
        g.len = 5;
        EXPECT_EQ(A::recv(c, g, 1000), ERR_CAN_SOCKET);
        EXPECT_EQ(g.id, 0x42u);
        EXPECT_EQ(g.len, 5);
    });
    close(sv[1]);
    EXPECT_EQ(o.err, "[RECV] Failed: Input/output error\n");
    EXPECT_EQ(o.out, "CAN interface pair0 closed\n");
}

// A descriptor that takes no socket options: the receive cannot set its
// timeout, says so, and reads nothing.
TEST(ChannelRecords, TimeoutThatCannotBeSetFailsTheReceive) {
    int p[2];
    ASSERT_EQ(pipe(p), 0) << std::strerror(errno);
    Captured o = capture([&] {
        InfyCANComm c("pipe0");
        A::adopt_socket(c, p[0]);
        ASSERT_EQ(write(p[1], "x", 1), 1);
        A::Frame f;
        f.len = 5;
        EXPECT_EQ(A::recv(c, f, 100), ERR_CAN_SOCKET);
        EXPECT_EQ(f.len, 5);
    });
    close(p[1]);
    EXPECT_EQ(o.err, "CAN set temp recv timeout failed: Socket operation on non-socket\n");
    EXPECT_EQ(o.out, "CAN interface pipe0 closed\n");
}

TEST_F(Channel, WaitDropsEverythingButTheFirstMatch) {
    InfyCANComm c("can0");
    open(c);
    std::string why;
    int peer = cantest::open_raw("can0", 100, why);
    ASSERT_GE(peer, 0) << why;
    const can_frame frames[] = {
        make_frame(0x8289F006, {1}),                       // source 6
        make_frame(0x8284F005, {2}),                       // command 4
        make_frame(0x8289F105, {3}),                       // destination 0xF1
        make_frame(0x82C9F005, {4}),                       // device number 11
        make_frame(0x00000123, {5}),                       // standard identifier
        make_frame(0x9E89F005, {0xA1, 0xA2, 0xA3}),        // match, bits 28-26 set
        make_frame(0x8289F005, {0xB1, 0xB2, 0xB3, 0xB4}),  // a second match
    };
    for (const can_frame& fr : frames) {
        ASSERT_TRUE(cantest::write_frame(peer, fr));
    }
    A::Frame resp;
    Captured o = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, resp, 1000), ERR_SUCCESS); });
    EXPECT_EQ(o.err, std::string(driverlines::kNotExtended) + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(resp.id, 0x9E89F005u);  // as delivered, bit 31 included
    EXPECT_EQ(resp.len, 3);
    EXPECT_EQ(resp.data[0], 0xA1);
    EXPECT_EQ(resp.data[2], 0xA3);

    // The second match is still queued for the next wait.
    Captured o2 = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, resp, 1000), ERR_SUCCESS); });
    EXPECT_EQ(o2.out + o2.err, "");
    EXPECT_EQ(resp.id, 0x8289F005u);
    EXPECT_EQ(resp.len, 4);
    close(peer);
}

TEST_F(Channel, WaitTimesOutWithItsLine) {
    InfyCANComm c("can0");
    open(c);
    A::Frame resp;
    resp.id = 0x77;
    auto t0 = steady_clock::now();
    Captured o = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 0x3F, resp, 120), ERR_TIMEOUT); });
    EXPECT_GE(ms_since(t0), 120);
    EXPECT_EQ(resp.id, 0x77u);
    // The last receive runs into its socket timeout, then the wait's line.
    EXPECT_EQ(o.err.rfind(driverlines::kRecvTimeoutHead, 0), 0u) << o.err;
    const std::string tail = "[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x3f)\n";
    ASSERT_GE(o.err.size(), tail.size());
    EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);
    EXPECT_EQ(o.out, "");

    // Timeout 0: the line at once, and nothing is read.
    std::string why;
    int peer = cantest::open_raw("can0", 100, why);
    ASSERT_GE(peer, 0) << why;
    ASSERT_TRUE(cantest::write_frame(peer, make_frame(0x8289F005, {9})));
    Captured z = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, resp, 0), ERR_TIMEOUT); });
    EXPECT_EQ(z.err, "[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x5)\n");
    Captured m = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, resp, 1000), ERR_SUCCESS); });
    EXPECT_EQ(m.out + m.err, "");
    EXPECT_EQ(resp.data[0], 9);  // still there for the next wait
    close(peer);
}

TEST_F(Channel, EachReceiveIsGivenOnlyTheTimeLeft) {
    InfyCANComm c("can0");
    open(c);
    // One frame that does not match, written 300 ms into a 600 ms wait: the
    // receive after it is given what is left of the 600 ms, not 600 again.
    // The bound of 450 leaves 150 ms for this thread to reach the wait.
    std::thread late([] {
        std::string why;
        int fd = cantest::open_raw("can0", 100, why);
        ASSERT_GE(fd, 0) << why;
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_TRUE(cantest::write_frame(fd, make_frame(0x8289F006, {1})));
        close(fd);
    });
    A::Frame resp;
    Captured o = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, resp, 600), ERR_TIMEOUT); });
    late.join();
    std::vector<long> given;  // N of every "[RECV] Timeout (>N ms)" line
    const std::string tag = driverlines::kRecvTimeoutHead;
    for (size_t p = o.err.find(tag); p != std::string::npos; p = o.err.find(tag, p + 1)) {
        given.push_back(std::stol(o.err.substr(p + tag.size())));
    }
    ASSERT_FALSE(given.empty()) << o.err;
    EXPECT_LE(given.front(), 450) << o.err;
    for (long ms : given) {
        EXPECT_GE(ms, 1) << o.err;
    }
    EXPECT_NE(o.err.find("[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x5)\n"),
              std::string::npos)
        << o.err;
}

TEST_F(Channel, UnrelatedTrafficDoesNotExtendTheDeadline) {
    InfyCANComm c("can0");
    open(c);
    // Frames that never match keep arriving, every 5 ms, far longer than the
    // wait may take.
    cantest::Flood flood(make_frame(0x8289F006, {1, 2, 3}), milliseconds(5));
    A::Frame resp;
    auto t0 = steady_clock::now();
    Captured o = capture([&] { EXPECT_EQ(A::wait(c, 10, 9, 5, resp, 300), ERR_TIMEOUT); });
    long long elapsed = ms_since(t0);
    flood.stop();
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 5000);  // one deadline, not one per frame
    EXPECT_NE(o.err.find("[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x5)"),
              std::string::npos);
}

}  // namespace
