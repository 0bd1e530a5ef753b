// Identifier layout, codecs, the protocol layer's error texts, the address
// check, and every refusal that happens before a frame is built. No bus: the
// refusals run on a channel that was never opened, so an argument that got
// past its check would show up as ERR_CAN_SOCKET and a "CAN send failed" line.
#include "infy_can_comm.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "can_test_access.h"
#include "driver_lines.h"

using namespace InfyCAN;
using A = InfyCANCommTestAccess;

namespace {

// Copies the object representation, so two floats can be compared bit by bit. Comparing them with
// == would fail for equal NaNs and could not tell -0.0 from 0.0.
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

// The inverse of bits_of: it gives the float that has exactly these bits, including NaN payloads
// that no arithmetic expression would produce reliably.
float float_of(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof(f));
    return f;
}

// A line that prints a number in hexadecimal switches its stream back to
// decimal before it ends. Forced back after the check so that one fault does
// not spill into later rows.
void expect_streams_decimal() {
    // Masking with basefield looks at the number base alone, so other format flags on the stream
    // do not affect the check.
    EXPECT_EQ(std::cout.flags() & std::ios::basefield, std::ios::dec) << "std::cout left in hex";
    EXPECT_EQ(std::cerr.flags() & std::ios::basefield, std::ios::dec) << "std::cerr left in hex";
    std::cout << std::dec;
    std::cerr << std::dec;
}

// The four fields sit at bits 22, 16, 8 and 0. For the first row 10<<22 is 0x02800000, 9<<16 is
// 0x00090000, 5<<8 is 0x0500 and 240 is 0xF0, together 0x028905F0. The device takes four bits and
// the command six, so 0x1A is cut to 0xA and 0x49 to 9. The extended-frame flag, bit 31, is not
// part of the result.
TEST(CanId, BuildKeepsOnlyFieldBits) {
    struct Row {
        uint8_t dev, cmd, dst, src;
        uint32_t want;
    } rows[] = {
        {10, 9, 5, 240, 0x028905F0},
        {0x1A, 0x49, 5, 240, 0x028905F0},  // high bits of dev and cmd dropped
        {11, 2, 63, 240, 0x02C23FF0},
        {10, 2, 63, 240, 0x02823FF0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0x03FFFFFF},  // bits 31-26 never set
        {0, 0, 0, 0, 0x00000000},
    };
    for (const Row& r : rows) {
        // Unary plus promotes the uint8_t to int; without it the stream would print a character
        // instead of a number.
        EXPECT_EQ(build_can_id(r.dev, r.cmd, r.dst, r.src), r.want)
            << std::hex << "dev=" << +r.dev << " cmd=" << +r.cmd;
    }
}

// Bit 31 marks an extended frame and is set in each row, as parse_can_id requires. Below it only
// bits 25 to 0 carry fields: 0x0289F005 splits into device 10, command 9, destination 0xF0 and
// source 5, whatever bits 30 to 26 hold.
TEST(CanId, ParseIgnoresUnusedBitsAndFlags) {
    struct Row {
        uint32_t word;
        uint8_t dev, cmd, dst, src;
    } rows[] = {
        {0x8289F005, 10, 9, 240, 5},    {0x9E89F005, 10, 9, 240, 5},  // bits 28-26 set
        {0xC289F005, 10, 9, 240, 5},                                  // remote flag
        {0xA289F005, 10, 9, 240, 5},                                  // error flag
        {0xFFFFFFFF, 15, 63, 255, 255}, {0x80000000, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        // No row expects 0x77, so an output that the parser failed to write cannot pass for a
        // correct one.
        uint8_t dev = 0x77, cmd = 0x77, dst = 0x77, src = 0x77;
        testing::internal::CaptureStderr();
        bool ok = parse_can_id(r.word, dev, cmd, dst, src);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(ok) << std::hex << r.word;
        EXPECT_EQ(dev, r.dev) << std::hex << r.word;
        EXPECT_EQ(cmd, r.cmd) << std::hex << r.word;
        EXPECT_EQ(dst, r.dst) << std::hex << r.word;
        EXPECT_EQ(src, r.src) << std::hex << r.word;
    }
}

// Bit 31 alone decides: 0x7FFFFFFF has every other bit set and is still refused, and 0x0289F005
// would be a good identifier if it carried the flag.
TEST(CanId, ParseRefusesStandardFrameAndLeavesOutputs) {
    for (uint32_t word : {0x0289F005u, 0x00000123u, 0x7FFFFFFFu}) {
        // Four different start values, so a refused call that overwrites an output, or swaps two
        // of them, is noticed below.
        uint8_t dev = 1, cmd = 2, dst = 3, src = 4;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool ok = parse_can_id(word, dev, cmd, dst, src);
        // Both captures end before the first check, because googletest prints its failure messages
        // to standard output and an open capture would swallow them.
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << std::hex << word;
        EXPECT_EQ(err, std::string(driverlines::kNotExtended) + "\n");
        EXPECT_EQ(out, "");
        EXPECT_EQ(dev, 1);
        EXPECT_EQ(cmd, 2);
        EXPECT_EQ(dst, 3);
        EXPECT_EQ(src, 4);
    }
}

// Each pattern is compared through its bits, since a NaN never equals itself. The NaNs here are
// all quiet ones (bit 22 set): passing a signalling NaN as a float can change its bits on some
// hardware, which would say nothing about the codec.
TEST(Codec, FloatBitPatternsBothWays) {
    // Bit patterns, most significant byte first on the bus. NaNs and
    // infinities must pass through unchanged.
    const uint32_t patterns[] = {
        0x43C80000,  // 400.0
        0x41200000,  // 10.0
        0xBFC00000,  // -1.5
        0x00000000,  // 0.0
        0x80000000,  // -0.0
        0x7F800000,  // +inf
        0xFF800000,  // -inf
        0x7FC00000,  // quiet NaN
        0x7FC12345,  // NaN with payload
        0xFFC00001,  // negative NaN
        0x00000001,  // smallest subnormal
    };
    for (uint32_t p : patterns) {
        // The expected bytes come from shifts on the integer, so they are the same on a host of
        // either byte order: 0x43C80000 gives 43, C8, 00, 00.
        const uint8_t bytes[4] = {static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
                                  static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
        EXPECT_EQ(bits_of(can_bytes_to_float(bytes)), p) << std::hex << p;
        EXPECT_EQ(float_to_can_bytes(float_of(p)), std::vector<uint8_t>(bytes, bytes + 4))
            << std::hex << p;
    }
    // Two cases written out by hand, independent of the shifts and helpers above. 400 is 1.5625
    // times 2^8, so the exponent field is 127 + 8 = 135 and the leading bytes are 43 C8.
    const uint8_t b400[4] = {0x43, 0xC8, 0x00, 0x00};
    EXPECT_EQ(can_bytes_to_float(b400), 400.0f);
    EXPECT_EQ(float_to_can_bytes(-1.5f), (std::vector<uint8_t>{0xBF, 0xC0, 0x00, 0x00}));
}

// 750000 is 0x000BB71B0 without its extra zeros, that is, bytes 00 0B 71 B0. The value 0x01020304
// has four different bytes, so any wrong order shows, and the rows with the top bit set catch a
// sign that spreads while the bytes are joined.
TEST(Codec, Uint32BigEndianBothWays) {
    struct Row {
        uint32_t value;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {750000, {0x00, 0x0B, 0x71, 0xB0}},     {400000, {0x00, 0x06, 0x1A, 0x80}},
        {0x01020304, {0x01, 0x02, 0x03, 0x04}}, {0, {0, 0, 0, 0}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}, {0x80000001, {0x80, 0x00, 0x00, 0x01}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(uint32_to_big_endian(r.value), r.bytes) << r.value;
        EXPECT_EQ(big_endian_to_uint32(r.bytes.data()), r.value) << r.value;
    }
}

// The last four rows have no text of their own and take the fallback, which prints the code in
// lower-case hexadecimal without padding: 1 becomes 0x1 and 200 becomes 0xc8. The 0x02 of the
// invalid command keeps its leading zero. Codes 1 and 252 lie right beside known ones.
TEST(ErrorText, ProtocolTable) {
    struct Row {
        unsigned code;
        const char* text;
    } rows[] = {
        {0, "Success"},
        {2, "Invalid Command (0x02)"},
        {3, "Invalid Address/Data"},
        {7, "Module Starting"},
        {253, "Response Format Mismatch"},
        {254, "CAN Socket Error"},
        {255, "Comm Timeout"},
        {1, "Unknown Error (0x1)"},
        {16, "Unknown Error (0x10)"},
        {200, "Unknown Error (0xc8)"},
        {252, "Unknown Error (0xfc)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(error_text(static_cast<ErrorCode>(r.code)), r.text) << r.code;
    }
}

TEST(Address, ValidRanges) {
    // The counter is wider than the address on purpose: a uint8_t wraps from 255 to 0, so the
    // condition a < 256 would hold forever.
    for (unsigned a = 0; a < 256; ++a) {
        bool want = a <= 59 || a == 63 || (a >= 128 && a <= 223);
        EXPECT_EQ(is_valid_module_addr(static_cast<uint8_t>(a)), want) << a;
    }
    // The boundaries, spelled out.
    for (uint8_t a : {0, 59, 63, 128, 223}) {
        EXPECT_TRUE(is_valid_module_addr(a)) << +a;
    }
    for (uint8_t a : {60, 62, 64, 127, 224, 255}) {
        EXPECT_FALSE(is_valid_module_addr(a)) << +a;
    }
}

// Building the object must not open a socket, and a descriptor of -1 stands for a closed channel.
// Closing a channel that is not open has to be harmless, also when repeated.
TEST(Channel, ConstructedClosedAndSilent) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner block ends the object's life while both captures are still running, so the
        // destructor's silence is checked along with the rest.
        InfyCANComm c("can0");
        EXPECT_EQ(A::socket_fd(c), -1);
        EXPECT_FALSE(A::initialized(c));
        c.close_can();
        c.close_can();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// On a machine whose kernel has no CAN (this test links no virtual bus), the
// socket itself cannot be made: init says so and stays closed.
TEST(Channel, SocketCreateFailureLeavesItClosed) {
    // The probe tries to make a raw CAN socket itself, to find out which outcome this machine can
    // show. Where it succeeds the failure cannot be provoked, so the probe is closed and the test
    // skipped.
    int probe = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "the kernel offers CAN sockets here";
    }
    // errno has to be read straight after the failed call, before another library call can change
    // it. Its text is then expected in the line that init prints.
    const std::string why = std::strerror(errno);
    InfyCANComm c("can0");
    // The second round shows that a failed init leaves nothing behind: the same call gives the
    // same error and line, and the channel is still closed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.init(), ERR_CAN_SOCKET);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "CAN socket create failed: " + why + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(A::socket_fd(c), -1);
        EXPECT_FALSE(A::initialized(c));
    }
}

TEST(Channel, ClosedChannelRefusesSendAndReceive) {
    InfyCANComm c("can0");
    // The retry count makes no difference on a closed channel, be it negative, zero or positive:
    // the refusal comes at once and its line is printed a single time.
    for (int retry : {-1, 0, 3}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(A::send(c, 0x028905F0, {}, 0, retry), ERR_CAN_SOCKET);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "CAN send failed: interface not initialized\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // The frame gets recognisable contents first, so the checks at the end can show that a refused
    // receive leaves the caller's frame alone.
    A::Frame f;
    f.id = 0x1234;
    f.len = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(A::recv(c, f, 100), ERR_CAN_SOCKET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CAN recv failed: interface not initialized\n");
    EXPECT_EQ(f.id, 0x1234u);
    EXPECT_EQ(f.len, 3);
}

// The time limit is looked at before the channel is. With nothing left to wait, the result is
// ERR_TIMEOUT and not the ERR_CAN_SOCKET that a receive on a closed channel returns, and the
// caller's frame keeps its contents. The line prints the awaited fields in hexadecimal, 10 as 0xa.
TEST(Channel, WaitWithZeroTimeoutReadsNothing) {
    InfyCANComm c("can0");  // closed: a read attempt would add a "recv failed" line
    A::Frame f;
    f.id = 0x55;
    testing::internal::CaptureStderr();
    EXPECT_EQ(A::wait(c, 10, 9, 0x3F, f, 0), ERR_TIMEOUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x3f)\n");
    EXPECT_EQ(f.id, 0x55u);
}

// ---- Refusals before anything is built ----

struct Outcome {
    ErrorCode err;
    // For a read, tells whether the values returned next to the error are all zero, so that a
    // caller who overlooks the error does not see a stale or random reading. Operations that only
    // set something return no values and put true here.
    bool values_zero;
};

// One operation that takes an address, wrapped so that the address is its only free argument. The
// two tests that loop over these rows can then treat reads and settings alike.
struct AddressedOp {
    const char* name;
    std::function<Outcome(InfyCANComm&, uint8_t)> run;
    const char* address_line;  // followed by the address in hex
};

// Builds the rows for both address tests. The other arguments are chosen to be acceptable, for
// instance 400 V and 10 A, which lie within the module limits as well as the system limits, so a
// refusal can only come from the address. A new operation with an address check needs a row here
// to be covered.
std::vector<AddressedOp> addressed_ops() {
    return {
        {"read_sys_volt_curr",
         [](InfyCANComm& c, uint8_t a) {
             VoltCurrData d = c.read_sys_volt_curr(a, 3, 100);
             return Outcome{d.err, d.voltage == 0.0f && d.current == 0.0f};
         },
         "Invalid group address: 0x"},
        {"read_module_count",
         [](InfyCANComm& c, uint8_t a) {
             ModuleCountData d = c.read_module_count(a, 3, 100);
             return Outcome{d.err, d.module_count == 0};
         },
         "[READ COUNT] Invalid target address: 0x"},
        {"read_module_volt_curr",
         [](InfyCANComm& c, uint8_t a) {
             VoltCurrData d = c.read_module_volt_curr(a, 3, 100);
             return Outcome{d.err, d.voltage == 0.0f && d.current == 0.0f};
         },
         "Invalid module address: 0x"},
        {"read_module_volt_curr_fixed",
         [](InfyCANComm& c, uint8_t a) {
             FixedVoltCurrData d = c.read_module_volt_curr_fixed(a, 3, 100);
             return Outcome{d.err, d.voltage_mV == 0 && d.current_mA == 0};
         },
         "Invalid module address: 0x"},
        {"read_module_status",
         [](InfyCANComm& c, uint8_t a) {
             // This read returns a pair of status and error, where the other reads carry the error
             // inside their result.
             auto r = c.read_module_status(a, 3, 100);
             const ModuleStatus& s = r.first;
             return Outcome{r.second, s.group_id == 0 && s.temp == 0 && !s.walkin_enabled &&
                                          !s.comm_error && !s.over_temp && !s.fault};
         },
         "Invalid module address: 0x"},
        {"set_module_power",
         [](InfyCANComm& c, uint8_t a) {
             return Outcome{c.set_module_power(a, true, 3), true};
         },
         "[SET MODULE POWER] Invalid module address: 0x"},
        {"set_module_volt_curr",
         [](InfyCANComm& c, uint8_t a) {
             return Outcome{c.set_module_volt_curr(a, 400.0f, 10.0f, 3, 100), true};
         },
         "Invalid module address: 0x"},
        {"set_sys_total_volt_curr",
         [](InfyCANComm& c, uint8_t a) {
             return Outcome{c.set_sys_total_volt_curr(a, 400.0f, 10.0f, 3, 100), true};
         },
         "Invalid group address: 0x"},
    };
}

// The bad addresses are edges of the three refused ranges, 60 to 62, 64 to 127 and 224 to 255.
// ERR_DATA_INVALID with the address line alone shows that the check came before any use of the
// channel, which would have added a line of its own.
TEST(Refusal, BadAddressesRefusedBeforeTheChannel) {
    InfyCANComm c("can0");
    struct Bad {
        uint8_t addr;
        const char* hex;
    } bad[] = {{60, "3c"}, {62, "3e"}, {64, "40"}, {127, "7f"}, {224, "e0"}, {255, "ff"}};
    for (const AddressedOp& op : addressed_ops()) {
        for (const Bad& b : bad) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            Outcome o = op.run(c, b.addr);
            std::string err = testing::internal::GetCapturedStderr();
            std::string out = testing::internal::GetCapturedStdout();
            // Checked after every single call, as each of these error lines prints its address in
            // hexadecimal through a shared stream.
            expect_streams_decimal();
            std::string want = std::string(op.address_line) + b.hex;
            // This operation ends its line with a hint at the broadcast call, whichever address
            // was refused, not only for 63.
            if (std::string(op.name) == "set_module_power") {
                want += " (use set_all_modules_power for broadcast)";
            }
            EXPECT_EQ(o.err, ERR_DATA_INVALID) << op.name << " " << +b.addr;
            EXPECT_TRUE(o.values_zero) << op.name << " " << +b.addr;
            EXPECT_EQ(err, want + "\n") << op.name;
            EXPECT_EQ(out, "") << op.name;
        }
    }
}

// The counterpart to the test above: the first and last address of each accepted range, and 63,
// must get past the check. On a closed channel that shows as ERR_CAN_SOCKET and the send line in
// place of the address line.
TEST(Refusal, ValidAddressesReachTheClosedChannel) {
    InfyCANComm c("can0");
    for (const AddressedOp& op : addressed_ops()) {
        for (uint8_t a : {0, 59, 63, 128, 223}) {
            if (a == 63 && std::string(op.name) == "set_module_power") {
                continue;  // refused: broadcast has its own operation
            }
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            Outcome o = op.run(c, a);
            std::string err = testing::internal::GetCapturedStderr();
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(o.err, ERR_CAN_SOCKET) << op.name << " " << +a;
            EXPECT_TRUE(o.values_zero) << op.name << " " << +a;
            EXPECT_EQ(err, "CAN send failed: interface not initialized\n") << op.name;
            // Only the count read names the send failure itself.
            if (std::string(op.name) == "read_module_count") {
                // This extra line goes to standard output, while the send failure itself goes to
                // standard error. Its ending is the text that error_text gives for the socket
                // error.
                EXPECT_EQ(out, "[READ COUNT] Send request failed: CAN Socket Error\n");
            } else {
                EXPECT_EQ(out, "") << op.name;
            }
        }
    }
}

// Address 63 passes is_valid_module_addr, so this operation needs a check of its own to keep a
// command for one module from switching all of them.
TEST(Refusal, ModulePowerRefusesBroadcast) {
    InfyCANComm c("can0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.set_module_power(63, false, 3), ERR_DATA_INVALID);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SET MODULE POWER] Invalid module address: 0x3f (use set_all_modules_power for "
              "broadcast)\n");
    expect_streams_decimal();
}

// Groups follow a different rule from module addresses: only 0 and 63 are refused. 62, 64 and 255
// pass here, although is_valid_module_addr turns them down.
TEST(Refusal, GroupPowerChecksGroupBeforeChannel) {
    InfyCANComm c("can0");
    for (uint8_t g : {0, 63}) {
        testing::internal::CaptureStderr();
        PowerCtrlResult r = c.set_group_modules_power(g, true, 3, 100);
        std::string err = testing::internal::GetCapturedStderr();
        expect_streams_decimal();
        EXPECT_FALSE(r.is_success);
        // The result repeats the requested target and direction even when nothing was sent, so a
        // caller can report what was refused.
        EXPECT_EQ(r.target_addr, g);
        EXPECT_TRUE(r.is_power_on);
        EXPECT_EQ(r.err, ERR_DATA_INVALID);
        EXPECT_EQ(err, std::string("[SET GROUP POWER] Invalid group ID: 0x") +
                           (g == 0 ? "0" : "3f") + " (group ID starts from 1, not 0 or 0x3F)\n");
    }
    // Every other group passes the check, and then meets the closed channel.
    for (uint8_t g : {1, 62, 64, 0x80, 255}) {
        testing::internal::CaptureStderr();
        // Switches off where the loop above switches on, so is_power_on is seen to follow the
        // argument. The expected line is the operation's own and not the one from the send path,
        // so it tests the channel before it tries to send.
        PowerCtrlResult r = c.set_group_modules_power(g, false, 3, 100);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[SET GROUP POWER] CAN interface not initialized\n");
        EXPECT_FALSE(r.is_success);
        EXPECT_EQ(r.target_addr, g);
        EXPECT_FALSE(r.is_power_on);
        EXPECT_EQ(r.err, ERR_CAN_SOCKET);
    }
}

TEST(Refusal, AllPowerOnClosedChannel) {
    InfyCANComm c("can0");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PowerCtrlResult r = c.set_all_modules_power(true, 3, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SET ALL POWER] CAN interface not initialized\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(r.is_success);
    // The call takes no address; the result names the broadcast address 63 as its target.
    EXPECT_EQ(r.target_addr, 63);
    EXPECT_TRUE(r.is_power_on);
    EXPECT_EQ(r.err, ERR_CAN_SOCKET);
}

// Every ordered comparison with NaN is false, so a check of the form "below the minimum or above
// the maximum" lets NaN through. The limit tests below use both constants to make sure such values
// are refused.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Both ends of each range belong to it: 40 and 1000 V, 0 and 133 A. Negative zero counts as zero,
// because -0.0 < 0 is false. Address 0 is valid, so the setpoints alone decide.
TEST(Refusal, ModuleSetpointLimits) {
    InfyCANComm c("can0");
    struct Row {
        float v, i;
        bool accepted;
    } rows[] = {
        {40.0f, 10.0f, true},    {1000.0f, 10.0f, true},  {400.0f, 0.0f, true},
        {400.0f, 133.0f, true},  {400.0f, -0.0f, true},   {39.99f, 10.0f, false},
        {1000.1f, 10.0f, false}, {400.0f, -0.01f, false}, {400.0f, 133.01f, false},
        {kNaN, 10.0f, false},    {400.0f, kNaN, false},   {kInf, 10.0f, false},
        {400.0f, kInf, false},   {-kInf, 10.0f, false},
    };
    for (const Row& r : rows) {
        testing::internal::CaptureStderr();
        ErrorCode e = c.set_module_volt_curr(0, r.v, r.i, 3, 100);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.accepted) {
            EXPECT_EQ(e, ERR_CAN_SOCKET) << r.v << " " << r.i;
            EXPECT_EQ(err, "CAN send failed: interface not initialized\n");
        } else {
            EXPECT_EQ(e, ERR_DATA_INVALID) << r.v << " " << r.i;
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(err.rfind("Invalid param: Volt(", 0), 0u) << err;
            EXPECT_EQ(err.find("CAN send failed"), std::string::npos) << err;
        }
    }
    // The full text, once: it names both values with their ranges, although only the voltage is
    // out of range here.
    testing::internal::CaptureStderr();
    c.set_module_volt_curr(0, 39.99f, 10.0f, 3, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Invalid param: Volt(39.99V) out of [40,1000], Curr(10A) out of [0,133]\n");
}

// The voltage range is 5 to 750 V, ends included. The current has no fixed maximum, but its value
// in milliamperes must fit 32 bits. Floats just below 2^32 are 256 apart, so 4294967 A times 1000
// rounds to 4294967040 and fits, while 4294967.5 A rounds to 4294967296, one more than the largest
// uint32_t. Converting that float to uint32_t would be undefined, so the refusal has to come
// before the conversion.
TEST(Refusal, SystemSetpointLimits) {
    InfyCANComm c("can0");
    struct Row {
        float v, i;
        bool accepted;
    } rows[] = {
        {5.0f, 10.0f, true},         {750.0f, 120.0f, true}, {400.0f, 0.0f, true},
        {400.0f, 4294967.0f, true},  // 4294967040 mA after the single-precision product
        {4.99f, 10.0f, false},       {750.1f, 10.0f, false}, {400.0f, -0.5f, false},
        {400.0f, 4294967.5f, false},  // the single-precision product is exactly 2^32
        {400.0f, 4294968.0f, false},  // milliamperes beyond 32 bits
        {400.0f, 1e30f, false},      {400.0f, kInf, false},  {kNaN, 10.0f, false},
        {400.0f, kNaN, false},
    };
    for (const Row& r : rows) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ErrorCode e = c.set_sys_total_volt_curr(1, r.v, r.i, 3, 100);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "");
        if (r.accepted) {
            EXPECT_EQ(e, ERR_CAN_SOCKET) << r.v << " " << r.i;
            EXPECT_EQ(err, "CAN send failed: interface not initialized\n");
        } else {
            EXPECT_EQ(e, ERR_DATA_INVALID) << r.v << " " << r.i;
            EXPECT_EQ(err.rfind("Invalid sys param: Volt(", 0), 0u) << err;
            EXPECT_EQ(err.find("CAN send failed"), std::string::npos) << err;
        }
    }
    // One wording covers both values: the voltage breaks its limit here, and the line still quotes
    // the current.
    testing::internal::CaptureStderr();
    c.set_sys_total_volt_curr(1, 800.0f, 10.0f, 3, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Invalid sys param: Volt(800V) out of [5,750], TotalCurr(10A) < 0\n");
}

}  // namespace
