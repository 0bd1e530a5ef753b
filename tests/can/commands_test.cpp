// The ten module commands over a CAN bus, against a scripted peer that
// answers from its own thread: what each sends, how answers are decoded, the
// length and format checks, timeouts, and failed sends.
#include <gtest/gtest.h>
#include "vcan.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "can_bus.h"
#include "can_fixture.h"
#include "infy_can_comm.h"
#include "driver_lines.h"

using namespace InfyCAN;
using cantest::capture;
using cantest::Captured;
using cantest::make_frame;
using cantest::Peer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A can_frame holds 8 data bytes whatever its length code says, so all 8 are copied. Bytes past
// can_dlc therefore take part in the comparison, and stray content behind a short request is
// noticed.
std::vector<uint8_t> bytes_of(const can_frame& f) {
    return std::vector<uint8_t>(f.data, f.data + 8);
}

// Each test gets its own fixture object, so the channel is opened anew and no socket state passes
// from one test to the next.
class Commands : public ::testing::Test {
  protected:
    // Where the bus can't be set up the test is skipped with the reason. GTEST_SKIP returns from
    // SetUp at once, so init() isn't tried without a bus, and googletest leaves out the test body
    // but still runs TearDown.
    void SetUp() override {
        std::string why;
        if (!cantest::bus_setup(why)) {
            GTEST_SKIP() << why;
        }
        // ASSERT_EQ inside the lambda returns from the lambda only, so SetUp carries on to the
        // next check. The failure is still recorded as fatal, which keeps the test body from
        // running.
        Captured o = capture([&] { ASSERT_EQ(comm_.init(), ERR_SUCCESS); });
        ASSERT_NE(o.out.find("initialized successfully"), std::string::npos) << o.out << o.err;
    }
    // The channel is closed while its bus still exists, and only then is the bus taken down. The
    // capture keeps what close_can() prints out of the test's output.
    void TearDown() override {
        capture([&] { comm_.close_can(); });
        cantest::bus_teardown();
    }

    InfyCANComm comm_{"can0"};
};

// The result of one call, flattened to text so that one table can check all
// ten operations.
using Call = std::function<std::string(InfyCANComm&)>;

// The code is printed as its number, so the tables hold values such as err=0 for success and
// err=255 for a timeout. Renumbering the enum would break these expectations even if the behaviour
// stayed the same.
std::string str(ErrorCode e) {
    return "err=" + std::to_string(static_cast<int>(e));
}
// A stream's default format gives six significant digits and drops trailing zeros: 400.0f becomes
// "V=400" and -1.5f becomes "V=-1.5". Differences beyond the sixth digit don't show in the text.
std::string str(const VoltCurrData& d) {
    std::ostringstream os;
    os << "V=" << d.voltage << " I=" << d.current << " " << str(d.err);
    return os.str();
}
// Integer fields go through std::to_string, so the comparison is exact up to the top of the 32-bit
// range, as in the row that expects mV=4294967295.
std::string str(const FixedVoltCurrData& d) {
    return "mV=" + std::to_string(d.voltage_mV) + " mA=" + std::to_string(d.current_mA) + " " +
           str(d.err);
}
std::string str(const ModuleCountData& d) {
    return "count=" + std::to_string(d.module_count) + " " + str(d.err);
}
// The flags are printed as 0 or 1, and std::to_string writes even a byte-sized field as a number,
// not as a character.
std::string str(const std::pair<ModuleStatus, ErrorCode>& r) {
    const ModuleStatus& s = r.first;
    return "group=" + std::to_string(s.group_id) + " temp=" + std::to_string(s.temp) +
           " walkin=" + std::to_string(s.walkin_enabled) + " comm=" + std::to_string(s.comm_error) +
           " ot=" + std::to_string(s.over_temp) + " fault=" + std::to_string(s.fault) + " " +
           str(r.second);
}
// target and on repeat what the caller asked for, not what the module reported. Switching group 2
// on and being answered "off" gives ok=0 target=2 on=1, so only ok and err tell whether the
// command took effect.
std::string str(const PowerCtrlResult& r) {
    return "ok=" + std::to_string(r.is_success) + " target=" + std::to_string(r.target_addr) +
           " on=" + std::to_string(r.is_power_on) + " " + str(r.err);
}

// One row of the table: a call, the single request it must write, the scripted answer and the
// expected outcome. Rows are filled in by position, so a field moved or inserted here shifts the
// values in the rows below.
struct Exchange {
    const char* name;
    Call call;
    // What goes out.
    uint32_t sent_id;
    // Kept apart from the data because the two are checked separately: a request may have length 0
    // and must still leave its 8 data bytes at zero.
    uint8_t sent_dlc;
    std::vector<uint8_t> sent_data;  // all 8 bytes
    // The peer's answer; none for a broadcast.
    bool answer;
    // Ignored when answer is false; such rows put NONE here.
    can_frame reply;
    // What comes back.
    std::string result, out, err;
};

// Also the data of the power-on commands: "on" is sent as 0 in byte 0 and "off" as 1, so an "on"
// request differs from an empty one only by its length of 1.
const std::vector<uint8_t> Z8 = {0, 0, 0, 0, 0, 0, 0, 0};
const can_frame NONE = {};

// How to read an identifier, with 0x82C13FF0: the top bit is CAN_EFF_FLAG, bits 22-25 hold the
// device number (11), bits 16-21 the command (1), bits 8-15 the destination (0x3F) and bits 0-7
// the source (0xF0). An answer keeps device number and command and swaps the two addresses, giving
// 0x82C1F03F.
std::vector<Exchange> exchanges() {
    // Values travel high byte first: 43 C8 00 00 is the float 400, and 00 06 1A 80 is 400000 mV.
    // In the two status rows the bits set in 0x40 and 0x92 are exactly those clear in 0xBF and
    // 0x6D, so a flag taken from any other bit of these two bytes would fail both rows.
    // Temperature is a signed byte: 0xF6 is -10.
    return {
        {"sys volt/curr, system",
         [](InfyCANComm& c) { return str(c.read_sys_volt_curr(63, 3, 1000)); }, 0x82C13FF0, 0, Z8,
         true, make_frame(0x82C1F03F, {0x43, 0xC8, 0, 0, 0x41, 0x20, 0, 0}), "V=400 I=10 err=0", "",
         ""},
        {"sys volt/curr, group 5 uses dev 11",
         [](InfyCANComm& c) { return str(c.read_sys_volt_curr(5, 3, 1000)); }, 0x82C105F0, 0, Z8,
         true, make_frame(0x82C1F005, {0xBF, 0xC0, 0, 0, 0, 0, 0, 0}), "V=-1.5 I=0 err=0", "", ""},
        {"sys volt/curr, 0x80 uses dev 10",
         [](InfyCANComm& c) { return str(c.read_sys_volt_curr(0x80, 3, 1000)); }, 0x828180F0, 0, Z8,
         true, make_frame(0x8281F080, {0x43, 0xC8, 0, 0, 0x41, 0x20, 0, 0}), "V=400 I=10 err=0", "",
         ""},
        {"count, system", [](InfyCANComm& c) { return str(c.read_module_count(63, 3, 1000)); },
         0x82823FF0, 8, Z8, true, make_frame(0x8282F03F, {0, 0, 12}), "count=12 err=0",
         "[READ COUNT] System total module count: 12\n", ""},
        {"count, group 1", [](InfyCANComm& c) { return str(c.read_module_count(1, 3, 1000)); },
         0x82C201F0, 8, Z8, true, make_frame(0x82C2F001, {0, 0, 12, 0, 0, 0, 0, 0}),
         "count=12 err=0", "[READ COUNT] Group 1 module count: c\n", ""},
        {"count, group 0x2a",
         [](InfyCANComm& c) { return str(c.read_module_count(0x2A, 3, 1000)); }, 0x82C22AF0, 8, Z8,
         true, make_frame(0x82C2F02A, {0, 0, 0xFF}), "count=255 err=0",
         "[READ COUNT] Group 2a module count: ff\n", ""},
        {"module volt/curr",
         [](InfyCANComm& c) { return str(c.read_module_volt_curr(7, 3, 1000)); }, 0x828307F0, 8, Z8,
         true, make_frame(0x8283F007, {0x43, 0xC8, 0, 0, 0x41, 0x20, 0, 0}), "V=400 I=10 err=0", "",
         ""},
        {"module volt/curr, system",
         [](InfyCANComm& c) { return str(c.read_module_volt_curr(63, 3, 1000)); }, 0x82833FF0, 8,
         Z8, true, make_frame(0x8283F03F, {0x41, 0x20, 0, 0, 0x43, 0xC8, 0, 0}), "V=10 I=400 err=0",
         "", ""},
        {"module mV/mA",
         [](InfyCANComm& c) { return str(c.read_module_volt_curr_fixed(5, 3, 1000)); }, 0x828905F0,
         0, Z8, true, make_frame(0x8289F005, {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10}),
         "mV=400000 mA=10000 err=0", "", ""},
        {"module mV/mA, full range",
         [](InfyCANComm& c) { return str(c.read_module_volt_curr_fixed(0xDF, 3, 1000)); },
         0x8289DFF0, 0, Z8, true, make_frame(0x8289F0DF, {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 1}),
         "mV=4294967295 mA=2147483649 err=0", "", ""},
        {"status, flags set", [](InfyCANComm& c) { return str(c.read_module_status(0, 3, 1000)); },
         0x828400F0, 0, Z8, true,
         make_frame(0x8284F000, {0xFF, 0xFF, 3, 0xFF, 0xF6, 0x40, 0x92, 0xFF}),
         "group=3 temp=-10 walkin=1 comm=1 ot=1 fault=1 err=0", "", ""},
        {"status, flags clear",
         [](InfyCANComm& c) { return str(c.read_module_status(0x3B, 3, 1000)); }, 0x82843BF0, 0, Z8,
         true, make_frame(0x8284F03B, {0, 0, 0x80, 0, 0x19, 0xBF, 0x6D, 0}),
         "group=128 temp=25 walkin=0 comm=0 ot=0 fault=0 err=0", "", ""},
        {"all power off",
         [](InfyCANComm& c) { return str(c.set_all_modules_power(false, 3, 1000)); },
         0x829A3FF0,
         1,
         {1, 0, 0, 0, 0, 0, 0, 0},
         false,
         NONE,
         "ok=1 target=63 on=0 err=0",
         "",
         ""},
        {"all power on", [](InfyCANComm& c) { return str(c.set_all_modules_power(true, 3, 1000)); },
         0x829A3FF0, 1, Z8, false, NONE, "ok=1 target=63 on=1 err=0", "", ""},
        {"group 1 on",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(1, true, 3, 1000)); },
         0x82DA01F0, 1, Z8, true, make_frame(0x82DAF001, {0}), "ok=1 target=1 on=1 err=0",
         "[SET GROUP POWER] Group 1 Power On success\n", ""},
        {"group 0x80 off, state 0x02 counts as off",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(0x80, false, 3, 1000)); },
         0x82DA80F0,
         1,
         {1, 0, 0, 0, 0, 0, 0, 0},
         true,
         make_frame(0x82DAF080, {2}),
         "ok=1 target=128 on=0 err=0",
         "[SET GROUP POWER] Group 80 Power Off success\n",
         ""},
        {"group 2 on, answered off",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(2, true, 3, 1000)); },
         0x82DA02F0, 1, Z8, true, make_frame(0x82DAF002, {1}), "ok=0 target=2 on=1 err=253", "",
         "[SET GROUP POWER] Group 2 state mismatch: expected On, actual Off\n"},
        {"group 0xff off, answered on",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(0xFF, false, 3, 1000)); },
         0x82DAFFF0,
         1,
         {1, 0, 0, 0, 0, 0, 0, 0},
         true,
         make_frame(0x82DAF0FF, {0, 7}),
         "ok=0 target=255 on=0 err=253",
         "",
         "[SET GROUP POWER] Group ff state mismatch: expected Off, actual On\n"},
        {"group answer empty",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(3, true, 3, 1000)); },
         0x82DA03F0, 1, Z8, true, make_frame(0x82DAF003, {}), "ok=0 target=3 on=1 err=253", "",
         "[SET GROUP POWER] Group response len invalid: 0 (need >=1)\n"},
        {"module 5 on", [](InfyCANComm& c) { return str(c.set_module_power(5, true, 3)); },
         0x829A05F0, 1, Z8, true, make_frame(0x829AF005, {}), "err=0",
         "[SET MODULE POWER] Module 5 Power On success\n", ""},
        {"module 0x3b off",
         [](InfyCANComm& c) { return str(c.set_module_power(0x3B, false, 3)); },
         0x829A3BF0,
         1,
         {1, 0, 0, 0, 0, 0, 0, 0},
         true,
         make_frame(0x829AF03B, {1}),
         "err=0",
         "[SET MODULE POWER] Module 3b Power Off success\n",
         ""},
        {"setpoint module 0",
         [](InfyCANComm& c) { return str(c.set_module_volt_curr(0, 400.0f, 10.0f, 3, 1000)); },
         0x829C00F0,
         8,
         {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10},
         true,
         make_frame(0x829CF000, {}),
         "err=0",
         "[SET] Module 0 volt/curr success: 400V, 10A\n",
         ""},
        {"setpoint truncates to whole mV and mA",
         [](InfyCANComm& c) {
             // 52.3456 V is 52345.6 mV and goes out as 52345 (0xCC79); rounding would give 52346.
             // 0.0009 A is 0.9 mA and goes out as 0. The success line still shows the values as
             // the caller gave them.
             return str(c.set_module_volt_curr(0x1B, 52.3456f, 0.0009f, 3, 1000));
         },
         0x829C1BF0,
         8,
         {0, 0, 0xCC, 0x79, 0, 0, 0, 0},
         true,
         make_frame(0x829CF01B, {1, 2}),
         "err=0",
         "[SET] Module 1b volt/curr success: 52.3456V, 0.0009A\n",
         ""},
        {"system setpoint 12.3456 V is 12345 mV",
         [](InfyCANComm& c) {
             // 12345.6 mV is cut to 12345, which is 0x3039. The system setpoint thus follows the
             // same truncation as the module setpoint.
             return str(c.set_sys_total_volt_curr(3, 12.3456f, 0.0009f, 3, 1000));
         },
         0x82DB03F0,
         8,
         {0, 0, 0x30, 0x39, 0, 0, 0, 0},
         true,
         make_frame(0x82DBF003, {}),
         "err=0",
         "[SET] Group 3 sys volt/curr success: 12.3456V, 0.0009A\n",
         ""},
        {"setpoint limits",
         [](InfyCANComm& c) { return str(c.set_module_volt_curr(0xDF, 1000.0f, 133.0f, 3, 1000)); },
         0x829CDFF0,
         8,
         {0, 0x0F, 0x42, 0x40, 0, 0x02, 0x07, 0x88},
         true,
         make_frame(0x829CF0DF, {}),
         "err=0",
         "[SET] Module df volt/curr success: 1000V, 133A\n",
         ""},
        {"setpoint every module",
         [](InfyCANComm& c) { return str(c.set_module_volt_curr(63, 40.0f, 0.0f, 3, 1000)); },
         0x829C3FF0,
         8,
         {0, 0, 0x9C, 0x40, 0, 0, 0, 0},
         false,
         NONE,
         "err=0",
         "",
         ""},
        {"system setpoint broadcast",
         [](InfyCANComm& c) { return str(c.set_sys_total_volt_curr(63, 750.0f, 120.0f, 3, 1000)); },
         0x82DB3FF0,
         8,
         {0, 0x0B, 0x71, 0xB0, 0, 0x01, 0xD4, 0xC0},
         false,
         NONE,
         "err=0",
         "[SET] Broadcast sys volt/curr: 750V, 120A (no response)\n",
         ""},
        {"system setpoint group 1",
         [](InfyCANComm& c) { return str(c.set_sys_total_volt_curr(1, 400.0f, 10.0f, 3, 1000)); },
         0x82DB01F0,
         8,
         {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10},
         true,
         make_frame(0x82DBF001, {}),
         "err=0",
         "[SET] Group 1 sys volt/curr success: 400V, 10A\n",
         ""},
        {"system setpoint, largest current",
         [](InfyCANComm& c) {
             // 4294967 A is 4294967000 mA, but floats of that size lie 256 apart, so the product
             // becomes 4294967040, or 0xFFFFFF00. That still fits 32 bits; the next whole ampere,
             // 4294968, doesn't and is refused in RefusedArgumentsSendNothing.
             return str(c.set_sys_total_volt_curr(0x2A, 5.0f, 4294967.0f, 3, 1000));
         },
         0x82DB2AF0,
         8,
         {0, 0, 0x13, 0x88, 0xFF, 0xFF, 0xFF, 0x00},
         true,
         make_frame(0x82DBF02A, {}),
         "err=0",
         "[SET] Group 2a sys volt/curr success: 5V, 4.29497e+06A\n",
         ""},
    };
}

// Runs the rows one after another on the same channel, so an answer left over from one row could
// also disturb the next.
TEST_F(Commands, EachOperationSendsAndDecodes) {
    for (const Exchange& x : exchanges()) {
        SCOPED_TRACE(x.name);
        // The handler refers to the row by reference, which holds because the peer is created and
        // destroyed within one pass of the loop. For a broadcast it returns an empty list, so the
        // call must succeed without an answer.
        Peer peer([&](const can_frame&) {
            return x.answer ? std::vector<can_frame>{x.reply} : std::vector<can_frame>{};
        });
        // Checked before the call, because a peer that didn't start would otherwise show up as a
        // misleading timeout.
        ASSERT_TRUE(peer.ok());
        std::string result;
        Captured o = capture([&] { result = x.call(comm_); });
        EXPECT_EQ(result, x.result);
        EXPECT_EQ(o.out, x.out);
        EXPECT_EQ(o.err, x.err);
        std::vector<can_frame> sent = peer.sync_requests();
        // The retry count is 3, yet one request is expected: an answered or broadcast command
        // isn't repeated. The check is an ASSERT because the lines below index sent[0], which must
        // not happen on an empty list.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].can_id, x.sent_id) << std::hex << sent[0].can_id;
        EXPECT_EQ(sent[0].can_dlc, x.sent_dlc);
        EXPECT_EQ(bytes_of(sent[0]), x.sent_data);
    }
}

TEST_F(Commands, AnswersOnlyFromTheAddressedSource) {
    // Answers from every other source, device number, command or destination
    // first, then the right one: only the right one counts.
    Peer peer([](const can_frame&) {
        // Each frame carries its own numbers, so a wrongly accepted one can be told from the
        // voltage reported. The fourth has the very identifier of the request, with destination 5
        // and source 0xF0. The last one uses 5 and 6, so swapped voltage and current would show
        // too.
        return std::vector<can_frame>{
            make_frame(0x8289F004, {0, 0, 0, 1, 0, 0, 0, 1}),  // module 4
            make_frame(0x82C9F005, {0, 0, 0, 2, 0, 0, 0, 2}),  // device number 11
            make_frame(0x8283F005, {0, 0, 0, 3, 0, 0, 0, 3}),  // command 3
            make_frame(0x828905F0, {0, 0, 0, 4, 0, 0, 0, 4}),  // to module 5
            make_frame(0x8289F005, {0, 0, 0, 5, 0, 0, 0, 6}),
        };
    });
    FixedVoltCurrData d;
    Captured o = capture([&] { d = comm_.read_module_volt_curr_fixed(5, 3, 1000); });
    EXPECT_EQ(d.err, ERR_SUCCESS);
    EXPECT_EQ(d.voltage_mV, 5u);
    EXPECT_EQ(d.current_mA, 6u);
    // Frames that don't match are passed over without a line on either stream.
    EXPECT_EQ(o.out + o.err, "");
}

// A remote frame (RTR) with an answer's identifier carries no data: it is no
// answer, and the wait goes on until the real one or the deadline. Its
// length code asks for 8 bytes, so taking it would read zero bytes as the
// measurement.
TEST_F(Commands, RemoteFrameWithTheAnswerIdIsNoAnswer) {
    can_frame remote = make_frame(0x8289F005 | CAN_RTR_FLAG, {});
    // The length code is set by hand because the frame is built from an empty list, while the case
    // needs a remote frame that claims 8 bytes.
    remote.can_dlc = 8;
    const can_frame real = make_frame(0x8289F005, {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10});
    // The first row shows that the remote frame doesn't end the wait with a result, the second
    // that it doesn't spoil the real answer behind it.
    struct Row {
        const char* name;
        std::vector<can_frame> answers;
        std::string result;
    } rows[] = {
        {"remote frame, then nothing", {remote}, "mV=0 mA=0 err=255"},
        {"remote frame, then the answer", {remote, real}, "mV=400000 mA=10000 err=0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Peer peer([&](const can_frame&) { return r.answers; });
        std::string result;
        // The timeout is kept at 200 ms because the first row has to wait it out in full.
        Captured o = capture([&] { result = str(comm_.read_module_volt_curr_fixed(5, 3, 200)); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(o.out, "");
        // Two scripted answers mean the real one is among them, and then nothing may be printed to
        // standard error.
        if (r.answers.size() == 2) {
            EXPECT_EQ(o.err, "");
        } else {
            // Searched for and not compared whole, since standard error may hold other lines from
            // the wait as well.
            EXPECT_NE(o.err.find("[WAIT] Response timeout (dev_id=0xa, cmd=0x9, src=0x5)\n"),
                      std::string::npos)
                << o.err;
        }
        // Neither the remote frame nor the timeout makes the channel send the request again.
        EXPECT_EQ(peer.sync_requests().size(), 1u);
    }
}

// Has no field for standard output: the test expects that to stay empty for each row.
struct BadAnswer {
    const char* name;
    Call call;
    can_frame reply;
    std::string result, err;
};

TEST_F(Commands, ShortOrMalformedAnswersGiveZeroValues) {
    // One byte short of the required 8, with a complete first value: 43 C8 11 11 would read as
    // about 400.13 V. A parser that decoded what it could before checking the length would return
    // a nonzero voltage here.
    const std::vector<uint8_t> seven = {0x43, 0xC8, 0x11, 0x11, 0x41, 0x20, 0x11};
    // The measurements and the status need 8 bytes, the count needs 3. In the two rows with a bad
    // byte 0 or 1 the count byte is 5, so the expected count=0 shows that the answer was rejected
    // and not merely read as zero.
    const BadAnswer rows[] = {
        {"sys, 7 bytes", [](InfyCANComm& c) { return str(c.read_sys_volt_curr(63, 3, 1000)); },
         make_frame(0x82C1F03F, seven), "V=0 I=0 err=253",
         "[PARSE] Sys data len invalid: 7 (need >=8)\n"},
        {"module, 7 bytes", [](InfyCANComm& c) { return str(c.read_module_volt_curr(1, 3, 1000)); },
         make_frame(0x8283F001, seven), "V=0 I=0 err=253",
         "[PARSE] Module data len invalid: 7 (need >=8)\n"},
        {"fixed, 7 bytes",
         [](InfyCANComm& c) { return str(c.read_module_volt_curr_fixed(1, 3, 1000)); },
         make_frame(0x8289F001, seven), "mV=0 mA=0 err=253",
         "[PARSE] Fixed data len invalid: 7 (need >=8)\n"},
        {"status, 7 bytes", [](InfyCANComm& c) { return str(c.read_module_status(1, 3, 1000)); },
         make_frame(0x8284F001, {0xFF, 0xFF, 3, 0xFF, 0xF6, 0x40, 0x92}),
         "group=0 temp=0 walkin=0 comm=0 ot=0 fault=0 err=253",
         "[PARSE] Status data len invalid: 7 (need >=8)\n"},
        {"status, empty", [](InfyCANComm& c) { return str(c.read_module_status(1, 3, 1000)); },
         make_frame(0x8284F001, {}), "group=0 temp=0 walkin=0 comm=0 ot=0 fault=0 err=253",
         "[PARSE] Status data len invalid: 0 (need >=8)\n"},
        {"count, 2 bytes", [](InfyCANComm& c) { return str(c.read_module_count(63, 3, 1000)); },
         make_frame(0x8282F03F, {0, 0}), "count=0 err=253",
         "[READ COUNT] Response len invalid: 2 (need >=3)\n"},
        {"count, byte 0 set", [](InfyCANComm& c) { return str(c.read_module_count(63, 3, 1000)); },
         make_frame(0x8282F03F, {1, 0, 5}), "count=0 err=253",
         "[READ COUNT] Response format invalid: Byte0=1, Byte1=0 (expected 0x00,0x00)\n"},
        {"count, byte 1 set", [](InfyCANComm& c) { return str(c.read_module_count(2, 3, 1000)); },
         make_frame(0x82C2F002, {0, 0xAB, 5, 0, 0, 0, 0, 0}), "count=0 err=253",
         "[READ COUNT] Response format invalid: Byte0=0, Byte1=ab (expected 0x00,0x00)\n"},
    };
    for (const BadAnswer& r : rows) {
        SCOPED_TRACE(r.name);
        Peer peer([&](const can_frame&) { return std::vector<can_frame>{r.reply}; });
        std::string result;
        Captured o = capture([&] { result = r.call(comm_); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(o.err, r.err);
        // A successful count prints its line to standard output, so an empty stream also shows
        // that no success was reported for a rejected answer.
        EXPECT_EQ(o.out, "");
    }
}

// wait_line names the device number, command and source the channel was waiting for; the fixed
// words before it are added by the test.
struct Silent {
    const char* name;
    Call call;
    std::string result;
    std::string wait_line;  // the channel's timeout line
    std::string extra_err;  // the operation's own line after it, if any
};

// No peer is created here, so the requests stay unanswered and each call runs into its 100 ms
// limit.
TEST_F(Commands, NoAnswerTimesOutWithZeroValues) {
    // Two operations are left out: set_all_modules_power succeeds without an answer, and
    // set_module_power takes no timeout argument and has its own test below.
    const Silent rows[] = {
        {"sys", [](InfyCANComm& c) { return str(c.read_sys_volt_curr(63, 3, 100)); },
         "V=0 I=0 err=255", "(dev_id=0xb, cmd=0x1, src=0x3f)", ""},
        {"count", [](InfyCANComm& c) { return str(c.read_module_count(63, 3, 100)); },
         "count=0 err=255", "(dev_id=0xa, cmd=0x2, src=0x3f)",
         "[READ COUNT] Wait response failed: Comm Timeout\n"},
        {"module", [](InfyCANComm& c) { return str(c.read_module_volt_curr(0x80, 3, 100)); },
         "V=0 I=0 err=255", "(dev_id=0xa, cmd=0x3, src=0x80)", ""},
        {"fixed", [](InfyCANComm& c) { return str(c.read_module_volt_curr_fixed(2, 3, 100)); },
         "mV=0 mA=0 err=255", "(dev_id=0xa, cmd=0x9, src=0x2)", ""},
        {"status", [](InfyCANComm& c) { return str(c.read_module_status(2, 3, 100)); },
         "group=0 temp=0 walkin=0 comm=0 ot=0 fault=0 err=255", "(dev_id=0xa, cmd=0x4, src=0x2)",
         ""},
        {"group power",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(4, true, 3, 100)); },
         "ok=0 target=4 on=1 err=255", "(dev_id=0xb, cmd=0x1a, src=0x4)",
         "[SET GROUP POWER] Wait group response failed: Comm Timeout\n"},
        {"setpoint", [](InfyCANComm& c) { return str(c.set_module_volt_curr(2, 400, 10, 3, 100)); },
         "err=255", "(dev_id=0xa, cmd=0x1c, src=0x2)", ""},
        {"system setpoint",
         [](InfyCANComm& c) { return str(c.set_sys_total_volt_curr(2, 400, 10, 3, 100)); },
         "err=255", "(dev_id=0xb, cmd=0x1b, src=0x2)", ""},
    };
    for (const Silent& r : rows) {
        SCOPED_TRACE(r.name);
        std::string result;
        Captured o = capture([&] { result = r.call(comm_); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(o.out, "");
        const std::string tail = "[WAIT] Response timeout " + r.wait_line + "\n" + r.extra_err;
        // rfind with position 0 is a "starts with" check. Together with the check of the tail it
        // fixes the beginning and the end of the output and leaves open what stands between them.
        EXPECT_EQ(o.err.rfind(driverlines::kRecvTimeoutHead, 0), 0u) << o.err;
        // Guards the subtraction below: with output shorter than the tail the unsigned difference
        // would wrap and substr would throw.
        ASSERT_GE(o.err.size(), tail.size()) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);
    }
}

TEST_F(Commands, ModulePowerWaitsAFixed200ms) {
    // The module answers too late for 200 ms, though in time for any longer
    // timeout a caller might use elsewhere.
    Peer peer([](const can_frame& req) {
        // Sleeps on the peer's own thread, so the call under test keeps waiting meanwhile.
        std::this_thread::sleep_for(milliseconds(500));
        // Takes the destination byte of the request as the source of the answer: 0x829A05F0
        // shifted right by 8 ends in 05, which gives 0x829AF005. The answer is valid in all but
        // its timing.
        return std::vector<can_frame>{make_frame(0x829AF000 | (req.can_id >> 8 & 0xFF), {0})};
    });
    auto t0 = steady_clock::now();
    ErrorCode e;
    Captured o = capture([&] { e = comm_.set_module_power(5, true, 3); });
    long long elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_EQ(e, ERR_TIMEOUT);
    // Only a lower bound is checked, because a busy machine may add any amount of delay. That the
    // wait ended before the answer at 500 ms follows from the ERR_TIMEOUT above.
    EXPECT_GE(elapsed, 200);
    EXPECT_EQ(o.out, "");
    // The first receive is given the whole 200 ms (or a millisecond less).
    const std::string timeout = driverlines::kRecvTimeoutHead;
    // Either figure is accepted because the remaining time may already have dropped below 200 ms,
    // and so been cut to 199, when the first receive starts.
    EXPECT_TRUE(o.err.rfind(timeout + "200ms)\n", 0) == 0 ||
                o.err.rfind(timeout + "199ms)\n", 0) == 0)
        << o.err;
    EXPECT_NE(o.err.find("[WAIT] Response timeout (dev_id=0xa, cmd=0x1a, src=0x5)\n"),
              std::string::npos);
}

// The answer comes 300 ms after the request, against a limit of 100 ms. It carries 1 mV and 1 mA,
// so the zeros expected below can't have come from it.
TEST_F(Commands, LateAnswerIsNotTaken) {
    Peer peer([](const can_frame&) {
        std::this_thread::sleep_for(milliseconds(300));
        return std::vector<can_frame>{make_frame(0x8289F005, {0, 0, 0, 1, 0, 0, 0, 1})};
    });
    FixedVoltCurrData d;
    capture([&] { d = comm_.read_module_volt_curr_fixed(5, 3, 100); });
    EXPECT_EQ(d.err, ERR_TIMEOUT);
    EXPECT_EQ(d.voltage_mV, 0u);
    EXPECT_EQ(d.current_mA, 0u);
}

// Answers for the same device number, command and source already waiting
// in the socket before the request is written (late answers to earlier
// requests) are dropped: the exchange returns the answer that came after
// its request. A standard-id frame among them still gives its line.
TEST_F(Commands, AnswersWaitingBeforeTheRequestAreNotTaken) {
    // Atomic because the handler counts on the peer's thread while the test reads the total from
    // its own.
    std::atomic<int> n{0};
    Peer peer([&n](const can_frame& req) {
        // The peer shares the bus and also receives the stale frames written below. Answering
        // those would add replies that no request asked for. The mask removes the flag bits, so
        // 0x828905F0 is compared as 0x028905F0.
        if ((req.can_id & CAN_EFF_MASK) != 0x028905F0) {
            return std::vector<can_frame>{};  // a stale frame, no request
        }
        // The number of the request is coded into its answer: 0x03E8 is 1000, so the first request
        // is answered with 1001 mV and the second with 1002. Each result can thus be matched to
        // its own request.
        const int k = ++n;
        return std::vector<can_frame>{
            make_frame(0x8289F005, {0, 0, 0x03, static_cast<uint8_t>(0xE8 + k), 0, 0, 0, 1})};
    });
    ASSERT_TRUE(peer.ok());
    std::string why;
    const int other = cantest::open_raw("can0", 100, why);
    ASSERT_GE(other, 0) << why;
    // The stale answers match the coming request in device number, command and source and carry 0,
    // 1 and 2 mV, so only their time of arrival tells them from the real one.
    for (uint8_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(cantest::write_frame(other, make_frame(0x8289F005, {0, 0, 0, k, 0, 0, 0, 2})));
    }
    ASSERT_TRUE(cantest::write_frame(other, make_frame(0x123, {5})));
    peer.sync_requests();  // every stale frame is in the channel's queue too
    FixedVoltCurrData first, second;
    // Two exchanges in a row: the second shows that the first left neither a stale frame nor its
    // own answer behind.
    const Captured o = capture([&] {
        first = comm_.read_module_volt_curr_fixed(5, 3, 500);
        second = comm_.read_module_volt_curr_fixed(5, 3, 500);
    });
    ::close(other);
    EXPECT_EQ(first.err, ERR_SUCCESS);
    EXPECT_EQ(first.voltage_mV, 1001u) << "a stale answer was taken";
    EXPECT_EQ(second.err, ERR_SUCCESS);
    EXPECT_EQ(second.voltage_mV, 1002u);
    // The line is expected exactly once, so the standard-id frame is used up by the first exchange
    // and not met again by the second.
    EXPECT_EQ(o.err, "Invalid CAN frame: not extended frame (29bit required)\n");
    EXPECT_EQ(n.load(), 2);
}

TEST_F(Commands, RetryCountZeroSendsNothing) {
    Peer peer;
    VoltCurrData d;
    // With no tries allowed nothing is written, and the call returns the same code as an
    // unanswered request. Its message is what tells the two apart: this one goes to standard
    // output, while a receive timeout is reported on standard error.
    Captured o = capture([&] { d = comm_.read_sys_volt_curr(63, 0, 100); });
    EXPECT_EQ(d.err, ERR_TIMEOUT);
    EXPECT_EQ(d.voltage, 0.0f);
    EXPECT_EQ(o.out, "CAN send failed: retry count exhausted\n");
    EXPECT_EQ(o.err, "");
    ModuleCountData n;
    // read_module_count adds a line of its own after the channel's, where read_sys_volt_curr
    // leaves it at the channel's line.
    o = capture([&] { n = comm_.read_module_count(63, 0, 100); });
    EXPECT_EQ(n.err, ERR_TIMEOUT);
    EXPECT_EQ(o.out,
              "CAN send failed: retry count exhausted\n"
              "[READ COUNT] Send request failed: Comm Timeout\n");
    EXPECT_TRUE(peer.sync_requests().empty());
}

TEST_F(Commands, RefusedArgumentsSendNothing) {
    Peer peer([](const can_frame&) { return std::vector<can_frame>{}; });
    // Comparisons with NaN are false, so a range check written as "below the minimum or above the
    // maximum" would let it through. It is tried once as a voltage and once as a current.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The capture only silences the messages; the test checks the codes and that nothing reached
    // the bus.
    capture([&] {
        EXPECT_EQ(comm_.read_module_count(60, 3, 100).err, ERR_DATA_INVALID);
        // 63 addresses the whole system and is accepted by set_module_volt_curr, but not by the
        // command that switches a single module.
        EXPECT_EQ(comm_.set_module_power(63, true, 3), ERR_DATA_INVALID);
        EXPECT_EQ(comm_.set_group_modules_power(0, true, 3, 100).err, ERR_DATA_INVALID);
        EXPECT_EQ(comm_.set_module_volt_curr(0, nan, 10.0f, 3, 100), ERR_DATA_INVALID);
        // Just outside the accepted range: the exchange table sends 40 V, and 133 A passes there
        // where the next line's 133.01 A is refused.
        EXPECT_EQ(comm_.set_module_volt_curr(0, 39.99f, 10.0f, 3, 100), ERR_DATA_INVALID);
        EXPECT_EQ(comm_.set_module_volt_curr(0, 400.0f, 133.01f, 3, 100), ERR_DATA_INVALID);
        EXPECT_EQ(comm_.set_sys_total_volt_curr(1, 400.0f, nan, 3, 100), ERR_DATA_INVALID);
        // 4294968 A would be about 4294968000 mA, above the 32-bit maximum of 4294967295, so it
        // has to be refused before the conversion to an unsigned integer.
        EXPECT_EQ(comm_.set_sys_total_volt_curr(1, 400.0f, 4294968.0f, 3, 100), ERR_DATA_INVALID);
        EXPECT_EQ(comm_.set_sys_total_volt_curr(1, 800.0f, 10.0f, 3, 100), ERR_DATA_INVALID);
    });
    EXPECT_TRUE(peer.sync_requests().empty());
}

struct FailedSend {
    const char* name;
    Call call;
    std::string result, out, err;
};

TEST_F(Commands, FailedSendsReturnTheSendCode) {
    NEEDS_VIRTUAL_BUS();
    // What the channel prints when both tries of a retry count of 2 fail: the first number runs
    // down from 1 to 0, and 105 is the value of ENOBUFS on common Linux platforms.
    const std::string lines = driverlines::send_failed(1, 105) + "\n" +
                              driverlines::send_failed(0, 105) + "\n" +
                              "CAN send failed: retry count exhausted\n";
    // The operation's own line doesn't go to the same stream throughout: count and all-power print
    // theirs to standard output after the channel's lines, group power prints its line to standard
    // error. The setpoint rows use address 63, and a failed broadcast must not print a success
    // line.
    const FailedSend rows[] = {
        {"sys", [](InfyCANComm& c) { return str(c.read_sys_volt_curr(63, 2, 100)); },
         "V=0 I=0 err=255", lines, ""},
        {"count", [](InfyCANComm& c) { return str(c.read_module_count(63, 2, 100)); },
         "count=0 err=255", lines + "[READ COUNT] Send request failed: Comm Timeout\n", ""},
        {"status", [](InfyCANComm& c) { return str(c.read_module_status(1, 2, 100)); },
         "group=0 temp=0 walkin=0 comm=0 ot=0 fault=0 err=255", lines, ""},
        {"all power", [](InfyCANComm& c) { return str(c.set_all_modules_power(true, 2, 100)); },
         "ok=0 target=63 on=1 err=255",
         lines + "[SET ALL POWER] Send broadcast command failed: Comm Timeout\n", ""},
        {"group power",
         [](InfyCANComm& c) { return str(c.set_group_modules_power(7, false, 2, 100)); },
         "ok=0 target=7 on=0 err=255", lines,
         "[SET GROUP POWER] Send group command failed: Comm Timeout\n"},
        {"module power", [](InfyCANComm& c) { return str(c.set_module_power(1, true, 2)); },
         "err=255", lines, ""},
        {"setpoint",
         [](InfyCANComm& c) { return str(c.set_module_volt_curr(63, 400, 10, 2, 100)); }, "err=255",
         lines, ""},
        {"system setpoint",
         [](InfyCANComm& c) { return str(c.set_sys_total_volt_curr(63, 400, 10, 2, 100)); },
         "err=255", lines, ""},
    };
    // One peer spans all rows, so the check after the loop covers each of them.
    Peer peer;
    for (const FailedSend& r : rows) {
        SCOPED_TRACE(r.name);
        // Arms as many failures as the call has tries. With one fewer the second try would reach
        // the bus, and with one more the leftover would hit the next row's first write.
        vcan::fail_next_writes("can0", 2, ENOBUFS);
        std::string result;
        Captured o = capture([&] { result = r.call(comm_); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, r.err);  // nothing is awaited after a failed send
    }
    // A failed write must not leave a frame on the bus, so the peer has seen nothing after all the
    // rows.
    EXPECT_TRUE(peer.sync_requests().empty());
}

}  // namespace
