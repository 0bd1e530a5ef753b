// The sampling cycles (module initialisation, polling, the charge integral)
// and the round that publishes the record. Most cases drive single cycles by
// hand on a device without a sampling thread; the thread itself is exercised
// where its timing or its stop matters.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "device_fixture.h"
#include "driver_lines.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const char kPowerOff[] = "ZQN:0x1A: 控制所有模块关机（广播）\n";
const char kPowerOffOk[] = "ZQN:0x1A: 控制所有模块关机（广播）成功\n";
const char kCountOk[] = "ZQN:0x02: 读取系统总模块数（广播地址0x3F，设备号0x0A）成功，总模块数 = ";
const char kCountFailed[] = "ZQN:0x02: 读取系统总模块数（广播地址0x3F，设备号0x0A）失败: ";
const char kInitDone[] =
    ".................................ZQN:模块初始化完成.................................\n";

// Local 12:00:00 of today, as a time_t.
long local_noon() {
    const time_t now = static_cast<time_t>(fake_clock_shifted_now());
    struct tm t;
    EXPECT_NE(localtime_r(&now, &t), nullptr);
    t.tm_hour = 12;
    t.tm_min = 0;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    return static_cast<long>(mktime(&t));
}

// True when the line right before the first line starting with `next` is a
// timing line: "当前时间: YYYY-MM-DD HH:MM:SS | 距上一次打印: <n> 秒".
bool timing_line_before(const std::string& out, const std::string& next) {
    const size_t at = out.find("\n" + next);
    if (at == std::string::npos) {
        return false;
    }
    const size_t begin =
        out.rfind('\n', at - 1) == std::string::npos ? 0 : out.rfind('\n', at - 1) + 1;
    const std::string line = out.substr(begin, at - begin);
    const std::string head = "当前时间: ";
    const std::string mid = " | 距上一次打印: ";
    const std::string tail = " 秒";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 19 + mid.size()) {
        return false;
    }
    const std::string stamp = line.substr(head.size(), 19);
    for (size_t i = 0; i < stamp.size(); ++i) {
        const char want = "dddd-dd-dd dd:dd:dd"[i];
        if (want == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != want) {
            return false;
        }
    }
    if (line.compare(head.size() + 19, mid.size(), mid) != 0 || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string number = line.substr(
        head.size() + 19 + mid.size(), line.size() - tail.size() - head.size() - 19 - mid.size());
    char* end = nullptr;
    strtod(number.c_str(), &end);
    return !number.empty() && *end == '\0';
}

// Every block published by one device, with the host's reset count at the
// moment of publication.
class Recorder {
  public:
    explicit Recorder(const TVXVDevice* device)
        : device_(device),
          sub_([this](TVXVDevice& d, int id, const unsigned char* data, unsigned len, bool flag) {
              if (&d != device_) {
                  return;
              }
              Block b;
              b.id = id;
              b.bytes.assign(data, data + len);
              b.flag = flag;
              b.resets = TVXHostAccess::reset_count(d);
              std::lock_guard<std::mutex> l(m_);
              blocks_.push_back(b);
          }) {}
    struct Block {
        int id;
        std::vector<unsigned char> bytes;
        bool flag;
        uint64_t resets;
    };
    std::vector<Block> blocks() {
        std::lock_guard<std::mutex> l(m_);
        return blocks_;
    }
    size_t size() {
        std::lock_guard<std::mutex> l(m_);
        return blocks_.size();
    }

  private:
    const TVXVDevice* device_;
    std::mutex m_;
    std::vector<Block> blocks_;
    tvxhost::Subscription sub_;
};

std::vector<rule_value> rules(int n) {
    std::vector<rule_value> v(n);
    for (int i = 0; i < n; ++i) {
        v[i].key = "k" + std::to_string(i);
        v[i].value = static_cast<float>(i);
    }
    return v;
}

class DeviceSampling : public DeviceBus {
  protected:
    // A device with a channel whose modules are not yet initialised, with
    // "addr" `addr`.
    std::shared_ptr<QXRChargerZQN> uninitialised_device(uint32_t addr) {
        std::shared_ptr<QXRChargerZQN> d = make_device();
        A::set_charge_address(*d, addr);
        A::attach(*d, open_can(), false, 0);
        return d;
    }
};

// ---------------------------------------------------------------------------
// Initialisation

TEST_P(DeviceSampling, FourModulesInitialiseAndPollTwoSecondsLater) {
    start_bus(4);
    std::shared_ptr<QXRChargerZQN> d = make_device();
    Capture cap;
    ASSERT_TRUE(d->InitSetting(settings_with_addr(4)));
    ASSERT_TRUE(wait_until([&] { return A::initialised(*d); }));
    EXPECT_EQ(A::module_num(*d), 4u);
    EXPECT_EQ(A::record(*d).module_number, 4u);
    ASSERT_TRUE(wait_until([&] { return !requests_with_cmd(9).empty(); }));
    d.reset();

    const std::vector<modsim::Request> counts = requests_with_cmd(2);
    const std::vector<modsim::Request> reads = requests_with_cmd(9);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_GE(reads.front().time - counts.front().time, milliseconds(1900));
    const std::string& out = cap.out();
    EXPECT_TRUE(contains(out, std::string(kPowerOff) + kPowerOffOk)) << out;
    EXPECT_TRUE(contains(out, std::string(kCountOk) + "4\n" + kInitDone)) << out;
    EXPECT_EQ(count_of(out, kPowerOff), 1u);  // only the first cycle initialises
}

// Counts that are never accepted: each cycle makes three attempts and
// broadcasts power-off again.
TEST_P(DeviceSampling, CountsThatAreNeverAccepted) {
    struct Case {
        int modules;
        uint32_t addr;
        const char* line;
    } cases[] = {
        {3, 4, "3, 配置数 = 4\n"},
        {4, 0, "4, 配置数 = 0\n"},             // no "addr"
        {17, 17, "17, 配置数 = 17\n"},         // above 16
        {4, 4294967295u, "4, 配置数 = -1\n"},  // "addr" "-1"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        start_bus(c.modules);
        {
            std::shared_ptr<QXRChargerZQN> d = uninitialised_device(c.addr);
            Capture cap;
            A::cycle(*d);
            A::cycle(*d);
            EXPECT_FALSE(A::initialised(*d));
            EXPECT_EQ(A::module_num(*d), 0u);
            EXPECT_EQ(A::record(*d).module_number, 0u);
            EXPECT_EQ(count_of(cap.out(), std::string(driverlines::kCountRefusedHead) + c.line), 6u)
                << cap.out();
            EXPECT_EQ(count_of(cap.out(), kPowerOff), 2u);
            EXPECT_FALSE(contains(cap.out(), kInitDone));
        }
        std::vector<modsim::Request> power = requests_with_cmd(26);
        ASSERT_EQ(power.size(), 2u);
        EXPECT_EQ(power[0].dst(), 63);
        EXPECT_EQ(power[0].data[0], 0x01);  // off
        EXPECT_EQ(requests_with_cmd(2).size(), 6u);
        stop_bus();
    }
}

TEST_P(DeviceSampling, ThreeCountTimeoutsShowEarlierAttempts) {
    start_bus(4);
    modsim::SystemConfig sys;
    sys.silent = true;
    sim().configure_system(sys);
    std::shared_ptr<QXRChargerZQN> d = uninitialised_device(4);
    Capture cap;
    A::cycle(*d);
    EXPECT_FALSE(A::initialised(*d));
    EXPECT_EQ(A::module_num(*d), 0u);
    const std::string& out = cap.out();
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(contains(out, std::string(kCountFailed) +
                                      "Communication Timeout失败次数:" + std::to_string(n) + "\n"))
            << out;
    }
    EXPECT_EQ(count_of(out, kCountFailed), 3u);
}

// The first answer comes too late for the first attempt and is taken by the
// second: the cycle completes.
TEST_P(DeviceSampling, LateAcceptedAttemptCompletesTheCycle) {
    start_bus(4);
    modsim::SystemConfig sys;
    sys.delay_ms = 1400;
    sim().configure_system(sys);
    std::shared_ptr<QXRChargerZQN> d = uninitialised_device(4);
    Capture cap;
    A::cycle(*d);
    EXPECT_TRUE(A::initialised(*d));
    EXPECT_EQ(A::module_num(*d), 4u);
    EXPECT_EQ(A::record(*d).module_number, 4u);
    EXPECT_EQ(requests_with_cmd(2).size(), 2u);  // the attempts stop at the accepted one
    const std::string& out = cap.out();
    EXPECT_TRUE(contains(out, std::string(kCountFailed) + "Communication Timeout失败次数:0\n" +
                                  "[READ COUNT] System total module count: 4\n" + kCountOk + "4\n" +
                                  kInitDone))
        << out;
}

// A broadcast that did not go out fails the cycle even though the count is
// accepted; the next cycle starts over and completes.
TEST_P(DeviceSampling, FailedBroadcastFailsTheCycle) {
    NEEDS_VIRTUAL_BUS("write faults");
    start_bus(4);
    std::shared_ptr<QXRChargerZQN> d = uninitialised_device(4);
    Capture cap;
    vcan::fail_next_writes("can0", 3, EIO);
    A::cycle(*d);
    EXPECT_FALSE(A::initialised(*d));
    EXPECT_EQ(A::module_num(*d), 4u);
    EXPECT_EQ(A::record(*d).module_number, 4u);
    EXPECT_EQ(requests_with_cmd(2).size(), 1u);
    A::cycle(*d);
    EXPECT_TRUE(A::initialised(*d));
    const std::string& out = cap.out();
    EXPECT_TRUE(contains(out,
                         "ZQN:0x1A: 控制所有模块关机（广播）失败: Communication Timeout\n"
                         "[READ COUNT] System total module count: 4\n" +
                             std::string(kCountOk) + "4\n" + kPowerOff))
        << out;
    EXPECT_EQ(count_of(out, kInitDone), 1u);
    EXPECT_EQ(count_of(out, kPowerOffOk), 1u);
}

// A restart from a cache that says the modules are on: the initialisation's
// switch-off clears what an off command clears (on flags, charge), whether
// the cache was loaded before it or after it, and every other byte stays as
// loaded. The polling round then publishes the modules off, without charge.
// Once a switch-on has succeeded, a cache image is taken whole again.
TEST_P(DeviceSampling, InitialisationSwitchOffClearsACachedOnState) {
    QXRChargerZQN_Data_t cached;
    std::memset(&cached, 0, sizeof cached);
    cached.data_id = kDataId;
    cached.module_number = 4;
    for (int i = 0; i < QXR_MAX_MODULES; ++i) {
        cached.module_voltage[i] = 100.0f + i;
        cached.module_charge_ah[i] = 2.5f + i;
        cached.module_status[i] = i < 4 || i == 9 ? 1 : 0;
        cached.module_temp[i] = static_cast<int8_t>(i);
    }
    cached.update_time = tele_c_time{2026, 12, 22, 17, 25, 58};
    QXRChargerZQN_Data_t off = cached;
    std::memset(off.module_status, 0, sizeof off.module_status);
    std::memset(off.module_charge_ah, 0, sizeof off.module_charge_ah);
    const std::string image(reinterpret_cast<const char*>(&cached), sizeof cached);
    auto same = [](const QXRChargerZQN_Data_t& a, const QXRChargerZQN_Data_t& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };

    for (bool load_first : {true, false}) {
        SCOPED_TRACE(load_first ? "cache loaded before the initialisation"
                                : "cache loaded after the initialisation");
        start_bus(4);
        std::shared_ptr<QXRChargerZQN> d = uninitialised_device(4);
        Recorder rec(d.get());
        Capture cap;
        if (load_first) {
            ASSERT_TRUE(d->LoadFromCache(image));
            EXPECT_TRUE(same(A::record(*d), cached)) << "taken whole before any switch-off";
        }
        A::cycle(*d);
        ASSERT_TRUE(A::initialised(*d));
        if (!load_first) {
            ASSERT_TRUE(d->LoadFromCache(image));
        }
        EXPECT_TRUE(same(A::record(*d), off));
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            EXPECT_EQ(A::charge(*d, i), 0.0f) << i;
        }

        A::cycle(*d);
        ASSERT_EQ(rec.size(), 1u);
        QXRChargerZQN_Data_t round;
        ASSERT_EQ(rec.blocks().back().bytes.size(), sizeof round);
        std::memcpy(&round, rec.blocks().back().bytes.data(), sizeof round);
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            EXPECT_EQ(round.module_status[i], 0) << i;
            EXPECT_EQ(round.module_charge_ah[i], 0.0f) << i;
        }
        EXPECT_EQ(round.module_voltage[9], 109.0f);  // not polled: as loaded

        const uint8_t on[2] = {1, 0};
        int n = -1;
        ASSERT_EQ(d->DeviceIoControl(53, on, 2, nullptr, 0, n), 0);
        ASSERT_TRUE(d->LoadFromCache(image));
        EXPECT_TRUE(same(A::record(*d), cached)) << "taken whole after a switch-on";
        d.reset();
        stop_bus();
    }
}

// An initialising cycle publishes nothing and leaves the poll state alone.
TEST_P(DeviceSampling, InitialisingCyclePublishesNothing) {
    start_bus(4);
    std::shared_ptr<QXRChargerZQN> d = uninitialised_device(4);
    Recorder rec(d.get());
    Capture cap;
    A::cycle(*d);
    EXPECT_TRUE(A::initialised(*d));
    EXPECT_EQ(rec.size(), 0u);
    EXPECT_EQ(TVXHostAccess::poll_state(*d), 0);
    EXPECT_EQ(TVXHostAccess::reset_count(*d), 0u);
}

// ---------------------------------------------------------------------------
// Polling

TEST_P(DeviceSampling, PollingFillsTheSlotsOfTheAcceptedModules) {
    start_bus(5);
    ASSERT_TRUE(sim().force_state(0, true, 400.0f, 10.0f));
    modsim::ModuleConfig hot;
    hot.temp = -10;
    hot.fault = true;
    ASSERT_TRUE(sim().configure(1, hot));
    modsim::ModuleConfig flags;
    flags.group = 3;
    flags.walkin = true;
    flags.over_temp = true;
    flags.comm_error = true;
    ASSERT_TRUE(sim().configure(2, flags));
    modsim::ModuleConfig silent;
    silent.silent = true;
    ASSERT_TRUE(sim().configure(3, silent));

    std::shared_ptr<QXRChargerZQN> d = ready_device(4);
    // Old values in every slot: polled slots are reset first, slots from
    // module_num up are never touched.
    A::edit_record(*d, [](QXRChargerZQN_Data_t& r) {
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            r.module_voltage[i] = 99.0f;
            r.module_current[i] = 9.0f;
            r.module_temp[i] = 77;
            r.module_walkin_enabled[i] = 1;
            r.module_comm_error[i] = 0;
            r.module_over_temp[i] = 1;
            r.module_fault[i] = 1;
        }
    });
    const QXRChargerZQN_Data_t old = A::record(*d);
    Capture cap;
    A::cycle(*d);
    const QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(TVXHostAccess::poll_state(*d), QXRChargerZQN::READ_VAL);

    EXPECT_EQ(r.module_voltage[0], 400.0f);
    EXPECT_EQ(r.module_current[0], 10.0f);
    EXPECT_EQ(r.module_temp[0], 25);
    EXPECT_EQ(r.module_comm_error[0], 0);
    EXPECT_EQ(r.module_fault[0], 0);
    EXPECT_EQ(r.module_over_temp[0], 0);
    EXPECT_EQ(r.module_walkin_enabled[0], 0);

    EXPECT_EQ(r.module_temp[1], -10);
    EXPECT_EQ(r.module_fault[1], 1);
    EXPECT_EQ(r.module_comm_error[1], 0);

    EXPECT_EQ(r.module_walkin_enabled[2], 1);
    EXPECT_EQ(r.module_over_temp[2], 1);
    EXPECT_EQ(r.module_comm_error[2], 1);  // reported by the module
    EXPECT_EQ(r.module_fault[2], 0);

    EXPECT_EQ(r.module_voltage[3], 0.0f);
    EXPECT_EQ(r.module_current[3], 0.0f);
    EXPECT_EQ(r.module_temp[3], 0);
    EXPECT_EQ(r.module_walkin_enabled[3], 0);
    EXPECT_EQ(r.module_over_temp[3], 0);
    EXPECT_EQ(r.module_fault[3], 0);
    EXPECT_EQ(r.module_comm_error[3], 1);

    for (int i = 4; i < QXR_MAX_MODULES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.module_voltage[i], old.module_voltage[i]);
        EXPECT_EQ(r.module_temp[i], old.module_temp[i]);
        EXPECT_EQ(r.module_comm_error[i], old.module_comm_error[i]);
        EXPECT_EQ(r.module_fault[i], old.module_fault[i]);
    }
    // Module 4 exists but lies above module_num: never addressed.
    for (const modsim::Request& q : sim().requests()) {
        EXPECT_NE(q.dst(), 4);
    }

    const std::string& out = cap.out();
    const std::string& err = cap.err();
    EXPECT_TRUE(contains(out, "0x09: 读取模块 0 电压电流成功，Volt: 400V, Curr: 10A\n")) << out;
    EXPECT_TRUE(contains(out,
                         "0x04: 读取模块 0 状态（组号/温度/告警）成功，Group: 1, 温度: 25℃, "
                         "告警: No\n"))
        << out;
    EXPECT_TRUE(contains(out,
                         "0x04: 读取模块 1 状态（组号/温度/告警）成功，Group: 1, 温度: -10℃, "
                         "告警: Yes\n"))
        << out;
    EXPECT_TRUE(contains(out,
                         "0x04: 读取模块 2 状态（组号/温度/告警）成功，Group: 3, 温度: 25℃, "
                         "告警: No\n"))
        << out;
    EXPECT_TRUE(contains(err, "0x09: 读取模块 3 电压电流失败: Communication Timeout\n")) << err;
    EXPECT_TRUE(
        contains(err, "0x04: 读取模块 3 状态（组号/温度/告警）失败: Communication Timeout\n"))
        << err;
    EXPECT_EQ(count_of(out, "当前时间: "), 3u);  // one per successful voltage read
    EXPECT_TRUE(timing_line_before(out, "0x09: 读取模块 0 ")) << out;
}

TEST_P(DeviceSampling, FailedVoltageReadMarksCommErrorDespiteGoodStatus) {
    NEEDS_VIRTUAL_BUS("write faults");
    start_bus(3);
    modsim::ModuleConfig cut;
    cut.short_len = 2;  // answers too short for either read
    ASSERT_TRUE(sim().configure(2, cut));
    std::shared_ptr<QXRChargerZQN> d = ready_device(3);
    Capture cap;
    vcan::fail_next_writes("can0", 3, EIO);  // module 0's voltage request
    A::cycle(*d);
    const QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(r.module_comm_error[0], 1);
    EXPECT_EQ(r.module_temp[0], 25);  // the status was read
    EXPECT_EQ(r.module_comm_error[1], 0);
    EXPECT_EQ(r.module_comm_error[2], 1);
    EXPECT_TRUE(contains(cap.err(), "0x09: 读取模块 0 电压电流失败: Communication Timeout\n"));
    EXPECT_TRUE(contains(cap.out(), "0x04: 读取模块 0 状态（组号/温度/告警）成功"));
    // The device's own texts, not the protocol layer's.
    EXPECT_TRUE(contains(cap.err(), "0x09: 读取模块 2 电压电流失败: Response Mismatch\n"))
        << cap.err();
    EXPECT_TRUE(
        contains(cap.err(), "0x04: 读取模块 2 状态（组号/温度/告警）失败: Response Mismatch\n"))
        << cap.err();
}

TEST_P(DeviceSampling, TimingLineShowsSecondsSinceThePreviousRead) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    const long t0 = local_noon();
    fake_clock_freeze(t0);
    {
        Capture cap;
        A::cycle(*d);
    }
    fake_clock_freeze(t0 + 100);
    Capture cap;
    A::cycle(*d);
    const time_t shown = static_cast<time_t>(t0 + 100);
    struct tm t;
    ASSERT_NE(localtime_r(&shown, &t), nullptr);
    char stamp[32];
    ASSERT_GT(strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t), 0u);
    EXPECT_TRUE(contains(cap.out(), std::string("当前时间: ") + stamp +
                                        " | 距上一次打印: 100 秒\n0x09: 读取模块 0 "))
        << cap.out();
}

// The first timing line of a process shows 0 seconds. Checked in a fresh
// process of this program (a "threadsafe" death test runs the test again in
// a new one), because every earlier line in this process moved the shared
// last time on. Under a cross build's user-mode emulator the program cannot
// start itself again, so the test is skipped there; the ARM builds run it in
// the kernel-check VMs, where they execute natively.
TEST_P(DeviceSampling, FirstTimingLineOfTheProcessShowsZero) {
    const char* emu = std::getenv("ZQN_EMULATOR");
    if (emu != nullptr && *emu != '\0') {
        GTEST_SKIP() << "a death test cannot start the program again under " << emu;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            start_bus(1);
            std::string out;
            {
                std::shared_ptr<QXRChargerZQN> d = ready_device(1);
                Capture cap;
                A::cycle(*d);
                out = cap.out();
            }
            const bool ok = contains(out, " | 距上一次打印: 0 秒\n0x09: 读取模块 0 ") &&
                            count_of(out, "当前时间: ") == 1;
            if (!ok) {
                std::fprintf(stderr, "%s", out.c_str());
            }
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Charge

TEST_P(DeviceSampling, ChargeIntegratesOnlySwitchedOnModules) {
    start_bus(2);
    ASSERT_TRUE(sim().force_state(0, true, 400.0f, 36.0f));
    ASSERT_TRUE(sim().force_state(1, true, 400.0f, 36.0f));
    std::shared_ptr<QXRChargerZQN> d = ready_device(2);
    const long t0 = local_noon();
    fake_clock_freeze(t0);
    const ptime start = second_clock::local_time();
    A::edit_record(*d, [](QXRChargerZQN_Data_t& r) { r.module_status[0] = 1; });
    A::start_interval(*d, 0);
    A::start_interval(*d, 1);
    A::set_charge(*d, 1, 0.5f);
    Capture cap;

    fake_clock_freeze(t0 + 100);
    A::cycle(*d);
    EXPECT_EQ(A::charge(*d, 0), 1.0f);
    EXPECT_EQ(A::record(*d).module_charge_ah[0], 1.0f);
    EXPECT_EQ(A::ah_time(*d, 0), start + boost::posix_time::seconds(100));
    EXPECT_EQ(A::ah_mono(*d, 0), t0 + 100);
    // Switched off: the counter is only copied into the record.
    EXPECT_EQ(A::charge(*d, 1), 0.5f);
    EXPECT_EQ(A::record(*d).module_charge_ah[1], 0.5f);
    EXPECT_EQ(A::ah_time(*d, 1), start);
    EXPECT_EQ(A::ah_mono(*d, 1), t0);
}

// The interval is measured on the monotonic clock: a step of the wall clock
// during polling (NTP after booting at 1970 sets it years on; a correction or
// daylight saving's end sets it back an hour) adds exactly the charge of the
// time that really passed, while the record's stamps follow the wall clock.
TEST_P(DeviceSampling, WallClockStepsAddOnlyTheElapsedCharge) {
    struct Case {
        const char* what;
        long step;
    } cases[] = {
        {"30 years on", 30L * 365 * 24 * 3600},
        {"an hour back", -3600},
    };
    start_bus(1);
    ASSERT_TRUE(sim().force_state(0, true, 400.0f, 36.0f));
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    Recorder rec(d.get());
    A::edit_record(*d, [](QXRChargerZQN_Data_t& r) { r.module_status[0] = 1; });
    const long wall0 = local_noon();
    const long mono0 = 5000;  // boot time in seconds, unrelated to the wall clock
    Capture cap;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_clock_freeze_apart(wall0, mono0);
        A::set_charge(*d, 0, 0.0f);
        A::start_interval(*d, 0);
        // 100 s pass on both clocks: 1 Ah.
        fake_clock_freeze_apart(wall0 + 100, mono0 + 100);
        A::cycle(*d);
        EXPECT_EQ(A::charge(*d, 0), 1.0f);
        // The wall clock steps while another 100 s pass: 1 Ah more.
        fake_clock_freeze_apart(wall0 + 200 + c.step, mono0 + 200);
        A::cycle(*d);
        EXPECT_EQ(A::charge(*d, 0), 2.0f);
        EXPECT_EQ(A::record(*d).module_charge_ah[0], 2.0f);
        // The stamps are the stepped local time (the clocks stand still).
        EXPECT_EQ(A::ah_time(*d, 0), second_clock::local_time());
        const tele_c_time want = get_ttime(second_clock::local_time());
        const QXRChargerZQN_Data_t r = A::record(*d);
        EXPECT_EQ(std::memcmp(&r.update_time, &want, sizeof want), 0);
        ASSERT_EQ(rec.size(), 2u * static_cast<size_t>(&c - cases + 1));
    }
}

// The step is computed in single precision and in one order: the seconds as
// a float, times the current, divided by 3600, plus the old counter. Each row
// gives a different float when worked in double or in another order, so a
// change of either shows here.
TEST_P(DeviceSampling, ChargeStepIsSinglePrecisionInItsOrder) {
    struct Row {
        float amps;  // the module's output, sent as whole mA
        long seconds;
        float old_ah;
    } rows[] = {{7.3f, 100, 0.1f}, {1234.567f, 3601, 123.456f}, {999.999f, 100, 1.7f}};
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    A::edit_record(*d, [](QXRChargerZQN_Data_t& r) { r.module_status[0] = 1; });
    const long t0 = local_noon();
    Capture cap;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.amps);
        ASSERT_TRUE(sim().force_state(0, true, 400.0f, row.amps));
        fake_clock_freeze(t0);
        A::start_interval(*d, 0);
        A::set_charge(*d, 0, row.old_ah);
        fake_clock_freeze(t0 + row.seconds);
        A::cycle(*d);
        const float amps = A::record(*d).module_current[0];
        ASSERT_EQ(amps, static_cast<float>(std::llround(double(row.amps) * 1000.0)) / 1000.0f);
        const float want = static_cast<float>(row.seconds) * amps / 3600.0f + row.old_ah;
        const float in_double =
            static_cast<float>(double(row.seconds) * double(amps) / 3600.0 + double(row.old_ah));
        const float hours_first = amps * (static_cast<float>(row.seconds) / 3600.0f) + row.old_ah;
        ASSERT_NE(want, in_double);
        ASSERT_NE(want, hours_first);
        EXPECT_EQ(A::charge(*d, 0), want);
        EXPECT_EQ(A::record(*d).module_charge_ah[0], want);
    }
}

// A module whose reading failed has current 0: it adds nothing, and its
// interval still ends at this cycle.
TEST_P(DeviceSampling, FailedReadingAddsNothingButEndsTheInterval) {
    NEEDS_VIRTUAL_BUS("write faults");
    start_bus(1);
    ASSERT_TRUE(sim().force_state(0, true, 400.0f, 36.0f));
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    const long t0 = local_noon();
    fake_clock_freeze(t0);
    A::edit_record(*d, [](QXRChargerZQN_Data_t& r) { r.module_status[0] = 1; });
    A::start_interval(*d, 0);
    Capture cap;
    fake_clock_freeze(t0 + 100);
    vcan::fail_next_writes("can0", 3, EIO);
    A::cycle(*d);
    EXPECT_EQ(A::charge(*d, 0), 0.0f);
    fake_clock_freeze(t0 + 200);
    A::cycle(*d);
    EXPECT_EQ(A::charge(*d, 0), 1.0f);  // only the second 100 s count
}

// ---------------------------------------------------------------------------
// Round completion

TEST_P(DeviceSampling, RoundPublishesTheStampedRecordOnce) {
    start_bus(2);
    ASSERT_TRUE(sim().force_state(1, true, 230.5f, 2.25f));
    std::shared_ptr<QXRChargerZQN> d = ready_device(2);
    Recorder rec(d.get());
    const long t0 = local_noon() + 3723;  // 13:02:03
    fake_clock_freeze(t0);
    const uint64_t resets = TVXHostAccess::reset_count(*d);
    Capture cap;
    A::cycle(*d);

    const std::vector<Recorder::Block> blocks = rec.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].id, 6400);
    EXPECT_FALSE(blocks[0].flag);
    ASSERT_EQ(blocks[0].bytes.size(), 303u);
    const QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(std::memcmp(blocks[0].bytes.data(), &r, 303), 0);
    EXPECT_EQ(r.module_voltage[1], 230.5f);
    EXPECT_EQ(r.data_id, 6400u);
    const tele_c_time want = get_ttime(second_clock::local_time());
    EXPECT_EQ(std::memcmp(&r.update_time, &want, sizeof want), 0);
    EXPECT_EQ(r.update_time.hour, 13);
    EXPECT_EQ(r.update_time.minute, 2);
    EXPECT_EQ(r.update_time.second, 3);
    // Reset ran once, before the block went out.
    EXPECT_EQ(blocks[0].resets, resets + 1);
    EXPECT_EQ(TVXHostAccess::reset_count(*d), resets + 1);
    EXPECT_TRUE(TVXHostAccess::data_ready(*d));
    EXPECT_EQ(TVXHostAccess::last_data_time(*d), second_clock::local_time());

    TVXPublishedBlock kept;
    ASSERT_TRUE(TVXHostAccess::latest_block(*d, 6400, kept));
    EXPECT_EQ(kept.bytes, blocks[0].bytes);
    EXPECT_EQ(TVXHostAccess::published_ids(*d), std::vector<int>{6400});
}

// A controller still in service after 19 January 2038, where a 32-bit time_t
// runs out: with the clock in 2039 a round carries its local time as the
// stamp, the timing line shows the date and the seconds since the previous
// read, and the save interval moves on after 60 s.
TEST_P(DeviceSampling, RoundsAfter2038KeepTheirTime) {
    struct tm noon = {};
    noon.tm_year = 2039 - 1900;
    noon.tm_mon = 5;  // 15 June 2039, 12:00:00 local time
    noon.tm_mday = 15;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const time_t t0 = mktime(&noon);
    ASSERT_NE(t0, static_cast<time_t>(-1)) << "mktime: 2039 does not fit in time_t";
    ASSERT_GT(static_cast<long long>(t0), 2147483647LL);
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    Recorder rec(d.get());
    fake_clock_freeze(static_cast<long long>(t0));
    TVXHostAccess::set_last_save_time(*d, ptime());
    {
        Capture cap;
        A::cycle(*d);
    }
    const ptime at_noon(boost::gregorian::date(2039, 6, 15), boost::posix_time::hours(12));
    EXPECT_EQ(TVXHostAccess::last_save_time(*d), at_noon);

    fake_clock_freeze(static_cast<long long>(t0) + 100);
    Capture cap;
    A::cycle(*d);
    EXPECT_TRUE(contains(cap.out(), "当前时间: 2039-06-15 12:01:40 | 距上一次打印: 100 秒\n"))
        << cap.out();
    const std::vector<Recorder::Block> blocks = rec.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    QXRChargerZQN_Data_t r;
    ASSERT_EQ(blocks[1].bytes.size(), sizeof r);
    std::memcpy(&r, blocks[1].bytes.data(), sizeof r);
    EXPECT_EQ(r.update_time.year, 2039);
    EXPECT_EQ(r.update_time.month, 6);
    EXPECT_EQ(r.update_time.day, 15);
    EXPECT_EQ(r.update_time.hour, 12);
    EXPECT_EQ(r.update_time.minute, 1);
    EXPECT_EQ(r.update_time.second, 40);
    EXPECT_EQ(TVXHostAccess::last_save_time(*d), at_noon + boost::posix_time::seconds(100));
    EXPECT_EQ(TVXHostAccess::last_data_time(*d), at_noon + boost::posix_time::seconds(100));
}

TEST_P(DeviceSampling, RulesAreHandedOverOnceAndTheListKeepsItsRoom) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    TVXHostAccess::set_threshold_rules(*d, rules(3));
    Capture cap;
    const uint64_t works = tvxhost::threshold_work_count();
    A::cycle(*d);
    EXPECT_TRUE(TVXHostAccess::threshold_rules(*d).empty());
    EXPECT_GE(TVXHostAccess::threshold_rules(*d).capacity(), 3u);
    A::cycle(*d);  // an empty list is still handed over
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_EQ(tvxhost::threshold_work_count(), works + 2);
    const std::vector<std::vector<rule_value>> batches = TVXHostAccess::threshold_batches(*d);
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 3u);
    EXPECT_EQ(batches[0][0].key, "k0");
    EXPECT_EQ(batches[0][2].key, "k2");
    EXPECT_EQ(batches[0][2].value, 2.0f);
    EXPECT_TRUE(batches[1].empty());
}

TEST_P(DeviceSampling, SaveIntervalMovesAfterSixtySeconds) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    const long noon = local_noon();
    fake_clock_freeze(noon);
    const ptime t1200 = second_clock::local_time();
    Capture cap;
    // A host that leaves the time unset has the first round start the
    // interval.
    TVXHostAccess::set_last_save_time(*d, ptime());
    d->RoundDone();
    EXPECT_EQ(TVXHostAccess::last_save_time(*d), t1200);
    TVXHostAccess::set_last_save_time(*d, t1200);
    struct Row {
        long at;
        long expected;
    } rows[] = {{59, 0}, {60, 60}, {90, 60}, {119, 60}, {120, 120}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.at);
        fake_clock_freeze(noon + row.at);
        d->RoundDone();
        EXPECT_EQ(TVXHostAccess::last_save_time(*d),
                  t1200 + boost::posix_time::seconds(row.expected));
    }
}

// The host keeps the round's work after dropping the device: the work still
// finds a live device and is the one that finally destroys it.
TEST_P(DeviceSampling, KeptWorkKeepsTheDeviceAlive) {
    start_bus(1);
    std::shared_ptr<QXRChargerZQN> d = ready_device(1);
    std::weak_ptr<QXRChargerZQN> watch = d;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds the host's worker so that the device's work stays queued.
    std::shared_ptr<QXRChargerZQN> blocker_owner = make_device();
    blocker_owner->CheckThresholdWork([&] {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return release; });
    });
    Capture cap;
    const uint64_t works = tvxhost::threshold_work_count();
    TVXHostAccess::set_threshold_rules(*d, rules(2));
    A::cycle(*d);
    d.reset();
    EXPECT_FALSE(watch.expired());
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(tvxhost::threshold_work_count(), works + 2);  // the blocker and the round's work
    EXPECT_TRUE(contains(cap.out(), std::string(driverlines::kCanClosed) + "\n"));
}

// A device that no shared_ptr owns publishes but hands over no work, keeps
// its rules and, above all, does not take the sampling thread down.
TEST_P(DeviceSampling, UnownedDevicePublishesWithoutWork) {
    start_bus(2);
    std::unique_ptr<QXRChargerZQN> d(new QXRChargerZQN());
    d->Init(std::weak_ptr<TVXController>(), kDataId, Json::Value());
    TVXHostAccess::set_threshold_rules(*d, rules(2));
    Recorder rec(d.get());
    const uint64_t works = tvxhost::threshold_work_count();
    Capture cap;
    ASSERT_TRUE(d->InitSetting(settings_with_addr(2)));
    ASSERT_TRUE(wait_until([&] { return rec.size() >= 1; }));
    d.reset();
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_EQ(tvxhost::threshold_work_count(), works);
    EXPECT_TRUE(contains(cap.err(),
                         "ZQN: RoundDone: device not owned by a shared_ptr, threshold work "
                         "skipped\n"));
}

TEST_P(DeviceSampling, UnownedDeviceKeepsItsRules) {
    start_bus(1);
    QXRChargerZQN d;
    A::attach(d, open_can(), true, 1);
    TVXHostAccess::set_threshold_rules(d, rules(2));
    Capture cap;
    d.RoundDone();
    EXPECT_EQ(TVXHostAccess::threshold_rules(d).size(), 2u);
    TVXPublishedBlock kept;
    EXPECT_TRUE(TVXHostAccess::latest_block(d, 6400, kept));
}

// ---------------------------------------------------------------------------
// Stopping

TEST_P(DeviceSampling, DestroyWhilePausingReturnsAtOnce) {
    start_bus(2);
    std::shared_ptr<QXRChargerZQN> d = make_device();
    Capture cap;
    ASSERT_TRUE(d->InitSetting(settings_with_addr(2)));
    ASSERT_TRUE(wait_until([&] { return A::initialised(*d); }));
    // The cycle that initialised has ended or is about to: the thread pauses.
    std::this_thread::sleep_for(milliseconds(200));
    const auto t0 = steady_clock::now();
    d.reset();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));  // the pause is 2 s
    EXPECT_EQ(requests_with_cmd(9).size(), 0u);
}

TEST_P(DeviceSampling, DestroyDuringACycleWaitsForItsRound) {
    start_bus(2);
    modsim::ModuleConfig silent;
    silent.silent = true;
    ASSERT_TRUE(sim().configure(0, silent));
    std::shared_ptr<QXRChargerZQN> d = make_device();
    Recorder rec(d.get());
    Capture cap;
    ASSERT_TRUE(d->InitSetting(settings_with_addr(2)));
    // Module 0's voltage read has gone out and waits 1 s for an answer.
    ASSERT_TRUE(wait_until([&] { return !requests_with_cmd(9).empty(); }));
    EXPECT_EQ(rec.size(), 0u);
    d.reset();
    EXPECT_EQ(rec.size(), 1u);  // that cycle finished and published
    EXPECT_EQ(requests_with_cmd(4).size(), 2u);
    EXPECT_TRUE(contains(cap.err(), "0x04: 读取模块 0 状态（组号/温度/告警）失败"));
}

INSTANTIATE_ON_EACH_BUS(DeviceSampling);

}  // namespace
