// The framework's base classes, the host's per-device bookkeeping, the
// publication subscribers and the threshold worker.
#include "tvx_host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "SPModbus.h"

// ---- Per-device bookkeeping ---------------------------------------------------

struct TVXHostState {
    // Example: after 20 DoBatchCheckThreshold calls, batches holds the rules of calls 5 to 20
    // while batch_count is 20.
    static constexpr size_t kKeptBatches = 16;

    std::mutex m;  // guards blocks, batches, batch_count
    std::map<int, TVXPublishedBlock> blocks;
    std::deque<std::vector<rule_value>> batches;
    uint64_t batch_count = 0;

    // The two reset fields are atomics outside m, so reading the reset state never waits for
    // someone copying blocks or batches.
    std::atomic<uint64_t> resets{0};
    std::atomic<int64_t> last_reset_ms{0};  // steady clock, valid once resets > 0
};

namespace {

// Reset ages are differences of this clock. It is monotonic, so setting the system time can
// neither stall a device nor revive it.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t> g_stall_limit_ms{60000};

// ---- Subscribers -----------------------------------------------------------

struct SubEntry {
    // Ids are handed out from 1, so 0 can stand for "not subscribed", as Subscription uses it.
    uint64_t id = 0;
    tvxhost::Subscriber fn;
    bool removed = false;  // under Registry::m
    // A count and not a bool: several devices can publish at once on different threads, and a
    // callback that publishes again nests inside itself.
    int active = 0;        // calls running now, under Registry::m
};

struct Registry {
    std::mutex m;
    std::condition_variable cv;  // signalled when a call ends
    std::vector<std::shared_ptr<SubEntry>> subs;
    uint64_t next_id = 1;
};

// Never destroyed: device threads may publish while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Subscribers whose call runs on this thread now (innermost last).
thread_local std::vector<const SubEntry*> tl_running_subs;

// Works on a snapshot of the list, so callbacks run with no registry lock held and may subscribe,
// unsubscribe or publish themselves. A subscriber added during the pass does not see this block;
// one removed during it is skipped if its turn has not come.
void call_subscribers(TVXVDevice& device, int id, const unsigned char* data, unsigned len,
                      bool flag) {
    Registry& r = registry();
    std::vector<std::shared_ptr<SubEntry>> subs;
    {
        std::lock_guard<std::mutex> lk(r.m);
        subs = r.subs;
    }
    for (const auto& s : subs) {
        {
            // Testing removed and raising active must share one critical section. Either
            // unsubscribe marked the entry first and it is skipped here, or the call is counted
            // first and unsubscribe waits for it. Split in two, a call could start after
            // unsubscribe had returned.
            std::lock_guard<std::mutex> lk(r.m);
            if (s->removed) {
                continue;
            }
            ++s->active;
        }
        tl_running_subs.push_back(s.get());
        // An exception must not leave this block: active would stay raised and an unsubscribe of
        // this entry would wait forever. The remaining subscribers still get the block.
        try {
            s->fn(device, id, data, len, flag);
        } catch (const std::exception& e) {
            std::cerr << "tvxhost: subscriber " << s->id << " threw: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "tvxhost: subscriber " << s->id << " threw" << std::endl;
        }
        tl_running_subs.pop_back();
        {
            std::lock_guard<std::mutex> lk(r.m);
            --s->active;
        }
        // Wakes every waiter, since unsubscribes of different entries share this one condition
        // variable and each has to recheck its own count.
        r.cv.notify_all();
    }
}

// ---- Threshold worker --------------------------------------------------------

struct Worker {
    std::mutex m;
    std::condition_variable work_cv;  // work queued or stop asked
    std::condition_variable idle_cv;  // queue empty and nothing running
    std::deque<std::function<void()>> q;
    std::thread th;
    bool running = false;   // a worker thread is in its loop
    bool stopping = false;  // the loop ends once the queue is empty
    // Needed beside q: the last work is popped before it runs, so an empty queue alone does not
    // mean the worker is idle.
    bool busy = false;      // a work runs (or is being destroyed) now
    bool atexit_done = false;
    uint64_t done = 0;
};

// Never destroyed: devices may queue work while the process exits.
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

// Lets drain and shutdown recognise a call made from inside a work, where waiting for the worker
// would mean waiting for themselves.
thread_local bool tl_in_worker = false;

// Runs the queued works one at a time in the order they were posted. The lock is held except while
// a work runs and is destroyed, so a work may itself post more.
void worker_loop() {
    tl_in_worker = true;
    Worker& w = worker();
    std::unique_lock<std::mutex> lk(w.m);
    for (;;) {
        w.work_cv.wait(lk, [&] { return !w.q.empty() || w.stopping; });
        // The queue is tested before stopping takes effect: asked to stop with three works queued,
        // the loop still runs all three, and also what they post meanwhile.
        if (w.q.empty()) {
            // Cleared under the same lock that post_work takes. A poster therefore sees either a
            // loop that will still find its work, or running false and starts a new thread; no
            // work falls between the two.
            w.running = false;
            w.idle_cv.notify_all();
            return;
        }
        std::function<void()> work = std::move(w.q.front());
        w.q.pop_front();
        w.busy = true;
        lk.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            std::cerr << "tvxhost: threshold work threw: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "tvxhost: threshold work threw" << std::endl;
        }
        work = nullptr;  // destroyed here, with no lock held: it may own a device
        lk.lock();
        // Cleared only after the work is destroyed, so a successful drain also means that whatever
        // the closure owned has been released by it. A work that threw counts in done as well.
        w.busy = false;
        ++w.done;
        if (w.q.empty()) {
            w.idle_cv.notify_all();
        }
    }
}

void shutdown_at_exit() {
    tvxhost::shutdown_threshold_worker();
}

// Queues a work and makes sure a worker runs. Caller: any thread, no lock.
void post_work(std::function<void()> work) {
    Worker& w = worker();
    std::lock_guard<std::mutex> lk(w.m);
    // Queued before the thread is looked at, so a failed start loses nothing. Until a later post
    // succeeds in starting a thread the queue stays non-empty, and drain_threshold_work runs into
    // its timeout.
    w.q.push_back(std::move(work));
    if (!w.running) {
        if (w.th.joinable()) {
            // The previous worker has left its loop and takes no lock again.
            w.th.join();
        }
        try {
            w.th = std::thread(worker_loop);
        } catch (const std::exception& e) {
            // Kept queued: the next call tries again; never run here.
            std::cerr << "tvxhost: cannot start the threshold worker (std::thread): " << e.what()
                      << std::endl;
            return;
        }
        w.running = true;
        // A shutdown leaves stopping set. Without clearing it, the new loop would end as soon as
        // its queue ran empty.
        w.stopping = false;
        // Registered once per process, on the first worker start where atexit succeeds; a failed
        // registration is tried again at the next start.
        if (!w.atexit_done && std::atexit(shutdown_at_exit) == 0) {
            w.atexit_done = true;
        }
    }
    // A thread started just above cannot miss this: it needs w.m first, and its wait tests the
    // queue before sleeping.
    w.work_cv.notify_one();
}

}  // namespace

// ---- Framework classes ----------------------------------------------------------

Provider::~Provider() = default;
TVXSPDeviceProvider::~TVXSPDeviceProvider() = default;
VDeviceInterface::~VDeviceInterface() = default;
TVXController::~TVXController() = default;
void TVXController::OnDeviceData(TVXVDevice&, int, const unsigned char*, unsigned) {}

// Splits a time into calendar fields; fractions of a second are dropped. Special values such as
// not_a_date_time have no calendar date to split, so they return early with the value-initialised
// struct.
tele_c_time get_ttime(boost::posix_time::ptime t) {
    tele_c_time r{};
    if (t.is_special()) {
        return r;
    }
    const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
    const boost::posix_time::time_duration tod = t.time_of_day();
    r.year = static_cast<uint16_t>(ymd.year);
    r.month = static_cast<uint8_t>(ymd.month.as_number());
    r.day = static_cast<uint8_t>(ymd.day);
    r.hour = static_cast<uint8_t>(tod.hours());
    r.minute = static_cast<uint8_t>(tod.minutes());
    r.second = static_cast<uint8_t>(tod.seconds());
    return r;
}

// The save time starts at midnight of 1 January 1970, because a default ptime is not_a_date_time
// and could not be compared or subtracted like an ordinary time.
TVXVDevice::TVXVDevice()
    : last_save_time_(boost::gregorian::date(1970, 1, 1)), host_(new TVXHostState) {}

TVXVDevice::~TVXVDevice() = default;

bool TVXVDevice::Reset() {
    // The time is stored before the count is raised, so a reader that sees a count above 0 also
    // finds a valid time.
    host_->last_reset_ms.store(steady_ms());
    host_->resets.fetch_add(1);
    return true;
}

bool TVXVDevice::InitV(TVXVDevice* parent, unsigned data_id, const Json::Value&) {
    data_id_ = data_id;
    // Takes over the parent's controller. Without a parent the pointer is empty and SendSP skips
    // the controller step.
    controller_ = parent != nullptr ? parent->controller_ : std::weak_ptr<TVXController>();
    return true;
}

bool TVXVDevice::Init(std::weak_ptr<TVXController> controller, unsigned data_id,
                      const Json::Value&) {
    controller_ = std::move(controller);
    data_id_ = data_id;
    return true;
}

bool TVXVDevice::InitSetting(const Json::Value&) {
    return false;
}

bool TVXVDevice::IsSupportDevice(const std::string& type) const {
    return type == device_type_;
}

// Records the block, then tells the controller, then the subscribers, so a callback that asks
// latest_block already finds this block. A null pointer is accepted only with length 0, which
// publishes an empty block and still counts.
bool TVXVDevice::SendSP(int id, const unsigned char* data, unsigned len, bool flag) {
    if (data == nullptr && len > 0) {
        return false;
    }
    {
        // Released before the callbacks run: this mutex is not recursive, and a callback reading
        // the bookkeeping through TVXHostAccess would otherwise block on it.
        std::lock_guard<std::mutex> lk(host_->m);
        TVXPublishedBlock& b = host_->blocks[id];
        b.bytes.assign(data, data + len);
        b.flag = flag;
        ++b.count;
    }
    // The device holds its controller weakly. The locked pointer keeps it alive for this call, and
    // a controller already gone is skipped without failing the publication.
    if (std::shared_ptr<TVXController> c = controller_.lock()) {
        try {
            c->OnDeviceData(*this, id, data, len);
        } catch (const std::exception& e) {
            std::cerr << "tvxhost: controller OnDeviceData threw: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "tvxhost: controller OnDeviceData threw" << std::endl;
        }
    }
    call_subscribers(*this, id, data, len, flag);
    return true;
}

bool TVXVDevice::SendDelayData(int) {
    return false;
}
bool TVXVDevice::SendDoData(int, char) {
    return false;
}
int TVXVDevice::ReadDi(int) {
    return 0;
}
float TVXVDevice::ReadAi(int) {
    return 0.0f;
}
float TVXVDevice::Get_SP_Value(unsigned, const std::string&) {
    return 0.0f;
}

void TVXVDevice::CheckThresholdWork(std::function<void()> work) {
    // An empty function is dropped here, since calling it in the worker would throw
    // bad_function_call.
    if (!work) {
        return;
    }
    post_work(std::move(work));
}

// Only records the rules and evaluates none of them, hence the constant false.
bool TVXVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    std::lock_guard<std::mutex> lk(host_->m);
    host_->batches.push_back(rules);
    while (host_->batches.size() > TVXHostState::kKeptBatches) {
        host_->batches.pop_front();
    }
    ++host_->batch_count;
    return false;
}

TVXSPDevice::TVXSPDevice() = default;
TVXSPDevice::~TVXSPDevice() = default;

bool TVXSPDevice::Reset() {
    return TVXVDevice::Reset();
}
bool TVXSPDevice::RefreshStatus() {
    return true;
}
void TVXSPDevice::process(unsigned char*, unsigned) {}

// False before the first Reset, like IsStalled: a device never reset is neither. After it, the age
// decides. With the limit at 60000 ms and a Reset at 1000, a call at 60999 sees age 59999 and
// gives true; at 61000 the age is 60000 and IsStalled takes over.
bool TVXSPDevice::IsProcessing() {
    const TVXHostState& s = TVXHostAccess::state(*this);
    if (s.resets.load() == 0) {
        return false;
    }
    return steady_ms() - s.last_reset_ms.load() < g_stall_limit_ms.load();
}

bool TVXSPDevice::IsStalled() {
    const TVXHostState& s = TVXHostAccess::state(*this);
    if (s.resets.load() == 0) {
        return false;
    }
    return steady_ms() - s.last_reset_ms.load() >= g_stall_limit_ms.load();
}

bool TVXSPDevice::SendData(const unsigned char*, unsigned) {
    return false;
}
bool TVXSPDevice::SendParityData(const unsigned char*, unsigned, EnumParity) {
    return false;
}
bool TVXSPDevice::OpenPort() {
    return false;
}
// True although OpenPort fails: the base class holds no port, so there is nothing that closing
// could fail on.
bool TVXSPDevice::ClosePort() {
    return true;
}

// ---- Host API ---------------------------------------------------------------------

uint64_t TVXHostAccess::reset_count(const TVXVDevice& d) {
    return d.host_->resets.load();
}

bool TVXHostAccess::latest_block(const TVXVDevice& d, int id, TVXPublishedBlock& out) {
    std::lock_guard<std::mutex> lk(d.host_->m);
    auto it = d.host_->blocks.find(id);
    if (it == d.host_->blocks.end()) {
        return false;
    }
    // Copied while the lock is held, so bytes, flag and count belong to the same publication.
    out = it->second;
    return true;
}

std::vector<int> TVXHostAccess::published_ids(const TVXVDevice& d) {
    std::lock_guard<std::mutex> lk(d.host_->m);
    std::vector<int> ids;
    for (const auto& kv : d.host_->blocks) {
        ids.push_back(kv.first);
    }
    return ids;
}

std::vector<std::vector<rule_value>> TVXHostAccess::threshold_batches(const TVXVDevice& d) {
    std::lock_guard<std::mutex> lk(d.host_->m);
    return std::vector<std::vector<rule_value>>(d.host_->batches.begin(), d.host_->batches.end());
}

uint64_t TVXHostAccess::threshold_batch_count(const TVXVDevice& d) {
    std::lock_guard<std::mutex> lk(d.host_->m);
    return d.host_->batch_count;
}

namespace tvxhost {

uint64_t subscribe(Subscriber fn) {
    Registry& r = registry();
    auto s = std::make_shared<SubEntry>();
    s->fn = std::move(fn);
    std::lock_guard<std::mutex> lk(r.m);
    s->id = r.next_id++;
    r.subs.push_back(s);
    return s->id;
}

void unsubscribe(uint64_t id) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.m);
    auto it = std::find_if(r.subs.begin(), r.subs.end(),
                           [id](const std::shared_ptr<SubEntry>& s) { return s->id == id; });
    if (it == r.subs.end()) {
        return;
    }
    // This reference keeps the entry alive after the erase, for the flag and for the wait below.
    std::shared_ptr<SubEntry> s = *it;
    r.subs.erase(it);
    s->removed = true;
    // Calls of it on this thread (we are inside it) cannot end while we wait.
    const int own =
        static_cast<int>(std::count(tl_running_subs.begin(), tl_running_subs.end(), s.get()));
    // Example: a callback that published from within itself unsubscribes in the inner call, so own
    // is 2. If another thread is also in it, active is 3 and this waits until it drops to 2.
    r.cv.wait(lk, [&] { return s->active <= own; });
}

bool drain_threshold_work(std::chrono::milliseconds timeout) {
    if (tl_in_worker) {
        return false;
    }
    Worker& w = worker();
    std::unique_lock<std::mutex> lk(w.m);
    return w.idle_cv.wait_for(lk, timeout, [&] { return w.q.empty() && !w.busy; });
}

bool shutdown_threshold_worker() {
    if (tl_in_worker) {
        return false;
    }
    Worker& w = worker();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(w.m);
        if (!w.th.joinable()) {
            return true;
        }
        w.stopping = true;
        // Moving the thread out under the lock makes one caller its sole owner, so it is joined
        // once. The join itself must come after the lock is released, because the worker needs w.m
        // to finish its loop.
        t = std::move(w.th);
    }
    w.work_cv.notify_all();
    t.join();
    return true;
}

uint64_t threshold_work_count() {
    Worker& w = worker();
    std::lock_guard<std::mutex> lk(w.m);
    return w.done;
}

// Ages are worked out at each query, so a new limit also applies to resets already recorded.
void set_stall_limit(std::chrono::milliseconds limit) {
    g_stall_limit_ms.store(limit.count());
}

std::chrono::milliseconds stall_limit() {
    return std::chrono::milliseconds(g_stall_limit_ms.load());
}

}  // namespace tvxhost
