// The adapter between a fake driver side (one end of a socketpair, where
// the kernel's slcan driver would be) and a wire on the in-process virtual
// bus, where this test plays the modules with its own raw socket.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modsim/modsim.h"
#include "slcan/adapter.h"
#include "slcan/slcan_text.h"
#include "vcan/vcan.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs the adapter's loop on a second thread and checks it from outside, through three channels:
// slcan lines on a stream, frames on the wire, and text commands that each get one reply line. The
// fixture sets up a new bus and adapter for each test, then ends the loop by shutting the driver
// side down. Because the channels are independent, tests wait for a reply, a record or a status
// before a step that relies on it. The text codec is tested by itself, without the thread.
struct can_frame frame(uint32_t id, std::vector<uint8_t> data) {
    struct can_frame f;
    std::memset(&f, 0, sizeof f);
    // The id carries its own flags: callers OR in CAN_EFF_FLAG or CAN_RTR_FLAG, and nothing is
    // derived from the number's size.
    f.can_id = id;
    f.len = static_cast<uint8_t>(data.size());
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes. The
    // data must fit the 8 bytes of a classic frame.
    if (!data.empty()) {
        std::memcpy(f.data, data.data(), data.size());
    }
    return f;
}

// Opens one more node on wire0; the caller owns the descriptor. The interface must exist already,
// since its index is looked up here for the bind.
int wire_socket() {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    EXPECT_GE(fd, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "wire0");
    EXPECT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), 0);
    struct sockaddr_can a;
    std::memset(&a, 0, sizeof a);
    a.can_family = AF_CAN;
    a.can_ifindex = ifr.ifr_ifindex;
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    return fd;
}

class Adapter : public ::testing::Test {
  protected:
    void SetUp() override {
        // The interface has to be added before wire_socket() asks for its index.
        vcan::reset();
        vcan::add_interface("wire0");
        adapter_wire_ = wire_socket();
        modules_ = wire_socket();
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        driver_ = sp[0];
        serial_ = sp[1];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        control_ = sp[0];
        adapter_control_ = sp[1];
        // The name needs its namespace, as the fixture is called Adapter too.
        adapter_.reset(new slcan::Adapter(serial_, adapter_wire_, nullptr));
        // Started last, because the loop uses the descriptors and adapter_ from its first moment.
        // The same socket serves as command input and reply output.
        thread_ = std::thread(
            [this] { run_ok_ = adapter_->run(adapter_control_, adapter_control_, &run_error_); });
    }
    void TearDown() override {
        // Hanging up the driver side is what makes run() return; without it the join would wait
        // forever.
        shutdown(driver_, SHUT_RDWR);
        // The join comes before the result is read, as the thread writes run_ok_ and run_error_,
        // and before the closes, so the loop cannot touch a closed descriptor.
        thread_.join();
        EXPECT_TRUE(run_ok_) << run_error_;
        for (int fd : {driver_, serial_, control_, adapter_control_, adapter_wire_, modules_})
            close(fd);
    }

    // The driver writes these lines.
    void to_adapter(const std::string& lines) {
        ASSERT_EQ(write(driver_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // Sends one command and blocks, without a timeout, until its reply line is complete; returns
    // it without the newline. Reading byte by byte leaves anything after the newline in the socket
    // for the next call.
    std::string command(const std::string& c) {
        const std::string line = c + "\n";
        EXPECT_EQ(write(control_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string reply;
        char ch;
        while (read(control_, &ch, 1) == 1 && ch != '\n')
            reply += ch;
        return reply;
    }
    // Lines the adapter wrote to the driver until `want` came (or `ms`
    // passed), that one included.
    std::vector<std::string> lines_until(const std::string& want, int ms = 2000) {
        std::vector<std::string> got;
        const auto end = Clock::now() + milliseconds(ms);
        // On a timeout the lines collected so far are returned, so a `want` that does not come,
        // such as "never", gathers everything written within `ms`.
        while (Clock::now() < end) {
            size_t cr;
            // Records end in a carriage return. Bytes after the last one, or after the wanted
            // line, stay in pending_ for the next call.
            while ((cr = pending_.find('\r')) != std::string::npos) {
                got.push_back(pending_.substr(0, cr));
                pending_.erase(0, cr + 1);
                // An empty `want` means "the next line, whatever it is": the text goes to
                // pending_line_ and an empty last element signals success, which lines() tells
                // apart from the empty vector of a timeout.
                if (want.empty()) {
                    pending_line_ = got.back();
                    got.back() = "";
                    return got;
                }
                if (got.back() == want)
                    return got;
            }
            struct pollfd p = {driver_, POLLIN, 0};
            // The short wait lets the loop look at its deadline about every 20 ms while the line
            // is silent.
            if (poll(&p, 1, 20) == 1) {
                char buf[256];
                const ssize_t n = read(driver_, buf, sizeof buf);
                if (n > 0)
                    pending_.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }
    // `n` lines the adapter wrote to the driver (fewer if `ms` passed).
    std::vector<std::string> lines(size_t n, int ms = 2000) {
        std::vector<std::string> got;
        while (got.size() < n) {
            // The time limit applies to each line anew, so the whole call may take up to `n` times
            // `ms`.
            const std::vector<std::string> one = lines_until("", ms);
            if (one.empty() || one.back() != "")
                return got;
            got.push_back(pending_line_);
        }
        return got;
    }
    // Sends "O" and waits until the adapter took it.
    void open_channel() {
        to_adapter("O\r");
        // The "O" and the status command travel on different sockets, so their order of arrival is
        // not fixed; status is asked again for about a second.
        for (int i = 0; i < 100 && command("status").rfind("status open", 0) != 0; ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(command("status").rfind("status open", 0), 0u);
    }
    // Waits until the adapter holds `n` frames in its mailbox.
    bool holds(size_t n) {
        // The spaces on both sides keep a wait for 3 from matching 30 or 13.
        const std::string want = " held " + std::to_string(n) + " ";
        for (int i = 0; i < 100; ++i) {
            if (command("status").find(want) != std::string::npos)
                return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    // A frame from the wire within `ms`; false when none came.
    bool wire_read(struct can_frame* f, int ms = 1000) {
        struct pollfd p = {modules_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        return read(modules_, f, sizeof *f) == sizeof *f;
    }
    void module_sends(const struct can_frame& f) {
        ASSERT_EQ(write(modules_, &f, sizeof f), static_cast<ssize_t>(sizeof f));
    }

    // Two socketpairs: the test keeps driver_ and control_, the adapter gets serial_ and
    // adapter_control_.
    int driver_ = -1, serial_ = -1, control_ = -1, adapter_control_ = -1;
    int adapter_wire_ = -1, modules_ = -1;
    std::unique_ptr<slcan::Adapter> adapter_;
    std::thread thread_;
    // Written by the adapter's thread; read only after the join.
    bool run_ok_ = false;
    std::string run_error_;
    std::string pending_;
    std::string pending_line_;
};

const std::string kRequest = "T028905F00";  // module 5, voltage and current
// kRequest as a frame: the eight digits 028905F0 are the id, the last 0 the length. Change both
// together.
const struct can_frame kRequestFrame = frame(CAN_EFF_FLAG | 0x028905F0, {});

// Compares only the `len` bytes in use, so leftovers behind them do not matter; the id comparison
// includes the flags.
bool same(const struct can_frame& a, const struct can_frame& b) {
    return a.can_id == b.can_id && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

TEST(SlcanText, FramesBothWays) {
    const struct {
        const char* line;
        struct can_frame f;
    } cases[] = {
        {"T028905F00", frame(CAN_EFF_FLAG | 0x028905F0, {})},
        {"T0289F005800061A8000002710",
         frame(CAN_EFF_FLAG | 0x0289F005, {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10})},
        {"t7FF20102", frame(0x7FF, {1, 2})},
        {"R1FFFFFFF3", frame(CAN_EFF_FLAG | CAN_RTR_FLAG | 0x1FFFFFFF, {0, 0, 0})},
        {"r0010", frame(CAN_RTR_FLAG | 0x001, {})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slcan::encode_frame(c.f), c.line);
        struct can_frame got;
        ASSERT_TRUE(slcan::decode_frame(c.line, &got)) << c.line;
        EXPECT_EQ(got.can_id, c.f.can_id) << c.line;
        EXPECT_EQ(got.len, c.f.len) << c.line;
        // A remote frame's line has a length but no data: R1FFFFFFF3 ends after the 3, so there
        // are no bytes to compare.
        if (!(c.f.can_id & CAN_RTR_FLAG)) {
            EXPECT_TRUE(same(got, c.f)) << c.line;
        }
    }
    // Among these, T028905F1 has eight id digits but no length, T028905F1001 has two digits after
    // length 0, and t8000 and T2FFFFFFF0 have ids beyond 11 and 29 bits.
    for (const char* bad : {"", "T028905F", "T028905F9", "T028905F1", "T028905F1001", "t8000",
                            "T2FFFFFFF0", "T0289G5F00", "x028905F00", "t12"}) {
        struct can_frame got;
        EXPECT_FALSE(slcan::decode_frame(bad, &got)) << bad;
    }
    // The state letter is followed by two counters of three digits each: 0 and 128 give 000128.
    EXPECT_EQ(slcan::state_record('p', 0, 128), "sp000128");
    EXPECT_EQ(slcan::error_record("a"), "e1a");
}

TEST_F(Adapter, PassesFramesBothWaysOnlyWhileOpen) {
    // Must be dropped, not kept for later: otherwise the request would reach the wire twice below
    // and the second read would not find 0x123.
    to_adapter(kRequest + "\r");
    struct can_frame f;
    EXPECT_FALSE(wire_read(&f, 100)) << "a closed channel sent a frame";
    to_adapter("C\rS4\rO\r" + kRequest + "\rt12320102\r");
    ASSERT_TRUE(wire_read(&f));
    EXPECT_TRUE(same(f, kRequestFrame));
    ASSERT_TRUE(wire_read(&f));
    EXPECT_TRUE(same(f, frame(0x123, {1, 2})));
    module_sends(frame(CAN_EFF_FLAG | 0x0289F005, {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10}));
    EXPECT_EQ(lines_until("T0289F005800061A8000002710").back(), "T0289F005800061A8000002710");
}

TEST_F(Adapter, PacesFramesAtTheWiresBitRate) {
    open_channel();
    std::string burst;
    const int n = 10;
    for (int i = 0; i < n; ++i)
        burst += "T0289F005800061A8000002710\r";
    // Taken before the write, so the bound covers every frame, the first included: 10 x 139 x 8 us
    // is 11.12 ms. A busy host can only lengthen this.
    const auto t0 = Clock::now();
    to_adapter(burst);
    struct can_frame f;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(wire_read(&f)) << "frame " << i;
    const auto took = Clock::now() - t0;
    // 8-byte frames of 139 bits, 8 us each, one after the other.
    EXPECT_GE(took, n * modsim::frame_bits(8) * std::chrono::microseconds(8));
}

TEST_F(Adapter, UnpoweredModulesGiveAckErrorsThenErrorPassiveAndTheFrameWaits) {
    open_channel();
    EXPECT_EQ(command("unpowered on"), "ok unpowered on");
    to_adapter(kRequest + "\r");
    std::vector<std::string> got = lines_until("sp000128");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "e1a");
    EXPECT_EQ(got.back(), "sp000128");
    const std::vector<std::string> states = [&] {
        std::vector<std::string> s;
        for (const auto& l : got)
            if (l[0] == 's') {
                s.push_back(l);
            }
        return s;
    }();
    // At 8 a failed attempt, the twelfth reaches 96 (warning) and the sixteenth 128 (passive).
    // Each change is reported once.
    EXPECT_EQ(states, (std::vector<std::string>{"sw000096", "sp000128"}));
    struct can_frame f;
    EXPECT_FALSE(wire_read(&f, 200)) << "a frame went out with nobody to acknowledge it";
    // Error-passive stays: no more state records, the counter stays.
    got = lines_until("never", 300);
    for (const auto& l : got)
        EXPECT_EQ(l, "e1a");
    // More frames: the mailbox takes 3, the rest waits on the line.
    for (int i = 1; i <= 5; ++i)
        to_adapter("T028905F010" + std::to_string(i) + "\r");
    // Six frames have been sent by now, the request and five with the numbers 1 to 5 as data,
    // which make their order checkable below.
    EXPECT_TRUE(holds(3));
    EXPECT_NE(command("status").find("tx_errors 128"), std::string::npos);
    // Power back: everything goes out, late, in order.
    EXPECT_EQ(command("unpowered off"), "ok unpowered off");
    ASSERT_TRUE(wire_read(&f));
    EXPECT_TRUE(same(f, kRequestFrame));
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(wire_read(&f)) << i;
        EXPECT_TRUE(same(f, frame(CAN_EFF_FLAG | 0x028905F0, {static_cast<uint8_t>(i)}))) << i;
    }
    // The first frame acknowledged takes the counter from 128 to 127, back from error-passive to
    // warning.
    EXPECT_EQ(lines_until("sw000127").back(), "sw000127");
}

TEST_F(Adapter, ShortTakesItBusOffUntilClosedAndOpenedAfterRecovery) {
    open_channel();
    EXPECT_EQ(command("busoff"), "ok busoff");
    EXPECT_EQ(lines_until("sb000256"),
              (std::vector<std::string>{"e1b", "sw000096", "sp000128", "sb000256"}));
    // Sent only after sb000256 was seen, so both frames are certain to meet a controller that is
    // bus-off.
    to_adapter(kRequest + "\r");
    module_sends(frame(CAN_EFF_FLAG | 0x0289F005, {1}));
    struct can_frame f;
    EXPECT_FALSE(wire_read(&f, 200)) << "a bus-off controller sent";
    EXPECT_TRUE(lines_until("never", 200).empty()) << "a bus-off controller received";
    // Re-opened while the short lasts: bus-off again at the first frame.
    to_adapter("C\rS4\rO\r" + kRequest + "\r");
    std::vector<std::string> got = lines_until("sb000256");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "e1b");
    EXPECT_EQ(got.back(), "sb000256");
    EXPECT_FALSE(wire_read(&f, 100));
    // Recovery ends the short; the channel needs C and O still.
    EXPECT_EQ(command("recover"), "ok recover (bus-off until the channel is closed and opened)");
    to_adapter(kRequest + "\r");
    EXPECT_FALSE(wire_read(&f, 100));
    to_adapter("C\rS4\rO\r" + kRequest + "\r");
    ASSERT_TRUE(wire_read(&f));
    EXPECT_TRUE(same(f, kRequestFrame));
}

TEST_F(Adapter, ErrorBurstsAreReportedAndTheFrameGoesAfterThem) {
    open_channel();
    const struct {
        const char* cmd;
        std::vector<std::string> lines;
    } cases[] = {
        {"errors crc 2", {"e1c", "e1c"}},
        {"errors stuff 1", {"e1s"}},
        // 8 a frame on a counter at 22 (16 + 8 less one a frame sent): the
        // tenth makes error-warning.
        {"errors form 12",
         {"e1f", "e1f", "e1f", "e1f", "e1f", "e1f", "e1f", "e1f", "e1f", "e1f", "sw000102", "e1f",
          "e1f"}},
    };
    // The cases share one adapter and its error counter, so their order matters: 16 - 1 = 15, then
    // 15 + 8 - 1 = 22, then 22 + 80 = 102 at the tenth error, where the ninth gave 94.
    for (const auto& c : cases) {
        EXPECT_EQ(command(c.cmd), std::string("ok ") + c.cmd);
        to_adapter(kRequest + "\r");
        struct can_frame f;
        ASSERT_TRUE(wire_read(&f)) << c.cmd;
        EXPECT_TRUE(same(f, kRequestFrame));
        EXPECT_EQ(lines(c.lines.size()), c.lines) << c.cmd;
    }
    // A module's frame hit once: reported, then delivered.
    EXPECT_EQ(command("errors crc 1"), "ok errors crc 1");
    module_sends(frame(CAN_EFF_FLAG | 0x0289F005, {7}));
    // The exact list also shows that the bursts above left no extra record behind.
    EXPECT_EQ(lines_until("T0289F005107"), (std::vector<std::string>{"e1c", "T0289F005107"}));
}

TEST_F(Adapter, SlowAdapterDelaysEachFrame) {
    open_channel();
    EXPECT_EQ(command("slow 80"), "ok slow 80");
    auto t0 = Clock::now();
    to_adapter(kRequest + "\r");
    struct can_frame f;
    ASSERT_TRUE(wire_read(&f));
    EXPECT_GE(Clock::now() - t0, milliseconds(80));
    // Restarted so that the direction towards the driver is measured alone; the delay set above
    // still applies.
    t0 = Clock::now();
    module_sends(frame(CAN_EFF_FLAG | 0x0289F005, {7}));
    EXPECT_EQ(lines_until("T0289F005107").back(), "T0289F005107");
    EXPECT_GE(Clock::now() - t0, milliseconds(80));
}

// The channel stays closed here, as commands are answered without it. Each further reply, and the
// check of run_ok_ at the end, shows that a refusal does not stop the loop.
TEST_F(Adapter, RefusesUnknownCommands) {
    for (const char* bad :
         {"unpowered", "unpowered maybe", "errors bit 3", "errors crc -1", "slow x", "reboot"})
        EXPECT_EQ(command(bad).rfind("error ", 0), 0u) << bad;
}

}  // namespace
