// The host library's services as a device sees them: publication, the
// threshold worker, the Reset bookkeeping, Init and the time record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "fake_device.h"
#include "tvx_host.h"

using namespace std::chrono_literals;
using boost::posix_time::ptime;

namespace {

// Each call copies the block, since the data pointer need not outlive the call. The mutex guards
// the writes. The test reads got and from without it, which works because publish calls the
// controller on the test's own thread and has returned by then. from holds only the latest device,
// while got keeps one entry per call.
struct RecordingController : TVXController {
    std::mutex m;
    std::vector<std::pair<int, std::vector<unsigned char>>> got;
    const TVXVDevice* from = nullptr;
    void OnDeviceData(TVXVDevice& device, int id, const unsigned char* data,
                      unsigned len) override {
        std::lock_guard<std::mutex> lk(m);
        from = &device;
        got.emplace_back(id, std::vector<unsigned char>(data, data + len));
    }
};

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. After a failed lookup the test carries on with whatever b holds.
std::vector<unsigned char> bytes_of(const TVXVDevice& d, int id) {
    TVXPublishedBlock b;
    EXPECT_TRUE(TVXHostAccess::latest_block(d, id, b)) << "no block under id " << id;
    return b.bytes;
}

}  // namespace

TEST(SendSP, KeepsACopyOfTheLatestBlockPerId) {
    FakeDevice dev;
    unsigned char buf[303];
    // The cast wraps at 256, so buf[255] is 255, buf[256] is 0 again and buf[302] is 46. A block
    // cut short or shifted would therefore not compare equal.
    for (unsigned i = 0; i < sizeof buf; ++i) {
        buf[i] = static_cast<unsigned char>(i);
    }
    ASSERT_TRUE(dev.publish(6400, buf, sizeof buf, false));
    // The block is only valid during the call: changing it afterwards must not
    // reach the kept copy.
    const std::vector<unsigned char> first(buf, buf + sizeof buf);
    buf[0] = 0xAA;
    EXPECT_EQ(bytes_of(dev, 6400), first);

    const unsigned char other[2] = {1, 2};
    // A second id between two blocks of 6400 shows that bytes, flag and count are kept per id:
    // 6400 ends with count 2 and flag false, 7 with count 1 and flag true.
    ASSERT_TRUE(dev.publish(7, other, 2, true));
    ASSERT_TRUE(dev.publish(6400, buf, sizeof buf, false));

    TVXPublishedBlock b;
    ASSERT_TRUE(TVXHostAccess::latest_block(dev, 6400, b));
    // buf now starts with 0xAA, so this matches only if the second block replaced the first.
    EXPECT_EQ(b.bytes, std::vector<unsigned char>(buf, buf + sizeof buf));
    EXPECT_FALSE(b.flag);
    EXPECT_EQ(b.count, 2u);
    ASSERT_TRUE(TVXHostAccess::latest_block(dev, 7, b));
    EXPECT_TRUE(b.flag);
    EXPECT_EQ(b.count, 1u);
    // The ids are expected in ascending order, not in order of publication: 6400 was published
    // first but comes last.
    EXPECT_EQ(TVXHostAccess::published_ids(dev), (std::vector<int>{7, 6400}));
    EXPECT_FALSE(TVXHostAccess::latest_block(dev, 1, b));
}

TEST(SendSP, RefusesANullBlockAndKeepsNothing) {
    FakeDevice dev;
    // It is the null pointer together with a length above zero that is refused; the same null
    // pointer with length 0 is accepted below.
    EXPECT_FALSE(dev.publish(6400, nullptr, 303, false));
    TVXPublishedBlock b;
    EXPECT_FALSE(TVXHostAccess::latest_block(dev, 6400, b));
    // An empty block is a block.
    EXPECT_TRUE(dev.publish(5, nullptr, 0, false));
    ASSERT_TRUE(TVXHostAccess::latest_block(dev, 5, b));
    EXPECT_TRUE(b.bytes.empty());
}

TEST(SendSP, HandsTheBlockToTheControllerAndSubscribers) {
    auto ctl = std::make_shared<RecordingController>();
    auto a = std::make_shared<FakeDevice>();
    auto b = std::make_shared<FakeDevice>();
    // Only a gets a controller. b stays without one, to show that publishing then still succeeds
    // and still reaches the subscribers.
    ASSERT_TRUE(a->Init(ctl, 6400, Json::Value()));

    struct Seen {
        const TVXVDevice* dev;
        int id;
        std::vector<unsigned char> bytes;
        bool flag;
    };
    std::vector<Seen> seen;  // published on this thread only
    // The callback writes to seen by reference, so seen must be declared before sub: locals are
    // destroyed in reverse order, and the subscription has to end first.
    tvxhost::Subscription sub(
        [&](TVXVDevice& d, int id, const unsigned char* data, unsigned len, bool flag) {
            seen.push_back({&d, id, std::vector<unsigned char>(data, data + len), flag});
        });
    // A throwing subscriber must not stop the others or reach the device.
    tvxhost::Subscription bad([](TVXVDevice&, int, const unsigned char*, unsigned, bool) {
        throw std::runtime_error("subscriber failure");
    });

    const unsigned char x[3] = {9, 8, 7};
    EXPECT_TRUE(a->publish(6400, x, 3, false));
    EXPECT_TRUE(b->publish(12, x, 1, true));  // b has no controller

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].dev, a.get());
    EXPECT_EQ(seen[0].id, 6400);
    EXPECT_EQ(seen[0].bytes, (std::vector<unsigned char>{9, 8, 7}));
    EXPECT_FALSE(seen[0].flag);
    EXPECT_EQ(seen[1].dev, b.get());
    EXPECT_EQ(seen[1].id, 12);
    EXPECT_TRUE(seen[1].flag);

    // Two blocks were published, but the controller got one: the block from b must not reach the
    // controller of a.
    ASSERT_EQ(ctl->got.size(), 1u);
    EXPECT_EQ(ctl->from, a.get());
    EXPECT_EQ(ctl->got[0].first, 6400);
    EXPECT_EQ(ctl->got[0].second, (std::vector<unsigned char>{9, 8, 7}));

    // The throwing subscriber is still registered here, so the next publish must again return true
    // despite its exception, while seen stays at 2.
    sub.reset();
    EXPECT_TRUE(a->publish(6400, x, 3, false));
    EXPECT_EQ(seen.size(), 2u) << "called after unsubscribe";
}

TEST(SendSP, UnsubscribeWaitsForARunningCallAndMayBeCalledFromInsideIt) {
    FakeDevice dev;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_f = release.get_future().share();
    std::atomic<bool> finished{false};
    // entered may be set only once, as a second set_value would throw. That holds because just one
    // block is published while this subscription exists.
    uint64_t id = tvxhost::subscribe([&](TVXVDevice&, int, const unsigned char*, unsigned, bool) {
        entered.set_value();
        release_f.wait_for(10s);
        finished = true;
    });
    const unsigned char x = 1;
    std::thread publisher([&] { dev.publish(1, &x, 1, false); });
    entered.get_future().wait();
    // The release has to come from a third thread, because this one is about to block in
    // unsubscribe. The 50 ms delay gives unsubscribe time to be waiting; if it did not wait, it
    // would return while finished is still false.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
    });
    tvxhost::unsubscribe(id);
    EXPECT_TRUE(finished) << "unsubscribe returned while the callback still ran";
    publisher.join();
    releaser.join();

    int calls = 0;
    uint64_t self_id = 0;
    // The lambda reads self_id by reference when it runs, so it sees the id assigned after
    // subscribe returns; nothing is published in between. Unsubscribing from inside the callback
    // must not wait for the running call, which would be waiting for itself. The second publish
    // then finds no subscriber and calls stays 1.
    self_id = tvxhost::subscribe([&](TVXVDevice&, int, const unsigned char*, unsigned, bool) {
        ++calls;
        tvxhost::unsubscribe(self_id);
    });
    dev.publish(1, &x, 1, false);
    dev.publish(1, &x, 1, false);
    EXPECT_EQ(calls, 1);
}

TEST(ThresholdWork, RunsOnTheWorkerNeverOnTheCallersThread) {
    FakeDevice dev;
    // The caller holds a plain (non-recursive) lock across the call, as a
    // device does with its own; the work takes the same lock. Run inline, it
    // would find the lock taken.
    std::mutex device_lock;
    std::promise<std::thread::id> ran_on;
    std::atomic<bool> lock_was_free{false};
    {
        std::lock_guard<std::mutex> held(device_lock);
        dev.CheckThresholdWork([&] {
            std::unique_lock<std::mutex> lk(device_lock, std::defer_lock);
            // Waits for the caller to let go, which it only does after the
            // call has returned.
            for (int i = 0; i < 1000 && !lk.try_lock(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            lock_was_free = lk.owns_lock();
            ran_on.set_value(std::this_thread::get_id());
        });
    }
    std::future<std::thread::id> f = ran_on.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    EXPECT_TRUE(lock_was_free);
    // The future becomes ready while the work still holds device_lock, which it lets go only when
    // the lambda ends. Draining makes sure the work is over before the locals it refers to are
    // destroyed.
    ASSERT_TRUE(tvxhost::drain_threshold_work());
}

TEST(ThresholdWork, TakesTheWorkByValueAndRunsInOrder) {
    FakeDevice dev;
    std::vector<int> order;  // written by the worker only, read after drain
    std::function<void()> w1 = [&] { order.push_back(1); };
    dev.CheckThresholdWork(w1);  // a copy: w1 stays usable
    ASSERT_TRUE(static_cast<bool>(w1));
    dev.CheckThresholdWork([&] { order.push_back(2); });
    dev.CheckThresholdWork(std::function<void()>());  // empty: dropped
    dev.CheckThresholdWork([&] {
        // Work queued from inside a work runs too.
        dev.CheckThresholdWork([&] { order.push_back(4); });
        order.push_back(3);
    });
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ThresholdWork, AWorkHoldingTheLastReferenceDestroysTheDeviceOnTheWorker) {
    // A default thread id stands for no thread, so if the destructor never ran, the comparison
    // with the worker's id fails.
    std::thread::id destroyed_on;
    std::promise<std::thread::id> worker_id;
    std::promise<void> go;
    // A shared_future can be copied, which the lambda needs to fit in a std::function; a plain
    // future can only be moved.
    std::shared_future<void> go_f = go.get_future().share();
    auto dev = std::make_shared<FakeDevice>(&destroyed_on);
    std::vector<rule_value> rules(3);
    rules[1].key = "temp";
    {
        // self lives only in this block, so once the block ends and dev is reset, the copy
        // captured by the work is the last owner.
        std::shared_ptr<TVXVDevice> self = dev;
        dev->CheckThresholdWork([self, rules, &worker_id, go_f] {
            go_f.wait_for(10s);  // until the test has dropped its reference
            worker_id.set_value(std::this_thread::get_id());
            self->DoBatchCheckThreshold(rules);
        });
    }
    std::weak_ptr<FakeDevice> watch = dev;
    dev.reset();
    EXPECT_FALSE(watch.expired()) << "the work must keep the device alive";
    go.set_value();
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    // For this to hold, drain must return only after the work has been destroyed along with its
    // captures, not merely after it has been called.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(destroyed_on, worker_id.get_future().get());
    EXPECT_NE(destroyed_on, std::this_thread::get_id());
}

TEST(ThresholdWork, DrainAndShutdownAreRefusedInsideAWorkAndTheWorkerRestarts) {
    FakeDevice dev;
    std::atomic<int> inside{-1};
    dev.CheckThresholdWork([&] {
        // Packs both answers into one number: 1 if drain claimed success, 2 if shutdown did, 3 for
        // both. 0 means both were refused, and the initial -1 would mean the work never ran.
        // Either call would otherwise wait for the very work that makes it.
        inside = (tvxhost::drain_threshold_work(10ms) ? 1 : 0) +
                 (tvxhost::shutdown_threshold_worker() ? 2 : 0);
    });
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_EQ(inside, 0);

    // Other tests may already have queued work, so the count is compared with its value here: five
    // works before the shutdown and one after it make 6.
    const uint64_t before = tvxhost::threshold_work_count();
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
        dev.CheckThresholdWork([&] { ++ran; });
    }
    // Shutdown runs what is queued, then ends the worker.
    EXPECT_TRUE(tvxhost::shutdown_threshold_worker());
    EXPECT_EQ(ran, 5);
    EXPECT_TRUE(tvxhost::shutdown_threshold_worker());  // nothing to stop
    dev.CheckThresholdWork([&] { ++ran; });
    ASSERT_TRUE(tvxhost::drain_threshold_work());
    EXPECT_EQ(ran, 6);
    EXPECT_EQ(tvxhost::threshold_work_count(), before + 6);
}

TEST(DoBatchCheckThreshold, RecordsTheLastBatches) {
    FakeDevice dev;
    EXPECT_TRUE(TVXHostAccess::threshold_batches(dev).empty());
    for (int i = 0; i < 20; ++i) {
        // Sizes run 0, 1, 2, 3 and repeat, so a kept batch can be told by its size. Of 20 batches
        // the last 16 stay, i from 4 to 19: the front has 4 % 4 = 0 rules and the back 19 % 4 = 3.
        std::vector<rule_value> rules(static_cast<size_t>(i % 4));
        for (auto& r : rules) {
            r.key = "k" + std::to_string(i);
        }
        EXPECT_FALSE(dev.DoBatchCheckThreshold(rules));
    }
    EXPECT_EQ(TVXHostAccess::threshold_batch_count(dev), 20u);
    auto batches = TVXHostAccess::threshold_batches(dev);
    ASSERT_EQ(batches.size(), 16u);
    EXPECT_EQ(batches.front().size(), 0u);  // batch 4
    ASSERT_EQ(batches.back().size(), 3u);   // batch 19
    EXPECT_EQ(batches.back()[2].key, "k19");
}

TEST(ResetBookkeeping, CountsAndDrivesProcessingAndStalled) {
    FakeDevice dev;
    // The limit is not tied to one device, so it is put back at the end to keep later tests
    // unaffected.
    const auto saved = tvxhost::stall_limit();
    EXPECT_EQ(TVXHostAccess::reset_count(dev), 0u);
    EXPECT_FALSE(dev.IsProcessing());
    EXPECT_FALSE(dev.IsStalled());

    tvxhost::set_stall_limit(std::chrono::hours(1));
    EXPECT_TRUE(dev.Reset());
    // The qualified name bypasses virtual dispatch, as when an override calls its base. Both forms
    // must count, giving 2.
    EXPECT_TRUE(dev.TVXVDevice::Reset());
    EXPECT_EQ(TVXHostAccess::reset_count(dev), 2u);
    EXPECT_TRUE(dev.IsProcessing());
    EXPECT_FALSE(dev.IsStalled());

    // No Reset happens between the two limits, yet both answers flip. They follow from the time
    // since the last Reset and the limit in force when asked: under an hour is processing, and
    // with a limit of 0 any age is stalled.
    tvxhost::set_stall_limit(std::chrono::milliseconds(0));
    EXPECT_FALSE(dev.IsProcessing());
    EXPECT_TRUE(dev.IsStalled());
    tvxhost::set_stall_limit(saved);

    FakeDevice other;
    EXPECT_EQ(TVXHostAccess::reset_count(other), 0u) << "the count is per device";
}

TEST(Init, SetsDataIdAndControllerAndTheBaseStartsClean) {
    FakeDevice dev;
    EXPECT_EQ(TVXHostAccess::data_id(dev), 0u);
    EXPECT_FALSE(TVXHostAccess::data_ready(dev));
    EXPECT_EQ(TVXHostAccess::poll_state(dev), 0);
    EXPECT_TRUE(TVXHostAccess::last_data_time(dev).is_not_a_date_time());
    EXPECT_EQ(TVXHostAccess::last_save_time(dev), ptime(boost::gregorian::date(1970, 1, 1)));

    auto ctl = std::make_shared<RecordingController>();
    Json::Value setting;
    setting["appSetting"]["addr"] = "4";
    ASSERT_TRUE(dev.Init(ctl, 6400, setting));
    EXPECT_EQ(TVXHostAccess::data_id(dev), 6400u);
    EXPECT_EQ(dev.DataId(), 6400u);
    EXPECT_EQ(TVXHostAccess::controller(dev).lock(), ctl);

    // A child takes its parent's controller.
    FakeDevice child;
    // The child takes the controller from its parent but keeps the data id it is given, 7 and not
    // the parent's 6400.
    ASSERT_TRUE(child.InitV(&dev, 7, Json::Value()));
    EXPECT_EQ(child.DataId(), 7u);
    EXPECT_EQ(TVXHostAccess::controller(child).lock(), ctl);

    // The window can set what a test needs to arrange.
    const ptime noon(boost::gregorian::date(2024, 5, 1), boost::posix_time::hours(12));
    TVXHostAccess::set_last_save_time(dev, noon);
    EXPECT_EQ(TVXHostAccess::last_save_time(dev), noon);
    TVXHostAccess::set_threshold_rules(dev, std::vector<rule_value>(3));
    EXPECT_EQ(TVXHostAccess::threshold_rules(dev).size(), 3u);

    EXPECT_FALSE(dev.InitSetting(setting)) << "the base takes no settings";
    // "fake" is the device type that FakeDevice's constructor sets.
    EXPECT_TRUE(dev.IsSupportDevice("fake"));
    EXPECT_FALSE(dev.IsSupportDevice("other"));
}

TEST(GetTtime, SplitsALocalTimeAndGivesZerosForSpecialValues) {
    using boost::gregorian::date;
    using boost::posix_time::time_duration;
    // The cases cover a leap day at its last second, midnight at a year's end, and a fraction that
    // must be dropped and not rounded: 9:05:07.900 gives second 7. The three special values hold
    // no calendar date and must give zeros in all six fields.
    struct Case {
        ptime t;
        unsigned year, month, day, hour, minute, second;
    } cases[] = {
        {ptime(date(2024, 2, 29), time_duration(23, 59, 59)), 2024, 2, 29, 23, 59, 59},
        {ptime(date(1999, 12, 31), time_duration(0, 0, 0)), 1999, 12, 31, 0, 0, 0},
        {ptime(date(2026, 7, 4), time_duration(9, 5, 7) + boost::posix_time::milliseconds(900)),
         2026, 7, 4, 9, 5, 7},
        {ptime(boost::posix_time::not_a_date_time), 0, 0, 0, 0, 0, 0},
        {ptime(boost::posix_time::pos_infin), 0, 0, 0, 0, 0, 0},
        {ptime(boost::posix_time::neg_infin), 0, 0, 0, 0, 0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const tele_c_time r = get_ttime(c.t);
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(r.year, c.year);
        EXPECT_EQ(r.month, c.month);
        EXPECT_EQ(r.day, c.day);
        EXPECT_EQ(r.hour, c.hour);
        EXPECT_EQ(r.minute, c.minute);
        EXPECT_EQ(r.second, c.second);
    }
}
