// The host side of the device framework: what a host program (or a test)
// uses to load plug-ins, drive their devices and watch what they publish.
//
// libtvxhost.so implements the framework's base classes (interface/,
// include/) and this API. A program that loads plug-ins links it: the
// library carries JsonCpp and the thread library as its own dependencies, so
// the framework's symbols, JsonCpp's and pthread's are in the process's
// global scope, where a plug-in (which leaves them unresolved) finds them.
//
// Threads: every function here may be called from any thread unless its
// comment says otherwise. None takes a device's own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Provider.h"
#include "TVXController.h"
#include "TVXSPDevice.h"
#include "TVXVDevice.h"
#include "command.h"

#pragma GCC visibility push(default)

// A block a device published with SendSP, as the host keeps it.
struct TVXPublishedBlock {
    std::vector<unsigned char> bytes;  // a copy of the published bytes
    bool flag = false;                 // SendSP's last argument
    uint64_t count = 0;                // blocks published under this id so far
};

// The host's window on a device's base state and on its own bookkeeping of
// that device.
//
// The raw fields (data_id_, data_ready_, poll_state_ and the rest) belong to
// the device: it writes them under its own lock, which the host cannot take.
// Read or set them only while no other thread can touch them: before the
// device's InitSetting, after its sampling thread has stopped, or when the
// caller has otherwise made sure the device is quiet. The bookkeeping
// (reset_count, latest_block, threshold_batches) is the host's, under the
// host's lock: read it at any time.
class TVXHostAccess {
  public:
    // Base state, raw (see above).
    static uint32_t data_id(const TVXVDevice& d) { return d.data_id_; }
    static bool data_ready(const TVXVDevice& d) { return d.data_ready_; }
    static boost::posix_time::ptime last_data_time(const TVXVDevice& d) {
        return d.last_data_time_;
    }
    static boost::posix_time::ptime last_save_time(const TVXVDevice& d) {
        return d.last_save_time_;
    }
    static void set_last_save_time(TVXVDevice& d, boost::posix_time::ptime t) {
        d.last_save_time_ = t;
    }
    static const std::vector<rule_value>& threshold_rules(const TVXVDevice& d) {
        return d.threshold_rules_;
    }
    static void set_threshold_rules(TVXVDevice& d, std::vector<rule_value> rules) {
        d.threshold_rules_ = std::move(rules);
    }
    static std::weak_ptr<TVXController> controller(const TVXVDevice& d) { return d.controller_; }
    static int poll_state(const TVXSPDevice& d) { return d.poll_state_; }
    static int serial_baud(const TVXSPDevice& d) { return d.serial_baud_; }

    // Bookkeeping, synchronised.
    // How often the base Reset ran for this device (TVXSPDevice::Reset and
    // TVXVDevice::Reset both count).
    static uint64_t reset_count(const TVXVDevice& d);
    // The latest block published under id; false (out untouched) when none.
    static bool latest_block(const TVXVDevice& d, int id, TVXPublishedBlock& out);
    // The ids published so far, ascending.
    static std::vector<int> published_ids(const TVXVDevice& d);
    // The rules of the device's latest DoBatchCheckThreshold calls, oldest
    // first; at most the last 16 batches are kept.
    static std::vector<std::vector<rule_value>> threshold_batches(const TVXVDevice& d);
    // How many DoBatchCheckThreshold calls the device has had in all.
    static uint64_t threshold_batch_count(const TVXVDevice& d);

    // For the base class's own implementation only.
    static TVXHostState& state(const TVXVDevice& d) { return *d.host_; }
};

namespace tvxhost {

// ---- Publication ---------------------------------------------------------

// Called for every block any device publishes with SendSP, on the
// publishing thread (normally the device's sampling thread, with the
// device's own lock held): it must be quick, must not wait for that device
// (no call into it that takes its lock, no join of its thread) and must not
// throw (an exception is caught and reported on standard error). The block is
// only valid during the call.
using Subscriber = std::function<void(TVXVDevice& device, int id, const unsigned char* data,
                                      unsigned len, bool flag)>;

// Registers a subscriber; returns its id (never 0). It sees every block
// published after subscribe returns.
uint64_t subscribe(Subscriber fn);
// Removes a subscriber. On return it will not be called again, and no call
// of it is running, except one on the calling thread itself (unsubscribing
// from inside the callback is allowed). So do not unsubscribe while holding
// anything the callback waits for. Unknown ids are ignored.
void unsubscribe(uint64_t id);

// Unsubscribes when it goes out of scope.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(Subscriber fn) : id_(subscribe(std::move(fn))) {}
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset() {
        if (id_ != 0) {
            unsubscribe(id_);
        }
        id_ = 0;
    }

  private:
    uint64_t id_ = 0;
};

// ---- Threshold worker -----------------------------------------------------

// Waits until every threshold work queued so far has run and been destroyed
// and the worker is idle. True when that happened within timeout, false
// otherwise. Must not be called from inside a threshold work (false at once).
bool drain_threshold_work(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs every queued work, then stops and joins the worker thread. A work
// queued later starts a new worker. Also done at process exit (atexit).
// Must not be called from inside a threshold work (returns false at once);
// true otherwise.
bool shutdown_threshold_worker();
// How many threshold works have run in all.
uint64_t threshold_work_count();

// ---- Reset bookkeeping ------------------------------------------------------

// The age of the last Reset beyond which IsStalled is true and IsProcessing
// false (60 s by default), for all devices.
void set_stall_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds stall_limit();

// ---- Plug-in loader ---------------------------------------------------------

// One loaded plug-in library.
//
// Lifetime: every provider and device handed out here keeps a count in the
// library's record. The library is closed (dlclose) only by unload() or the
// destructor, and only when none of them is alive and the threshold worker
// has drained (a queued work may hold a device and its code lives in the
// library). While any live, unload() refuses and says why; the destructor
// then leaves the library loaded for the rest of the process (with a line on
// standard error), because closing it would unmap code that live objects
// still run. Providers and devices may outlive the PluginLibrary object.
class PluginLibrary {
  public:
    // dlopen(RTLD_NOW | RTLD_LOCAL) the file at path and find its
    // get_providers. A path without '/' is taken as relative to the current
    // directory (never searched in the library path). On failure returns
    // null and sets *error (when error is not null) to the dlerror() text
    // and what to check.
    static std::unique_ptr<PluginLibrary> load(const std::string& path, std::string* error);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }

    // Calls the library's get_providers afresh: each call gives new provider
    // objects. An exception from the library is caught: empty result and
    // *error set. The providers keep the library loaded (see above).
    std::vector<std::shared_ptr<Provider>> providers(std::string* error = nullptr);

    // A new device from provider->create(), owned by the returned pointer
    // (destroyed through its virtual destructor when the last owner goes).
    // The provider must come from this library's providers(). Null with
    // *error set when the provider is null or not a TVXSPDeviceProvider, or
    // create() threw or returned null.
    std::shared_ptr<TVXSPDevice> create_device(const std::shared_ptr<Provider>& provider,
                                               std::string* error = nullptr);
    // The same with the first TVXSPDeviceProvider of a fresh providers()
    // call (released again before returning).
    std::shared_ptr<TVXSPDevice> create_device(std::string* error = nullptr);

    // Providers and devices of this library alive now.
    size_t live_objects() const;

    // Closes the library when nothing of it lives (see above): true when
    // closed now or already closed; false with *why set otherwise.
    bool unload(std::string* why = nullptr);

    // The library's record, shared by this object and by everything it
    // handed out (opaque).
    struct Handle;

  private:
    PluginLibrary(std::string path, std::shared_ptr<Handle> handle);

    std::string path_;
    std::shared_ptr<Handle> handle_;
};

}  // namespace tvxhost

#pragma GCC visibility pop
