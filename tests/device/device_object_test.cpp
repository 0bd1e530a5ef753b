// The device object: construction, settings, opening can0, the cache image,
// the small host-facing operations and destruction.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "device_fixture.h"
#include "driver_lines.h"

// Thread starts that fail on request: the test binary's own pthread_create
// comes first in the lookup order, so std::thread inside the device reaches
// it. Left out under the sanitizers, whose runtimes define pthread_create
// themselves.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define ZQN_TEST_FAILS_THREAD_STARTS 1
#include <dlfcn.h>
#include <pthread.h>

namespace {
std::atomic<int> g_failing_thread_starts{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    int left = g_failing_thread_starts.load();
    while (left > 0) {
        if (g_failing_thread_starts.compare_exchange_weak(left, left - 1)) {
            return EAGAIN;
        }
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (next == nullptr) {
        return ENOSYS;
    }
    return next(thread, attr, start, arg);
}
#endif

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::seconds;

bool all_zero(const QXRChargerZQN_Data_t& r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> pattern_image(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return v;
}

class DeviceObject : public DeviceBus {};

TEST_P(DeviceObject, NewDeviceIsInertAndZeroed) {
    Capture cap;
    {
        std::shared_ptr<QXRChargerZQN> d = make_device();
        EXPECT_EQ(d->DeviceType(), "qxrchargerzqn");
        EXPECT_EQ(TVXHostAccess::serial_baud(*d), 9600);
        EXPECT_TRUE(all_zero(A::record(*d)));
        EXPECT_FALSE(A::thread_running(*d));
        EXPECT_FALSE(A::has_channel(*d));
        EXPECT_FALSE(A::initialised(*d));
        EXPECT_EQ(A::io_ret(*d), 0);
        for (int i = 0; i < QXR_MAX_MODULES; ++i) {
            EXPECT_EQ(A::charge(*d, i), 0.0f);
            EXPECT_TRUE(A::ah_time(*d, i).is_not_a_date_time());
        }
        EXPECT_FALSE(d->RefreshStatus());
        EXPECT_TRUE(d->process_payload(SPModbus::TAB_REG, 12));
    }
    // Construction and destruction of a device that never opened anything
    // write nothing of their own.
    EXPECT_EQ(cap.out(), "QXRChargerZQN::process_payload state:0 bInit:0\n");
    EXPECT_EQ(cap.err(), "");
}

// The setting's text form goes through atoi. No can0 exists here, so every
// call fails at the channel, after the settings were taken.
TEST_P(DeviceObject, SettingsTakeTheTextFormThroughAtoi) {
    NEEDS_VIRTUAL_BUS("interface control (no can0 at all)");
    struct Case {
        const char* addr_json;
        uint32_t expected;
    } cases[] = {
        {"\"4\"", 4}, {"\" 4\"", 4}, {"\"4abc\"", 4},         {"4.9", 4}, {"4", 4}, {"\"abc\"", 0},
        {"\"\"", 0},  {"true", 0},   {"\"-1\"", 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr_json);
        std::shared_ptr<QXRChargerZQN> d = make_device();
        Json::Value root = parse_json(std::string("{\"appSetting\": {\"addr\": ") + c.addr_json +
                                      ", \"param2\": 250}}");
        Capture cap;
        EXPECT_FALSE(d->InitSetting(root));
        EXPECT_EQ(A::charge_address(*d), c.expected);
        EXPECT_EQ(A::charge_max_current(*d), 250u);
        EXPECT_TRUE(contains(cap.out(), "ZQN: charger_address: " + std::to_string(c.expected) +
                                            "\nZQN: charge_max_current_: 250\n"))
            << cap.out();
        EXPECT_TRUE(contains(cap.err(), "ZQN:CAN Init Failed: CAN Socket Error\n")) << cap.err();
        EXPECT_FALSE(A::has_channel(*d));
        EXPECT_FALSE(A::thread_running(*d));
    }
}

TEST_P(DeviceObject, MissingOrNonObjectAppSettingWritesNoSettingLine) {
    NEEDS_VIRTUAL_BUS("interface control (no can0 at all)");
    const char* roots[] = {"{}",
                           "{\"appSetting\": null}",
                           "{\"appSetting\": \"addr=4\"}",
                           "{\"appSetting\": [4]}",
                           "[1, 2]",
                           "\"text\"",
                           "{\"appSetting\": {\"addr\": null, \"param2\": null}}"};
    for (const char* text : roots) {
        SCOPED_TRACE(text);
        std::shared_ptr<QXRChargerZQN> d = make_device();
        Capture cap;
        EXPECT_FALSE(d->InitSetting(parse_json(text)));
        EXPECT_EQ(A::charge_address(*d), 0u);
        EXPECT_EQ(A::charge_max_current(*d), 0u);
        EXPECT_FALSE(contains(cap.out(), "ZQN: charge")) << cap.out();
        EXPECT_TRUE(contains(cap.err(), "ZQN:CAN Init Failed: ")) << cap.err();
    }
}

// An array or object has no text form: the whole call is refused before
// anything is stored or opened.
TEST_P(DeviceObject, ArrayOrObjectSettingRefusesTheCall) {
    start_bus(4);
    struct Case {
        const char* app;
        const char* line;
    } cases[] = {
        {"{\"addr\": [4], \"param2\": 250}",
         "ZQN: InitSetting: appSetting/addr is not a number or string\n"},
        {"{\"addr\": {\"n\": 4}}", "ZQN: InitSetting: appSetting/addr is not a number or string\n"},
        {"{\"addr\": 4, \"param2\": []}",
         "ZQN: InitSetting: appSetting/param2 is not a number or string\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        std::shared_ptr<QXRChargerZQN> d = make_device();
        Capture cap;
        EXPECT_FALSE(d->InitSetting(parse_json(std::string("{\"appSetting\": ") + c.app + "}")));
        EXPECT_EQ(cap.err(), c.line);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(A::charge_address(*d), 0u);
        EXPECT_EQ(A::charge_max_current(*d), 0u);
        EXPECT_FALSE(A::has_channel(*d));
        EXPECT_FALSE(A::thread_running(*d));
        if (!kernel()) {
            EXPECT_EQ(vcan::bound_sockets("can0").size(), 1u);  // the simulator's only
        }
    }
}

TEST_P(DeviceObject, FailedOpenThenSuccessfulCallStartsTheThread) {
    NEEDS_VIRTUAL_BUS("interface control (no can0 at all)");
    std::shared_ptr<QXRChargerZQN> d = make_device();
    {
        Capture cap;
        EXPECT_FALSE(d->InitSetting(settings_with_addr(4)));
        EXPECT_TRUE(contains(cap.err(), "ZQN:CAN Init Failed: CAN Socket Error\n"));
        // A channel that never opened closes without a line.
        EXPECT_FALSE(contains(cap.out(), "closed"));
    }
    EXPECT_FALSE(A::has_channel(*d));
    EXPECT_FALSE(A::thread_running(*d));

    start_bus(4);
    Capture cap;
    EXPECT_TRUE(d->InitSetting(settings_with_addr(4)));
    EXPECT_TRUE(A::thread_running(*d));
    EXPECT_TRUE(A::has_channel(*d));
    EXPECT_TRUE(wait_until([&] { return A::initialised(*d); }));
    d.reset();
    EXPECT_TRUE(contains(cap.out(),
                         std::string("ZQN: charger_address: 4\n") + driverlines::kCanOpened + "\n"))
        << cap.out();
    EXPECT_TRUE(contains(cap.out(), "QXRChargerZQN::InitSetting charge_address_:4\n"));
    EXPECT_TRUE(contains(cap.out(), std::string(driverlines::kCanClosed) + "\n"));
}

TEST_P(DeviceObject, SecondCallIsRefusedAndReadsNothing) {
    start_bus(4);
    std::shared_ptr<QXRChargerZQN> d = make_device();
    {
        Capture cap;
        ASSERT_TRUE(d->InitSetting(settings_with_addr(4)));
    }
    Capture cap;
    Json::Value other;
    other["appSetting"]["addr"] = 7;
    other["appSetting"]["param2"] = 99;
    EXPECT_FALSE(d->InitSetting(other));
    EXPECT_FALSE(d->InitSetting(parse_json("{\"appSetting\": {\"addr\": [1]}}")));
    EXPECT_EQ(A::charge_address(*d), 4u);
    EXPECT_EQ(A::charge_max_current(*d), 0u);
    d.reset();
    EXPECT_EQ(count_of(cap.err(), "ZQN: InitSetting called more than once\n"), 2u);
    EXPECT_FALSE(contains(cap.out(), "ZQN: charger_address"));
    EXPECT_FALSE(contains(cap.err(), "appSetting/addr"));
}

// Settings absent (or an address no count can match): the call still opens
// can0 and starts the thread; the count is then never accepted. The thread's
// first line shows the address unsigned, the count's line signed.
TEST_P(DeviceObject, NoSettingsStillOpensAndRuns) {
    struct Case {
        const char* settings;
        const char* first_line;
        const char* count_line;
    } cases[] = {
        {"null", "QXRChargerZQN::InitSetting charge_address_:0\n", "配置数 = 0\n"},
        {"{\"appSetting\": {\"addr\": \"-1\"}}",
         "QXRChargerZQN::InitSetting charge_address_:4294967295\n", "配置数 = -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        start_bus(4);
        std::shared_ptr<QXRChargerZQN> d = make_device();
        Capture cap;
        ASSERT_TRUE(d->InitSetting(parse_json(c.settings)));
        ASSERT_TRUE(sim().wait_requests(4, std::chrono::seconds(10)));  // broadcast and counts
        EXPECT_FALSE(A::initialised(*d));
        d.reset();
        EXPECT_TRUE(contains(cap.out(), c.first_line)) << cap.out();
        EXPECT_TRUE(
            contains(cap.out(), std::string(driverlines::kCountRefusedHead) + "4, " + c.count_line))
            << cap.out();
        stop_bus();
    }
}

// The thread cannot be started: false with its line, the channel closed
// again, and a later call runs the whole step again and succeeds.
TEST_P(DeviceObject, FailedThreadStartClosesTheChannel) {
#ifndef ZQN_TEST_FAILS_THREAD_STARTS
    GTEST_SKIP() << "thread starts cannot be made to fail under a sanitizer";
#else
    start_bus(4);
    std::shared_ptr<QXRChargerZQN> d = make_device();
    {
        Capture cap;
        g_failing_thread_starts = 1;
        EXPECT_FALSE(d->InitSetting(settings_with_addr(4)));
        g_failing_thread_starts = 0;
        EXPECT_TRUE(contains(cap.err(), "ZQN: sample thread creation failed: ")) << cap.err();
        EXPECT_TRUE(contains(cap.out(), std::string(driverlines::kCanClosed) + "\n")) << cap.out();
        EXPECT_FALSE(contains(cap.out(), "QXRChargerZQN::InitSetting charge_address_:"));
    }
    EXPECT_FALSE(A::has_channel(*d));
    EXPECT_FALSE(A::thread_running(*d));
    if (!kernel()) {
        EXPECT_EQ(vcan::bound_sockets("can0").size(), 1u);  // the simulator's only
    }
    EXPECT_TRUE(sim().requests().empty());

    Capture cap;
    Json::Value other;
    other["appSetting"]["addr"] = 3;
    ASSERT_TRUE(d->InitSetting(other));
    EXPECT_EQ(A::charge_address(*d), 3u);
    EXPECT_TRUE(A::thread_running(*d));
    ASSERT_TRUE(sim().wait_requests(1, std::chrono::seconds(10)));
    d.reset();
    EXPECT_TRUE(contains(cap.out(), "QXRChargerZQN::InitSetting charge_address_:3\n"));
#endif
}

// The reset step leaves only the data id in the record and one time stamp in
// every integration slot; charge, ioRet and the module state are kept. The
// test holds the device lock meanwhile, so the sampling thread's first
// switch-off (which clears the charge) waits until the checks are done.
TEST_P(DeviceObject, ResetStepOfInitSetting) {
    start_bus(4);
    sim().configure_system([] {
        modsim::SystemConfig s;
        s.silent = true;  // keeps the record as the reset step left it
        return s;
    }());
    std::shared_ptr<QXRChargerZQN> d = make_device();
    std::vector<uint8_t> junk = pattern_image(sizeof(QXRChargerZQN_Data_t));
    ASSERT_TRUE(d->LoadFromCache(junk.data(), static_cast<int>(junk.size())));
    A::set_charge(*d, 2, 1.5f);
    Capture cap;
    std::unique_lock<std::recursive_mutex> hold(A::device_lock(*d));
    const ptime before = second_clock::local_time();
    const int64_t before_mono = A::mono_now();
    ASSERT_TRUE(d->InitSetting(settings_with_addr(4)));
    const ptime after = second_clock::local_time();
    const int64_t after_mono = A::mono_now();
    QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(r.data_id, static_cast<uint32_t>(kDataId));
    r.data_id = 0;
    EXPECT_TRUE(all_zero(r));
    const ptime t0 = A::ah_time(*d, 0);
    EXPECT_GE(t0, before);
    EXPECT_LE(t0, after);
    const int64_t m0 = A::ah_mono(*d, 0);
    EXPECT_GE(m0, before_mono);
    EXPECT_LE(m0, after_mono);
    for (int i = 1; i < QXR_MAX_MODULES; ++i) {
        EXPECT_EQ(A::ah_time(*d, i), t0);
        EXPECT_EQ(A::ah_mono(*d, i), m0);
    }
    EXPECT_EQ(A::charge(*d, 2), 1.5f);
    EXPECT_EQ(A::io_ret(*d), 0);
    hold.unlock();
    d.reset();
}

TEST_P(DeviceObject, LoadFromCacheTakesExactly303Bytes) {
    std::shared_ptr<QXRChargerZQN> d = make_device();
    const std::vector<uint8_t> image = pattern_image(304);
    struct Case {
        const uint8_t* data;
        int len;
    } refused[] = {{image.data(), 302},
                   {image.data(), 304},
                   {nullptr, 303},
                   {image.data(), 0},
                   {image.data(), -303}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.len);
        EXPECT_FALSE(d->LoadFromCache(c.data, c.len));
        EXPECT_TRUE(all_zero(A::record(*d)));
        EXPECT_FALSE(TVXHostAccess::data_ready(*d));
    }
    EXPECT_FALSE(d->LoadFromCache(std::string(302, 'x')));
    EXPECT_FALSE(d->LoadFromCache(std::string(304, 'x')));
    EXPECT_TRUE(all_zero(A::record(*d)));

    const ptime before = second_clock::local_time();
    ASSERT_TRUE(d->LoadFromCache(image.data(), 303));
    QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(std::memcmp(&r, image.data(), 303), 0);
    EXPECT_TRUE(TVXHostAccess::data_ready(*d));
    EXPECT_GE(TVXHostAccess::last_data_time(*d), before);
}

TEST_P(DeviceObject, LoadFromCacheStringFormIsTheByteForm) {
    std::shared_ptr<QXRChargerZQN> d = make_device();
    std::vector<uint8_t> image = pattern_image(303);
    image[10] = 0;  // a zero byte inside the image is just a byte
    const std::string s(image.begin(), image.end());
    ASSERT_TRUE(d->LoadFromCache(s));
    QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(std::memcmp(&r, image.data(), 303), 0);
    EXPECT_TRUE(TVXHostAccess::data_ready(*d));
}

// The stored and published image is the machine's own bytes of the packed
// record: little-endian integers, IEEE-754 single floats, a signed byte for
// the temperature and the 7-byte time. A cache image written as literal
// bytes must read back as these values on every target; a port that pads,
// swaps or reinterprets any field fails here.
TEST_P(DeviceObject, CacheImageBytesAreTheRecordFieldsLittleEndian) {
    std::vector<uint8_t> image(303, 0);
    auto put = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
    };
    put(0, {0x00, 0x19, 0x00, 0x00});            // data_id 6400
    put(4, {0x10, 0x00, 0x00, 0x00});            // module_number 16
    put(8 + 4 * 3, {0x00, 0x00, 0xC8, 0x43});    // module_voltage[3] 400.0
    put(72 + 4 * 15, {0x00, 0x00, 0xC0, 0xBF});  // module_current[15] -1.5
    put(136 + 4 * 1, {0x00, 0x00, 0x80, 0x3F});  // module_charge_ah[1] 1.0
    put(200 + 2, {0x01});                        // module_status[2]
    put(216 + 5, {0xF6});                        // module_temp[5] -10
    put(232 + 6, {0x01});                        // module_walkin_enabled[6]
    put(248 + 7, {0x01});                        // module_comm_error[7]
    put(264 + 8, {0x01});                        // module_over_temp[8]
    put(280 + 15, {0x01});                       // module_fault[15]
    put(296, {0xEA, 0x07, 12, 22, 17, 25, 58});  // update_time 2026-12-22 17:25:58

    std::shared_ptr<QXRChargerZQN> d = make_device();
    ASSERT_TRUE(d->LoadFromCache(image.data(), 303));
    const QXRChargerZQN_Data_t r = A::record(*d);
    EXPECT_EQ(r.data_id, 6400u);
    EXPECT_EQ(r.module_number, 16u);
    EXPECT_EQ(r.module_voltage[3], 400.0f);
    EXPECT_EQ(r.module_current[15], -1.5f);
    EXPECT_EQ(r.module_charge_ah[1], 1.0f);
    EXPECT_EQ(r.module_status[2], 1);
    EXPECT_EQ(r.module_temp[5], -10);
    EXPECT_EQ(r.module_walkin_enabled[6], 1);
    EXPECT_EQ(r.module_comm_error[7], 1);
    EXPECT_EQ(r.module_over_temp[8], 1);
    EXPECT_EQ(r.module_fault[15], 1);
    EXPECT_EQ(r.update_time.year, 2026);
    EXPECT_EQ(r.update_time.month, 12);
    EXPECT_EQ(r.update_time.day, 22);
    EXPECT_EQ(r.update_time.hour, 17);
    EXPECT_EQ(r.update_time.minute, 25);
    EXPECT_EQ(r.update_time.second, 58);
    // Nothing else moved: every other byte is still zero.
    QXRChargerZQN_Data_t expect;
    std::memset(&expect, 0, sizeof expect);
    expect.data_id = 6400;
    expect.module_number = 16;
    expect.module_voltage[3] = 400.0f;
    expect.module_current[15] = -1.5f;
    expect.module_charge_ah[1] = 1.0f;
    expect.module_status[2] = 1;
    expect.module_temp[5] = -10;
    expect.module_walkin_enabled[6] = 1;
    expect.module_comm_error[7] = 1;
    expect.module_over_temp[8] = 1;
    expect.module_fault[15] = 1;
    expect.update_time = tele_c_time{2026, 12, 22, 17, 25, 58};
    EXPECT_EQ(std::memcmp(&expect, image.data(), 303), 0) << "the struct's own bytes";
}

TEST_P(DeviceObject, ResetAndStatusPassTheHostResultsOn) {
    std::shared_ptr<QXRChargerZQN> d = make_device();
    EXPECT_FALSE(d->IsProcessing());  // no reset yet: the host says idle
    EXPECT_FALSE(d->IsStalled());
    const uint64_t before = TVXHostAccess::reset_count(*d);
    EXPECT_TRUE(d->Reset());
    EXPECT_EQ(TVXHostAccess::reset_count(*d), before + 1);
    EXPECT_TRUE(d->IsProcessing());
    EXPECT_FALSE(d->IsStalled());
    EXPECT_FALSE(d->RefreshStatus());
}

// Which host operations wait for the device lock: all the small ones but
// RefreshStatus, which must answer while a cycle or a command holds it, and
// InitSetting up to its reset step.
TEST_P(DeviceObject, OnlyRefreshStatusAnswersWhileTheLockIsHeld) {
    NEEDS_VIRTUAL_BUS("interface control (no can0 at all)");
    std::shared_ptr<QXRChargerZQN> d = make_device();
    const std::vector<uint8_t> image = pattern_image(303);
    struct Case {
        const char* name;
        bool locks;
        std::function<void()> call;
    } cases[] = {
        {"RefreshStatus", false, [&] { d->RefreshStatus(); }},
        // Settings and a failed open of can0 (there is none here) take no
        // lock: only the reset step after a successful open does.
        {"InitSetting", false, [&] { d->InitSetting(settings_with_addr(4)); }},
        {"Reset", true, [&] { d->Reset(); }},
        {"IsProcessing", true, [&] { d->IsProcessing(); }},
        {"IsStalled", true, [&] { d->IsStalled(); }},
        {"process_payload", true, [&] { d->process_payload(SPModbus::TAB_BIT, 0); }},
        {"LoadFromCache", true, [&] { d->LoadFromCache(image.data(), 303); }},
        {"LoadFromCache(string)", true,
         [&] { d->LoadFromCache(std::string(image.begin(), image.end())); }},
        {"DeviceIoControl", true,
         [&] {
             int32_t v = 0;
             int n = 0;
             d->DeviceIoControl(0, nullptr, 0, &v, 4, n);
         }},
    };
    Capture cap;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        bool release = false;
        std::thread holder([&] {
            std::lock_guard<std::recursive_mutex> device(A::device_lock(*d));
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return held; });
        }
        std::future<void> done = std::async(std::launch::async, c.call);
        if (c.locks) {
            // Still waiting while the lock is held (a call that took no lock
            // would most likely be done by now).
            EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        } else {
            EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        {
            std::lock_guard<std::mutex> l(m);
            release = true;
        }
        cv.notify_all();
        holder.join();
        EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
}

TEST_P(DeviceObject, DestroyWithoutThreadDoesNotWait) {
    NEEDS_VIRTUAL_BUS("interface control (no can0 at all)");
    std::shared_ptr<QXRChargerZQN> d = make_device();
    {
        Capture cap;
        EXPECT_FALSE(d->InitSetting(settings_with_addr(4)));  // no can0
    }
    Capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(1500));  // a pause would take 2 s
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
}

TEST_P(DeviceObject, DestroyRunningDeviceJoinsAndClosesCan0) {
    start_bus(4);
    std::shared_ptr<QXRChargerZQN> d = make_device();
    Capture cap;
    ASSERT_TRUE(d->InitSetting(settings_with_addr(4)));
    ASSERT_TRUE(wait_until([&] { return A::initialised(*d); }));
    if (!kernel()) {
        ASSERT_EQ(vcan::bound_sockets("can0").size(), 2u);
    }
    d.reset();
    if (!kernel()) {
        EXPECT_EQ(vcan::bound_sockets("can0").size(), 1u);  // the device's socket is gone
    }
    EXPECT_EQ(count_of(cap.out(), std::string(driverlines::kCanClosed) + "\n"), 1u);
}

}  // namespace

INSTANTIATE_ON_EACH_BUS(DeviceObject);
