// The "qxrchargerzqn" device: supervises up to 16 rectifier power modules on
// SocketCAN can0, publishes their data every round under id 6400 and carries
// out the host's control commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "QXRChargerZQN_interface.h"
#include "SPModbus.h"
#include "infy_can_comm.h"

class QXRChargerZQN : public SPModbus {
  public:
    // Operation states, stored in poll_state_; the idle state and the two
    // commands' states are the DeviceIoControl codes of the record's header.
    enum {
        IDLE = QXR_IOCTL_IDLE,
        READ_VAL = 1,
        WRITE_V_C = QXR_IOCTL_SET_VOLT_CURR,
        WRITE_ACT = QXR_IOCTL_POWER
    };

    QXRChargerZQN();
    ~QXRChargerZQN() override;

    bool LoadFromCache(const std::string& cacheData) override;
    bool LoadFromCache(const uint8_t* data, int data_len) override;
    int DeviceIoControl(int ioControlCode, const void* inBuffer, int inBufferSize, void* outBuffer,
                        int outBufferSize, int& bytesReturned) override;
    void RoundDone() override;
    bool Reset() override;
    bool InitSetting(const Json::Value& settingRoot) override;
    bool RefreshStatus() override;
    bool IsProcessing() override;
    bool IsStalled() override;
    bool process_payload(SPModbus::tab_type type, size_t len) override;

    // The conversion of a command's "voltage" and "current": true when
    // `value` gives a finite float, which is then in `result`. Never throws.
    static bool read_json_float(const Json::Value& value, float& result);

  private:
    // One sampling cycle and its steps (sampling thread, infyMutex_ held).
    void do_sample();
    void init_cycle();
    bool read_module_count(int bOk_cnt);
    void read_volt_curr_pass(uint32_t count, bool voltage_read_ok[]);
    void read_status_pass(uint32_t count, const bool voltage_read_ok[]);
    void integrate_charge(uint32_t count);
    // The commands of DeviceIoControl (infyMutex_ held).
    int write_volt_curr(const void* inBuffer, int inBufferSize);
    int write_power(const void* inBuffer, int inBufferSize);
    int read_io_ret(void* outBuffer, int outBufferSize, int& bytesReturned);
    void sample_data();
    void stop_sample_thread();
    // What a successful switch-off clears in every slot: the charge counters
    // and the record's charge and on flags (infyMutex_ held).
    void clear_switched_on_state();
    // Starts every slot's charge step now, on both clocks (infyMutex_ held).
    void restart_charge_steps();

    int16_t ioRet;
    QXRChargerZQN_Data_t cData;
    bool bInit;
    float charge_ah_[QXR_MAX_MODULES];
    boost::posix_time::ptime last_ah_time_[QXR_MAX_MODULES];
    // The same moments on the monotonic clock (whole seconds): each
    // integration step's length is taken from these, so a step of the wall
    // clock neither adds nor takes away charge.
    int64_t last_ah_mono_[QXR_MAX_MODULES];
    std::recursive_mutex infyMutex_;
    std::unique_ptr<InfyCANComm> infy_can_;
    uint32_t module_num;
    uint32_t charge_address_;
    uint32_t charge_max_current_;
    std::thread sampleThread_;
    std::atomic<bool> stopRequested_;
    std::condition_variable sampleCv_;
    std::mutex sampleWaitMutex_;
    // True while the device's own last successful power command, the
    // initialisation's switch-off included, switched the modules off: a
    // cached record, which is older, then cannot say that any is on.
    bool switched_off_;

    // Unit tests reach the private state through this one friend.
    friend struct QXRChargerZQNTestAccess;
};

// The factory the library hands the host.
class QXRChargerZQNProvider : public TVXSPDeviceProvider {
  public:
    ~QXRChargerZQNProvider() override = default;
    TVXSPDevice* create() const override;
};

// The library's one exported entry, looked up by its plain name. It returns
// a C++ container, so host and library share one standard library.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
