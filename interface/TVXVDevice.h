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

// The record form of a local time (second resolution).
tele_c_time get_ttime(boost::posix_time::ptime t);

class TVXVDevice : public VDeviceInterface, public std::enable_shared_from_this<TVXVDevice> {
public:
    TVXVDevice();
    ~TVXVDevice() override;

    uint32_t DataId() const override { return data_id_; }
    const std::string& DeviceType() const override { return device_type_; }
    bool UseControllerDb() override { return bUseControllerDb; }

    // Slot 10.
    virtual bool Reset();
    // Slot 11: initialise as a child of a parent device.
    virtual bool InitV(TVXVDevice* parent, unsigned data_id, const Json::Value& setting);
    // Slot 12: the host's own initialisation: remembers the controller and
    // sets data_id_.
    virtual bool Init(std::weak_ptr<TVXController> controller, unsigned data_id,
                      const Json::Value& setting);
    // Slot 13: the device's settings (its "appSetting" and the like).
    virtual bool InitSetting(const Json::Value& settingRoot);
    // Slot 14.
    virtual bool IsSupportDevice(const std::string& type) const;
    // Slots 15, 16: no children by default.
    virtual std::shared_ptr<TVXVDevice> GetChildVDevice(unsigned /*id*/) {
        return std::shared_ptr<TVXVDevice>();
    }
    virtual std::vector<std::shared_ptr<TVXVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<TVXVDevice>>();
    }
    // Slot 17: publishes a block under an id. The block is only valid during
    // the call; the host copies what it keeps.
    virtual bool SendSP(int id, const unsigned char* data, unsigned len, bool flag);
    // Slots 18 - 22.
    virtual bool SendDelayData(int id);
    virtual bool SendDoData(int id, char value);
    virtual int ReadDi(int id);
    virtual float ReadAi(int id);
    virtual float Get_SP_Value(unsigned id, const std::string& key);

    // Takes a unit of threshold work. The host runs it later on a host
    // worker thread, never on the caller's thread.
    void CheckThresholdWork(std::function<void()> work);
    // Evaluates rules against the device's data; the result says whether
    // any rule fired.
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
};

#pragma GCC visibility pop
