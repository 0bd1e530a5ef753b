// White-box window on QXRChargerZQN for the device tests, the fuzz targets and
// the benchmark (the device names this struct its friend). Every accessor
// that reads or writes device state takes the device lock, so it is safe
// while the sampling thread runs, unless its comment says otherwise.
// It sits beside the device so that all three may include it
// ("test_access/device_test_access.h"); the plug-in never does.
#pragma once

#include <time.h>

#include <memory>
#include <mutex>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "QXRChargerZQN.h"

struct QXRChargerZQNTestAccess {
    using Lock = std::lock_guard<std::recursive_mutex>;

    static QXRChargerZQN_Data_t record(QXRChargerZQN& d) {
        Lock l(d.infyMutex_);
        return d.cData;
    }
    static void set_record(QXRChargerZQN& d, const QXRChargerZQN_Data_t& r) {
        Lock l(d.infyMutex_);
        d.cData = r;
    }
    template <typename F>
    static void edit_record(QXRChargerZQN& d, F f) {
        Lock l(d.infyMutex_);
        f(d.cData);
    }
    static bool initialised(QXRChargerZQN& d) {
        Lock l(d.infyMutex_);
        return d.bInit;
    }
    static uint32_t module_num(QXRChargerZQN& d) {
        Lock l(d.infyMutex_);
        return d.module_num;
    }
    static int16_t io_ret(QXRChargerZQN& d) {
        Lock l(d.infyMutex_);
        return d.ioRet;
    }
    static float charge(QXRChargerZQN& d, int i) {
        Lock l(d.infyMutex_);
        return d.charge_ah_[i];
    }
    static void set_charge(QXRChargerZQN& d, int i, float ah) {
        Lock l(d.infyMutex_);
        d.charge_ah_[i] = ah;
    }
    static boost::posix_time::ptime ah_time(QXRChargerZQN& d, int i) {
        Lock l(d.infyMutex_);
        return d.last_ah_time_[i];
    }
    static int64_t ah_mono(QXRChargerZQN& d, int i) {
        Lock l(d.infyMutex_);
        return d.last_ah_mono_[i];
    }
    // Starts slot i's integration step now, on both clocks, as a power
    // command does.
    static void start_interval(QXRChargerZQN& d, int i) {
        Lock l(d.infyMutex_);
        d.last_ah_time_[i] = boost::posix_time::second_clock::local_time();
        d.last_ah_mono_[i] = mono_now();
    }
    // The monotonic clock's whole seconds, as the device reads them.
    static int64_t mono_now() {
        struct timespec now;
        if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
            return -1;
        }
        return static_cast<int64_t>(now.tv_sec);
    }
    static bool has_channel(QXRChargerZQN& d) {
        Lock l(d.infyMutex_);
        return d.infy_can_ != nullptr;
    }
    // Set before InitSetting only (InitSetting writes them without the lock).
    static uint32_t charge_address(QXRChargerZQN& d) { return d.charge_address_; }
    static uint32_t charge_max_current(QXRChargerZQN& d) { return d.charge_max_current_; }
    static void set_charge_address(QXRChargerZQN& d, uint32_t a) { d.charge_address_ = a; }
    // Test thread only (the sampling thread never changes it).
    static bool thread_running(QXRChargerZQN& d) { return d.sampleThread_.joinable(); }

    // Gives a device without a sampling thread a channel and, optionally,
    // initialised state, so single cycles and commands can be driven by hand.
    // Does what InitSetting's reset step does to the data id and time stamps.
    static void attach(QXRChargerZQN& d, std::unique_ptr<InfyCANComm> can, bool init = false,
                       uint32_t modules = 0) {
        Lock l(d.infyMutex_);
        d.infy_can_ = std::move(can);
        d.bInit = init;
        d.module_num = modules;
        d.cData.module_number = modules;
        d.cData.data_id = d.data_id_;
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        for (auto& t : d.last_ah_time_) {
            t = now;
        }
        for (auto& t : d.last_ah_mono_) {
            t = mono_now();
        }
    }
    // The device lock itself, for tests of who waits for it.
    static std::recursive_mutex& device_lock(QXRChargerZQN& d) { return d.infyMutex_; }
    // One sampling cycle on the calling thread.
    static void cycle(QXRChargerZQN& d) { d.do_sample(); }
};
