// A charger as the host runs it, for the fault scenarios and the soak: the
// real plug-in loaded through the host's loader, its devices as the host
// holds them, the module simulator and the in-process virtual bus, and a
// recorder of every block the devices publish.
//
// The record checks here are the ones every scenario ends with: the device
// publishes a round per polling cycle, module_number is the accepted count,
// every flag of a polled slot is 0 or 1, and slots from module_num up hold
// what they held before (zero after InitSetting, or a cache image's bytes).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/can.h>

#include <json/json.h>

#include "QXRChargerZQN_interface.h"
#include "modsim/modsim.h"
#include "tvx_host.h"
#include "vcan.h"

namespace rig {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls pred every 10 ms until it holds or timeout passes.
template <typename P>
bool wait_until(P pred, milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The plug-in, loaded once per process and never closed (devices and queued
// threshold work may outlive any one test). Null with *error set on failure.
inline tvxhost::PluginLibrary* plugin(std::string* error) {
    static std::mutex m;
    static std::unique_ptr<tvxhost::PluginLibrary> lib;
    static std::string load_error;
    std::lock_guard<std::mutex> l(m);
    if (!lib && load_error.empty()) {
        lib = tvxhost::PluginLibrary::load(QXR_PLUGIN, &load_error);
        if (!lib && load_error.empty()) {
            load_error = "PluginLibrary::load failed";
        }
    }
    if (!lib && error != nullptr) {
        *error = load_error;
    }
    return lib.get();
}

inline QXRChargerZQN_Data_t as_record(const std::vector<unsigned char>& bytes) {
    QXRChargerZQN_Data_t r;
    std::memset(&r, 0, sizeof r);
    if (bytes.size() == sizeof r) {
        std::memcpy(&r, bytes.data(), sizeof r);
    }
    return r;
}

// Every block published under id 6400, per device, kept from the moment the
// recorder exists. The callback runs on the publishing device's sampling
// thread with its lock held: it only copies under the recorder's own mutex.
class Recorder {
  public:
    Recorder()
        : sub_([this](TVXVDevice& d, int id, const unsigned char* data, unsigned len, bool) {
              if (id != 6400) {
                  return;
              }
              std::lock_guard<std::mutex> l(m_);
              Track& t = tracks_[&d];
              ++t.count;
              if (len != sizeof(QXRChargerZQN_Data_t)) {
                  ++t.bad_length;
                  return;
              }
              t.last.assign(data, data + len);
              if (t.keep_all) {
                  t.all.push_back(t.last);
              }
          }) {}

    // Keeps every block of `d` (for the record checks), not only the last.
    void keep_all(const TVXVDevice* d) {
        std::lock_guard<std::mutex> l(m_);
        tracks_[d].keep_all = true;
    }
    uint64_t count(const TVXVDevice* d) {
        std::lock_guard<std::mutex> l(m_);
        return tracks_[d].count;
    }
    uint64_t bad_length(const TVXVDevice* d) {
        std::lock_guard<std::mutex> l(m_);
        return tracks_[d].bad_length;
    }
    QXRChargerZQN_Data_t last(const TVXVDevice* d) {
        std::lock_guard<std::mutex> l(m_);
        return as_record(tracks_[d].last);
    }
    // The blocks kept since the last take, oldest first.
    std::vector<QXRChargerZQN_Data_t> take(const TVXVDevice* d) {
        std::lock_guard<std::mutex> l(m_);
        std::vector<QXRChargerZQN_Data_t> out;
        for (const auto& b : tracks_[d].all) {
            out.push_back(as_record(b));
        }
        tracks_[d].all.clear();
        return out;
    }
    // Drops what is kept for `d`: call once `d` is destroyed, before a new
    // device may take its address.
    void forget(const TVXVDevice* d) {
        std::lock_guard<std::mutex> l(m_);
        tracks_.erase(d);
    }
    // Waits until `d` has published `n` blocks in all.
    bool wait_count(const TVXVDevice* d, uint64_t n, milliseconds timeout) {
        return wait_until([&] { return count(d) >= n; }, timeout);
    }

  private:
    struct Track {
        uint64_t count = 0;
        uint64_t bad_length = 0;
        bool keep_all = false;
        std::vector<unsigned char> last;
        std::vector<std::vector<unsigned char>> all;
    };
    std::mutex m_;
    std::map<const TVXVDevice*, Track> tracks_;
    tvxhost::Subscription sub_;
};

// What slots from `modules` up must hold: all zero, or a given image's bytes.
struct UpperSlots {
    QXRChargerZQN_Data_t image;
    UpperSlots() { std::memset(&image, 0, sizeof image); }
};

// Problems of one published record, as text ("" when consistent): the module
// count, flags 0 or 1 in the polled slots, finite readings, and the slots
// from `modules` up equal to `upper` (any of the given images).
inline std::string record_problems(const QXRChargerZQN_Data_t& r, uint32_t modules,
                                   const std::vector<UpperSlots>& upper) {
    std::ostringstream why;
    if (r.data_id != 6400) {
        why << "data_id " << r.data_id << "; ";
    }
    if (r.module_number != modules) {
        why << "module_number " << r.module_number << " (want " << modules << "); ";
    }
    auto flag = [](uint8_t v) { return v == 0 || v == 1; };
    for (uint32_t i = 0; i < modules && i < QXR_MAX_MODULES; ++i) {
        if (!flag(r.module_comm_error[i]) || !flag(r.module_walkin_enabled[i]) ||
            !flag(r.module_over_temp[i]) || !flag(r.module_fault[i]) || !flag(r.module_status[i])) {
            why << "slot " << i << " has a flag other than 0/1; ";
        }
        if (!std::isfinite(r.module_voltage[i]) || !std::isfinite(r.module_current[i]) ||
            !std::isfinite(r.module_charge_ah[i])) {
            why << "slot " << i << " has a reading that is not finite; ";
        }
    }
    bool upper_ok = false;
    for (const UpperSlots& u : upper) {
        bool same = true;
        for (uint32_t i = modules; i < QXR_MAX_MODULES; ++i) {
            const QXRChargerZQN_Data_t& e = u.image;
            same = same && std::memcmp(&r.module_voltage[i], &e.module_voltage[i], 4) == 0 &&
                   std::memcmp(&r.module_current[i], &e.module_current[i], 4) == 0 &&
                   std::memcmp(&r.module_charge_ah[i], &e.module_charge_ah[i], 4) == 0 &&
                   r.module_status[i] == e.module_status[i] &&
                   r.module_temp[i] == e.module_temp[i] &&
                   r.module_walkin_enabled[i] == e.module_walkin_enabled[i] &&
                   r.module_comm_error[i] == e.module_comm_error[i] &&
                   r.module_over_temp[i] == e.module_over_temp[i] &&
                   r.module_fault[i] == e.module_fault[i];
        }
        upper_ok = upper_ok || same;
    }
    if (!upper_ok) {
        why << "a slot from " << modules << " up changed; ";
    }
    return why.str();
}

inline Json::Value settings_with_addr(int addr) {
    Json::Value root;
    root["appSetting"]["addr"] = addr;
    root["appSetting"]["param2"] = 250;
    return root;
}

// A new device of the plug-in as the host holds it (data id 6400), before
// InitSetting. Null with *error set on failure.
inline std::shared_ptr<TVXSPDevice> new_device(std::string* error) {
    tvxhost::PluginLibrary* lib = plugin(error);
    if (lib == nullptr) {
        return nullptr;
    }
    std::shared_ptr<TVXSPDevice> d = lib->create_device(error);
    if (d) {
        d->Init(std::weak_ptr<TVXController>(), 6400, Json::Value());
    }
    return d;
}

// An extended identifier word from 29 random bits that nobody on the bus
// acts on: not addressed to the monitor (destination 0xF0), and not a module
// command (device number 10 or 11), which the modules would obey, changing
// their output.
inline uint32_t unrelated_extended_id(uint32_t random) {
    uint32_t id = random & CAN_EFF_MASK;
    const uint32_t dev = (id >> 22) & 0x0F;
    if (dev == 10 || dev == 11) {
        id ^= 0x4u << 22;  // device number 14 or 15
    }
    if (((id >> 8) & 0xFF) == 0xF0) {
        id ^= 0x100;
    }
    return CAN_EFF_FLAG | id;
}

// Polling cycles the simulator has seen start: each begins with the voltage
// read of module 0 (command 9 to address 0).
inline size_t polling_cycles_seen(const modsim::Simulator& sim) {
    size_t n = 0;
    for (const modsim::Request& q : sim.requests()) {
        if (q.extended() && q.cmd() == 9 && q.dst() == 0 && q.src() == 0xF0) {
            ++n;
        }
    }
    return n;
}

}  // namespace rig
