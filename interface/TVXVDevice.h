// A virtual device: the framework's services and the base state every device
// shares. The host library implements the non-inline members.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include "../include/command.h"
#include "VDeviceInterface.h"
#include "TVXController.h"
#include "common_interface.h"

#pragma GCC visibility push(default)

// The record form of a local time (second resolution): its year, month, day,
// hour, minute and second. A special value (not-a-date-time, +/- infinity)
// gives all zeros. Thread-safe; never fails.
tele_c_time get_ttime(boost::posix_time::ptime t);

// The host's own per-device bookkeeping (latest published blocks, Reset
// count, threshold batches); defined in the host library.
struct TVXHostState;

// Every base operation below that a device does not override is the host
// library's. Unless a comment says otherwise they may be called from any
// thread, also with the device's own lock held, and never wait for that lock.
class TVXVDevice : public VDeviceInterface, public std::enable_shared_from_this<TVXVDevice> {
  public:
    // data_id_ 0, no controller, last_save_time_ 1970-01-01 00:00:00 (so the
    // first round of a device starts a new save interval).
    TVXVDevice();
    ~TVXVDevice() override;
    TVXVDevice(const TVXVDevice&) = delete;
    TVXVDevice& operator=(const TVXVDevice&) = delete;

    uint32_t DataId() const override { return data_id_; }
    const std::string& DeviceType() const override { return device_type_; }
    bool UseControllerDb() override { return bUseControllerDb; }

    // Slot 10: counts the call and notes its time (steady clock) in the
    // host's bookkeeping (TVXHostAccess::reset_count); always true.
    virtual bool Reset();
    // Slot 11: initialise as a child of a parent device: sets data_id_ and
    // takes the parent's controller (none when parent is null). The setting
    // is not used. Always true. Call before the device runs.
    virtual bool InitV(TVXVDevice* parent, unsigned data_id, const Json::Value& setting);
    // Slot 12: the host's own initialisation: sets controller_ and data_id_.
    // The setting is not used (the device's own keys go to InitSetting).
    // Always true. Call before InitSetting, from the thread that owns the
    // device.
    virtual bool Init(std::weak_ptr<TVXController> controller, unsigned data_id,
                      const Json::Value& setting);
    // Slot 13: the device's settings (its "appSetting" and the like). The
    // base takes none and returns false.
    virtual bool InitSetting(const Json::Value& settingRoot);
    // Slot 14: true when type equals device_type_.
    virtual bool IsSupportDevice(const std::string& type) const;
    // Slots 15, 16: no children by default.
    virtual std::shared_ptr<TVXVDevice> GetChildVDevice(unsigned /*id*/) {
        return std::shared_ptr<TVXVDevice>();
    }
    virtual std::vector<std::shared_ptr<TVXVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<TVXVDevice>>();
    }
    // Slot 17: publishes a block under an id. The block is only valid during
    // the call; the host copies it as the device's latest block of that id,
    // then hands it to the controller (OnDeviceData) and to every
    // subscriber of the host API (tvxhost::subscribe), on the calling
    // thread. Takes only host locks, never the device's. True when the block
    // was taken; false when data is null with len > 0 (nothing is kept).
    virtual bool SendSP(int id, const unsigned char* data, unsigned len, bool flag);
    // Slots 18 - 22: this host has no delayed data, digital or analogue
    // channels: SendDelayData and SendDoData return false, ReadDi 0, ReadAi
    // and Get_SP_Value 0.0f.
    virtual bool SendDelayData(int id);
    virtual bool SendDoData(int id, char value);
    virtual int ReadDi(int id);
    virtual float ReadAi(int id);
    virtual float Get_SP_Value(unsigned id, const std::string& key);

    // Takes a unit of threshold work by value and moves it into the queue of
    // the host's threshold worker, a process-wide thread that runs each work
    // later, one at a time, without any lock held; never on the caller's
    // thread. The work is destroyed on the worker too, so it may hold the
    // last reference to a device. An empty work is dropped. Never waits for
    // a running work.
    void CheckThresholdWork(std::function<void()> work);
    // Records the rules as the device's latest threshold batch
    // (TVXHostAccess::threshold_batches). This host keeps no thresholds of
    // its own, so no rule fires: always false.
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);

  protected:
    std::weak_ptr<TVXController> controller_;

    uint32_t data_id_ = 0;
    std::string device_type_;
    bool bUseControllerDb = false;
    bool data_ready_ = false;
    boost::posix_time::ptime last_data_time_;
    std::vector<rule_value> threshold_rules_;
    boost::posix_time::ptime last_save_time_;

    friend class TVXHostAccess;  // the host library's window on the base state

  private:
    std::unique_ptr<TVXHostState> host_;
};

#pragma GCC visibility pop
