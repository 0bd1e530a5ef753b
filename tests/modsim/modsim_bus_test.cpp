// The protocol layer (InfyCANComm) against the module simulator on a CAN bus:
// every read, power and setpoint command answered and decoded, and the
// failures only a bus shows. Runs on the virtual bus, or with
// ZQN_TEST_BUS=kernel on a kernel can0 (all faults here are the simulator's
// own, so no test needs the virtual bus's controls).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infy_can_comm.h"
#include "modsim/modsim.h"
#include "vcan/testbus.h"

namespace {

using namespace InfyCAN;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

// Passed to every call that takes a retry count. It does not make a read repeat its request after
// a timeout: the late-answer test below counts a single answer for the read that timed out.
constexpr int kRetry = 3;
constexpr uint32_t kTimeout = 500;  // ms, for answers that do come

struct Output {
    std::string out, err;
};

// Runs f with std::cout and std::cerr captured.
template <typename F>
auto captured(Output* o, F f) -> decltype(f()) {
    // gtest allows one capture per stream at a time, so calls to captured() must not be nested.
    // Each call overwrites both strings in o, so a test has to check the text of one command
    // before it runs the next with the same Output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = f();
    o->out = testing::internal::GetCapturedStdout();
    o->err = testing::internal::GetCapturedStderr();
    return r;
}

// Each test starts with four modules, addresses 0 to 3, all in group 1 and switched off, and a
// protocol object already initialised on the same bus. Address 63 stands for the whole system;
// other addresses mean a module or a group depending on the command.
class SimBus : public ::testing::Test {
  protected:
    // The bus has to exist before start(), since both the simulator and the protocol layer open
    // can0 there. A fatal failure in here makes gtest skip the test body.
    void SetUp() override {
        vcan::test_bus_setup("can0");
        start(4);
    }
    void TearDown() override {
        comm.reset();
        sim.reset();
    }
    // Also called from a test to replace the four modules with another number. The old protocol
    // object goes before the old simulator, and the new simulator is running before comm is
    // initialised, so no command can meet a bus without modules.
    void start(int modules) {
        comm.reset();
        sim.reset(new modsim::Simulator("can0", modules));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        comm.reset(new InfyCANComm("can0"));
        Output o;
        ASSERT_EQ(captured(&o, [&] { return comm->init(); }), ERR_SUCCESS) << o.err;
    }
    void set_group(int addr, int group) {
        modsim::ModuleConfig c = sim->config(addr);
        c.group = group;
        ASSERT_TRUE(sim->configure(addr, c));
    }
    // Reads the current configuration, edits it and writes it back, so settings from earlier calls
    // stay. A module made silent and later given a new temperature is still silent. An address the
    // simulator refuses fails the test.
    void change(int addr, const std::function<void(modsim::ModuleConfig&)>& f) {
        modsim::ModuleConfig c = sim->config(addr);
        f(c);
        ASSERT_TRUE(sim->configure(addr, c));
    }
    // The same read, edit and write for the system and group answers. Here too earlier settings
    // remain until they are overwritten or the whole struct is replaced.
    void change_system(const std::function<void(modsim::SystemConfig&)>& f) {
        modsim::SystemConfig c = sim->system_config();
        f(c);
        sim->configure_system(c);
    }
    // Waits (up to 2 s) until the simulator has written `n` answers, then a
    // little longer, and returns the count: a surplus answer shows up.
    uint64_t answers_settled(uint64_t n) {
        const auto end = Clock::now() + milliseconds(2000);
        // The wait ends early once n answers are out. If they never come, the deadline ends it and
        // the smaller count returned fails the caller's comparison.
        while (sim->answers_sent() < n && Clock::now() < end) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        std::this_thread::sleep_for(milliseconds(50));
        return sim->answers_sent();
    }
    // The last frame the simulator received, once it has `count` (after a
    // broadcast nothing else says the frame has arrived).
    modsim::Request last_request(size_t count = 1) {
        // count is the total number of requests logged since the start or the last
        // clear_requests(), not the number of new ones. With an empty log a default Request is
        // returned, so that back() is never called on an empty vector.
        EXPECT_TRUE(sim->wait_requests(count, milliseconds(2000)));
        auto r = sim->requests();
        return r.empty() ? modsim::Request{} : r.back();
    }
    // The expected data is padded with zeros to 8 bytes and all 8 are compared, so bytes beyond
    // len must be zero too. Ids carry the extended-frame flag in bit 31. In 0x829A00F0 the lowest
    // byte F0 is the sender, the next byte 00 the target, the six bits above it the command 0x1A,
    // and the four bits above those the device number 0xA.
    void expect_request(const modsim::Request& r, uint32_t id, int len, std::vector<uint8_t> data) {
        EXPECT_EQ(r.id, id) << std::hex << r.id;
        EXPECT_EQ(r.len, len);
        data.resize(8, 0);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(r.data[i], data[i]) << "byte " << i;
        }
    }

    // Declared before comm, so that comm is destroyed first, in the same order as in TearDown.
    std::unique_ptr<modsim::Simulator> sim;
    std::unique_ptr<InfyCANComm> comm;
};

TEST_F(SimBus, CountOfSystemAndOfGroup) {
    // Modules 0 and 1 move to group 2 while 2 and 3 stay in group 1, so the system count of 4 and
    // the group count of 2 cannot be mistaken for each other.
    set_group(0, 2);
    set_group(1, 2);
    Output o;
    ModuleCountData c = captured(&o, [&] { return comm->read_module_count(63, kRetry, kTimeout); });
    EXPECT_EQ(c.err, ERR_SUCCESS);
    EXPECT_EQ(c.module_count, 4);
    EXPECT_THAT(o.out, HasSubstr("[READ COUNT] System total module count: 4\n"));
    expect_request(last_request(), 0x82823FF0, 8, {});

    // Empties the log, so that the request checked next can only come from the group read. Its id
    // has 0x82C2 where the system read had 0x8282: the same command 2, but device number 0xB
    // instead of 0xA.
    sim->clear_requests();
    c = captured(&o, [&] { return comm->read_module_count(2, kRetry, kTimeout); });
    EXPECT_EQ(c.err, ERR_SUCCESS);
    EXPECT_EQ(c.module_count, 2);
    EXPECT_THAT(o.out, HasSubstr("[READ COUNT] Group 2 module count: 2\n"));
    expect_request(last_request(), 0x82C202F0, 8, {});

    // A group nobody belongs to does not answer.
    c = captured(&o, [&] { return comm->read_module_count(5, kRetry, 150); });
    EXPECT_EQ(c.err, ERR_TIMEOUT);
    EXPECT_EQ(c.module_count, 0);
}

TEST_F(SimBus, GroupCountIsPrintedInHex) {
    start(12);
    Output o;
    ModuleCountData c = captured(&o, [&] { return comm->read_module_count(1, kRetry, kTimeout); });
    EXPECT_EQ(c.err, ERR_SUCCESS);
    EXPECT_EQ(c.module_count, 12);
    // Twelve is the smallest count here that tells the bases apart: the returned field holds 12
    // while the printed line says c. The system line is only checked with 4, which looks the same
    // in both bases.
    EXPECT_THAT(o.out, HasSubstr("[READ COUNT] Group 1 module count: c\n"));
}

TEST_F(SimBus, FixedValuesAfterPowerOnAndSetpoint) {
    Output o;
    EXPECT_EQ(captured(&o, [&] { return comm->set_module_power(0, true, kRetry); }), ERR_SUCCESS);
    EXPECT_THAT(o.out, HasSubstr("[SET MODULE POWER] Module 0 Power On success\n"));
    // Switching on is a data byte of 0x00, not 1, in a frame of length 1.
    expect_request(last_request(), 0x829A00F0, 1, {0x00});

    EXPECT_EQ(
        captured(&o,
                 [&] { return comm->set_module_volt_curr(0, 400.0f, 10.0f, kRetry, kTimeout); }),
        ERR_SUCCESS);
    EXPECT_THAT(o.out, HasSubstr("[SET] Module 0 volt/curr success: 400V, 10A\n"));
    // Two big-endian 32-bit numbers, in millivolts and milliamperes: 400 V is 400000 = 0x00061A80
    // and 10 A is 10000 = 0x00002710.
    expect_request(last_request(), 0x829C00F0, 8, {0x00, 0x06, 0x1A, 0x80, 0x00, 0x00, 0x27, 0x10});

    FixedVoltCurrData f = comm->read_module_volt_curr_fixed(0, kRetry, kTimeout);
    EXPECT_EQ(f.err, ERR_SUCCESS);
    EXPECT_EQ(f.voltage_mV, 400000u);
    EXPECT_EQ(f.current_mA, 10000u);
    expect_request(last_request(), 0x828900F0, 0, {});

    // The other modules were not touched.
    f = comm->read_module_volt_curr_fixed(1, kRetry, kTimeout);
    EXPECT_EQ(f.err, ERR_SUCCESS);
    EXPECT_EQ(f.voltage_mV, 0u);
    EXPECT_EQ(f.current_mA, 0u);
    EXPECT_FALSE(sim->state(1).on);

    // Switched off again, the module reads 0 V 0 A but keeps its setpoint.
    EXPECT_EQ(captured(&o, [&] { return comm->set_module_power(0, false, kRetry); }), ERR_SUCCESS);
    EXPECT_THAT(o.out, HasSubstr("[SET MODULE POWER] Module 0 Power Off success\n"));
    f = comm->read_module_volt_curr_fixed(0, kRetry, kTimeout);
    EXPECT_EQ(f.err, ERR_SUCCESS);
    EXPECT_EQ(f.voltage_mV, 0u);
    EXPECT_EQ(f.current_mA, 0u);
    // The setpoint is read from the simulator directly, because the bus read reports the output,
    // which is 0 V while the module is off.
    EXPECT_FLOAT_EQ(sim->state(0).set_voltage, 400.0f);
}

TEST_F(SimBus, FloatValuesOfModulesGroupAndSystem) {
    set_group(3, 2);
    Output o;
    // The timeout is 0 because a broadcast to address 63 gets no answer; success only means that
    // the frame was sent.
    PowerCtrlResult p = captured(&o, [&] { return comm->set_all_modules_power(true, kRetry, 0); });
    EXPECT_TRUE(p.is_success);
    EXPECT_EQ(p.err, ERR_SUCCESS);
    expect_request(last_request(), 0x829A3FF0, 1, {0x00});
    EXPECT_EQ(
        captured(&o,
                 [&] { return comm->set_module_volt_curr(63, 400.0f, 10.0f, kRetry, kTimeout); }),
        ERR_SUCCESS);
    // Asks for two logged requests. With the default of one, the power broadcast already in the
    // log would satisfy the wait and might be returned in place of the setpoint.
    expect_request(last_request(2), 0x829C3FF0, 8,
                   {0x00, 0x06, 0x1A, 0x80, 0x00, 0x00, 0x27, 0x10});

    for (uint8_t m = 0; m < 4; ++m) {
        VoltCurrData v = comm->read_module_volt_curr(m, kRetry, kTimeout);
        EXPECT_EQ(v.err, ERR_SUCCESS) << int(m);
        EXPECT_FLOAT_EQ(v.voltage, 400.0f);
        EXPECT_FLOAT_EQ(v.current, 10.0f);
    }
    expect_request(last_request(), 0x828303F0, 8, {});

    // The current is the sum over the modules addressed, at 10 A each: the system has 4 modules
    // and gives 40 A, group 1 has modules 0 to 2 and gives 30 A, group 2 has only module 3 and
    // gives 10 A. The voltage is not summed.
    struct Case {
        uint8_t addr;
        uint32_t id;
        float current;
    };
    for (const Case& c :
         {Case{63, 0x82C13FF0, 40.0f}, Case{1, 0x82C101F0, 30.0f}, Case{2, 0x82C102F0, 10.0f}}) {
        VoltCurrData v = comm->read_sys_volt_curr(c.addr, kRetry, kTimeout);
        EXPECT_EQ(v.err, ERR_SUCCESS) << int(c.addr);
        EXPECT_FLOAT_EQ(v.voltage, 400.0f) << int(c.addr);
        EXPECT_FLOAT_EQ(v.current, c.current) << int(c.addr);
        // The float read of a system or group goes out with length 0, while the same read of one
        // module, checked above, has length 8.
        expect_request(last_request(), c.id, 0, {});
    }
    // Two broadcasts, seven reads: only the reads were answered.
    EXPECT_EQ(answers_settled(7), 7u);
}

TEST_F(SimBus, StatusGroupTemperatureAndFlags) {
    // set changes one module's configuration and want is the status that must come back, with
    // group and temperature first and then the four flags. Fields that set leaves alone keep their
    // defaults, group 1 and 25 degrees.
    struct Case {
        std::function<void(modsim::ModuleConfig&)> set;
        ModuleStatus want;
    };
    // Each flag is raised in exactly one row and clear in the others, so two swapped flags would
    // show, except comm_error and over_temp, which are raised together. The temperatures 127 and
    // -128 are the ends of a signed byte, and -10 and -128 would come out positive if the byte
    // were read as unsigned.
    const Case cases[] = {
        {[](modsim::ModuleConfig& c) { c.temp = -10, c.fault = true; },
         {1, -10, false, false, false, true}},
        {[](modsim::ModuleConfig& c) { c.walkin = true; }, {1, 25, true, false, false, false}},
        {[](modsim::ModuleConfig& c) { c.comm_error = c.over_temp = true, c.temp = 127; },
         {1, 127, false, true, true, false}},
        {[](modsim::ModuleConfig& c) { c.group = 3, c.temp = -128; },
         {3, -128, false, false, false, false}},
    };
    // All four modules are configured before the first read, so an answer taken from the wrong
    // module would carry visibly different values.
    for (int m = 0; m < 4; ++m) {
        change(m, cases[m].set);
    }
    for (int m = 0; m < 4; ++m) {
        auto r = comm->read_module_status(static_cast<uint8_t>(m), kRetry, kTimeout);
        const ModuleStatus& w = cases[m].want;
        ASSERT_EQ(r.second, ERR_SUCCESS) << m;
        EXPECT_EQ(r.first.group_id, w.group_id) << m;
        EXPECT_EQ(r.first.temp, w.temp) << m;
        EXPECT_EQ(r.first.walkin_enabled, w.walkin_enabled) << m;
        EXPECT_EQ(r.first.comm_error, w.comm_error) << m;
        EXPECT_EQ(r.first.over_temp, w.over_temp) << m;
        EXPECT_EQ(r.first.fault, w.fault) << m;
    }
    expect_request(last_request(), 0x828403F0, 0, {});
}

TEST_F(SimBus, GroupPowerAnswersItsStateAndAMismatchIsReported) {
    // Group 2 holds modules 0 and 1. Modules 2 and 3 stay outside it, and module 2 serves below as
    // the witness that the command did not spread.
    set_group(0, 2);
    set_group(1, 2);
    Output o;
    PowerCtrlResult p =
        captured(&o, [&] { return comm->set_group_modules_power(2, true, kRetry, kTimeout); });
    EXPECT_TRUE(p.is_success);
    EXPECT_EQ(p.err, ERR_SUCCESS);
    EXPECT_EQ(p.target_addr, 2);
    EXPECT_THAT(o.out, HasSubstr("[SET GROUP POWER] Group 2 Power On success\n"));
    expect_request(last_request(), 0x82DA02F0, 1, {0x00});
    EXPECT_TRUE(sim->state(0).on);
    EXPECT_TRUE(sim->state(1).on);
    EXPECT_FALSE(sim->state(2).on);

    p = captured(&o, [&] { return comm->set_group_modules_power(2, false, kRetry, kTimeout); });
    EXPECT_TRUE(p.is_success);
    EXPECT_THAT(o.out, HasSubstr("[SET GROUP POWER] Group 2 Power Off success\n"));
    EXPECT_FALSE(sim->state(0).on);

    // One module of the group refuses to switch on: the group answers off.
    change(1, [](modsim::ModuleConfig& c) { c.refuse_on = true; });
    p = captured(&o, [&] { return comm->set_group_modules_power(2, true, kRetry, kTimeout); });
    EXPECT_FALSE(p.is_success);
    EXPECT_EQ(p.err, ERR_RESPONSE_MISMATCH);
    // is_power_on holds the state that was asked for, not the one the group answered, so it is
    // still true after this failure. A caller has to look at is_success or err.
    EXPECT_TRUE(p.is_power_on);
    EXPECT_THAT(o.err,
                HasSubstr("[SET GROUP POWER] Group 2 state mismatch: expected On, actual Off\n"));
    // The mismatch undoes nothing: the module that obeyed stays on while the one that refused
    // stays off.
    EXPECT_TRUE(sim->state(0).on);
    EXPECT_FALSE(sim->state(1).on);
}

TEST_F(SimBus, SetpointBroadcastsReachEveryModuleWithoutAnswer) {
    set_group(2, 2);
    set_group(3, 2);
    Output o;
    EXPECT_EQ(
        captured(&o,
                 [&] { return comm->set_module_volt_curr(63, 400.0f, 10.0f, kRetry, kTimeout); }),
        ERR_SUCCESS);
    // The setpoint broadcast succeeds without printing anything, unlike the system total below,
    // which prints a line of its own.
    EXPECT_EQ(o.out, "");
    // No answer marks the arrival of a broadcast, so the test waits for the simulator to log the
    // frame before it looks at the modules.
    ASSERT_TRUE(sim->wait_requests(1, milliseconds(2000)));
    for (int m = 0; m < 4; ++m) {
        EXPECT_FLOAT_EQ(sim->state(m).set_voltage, 400.0f) << m;
        EXPECT_FLOAT_EQ(sim->state(m).set_current, 10.0f) << m;
    }

    // The whole system's total current, shared among all four modules.
    EXPECT_EQ(
        captured(
            &o,
            [&] { return comm->set_sys_total_volt_curr(63, 750.0f, 120.0f, kRetry, kTimeout); }),
        ERR_SUCCESS);
    EXPECT_THAT(o.out, HasSubstr("[SET] Broadcast sys volt/curr: 750V, 120A (no response)\n"));
    ASSERT_TRUE(sim->wait_requests(2, milliseconds(2000)));
    // The frame carries the undivided total: 750 V is 750000 = 0x000B71B0 and 120 A is 120000 =
    // 0x0001D4C0. The division takes place on the simulator's side, 120 A / 4 modules = 30 A each.
    expect_request(last_request(), 0x82DB3FF0, 8, {0x00, 0x0B, 0x71, 0xB0, 0x00, 0x01, 0xD4, 0xC0});
    for (int m = 0; m < 4; ++m) {
        EXPECT_FLOAT_EQ(sim->state(m).set_voltage, 750.0f) << m;
        EXPECT_FLOAT_EQ(sim->state(m).set_current, 30.0f) << m;
    }

    // A group's total, shared among its two modules, is answered.
    EXPECT_EQ(
        captured(&o,
                 [&] { return comm->set_sys_total_volt_curr(2, 400.0f, 30.0f, kRetry, kTimeout); }),
        ERR_SUCCESS);
    EXPECT_THAT(o.out, HasSubstr("[SET] Group 2 sys volt/curr success: 400V, 30A\n"));
    // Module 0 is outside group 2 and still has its 30 A from the system broadcast. Inside the
    // group, the total of 30 A is split over two modules, giving 15 A.
    EXPECT_FLOAT_EQ(sim->state(0).set_current, 30.0f);
    EXPECT_FLOAT_EQ(sim->state(2).set_current, 15.0f);
    EXPECT_FLOAT_EQ(sim->state(3).set_voltage, 400.0f);
    // Three commands were sent and only the one to the group was answered.
    EXPECT_EQ(answers_settled(1), 1u);
}

TEST_F(SimBus, PhysicalModelOffOnAndLoad) {
    // Setpoint given, still off: 0 V 0 A.
    ASSERT_EQ(comm->set_module_volt_curr(0, 400.0f, 20.0f, kRetry, kTimeout), ERR_SUCCESS);
    FixedVoltCurrData f = comm->read_module_volt_curr_fixed(0, kRetry, kTimeout);
    EXPECT_EQ(f.err, ERR_SUCCESS);
    EXPECT_EQ(f.voltage_mV, 0u);
    EXPECT_EQ(f.current_mA, 0u);
    // On without a setpoint: 0 V 0 A.
    Output o;
    ASSERT_EQ(captured(&o, [&] { return comm->set_module_power(1, true, kRetry); }), ERR_SUCCESS);
    f = comm->read_module_volt_curr_fixed(1, kRetry, kTimeout);
    EXPECT_EQ(f.voltage_mV, 0u);
    EXPECT_EQ(f.current_mA, 0u);

    // A 40 ohm load takes 10 A at 400 V, less than the 20 A setpoint; a
    // 100 ohm load would take 4 A, more than a 1 A setpoint.
    change(0, [](modsim::ModuleConfig& c) { c.load_ohm = 40.0; });
    ASSERT_EQ(captured(&o, [&] { return comm->set_module_power(0, true, kRetry); }), ERR_SUCCESS);
    f = comm->read_module_volt_curr_fixed(0, kRetry, kTimeout);
    EXPECT_EQ(f.err, ERR_SUCCESS);
    EXPECT_EQ(f.voltage_mV, 400000u);
    EXPECT_EQ(f.current_mA, 10000u);
    // The output current is the smaller of setpoint and load current. At 400 V, 40 ohm draws 10 A,
    // under the 20 A setpoint, so 10 A is read; 100 ohm would draw 4 A, over the new 1 A setpoint,
    // so 1 A is read. The voltage stays at 400 V even when the current is limited.
    change(0, [](modsim::ModuleConfig& c) { c.load_ohm = 100.0; });
    ASSERT_EQ(comm->set_module_volt_curr(0, 400.0f, 1.0f, kRetry, kTimeout), ERR_SUCCESS);
    VoltCurrData v = comm->read_module_volt_curr(0, kRetry, kTimeout);
    EXPECT_FLOAT_EQ(v.voltage, 400.0f);
    EXPECT_FLOAT_EQ(v.current, 1.0f);
    EXPECT_FLOAT_EQ(sim->state(0).out_current, 1.0f);
}

TEST_F(SimBus, SilentModuleTimesOutWithZeroedValues) {
    change(2, [](modsim::ModuleConfig& c) { c.silent = true; });
    // Gives the module a real output. The zeros expected below can then only come from the
    // protocol layer's handling of the timeout, not from an idle module.
    sim->force_state(2, true, 400.0f, 10.0f);
    FixedVoltCurrData f = comm->read_module_volt_curr_fixed(2, kRetry, 200);
    EXPECT_EQ(f.err, ERR_TIMEOUT);
    EXPECT_EQ(f.voltage_mV, 0u);
    EXPECT_EQ(f.current_mA, 0u);
    VoltCurrData v = comm->read_module_volt_curr(2, kRetry, 200);
    EXPECT_EQ(v.err, ERR_TIMEOUT);
    EXPECT_EQ(v.voltage, 0.0f);
    EXPECT_EQ(v.current, 0.0f);
    // The module remains silent, since change() keeps earlier settings. The temperature and fault
    // are set for the same reason as the forced output: to be different from the zeroed status a
    // timeout must return.
    change(2, [](modsim::ModuleConfig& c) { c.temp = -10, c.fault = true; });
    auto s = comm->read_module_status(2, kRetry, 200);
    EXPECT_EQ(s.second, ERR_TIMEOUT);
    EXPECT_EQ(s.first.temp, 0);
    EXPECT_FALSE(s.first.fault);
    Output o;
    // set_module_power takes no timeout argument, so this wait lasts as long as the protocol layer
    // decides.
    EXPECT_EQ(captured(&o, [&] { return comm->set_module_power(2, false, kRetry); }), ERR_TIMEOUT);
    EXPECT_EQ(o.out.find("success"), std::string::npos);
    // The line names what was waited for: device 0xA and command 0x1A, the same numbers as in the
    // request's id, from source address 2.
    EXPECT_THAT(o.err, HasSubstr("[WAIT] Response timeout (dev_id=0xa, cmd=0x1a, src=0x2)"));
    // The request reached the module, which acted on it without answering.
    EXPECT_FALSE(sim->state(2).on);

    // The neighbours answer as before.
    EXPECT_EQ(comm->read_module_volt_curr_fixed(3, kRetry, kTimeout).err, ERR_SUCCESS);

    // A silent system address: the count times out.
    change_system([](modsim::SystemConfig& c) { c.silent = true; });
    ModuleCountData c = captured(&o, [&] { return comm->read_module_count(63, kRetry, 200); });
    EXPECT_EQ(c.err, ERR_TIMEOUT);
    EXPECT_EQ(c.module_count, 0);
    EXPECT_THAT(o.err, HasSubstr("[READ COUNT] Wait response failed: Comm Timeout\n"));
}

TEST_F(SimBus, LateAnswerPastTheTimeoutIsATimeout) {
    // Module 1 needs 400 ms against a timeout of 150 ms, and module 2 needs 200 ms against 2000
    // ms, so the two reads fall clearly on either side of the limit.
    change(1, [](modsim::ModuleConfig& c) { c.delay_ms = 400; });
    change(2, [](modsim::ModuleConfig& c) { c.delay_ms = 200; });
    const auto t0 = Clock::now();
    // Sends one request only. The final count of two answers, one for this read and one for module
    // 2, would be higher if the timeout had caused the request to be sent again.
    FixedVoltCurrData f = comm->read_module_volt_curr_fixed(1, kRetry, 150);
    EXPECT_EQ(f.err, ERR_TIMEOUT);
    EXPECT_EQ(f.voltage_mV, 0u);
    EXPECT_GE(Clock::now() - t0, milliseconds(150));
    // Within the timeout, a late answer is still an answer.
    const auto t1 = Clock::now();
    auto s = comm->read_module_status(2, kRetry, 2000);
    EXPECT_EQ(s.second, ERR_SUCCESS);
    EXPECT_GE(Clock::now() - t1, milliseconds(200));
    // Both answers went out, the first one too late.
    EXPECT_EQ(answers_settled(2), 2u);
}

TEST_F(SimBus, AnswerFromTheWrongSourceIsIgnored) {
    // Module 1 now answers under address 2, which is a real module's address. The frame is well
    // formed, so only a comparison of its source with the address asked can reject it.
    change(1, [](modsim::ModuleConfig& c) { c.wrong_source = 2; });
    FixedVoltCurrData f = comm->read_module_volt_curr_fixed(1, kRetry, 200);
    EXPECT_EQ(f.err, ERR_TIMEOUT);
    EXPECT_EQ(f.voltage_mV, 0u);
    // It was on the bus, from address 2.
    EXPECT_EQ(answers_settled(1), 1u);

    // The same for the system, which answers as 62 instead of 63. The answer count below is
    // cumulative: one from module 1 and one from here.
    change_system([](modsim::SystemConfig& c) { c.wrong_source = 62; });
    EXPECT_EQ(comm->read_module_count(63, kRetry, 200).err, ERR_TIMEOUT);
    EXPECT_EQ(answers_settled(2), 2u);
}

TEST_F(SimBus, TooShortAnswersAreMismatchesWithZeroedValues) {
    // Puts a module into group 2, so that the group power case has somebody to address. The forced
    // outputs that follow make sure that zero values in a result come from the rejected answer.
    set_group(0, 2);
    for (int m = 0; m < 4; ++m) {
        sim->force_state(m, true, 400.0f, 10.0f);
    }
    // One row for each kind of answer: who shortens it and to what length, the command to run, and
    // the error line expected. op reduces the different result types to the error code and a flag
    // that is true when the values are zero, or for group power when success is not reported.
    struct Case {
        const char* name;
        int module;  // -1: the system / group answers
        int len;
        std::function<std::pair<ErrorCode, bool>(InfyCANComm&)> op;  // code, values all zero
        const char* line;
    };
    const Case cases[] = {
        {"fixed", 0, 7,
         [](InfyCANComm& c) {
             auto r = c.read_module_volt_curr_fixed(0, kRetry, kTimeout);
             return std::make_pair(r.err, r.voltage_mV == 0 && r.current_mA == 0);
         },
         "[PARSE] Fixed data len invalid: 7 (need >=8)\n"},
        {"float", 1, 0,
         [](InfyCANComm& c) {
             auto r = c.read_module_volt_curr(1, kRetry, kTimeout);
             return std::make_pair(r.err, r.voltage == 0.0f && r.current == 0.0f);
         },
         "[PARSE] Module data len invalid: 0 (need >=8)\n"},
        {"status", 2, 7,
         [](InfyCANComm& c) {
             auto r = c.read_module_status(2, kRetry, kTimeout);
             return std::make_pair(r.second, r.first.group_id == 0 && r.first.temp == 0);
         },
         "[PARSE] Status data len invalid: 7 (need >=8)\n"},
        {"system", -1, 4,
         [](InfyCANComm& c) {
             auto r = c.read_sys_volt_curr(63, kRetry, kTimeout);
             return std::make_pair(r.err, r.voltage == 0.0f && r.current == 0.0f);
         },
         "[PARSE] Sys data len invalid: 4 (need >=8)\n"},
        {"count", -1, 2,
         [](InfyCANComm& c) {
             auto r = c.read_module_count(63, kRetry, kTimeout);
             return std::make_pair(r.err, r.module_count == 0);
         },
         "[READ COUNT] Response len invalid: 2 (need >=3)\n"},
        {"group power", -1, 0,
         [](InfyCANComm& c) {
             auto r = c.set_group_modules_power(2, true, kRetry, kTimeout);
             return std::make_pair(r.err, !r.is_success);
         },
         "[SET GROUP POWER] Group response len invalid: 0 (need >=1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows with a module shorten only that module's answers. Rows with -1 change the shared
        // system settings, where each new length replaces the one before: 4, then 2, then 0.
        if (c.module >= 0) {
            change(c.module, [&](modsim::ModuleConfig& m) { m.short_len = c.len; });
        } else {
            change_system([&](modsim::SystemConfig& s) { s.short_len = c.len; });
        }
        Output o;
        auto r = captured(&o, [&] { return c.op(*comm); });
        // A short answer from the right source ends the wait and is reported as a mismatch, not
        // ignored until a timeout as an answer from a wrong source is.
        EXPECT_EQ(r.first, ERR_RESPONSE_MISMATCH);
        EXPECT_TRUE(r.second);
        EXPECT_THAT(o.err, HasSubstr(c.line));
    }
}

TEST_F(SimBus, CountFormatBytesAndAWrongCount) {
    struct Case {
        uint8_t b0, b1;
        const char* line;
    };
    // One format byte is wrong in each row. The second row also fixes the number base of the
    // message: 0xAB is printed as ab.
    for (const Case& c : {Case{1, 0, "Byte0=1, Byte1=0 (expected 0x00,0x00)\n"},
                          Case{0, 0xAB, "Byte0=0, Byte1=ab (expected 0x00,0x00)\n"}}) {
        // Both bytes are written in each round, so the bad byte of the first row does not carry
        // over into the second.
        change_system([&](modsim::SystemConfig& s) { s.count_byte0 = c.b0, s.count_byte1 = c.b1; });
        Output o;
        ModuleCountData r =
            captured(&o, [&] { return comm->read_module_count(63, kRetry, kTimeout); });
        EXPECT_EQ(r.err, ERR_RESPONSE_MISMATCH);
        EXPECT_EQ(r.module_count, 0);
        EXPECT_THAT(o.err,
                    HasSubstr(std::string("[READ COUNT] Response format invalid: ") + c.line));
    }
    // A system that reports a count other than its own.
    change_system([](modsim::SystemConfig& s) { s = modsim::SystemConfig{}, s.count_answer = 3; });
    Output o;
    ModuleCountData r = captured(&o, [&] { return comm->read_module_count(63, kRetry, kTimeout); });
    // Four modules are on the bus but 3 is accepted: the protocol layer passes on the reported
    // number without comparing it with anything. The configuration was reset first, as the bad
    // format byte left by the loop would have failed this read.
    EXPECT_EQ(r.err, ERR_SUCCESS);
    EXPECT_EQ(r.module_count, 3);
}

TEST_F(SimBus, ExchangesSucceedThroughAFloodOfUnrelatedTraffic) {
    // Recording belongs to the virtual bus, so on a kernel bus the check at the end, that the
    // flood really ran, is left out.
    const bool virtual_bus = !vcan::test_on_kernel_bus();
    if (virtual_bus) {
        vcan::record(true);
    }
    sim->force_state(1, true, 400.0f, 10.0f);
    for (int rate : {0, 2000}) {  // back-to-back, then 2000 frames/s
        SCOPED_TRACE(rate);
        modsim::FloodConfig fl;
        fl.enabled = true;
        fl.rate_hz = rate;
        sim->set_flood(fl);
        // Reads for at least 200 ms of flood.
        const auto end = Clock::now() + milliseconds(200);
        // The loop is bounded by time and not by a number of reads, so that the flood has time to
        // build up however fast the exchanges are. i only labels a failure.
        for (int i = 0; Clock::now() < end; ++i) {
            FixedVoltCurrData f = comm->read_module_volt_curr_fixed(1, kRetry, kTimeout);
            ASSERT_EQ(f.err, ERR_SUCCESS) << i;
            EXPECT_EQ(f.voltage_mV, 400000u);
            EXPECT_EQ(f.current_mA, 10000u);
        }
    }
    // A default configuration switches the flood off before the logs are examined.
    sim->set_flood(modsim::FloodConfig{});
    // The flood is the simulator's own and never among its requests.
    for (const modsim::Request& r : sim->requests()) {
        // The only command in this test is the fixed read of module 1, so any other id in the log
        // would be a flood frame counted as a request.
        EXPECT_EQ(r.id, 0x828901F0u);
    }
    if (virtual_bus) {
        size_t flood = 0;
        for (const vcan::Record& r : vcan::recorded()) {
            // Adds 1 for each frame with the flood's id. The default id is the right one to
            // compare with, because fl changed only enabled and rate_hz.
            flood += r.frame.can_id == modsim::FloodConfig{}.id_word;
        }
        // About 190 back-to-back and 400 paced frames; far fewer would mean
        // the flood never ran.
        EXPECT_GE(flood, 100u);
    }
}

TEST_F(SimBus, BusTimingTakesAtLeastTheWireTimeOfRequestAndAnswer) {
    // Makes the simulator account for the time frames occupy the wire; the test below sets a lower
    // limit for ten complete exchanges.
    sim->set_bus_timing(true);
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(comm->read_module_volt_curr_fixed(0, kRetry, kTimeout).err, ERR_SUCCESS);
    }
    // Ten requests of 0 bytes and ten answers of 8 bytes at 8 us a bit.
    const auto wire =
        std::chrono::microseconds(8 * 10 * (modsim::frame_bits(0) + modsim::frame_bits(8)));
    // Only a lower bound is checked. Scheduling can make the exchanges slower on a busy machine,
    // but never faster than the bits can travel.
    EXPECT_GE(Clock::now() - t0, wire);
}

// The simulator's own contract, without the protocol layer.
TEST_F(SimBus, SimulatorRefusalsAndRestart) {
    // Four modules have the addresses 0 to 3, so -1 and 4 are the nearest invalid ones on each
    // side.
    EXPECT_FALSE(sim->configure(-1, {}));
    EXPECT_FALSE(sim->configure(4, {}));
    EXPECT_FALSE(sim->force_state(4, true, 1.0f, 1.0f));
    // NaN needs a case of its own: every ordered comparison with it is false, so a plain test for
    // a value below zero would let it through.
    EXPECT_FALSE(sim->force_state(0, true, std::nanf(""), 1.0f));
    EXPECT_FALSE(sim->force_state(0, true, -1.0f, 1.0f));
    // Asking for the state of an address that does not exist gives a module that is off, not an
    // error.
    EXPECT_FALSE(sim->state(9).on);
    // The protocol layer has sent nothing yet in this test, so the wait runs out after 20 ms and
    // returns false.
    EXPECT_FALSE(sim->wait_requests(1, milliseconds(20)));

    std::string error;
    // Constructing a simulator with an impossible count is allowed; it is start() that refuses and
    // explains why in error.
    modsim::Simulator none("can0", 0);
    EXPECT_FALSE(none.start(&error));
    EXPECT_THAT(error, HasSubstr("module count 0"));
    modsim::Simulator unknown("nosuchcan9", 2);
    EXPECT_FALSE(unknown.start(&error));
    // The missing interface is noticed when its index is looked up, and the message names that
    // ioctl.
    EXPECT_THAT(error, HasSubstr("SIOCGIFINDEX"));
    EXPECT_FALSE(unknown.running());

    // Stopped, it answers nothing; started again, it answers.
    sim->stop();
    // Stopping a simulator that is already stopped must do no harm.
    sim->stop();
    EXPECT_FALSE(sim->running());
    // comm stays open throughout and is not initialised again after the restart, so the last read
    // also shows that it survives a break in the modules' presence.
    EXPECT_EQ(comm->read_module_count(63, kRetry, 150).err, ERR_TIMEOUT);
    ASSERT_TRUE(sim->start(&error)) << error;
    EXPECT_EQ(comm->read_module_count(63, kRetry, kTimeout).module_count, 4);
}

}  // namespace
