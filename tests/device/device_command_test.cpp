// Control commands through DeviceIoControl: setpoints (51), switching all
// modules on or off (53) and the read-back of the last outcome, against the
// simulated modules.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "driver_lines.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;

// The refusal lines, newline included. Several tests compare the whole output with them, so they
// must match the driver's text byte for byte. This one is for a member that is there but cannot be
// read as a number.
const char kBadNumber[] = "ZQN:电压电流解析错误\n";
// For text that is valid JSON but lacks a member, has it as null, or is no object at all.
const char kNoMembers[] = "ZQN:下发无电压，或无电流\n";
// For text that does not parse, and also for a buffer whose pointer or size is unusable.
const char kBadJson[] = "ZQN:0x1C: JSON格式错误\n";
const char kActRefused[] = "ZQN:WRITE_ACT 未初始化\n";

// What a call gave back: its return value and the byte count it wrote through the last parameter.
struct Outcome {
    int ret;
    int bytes;
};

Outcome set_vc(QXRChargerZQN& d, const std::string& json) {
    // A value the driver would not give, so a count it forgot to write shows up as 77 instead of
    // the expected 0.
    int bytes = 77;
    const int ret = d.DeviceIoControl(QXRChargerZQN::WRITE_V_C, json.data(),
                                      static_cast<int>(json.size()), nullptr, 0, bytes);
    return {ret, bytes};
}

// The two bytes start at an odd address on purpose.
Outcome power(QXRChargerZQN& d, uint8_t b0, uint8_t b1) {
    unsigned char buf[3] = {0xEE, b0, b1};
    int bytes = 77;
    const int ret = d.DeviceIoControl(QXRChargerZQN::WRITE_ACT, buf + 1, 2, nullptr, 0, bytes);
    return {ret, bytes};
}

// The read-back into an odd address; `got` holds the 4 bytes.
int read_back(QXRChargerZQN& d, unsigned char got[4], int size = 4, int* bytes_out = nullptr) {
    // One byte of offset plus the largest size used, 8. The fill of 0xAA shows which bytes the
    // driver left alone.
    unsigned char buf[9];
    std::memset(buf, 0xAA, sizeof buf);
    int bytes = 77;
    const int ret = d.DeviceIoControl(0, nullptr, 0, buf + 1, size, bytes);
    // Copies four bytes whatever `size` was, so a refused short read gives 0xAA four times.
    std::memcpy(got, buf + 1, 4);
    if (bytes_out != nullptr) {
        *bytes_out = bytes;
    }
    return ret;
}

std::string payload_line(QXRChargerZQN& d) {
    // Opened here so that the text holds the line of this one call; a caller's own capture has to
    // be closed before.
    Capture cap;
    d.process_payload(SPModbus::TAB_BIT, 0);
    return cap.out();
}

class DeviceCommands : public DeviceBus {
  protected:
    void TearDown() override {
        // The driver leaves std::cout printing bools as words, which would otherwise carry over
        // into the tests that follow.
        std::cout << std::noboolalpha;
        DeviceBus::TearDown();
    }
    // uint32 big-endian from a request's bytes.
    static uint32_t be32(const modsim::Request& q, int at) {
        // Widened before the shift: a byte of 0x80 or more, promoted to a signed int, would
        // overflow when moved up by 24 bits. A setpoint request has the voltage at 0 and the
        // current at 4.
        return (uint32_t(q.data[at]) << 24) | (uint32_t(q.data[at + 1]) << 16) |
               (uint32_t(q.data[at + 2]) << 8) | q.data[at + 3];
    }
};

// ---------------------------------------------------------------------------
// WRITE_V_C

TEST_P(DeviceCommands, SetpointGoesToEveryModuleInOrder) {
    start_bus(3);
    std::shared_ptr<QXRChargerZQN> d = ready_device(3);
    // Taken before the command, because the check below is on the difference: one reset for the
    // whole command, not one per module.
    const uint64_t resets = TVXHostAccess::reset_count(*d);
    Capture cap;
    // Both members are in tenths, and the current is the total for all modules: 4000 is 400 V,
    // sent as 400000 mV to each; 300 is 30 A, shared by three as 10 A, sent as 10000 mA.
    const Outcome o = set_vc(*d, "{\"voltage\": 4000, \"current\": 300}");
    EXPECT_EQ(o.ret, 0);
    EXPECT_EQ(o.bytes, 0);
    // The stored outcome uses other values than the return: 1 for success where the call returns
    // 0. Both use -1 for a command that ran and failed.
    EXPECT_EQ(A::io_ret(*d), 1);
    EXPECT_EQ(TVXHostAccess::poll_state(*d), QXRChargerZQN::WRITE_V_C);
    EXPECT_EQ(TVXHostAccess::reset_count(*d), resets + 1);
    // Command 28 is the 0x1C of the log lines.
    const std::vector<modsim::Request> sets = requests_with_cmd(28);
    ASSERT_EQ(sets.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sets[i].dst(), i);
        EXPECT_EQ(be32(sets[i], 0), 400000u);
        EXPECT_EQ(be32(sets[i], 4), 10000u);
        EXPECT_EQ(sim().state(i).set_voltage, 400.0f);
        EXPECT_EQ(sim().state(i).set_current, 10.0f);
    }
    const std::string& out = cap.out();
    // Position 0, not just present: the line naming the control code comes before anything the
    // command prints.
    EXPECT_EQ(out.find("QXRChargerZQN::DeviceIoControl iocontrolCode:51\n"), 0u) << out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            contains(out, "0x1C: 设置模块 " + std::to_string(i) + " 电压电流（400V, 10A）成功\n"))
            << out;
    }
}

// The share is worked in single precision, total / 10 first and then / the
// module count: 0.9 A over 3 gives a float just below 0.3, which the wire's
// truncation to whole mA makes 299 (double arithmetic, or dividing by 30 at
// once, would give 300).
TEST_P(DeviceCommands, CurrentShareUsesSinglePrecision) {
    start_bus(3);
    std::shared_ptr<QXRChargerZQN> d = ready_device(3);
    // 100 is 10 A, over three 3.33333 A and 3333 mA. 9 is 0.9 A: the log rounds the share to six
    // digits and shows 0.3, while the wire carries 299, so the two expected values differ on
    // purpose.
    struct Case {
        const char* json;
        const char* line;
        uint32_t mA;
    } cases[] = {
        {"{\"voltage\": \"4000\", \"current\": 100}", "（400V, 3.33333A）成功\n", 3333},
        {"{\"voltage\": 4000, \"current\": 9}", "（400V, 0.3A）成功\n", 299},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Requests add up in the simulator; without this the second case would find six.
        sim().clear_requests();
        Capture cap;
        EXPECT_EQ(set_vc(*d, c.json).ret, 0);
        EXPECT_TRUE(contains(cap.out(), std::string("0x1C: 设置模块 2 电压电流") + c.line))
            << cap.out();
        const std::vector<modsim::Request> sets = requests_with_cmd(28);
        ASSERT_EQ(sets.size(), 3u);
        for (const modsim::Request& q : sets) {
            EXPECT_EQ(be32(q, 4), c.mA);
        }
    }
}

TEST_P(DeviceCommands, VoltageForms) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    // The accepted forms are different spellings of 4000 (0xFA0 is 4000), and a string may begin
    // with a space but not end with one. 1e39 is beyond the largest float and 1e-50 below the
    // smallest, so both are refused, as are nan and inf. null counts as a missing member, hence
    // its other line.
    struct Case {
        const char* voltage;  // JSON text of the member
        const char* line;     // the refusal line, or null when accepted
    } cases[] = {
        {"\"4000\"", nullptr},    {"\" 4000\"", nullptr},    {"4000.0", nullptr},
        {"\"0xFA0\"", nullptr},   {"\"4000 \"", kBadNumber}, {"\"abc\"", kBadNumber},
        {"\"1e39\"", kBadNumber}, {"\"1e-50\"", kBadNumber}, {"\"nan\"", kBadNumber},
        {"\"inf\"", kBadNumber},  {"\"\"", kBadNumber},      {"true", kBadNumber},
        {"1e39", kBadNumber},     {"[4000]", kBadNumber},    {"{\"v\": 4000}", kBadNumber},
        {"null", kNoMembers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voltage);
        {
            Capture quiet;
            // An accepted case leaves the state at WRITE_V_C. Going back to READ_VAL first lets
            // the check below show that a refused command did not touch it.
            A::cycle(*d);  // a polling cycle sets the state 1
        }
        // After the cycle, not before: polling sends requests of its own, and a refused case
        // expects none at all.
        sim().clear_requests();
        const uint64_t resets = TVXHostAccess::reset_count(*d);
        Capture cap;
        const Outcome o =
            set_vc(*d, std::string("{\"voltage\": ") + c.voltage + ", \"current\": 300}");
        if (c.line == nullptr) {
            EXPECT_EQ(o.ret, 0);
            EXPECT_EQ(requests_with_cmd(28).size(), 1u);
            EXPECT_TRUE(contains(cap.out(), "（400V, 30A）成功\n")) << cap.out();
        } else {
            EXPECT_EQ(o.ret, -1);
            // The whole output, so a refusal prints these two lines and nothing about any module.
            EXPECT_EQ(cap.out(),
                      std::string("QXRChargerZQN::DeviceIoControl iocontrolCode:51\n") + c.line);
            EXPECT_TRUE(sim().requests().empty());
            // A refusal stops before the reset and the change of state, unlike a command that ran
            // and failed.
            EXPECT_EQ(TVXHostAccess::reset_count(*d), resets);
            EXPECT_EQ(TVXHostAccess::poll_state(*d), QXRChargerZQN::READ_VAL);
        }
    }
    // A bad current is refused the same way.
    Capture cap;
    // Trailing text spoils a number: "30A" is not read as 30.
    EXPECT_EQ(set_vc(*d, "{\"voltage\": 4000, \"current\": \"30A\"}").ret, -1);
    EXPECT_TRUE(contains(cap.out(), kBadNumber));
}

TEST_P(DeviceCommands, DocumentsWithoutBothMembersAreRefused) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    // An array, a number, a string or a bool is valid JSON and is refused for its missing members;
    // cut-off or empty text is refused by the parser. The string "voltage" must not pass for a
    // member of that name.
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"{\"voltage\": null, \"current\": 10}", kNoMembers},
        {"{\"current\": 10}", kNoMembers},
        {"{\"voltage\": 4000}", kNoMembers},
        {"null", kNoMembers},
        {"[4000, 300]", kNoMembers},
        {"42", kNoMembers},
        {"\"voltage\"", kNoMembers},
        {"true", kNoMembers},
        {"{\"voltage\": 4000, ", kBadJson},
        {"", kBadJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Capture cap;
        EXPECT_EQ(set_vc(*d, c.text).ret, -1);
        EXPECT_TRUE(contains(cap.out(), c.line)) << cap.out();
    }
    // Checked once for all the cases: none sent a frame, stored an outcome or changed the state
    // from its starting 0.
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(A::io_ret(*d), 0);
    EXPECT_EQ(TVXHostAccess::poll_state(*d), 0);
}

// A null buffer with a positive size, or a negative size, is refused without
// reading anything; so is nesting deeper than the reader allows (it throws).
TEST_P(DeviceCommands, BufferContractAndHostileTextAreRefused) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    // Good text, so in the case with size -1 the size alone is the reason for the refusal.
    const std::string ok = "{\"voltage\": 4000, \"current\": 300}";
    struct Case {
        const void* buf;
        int size;
    } cases[] = {{nullptr, 5}, {ok.data(), -1}, {nullptr, -100}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Capture cap;
        int bytes = 77;
        // Called directly, because set_vc() takes pointer and size from a string and cannot form
        // these pairs.
        EXPECT_EQ(d->DeviceIoControl(51, c.buf, c.size, nullptr, 0, bytes), -1);
        EXPECT_EQ(bytes, 0);
        EXPECT_TRUE(contains(cap.out(), kBadJson)) << cap.out();
    }
    Capture cap;
    // The exception of the JSON reader has to end inside DeviceIoControl and come out as the
    // ordinary refusal; escaping, it would end this test.
    EXPECT_EQ(set_vc(*d, std::string(5000, '[')).ret, -1);
    EXPECT_TRUE(contains(cap.out(), kBadJson));
    EXPECT_TRUE(sim().requests().empty());
}

TEST_P(DeviceCommands, SetpointBelowTheModulesRangeFailsAtEveryModule) {
    start_bus(3);
    std::shared_ptr<QXRChargerZQN> d = ready_device(3);
    const uint64_t resets = TVXHostAccess::reset_count(*d);
    Capture cap;
    // 399 is 39.9 V. The value is a proper number, so the command runs and each module's setting
    // fails before a frame is sent.
    EXPECT_EQ(set_vc(*d, "{\"voltage\": 399, \"current\": 300}").ret, -1);
    EXPECT_EQ(A::io_ret(*d), -1);
    // This counts as a command that ran: the outcome becomes -1 and the reset takes place, in
    // contrast to a refused document.
    EXPECT_EQ(TVXHostAccess::reset_count(*d), resets + 1);
    EXPECT_TRUE(requests_with_cmd(28).empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(contains(cap.err(), "0x1C: 设置模块 " + std::to_string(i) +
                                            " 电压电流（39.9V, 10A）失败: Invalid Data\n"))
            << cap.err();
    }
}

TEST_P(DeviceCommands, SilentModuleDoesNotStopTheOthers) {
    start_bus(3);
    modsim::ModuleConfig silent;
    silent.silent = true;
    // Set before the command, and on the middle module, so there is one before it and one after it
    // to compare.
    ASSERT_TRUE(sim().configure(1, silent));
    std::shared_ptr<QXRChargerZQN> d = ready_device(3);
    const uint64_t resets = TVXHostAccess::reset_count(*d);
    Capture cap;
    // One failing module is enough for -1, although the other two have taken the new setpoint and
    // keep it.
    EXPECT_EQ(set_vc(*d, "{\"voltage\": 4000, \"current\": 300}").ret, -1);
    EXPECT_EQ(A::io_ret(*d), -1);
    EXPECT_EQ(TVXHostAccess::reset_count(*d), resets + 1);
    EXPECT_EQ(sim().state(0).set_voltage, 400.0f);
    EXPECT_EQ(sim().state(2).set_voltage, 400.0f);
    // One request per module: the silent one is not asked a second time.
    EXPECT_EQ(requests_with_cmd(28).size(), 3u);
    EXPECT_TRUE(contains(cap.err(),
                         "0x1C: 设置模块 1 电压电流（400V, 10A）失败: Communication "
                         "Timeout\n"));
    EXPECT_TRUE(contains(cap.out(), "0x1C: 设置模块 2 电压电流（400V, 10A）成功\n"));
}

TEST_P(DeviceCommands, SetpointBeforeInitialisationShowsTheState) {
    start_bus(1);
    // Each row fails on a different condition: nothing set up, no modules, more modules than
    // allowed, and no channel although the flag and the count are good. The printed lines show
    // just the flag and the count, so the last row looks ready in the log.
    struct Case {
        bool channel;
        bool init;
        uint32_t modules;
        const char* lines;
    } cases[] = {
        {false, false, 0, "bInit = false\n\nmodule_num = 0\n\n"},
        {true, true, 0, "bInit = true\n\nmodule_num = 0\n\n"},
        {true, true, 17, "bInit = true\n\nmodule_num = 17\n\n"},
        {false, true, 4, "bInit = true\n\nmodule_num = 4\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::shared_ptr<QXRChargerZQN> d = make_device();
        // The first case skips attach() and tests a device just as it was made.
        if (c.channel || c.init) {
            A::attach(*d, c.channel ? open_can() : nullptr, c.init, c.modules);
        }
        Capture cap;
        EXPECT_EQ(set_vc(*d, "{\"voltage\": 4000, \"current\": 300}").ret, -1);
        // Goes into the captured text: "true" instead of "1" shows that the driver has left the
        // stream's format changed.
        std::cout << true << std::endl;  // boolalpha stays set
        EXPECT_EQ(cap.out(), std::string("QXRChargerZQN::DeviceIoControl iocontrolCode:51\n") +
                                 c.lines + "true\n");
        // Undone for the next case, which must show again that the driver sets it.
        std::cout << std::noboolalpha;
    }
    EXPECT_TRUE(sim().requests().empty());
}

// ---------------------------------------------------------------------------
// WRITE_ACT

TEST_P(DeviceCommands, PowerBytesSwitchAllModules) {
    start_bus(4);
    // A nonzero value in either byte switches on; both zero switch off.
    struct Case {
        uint8_t b0, b1;
        bool on;
    } cases[] = {{0x01, 0x00, true}, {0x00, 0x01, true}, {0x00, 0x00, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.b0) * 256 + c.b1);
        sim().clear_requests();
        std::shared_ptr<QXRChargerZQN> d = ready_device(4);
        // Fills every slot, also those beyond the four modules, so that both clearing and keeping
        // can be seen. The record and the running counters are separate stores, which is why the
        // counters are set again below.
        A::edit_record(*d, [](QXRChargerZQN_Data_t& r) {
            for (int i = 0; i < QXR_MAX_MODULES; ++i) {
                r.module_status[i] = 1;
                r.module_charge_ah[i] = 0.7f;
            }
        });
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            A::set_charge(*d, i, 0.7f);
        }
        // With the clock standing still, the times stored by the command can be compared exactly
        // with `now`.
        fake_clock_freeze(1700000000);
        const ptime now = second_clock::local_time();
        const uint64_t resets = TVXHostAccess::reset_count(*d);
        Capture cap;
        const Outcome o = power(*d, c.b0, c.b1);
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.bytes, 0);
        EXPECT_EQ(A::io_ret(*d), 1);
        EXPECT_EQ(TVXHostAccess::poll_state(*d), QXRChargerZQN::WRITE_ACT);
        // One reset for the command, although it sends two broadcasts.
        EXPECT_EQ(TVXHostAccess::reset_count(*d), resets + 1);

        // Broadcasts await no answer: give the simulator time to read them.
        ASSERT_TRUE(sim().wait_requests(2, std::chrono::seconds(5)));
        const std::vector<modsim::Request> sent = requests_with_cmd(26);
        ASSERT_EQ(sent.size(), 2u);  // always twice
        for (const modsim::Request& q : sent) {
            // 63 is the broadcast address, 0x3F in the identifier.
            EXPECT_EQ(q.dst(), 63);
            // The wire byte is the reverse of the command's: 0 switches on, 1 switches off.
            EXPECT_EQ(q.data[0], c.on ? 0x00 : 0x01);
        }
        const QXRChargerZQN_Data_t r = A::record(*d);
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            SCOPED_TRACE(i);
            // Switching on marks the four configured modules and clears the slots beyond them;
            // switching off clears all.
            EXPECT_EQ(r.module_status[i], (c.on && i < 4) ? 1 : 0);
            // Switching on keeps the charge counted so far, switching off sets it to zero, in the
            // counter and in the record alike.
            EXPECT_EQ(A::charge(*d, i), c.on ? 0.7f : 0.0f);
            EXPECT_EQ(r.module_charge_ah[i], c.on ? 0.7f : 0.0f);
            // The start of the charge interval is set in both directions and for all slots, as
            // wall time and as monotonic seconds.
            EXPECT_EQ(A::ah_time(*d, i), now);
            EXPECT_EQ(A::ah_mono(*d, i), 1700000000);
        }
        for (int i = 0; i < 4; ++i) {
            // The modules act on a broadcast without answering, so their state is awaited rather
            // than read at once.
            EXPECT_TRUE(wait_until([&] { return sim().state(i).on == c.on; }));
        }
        const std::string& out = cap.out();
        EXPECT_TRUE(contains(out, std::string("QXRChargerZQN::DeviceIoControl iocontrolCode:53\n"
                                              "ZQN:0x1A: 控制所有模块开关机（广播），第 1 次\n"
                                              "ZQN:0x1A: 控制所有模块开关机（广播），第 2 次\n") +
                                      driverlines::kAllOnDone + "\n"))
            << out;
        fake_clock_unfreeze();
    }
}

TEST_P(DeviceCommands, PowerRefusals) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> ready = ready_device(1);
    std::shared_ptr<QXRChargerZQN> fresh = make_device();
    const unsigned char bytes[3] = {1, 0, 0};
    // The size must be exactly 2: 1, 3 and -2 are refused, and so is a null buffer of size 2. The
    // last row has good bytes but a device that was not initialised, and gets the same line.
    struct Case {
        QXRChargerZQN* d;
        const void* buf;
        int size;
    } cases[] = {
        {ready.get(), bytes, 3},  {ready.get(), bytes, 1}, {ready.get(), nullptr, 2},
        {ready.get(), bytes, -2}, {fresh.get(), bytes, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Capture cap;
        int n = 77;
        EXPECT_EQ(c.d->DeviceIoControl(53, c.buf, c.size, nullptr, 0, n), -1);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(cap.out(),
                  std::string("QXRChargerZQN::DeviceIoControl iocontrolCode:53\n") + kActRefused);
        // Still the starting value: a refusal does not count as the latest operation.
        EXPECT_EQ(TVXHostAccess::poll_state(*c.d), 0);
    }
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(A::io_ret(*ready), 0);
}

// The first broadcast fails, the second goes out: the command still fails
// and nothing of the device's state changes.
TEST_P(DeviceCommands, OneFailedBroadcastFailsTheCommand) {
    NEEDS_VIRTUAL_BUS("write faults");
    start_bus(2);
    std::shared_ptr<QXRChargerZQN> d = ready_device(2);
    // Values that switching off would clear, so a partial success that changed them would be
    // noticed.
    A::edit_record(*d, [](QXRChargerZQN_Data_t& r) { r.module_status[0] = 1; });
    A::set_charge(*d, 0, 0.25f);
    const ptime before = A::ah_time(*d, 0);
    const int64_t before_mono = A::ah_mono(*d, 0);
    // An hour passes, so an interval restarted by the failed command would differ from the times
    // saved above.
    fake_clock_elapse(3600);
    const uint64_t resets = TVXHostAccess::reset_count(*d);
    Capture cap;
    // The first broadcast uses up all three failing writes, so the second one gets through.
    vcan::fail_next_writes("can0", 3, EIO);
    // Both broadcasts must succeed. With one of them failed the result is -1, even though the
    // modules may have acted on the other.
    EXPECT_EQ(power(*d, 0, 0).ret, -1);
    EXPECT_EQ(A::io_ret(*d), -1);
    EXPECT_EQ(TVXHostAccess::reset_count(*d), resets + 1);
    ASSERT_TRUE(sim().wait_requests(1, std::chrono::seconds(5)));
    EXPECT_EQ(requests_with_cmd(26).size(), 1u);  // the second attempt
    EXPECT_EQ(A::record(*d).module_status[0], 1);
    EXPECT_EQ(A::charge(*d, 0), 0.25f);
    EXPECT_EQ(A::ah_time(*d, 0), before);
    EXPECT_EQ(A::ah_mono(*d, 0), before_mono);
    EXPECT_TRUE(contains(cap.out(), "ZQN:0x1A: 控制所有模块开关机（广播），第 2 次\n"));
    // A failed write is reported as a timeout, not as the EIO beneath it; the second line then
    // sums up the command.
    EXPECT_TRUE(contains(cap.err(),
                         "ZQN:0x1A: 第 1 次控制失败: Communication Timeout\n"
                         "ZQN:0x1A: 控制所有模块开关机失败，两次下发未全部成功\n"))
        << cap.err();
}

// ---------------------------------------------------------------------------
// Read-back and state

TEST_P(DeviceCommands, ReadBackGivesTheLastOutcome) {
    start_bus(2);
    modsim::ModuleConfig silent;
    silent.silent = true;
    std::shared_ptr<QXRChargerZQN> d = ready_device(2);
    unsigned char got[4];
    // The outcome as the bytes of a 32-bit integer with the lowest first: 0 before any command, 1
    // after success, -1 after failure.
    const unsigned char zero[4] = {0, 0, 0, 0}, one[4] = {1, 0, 0, 0},
                        minus[4] = {0xFF, 0xFF, 0xFF, 0xFF},
                        untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    Capture cap;
    int n = 0;
    EXPECT_EQ(read_back(*d, got, 4, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(got, zero, 4), 0);

    ASSERT_EQ(set_vc(*d, "{\"voltage\": 4000, \"current\": 300}").ret, 0);
    // A buffer larger than needed is accepted; the value goes into its first four bytes.
    EXPECT_EQ(read_back(*d, got, 8, &n), 0);
    EXPECT_EQ(std::memcmp(got, one, 4), 0);
    // A refused command leaves the outcome alone.
    EXPECT_EQ(set_vc(*d, "{\"current\": 300}").ret, -1);
    EXPECT_EQ(power(*d, 1, 0).ret, 0);
    EXPECT_EQ(read_back(*d, got), 0);
    EXPECT_EQ(std::memcmp(got, one, 4), 0);

    // The module falls silent midway, so the same setpoint that succeeded above now fails and
    // turns the outcome from 1 to -1.
    ASSERT_TRUE(sim().configure(1, silent));
    ASSERT_EQ(set_vc(*d, "{\"voltage\": 4000, \"current\": 300}").ret, -1);
    EXPECT_EQ(read_back(*d, got), 0);
    EXPECT_EQ(std::memcmp(got, minus, 4), 0);
    const unsigned char three[3] = {1, 0, 0};
    int k = 0;
    EXPECT_EQ(d->DeviceIoControl(53, three, 3, nullptr, 0, k), -1);

    // Three bytes cannot hold the outcome: the call returns 1, reports no bytes and writes
    // nothing, not even a part.
    EXPECT_EQ(read_back(*d, got, 3, &n), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::memcmp(got, untouched, 4), 0);
    int m = 77;
    // A code the device does not know gives 1 too, which sets it apart from the -1 of a refused or
    // failed command.
    EXPECT_EQ(d->DeviceIoControl(52, nullptr, 0, nullptr, 4, m), 1);
    EXPECT_EQ(m, 0);
    // The five calls of read_back(), the one with the short buffer included: the line is printed
    // before the size is checked.
    EXPECT_EQ(count_of(cap.out(), "QXRChargerZQN::DeviceIoControl iocontrolCode:0\n"), 5u);
    EXPECT_TRUE(contains(cap.out(), "QXRChargerZQN::DeviceIoControl iocontrolCode:52\n"));
}

TEST_P(DeviceCommands, PayloadLineShowsTheLatestOperation) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    {
        Capture cap;
        A::cycle(*d);
    }
    // The state is the code of the latest operation: 1 for a polling cycle, 51 for setpoints, 53
    // for switching. The closing cycle shows that polling takes the place of a command's code
    // again.
    EXPECT_EQ(payload_line(*d), "QXRChargerZQN::process_payload state:1 bInit:1\n");
    {
        Capture cap;
        set_vc(*d, "{\"voltage\": 4000, \"current\": 300}");
    }
    EXPECT_EQ(payload_line(*d), "QXRChargerZQN::process_payload state:51 bInit:1\n");
    {
        Capture cap;
        power(*d, 1, 0);
    }
    EXPECT_EQ(payload_line(*d), "QXRChargerZQN::process_payload state:53 bInit:1\n");
    {
        Capture cap;
        A::cycle(*d);
    }
    EXPECT_EQ(payload_line(*d), "QXRChargerZQN::process_payload state:1 bInit:1\n");
}

// Switching on starts integration at the command's time, switching off
// clears the counters, and the time off is never integrated.
TEST_P(DeviceCommands, ChargeGrowsOnlyWhileOn) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    const long t0 = 1700000000;
    Capture cap;
    fake_clock_freeze(t0);
    // 360 is 36 A for the single module, chosen so that 100 s give exactly 36 * 100 / 3600 = 1 Ah
    // and the floats can be compared for equality.
    ASSERT_EQ(set_vc(*d, "{\"voltage\": 4000, \"current\": 360}").ret, 0);
    ASSERT_EQ(power(*d, 1, 0).ret, 0);
    fake_clock_freeze(t0 + 100);
    // The charge is added in the polling cycle, from the current read and the time since the
    // interval began.
    A::cycle(*d);
    EXPECT_EQ(A::record(*d).module_current[0], 36.0f);
    EXPECT_EQ(A::charge(*d, 0), 1.0f);
    // Sent at the same instant as the last cycle, so restarting the interval loses no charge and
    // the next 100 s bring the counter from 1 to 2.
    ASSERT_EQ(power(*d, 1, 0).ret, 0);  // on again: counter kept, interval restarts
    fake_clock_freeze(t0 + 200);
    A::cycle(*d);
    EXPECT_EQ(A::charge(*d, 0), 2.0f);
    ASSERT_EQ(power(*d, 0, 0).ret, 0);
    EXPECT_EQ(A::charge(*d, 0), 0.0f);
    fake_clock_freeze(t0 + 300);
    // A cycle 100 s after switching off adds nothing to the cleared counter.
    A::cycle(*d);
    EXPECT_EQ(A::charge(*d, 0), 0.0f);
    ASSERT_EQ(power(*d, 1, 0).ret, 0);
    fake_clock_freeze(t0 + 400);
    A::cycle(*d);
    EXPECT_EQ(A::charge(*d, 0), 1.0f);  // the 100 s off were not counted
    // The record carries the same value as the running counter after a cycle.
    EXPECT_EQ(A::record(*d).module_charge_ah[0], 1.0f);
}

// Tests written with TEST_P do not run until they are instantiated; this runs them once for each
// kind of bus.
INSTANTIATE_ON_EACH_BUS(DeviceCommands);

}  // namespace
