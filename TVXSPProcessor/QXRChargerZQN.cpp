// The "qxrchargerzqn" device. One object supervises the power modules of one
// charger on can0:
//   - InitSetting reads the settings, opens the channel and starts the
//     sampling thread;
//   - the sampling thread (sample_data / do_sample) switches the modules off
//     and counts them until the count matches the setting, then polls them
//     every 2 s and closes each round with RoundDone;
//   - DeviceIoControl carries out the host's setpoint and on/off commands.
//
// Locking: infyMutex_ (recursive) guards the record, the charge counters and
// their time stamps, bInit, module_num, the channel and ioRet. A polling
// cycle and a command each hold it for their whole run, so the channel only
// ever carries one exchange at a time. The pause between cycles uses
// sampleWaitMutex_ / sampleCv_ / stopRequested_ only; no thread holds both
// mutexes at once.
#include "QXRChargerZQN.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <system_error>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "log_line.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using InfyCAN::Op;

// Published data id and length of the record.
const int kDataId = QXR_RECORD_ID;
// Pause between two sampling cycles (steady clock).
const std::chrono::seconds kSamplePause(2);
// Count attempts per initialising cycle.
const int kMaxCountAttempts = 3;
// Broadcasts per on/off command.
const int kPowerCommandSends = 2;
// Seconds between two moves of the save time.
const int kSaveIntervalSeconds = 60;
// Write attempts and answer timeout of each exchange: the protocol's table.
int retries(InfyCAN::Op op) {
    return InfyCAN::command_info(op).retries;
}
uint32_t timeout_ms(InfyCAN::Op op) {
    return InfyCAN::command_info(op).answer_timeout_ms;
}

// Text of an error code for the device's own log lines. (The protocol layer
// has its own, slightly different table for its lines.)
std::string error_code_to_str(InfyCAN::ErrorCode code) {
    switch (code) {
        case InfyCAN::ERR_SUCCESS:
            return "Success";
        case InfyCAN::ERR_CMD_INVALID:
            return "Invalid Command";
        case InfyCAN::ERR_DATA_INVALID:
            return "Invalid Data";
        case InfyCAN::ERR_STARTING:
            return "Module Starting";
        case InfyCAN::ERR_RESPONSE_MISMATCH:
            return "Response Mismatch";
        case InfyCAN::ERR_CAN_SOCKET:
            return "CAN Socket Error";
        case InfyCAN::ERR_TIMEOUT:
            return "Communication Timeout";
    }
    return "Unknown Error (" + std::to_string(static_cast<unsigned>(code)) + ")";
}

// Whether a settings member has a text form (asString() refuses arrays and
// objects).
bool has_text_form(const Json::Value& v) {
    return !v.isArray() && !v.isObject();
}

// Whole seconds on the monotonic clock that the charge integral measures its
// intervals on. CLOCK_BOOTTIME: it never steps with the wall clock (NTP after
// booting at 1970, the date set by hand, daylight saving) and, unlike
// CLOCK_MONOTONIC, it goes on counting while the system is suspended, when
// the modules go on delivering current. Should the call ever fail, the line
// says so and the last reading stands (that interval counts as 0 s).
int64_t monotonic_seconds() {
    static std::atomic<int64_t> last_good{0};
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        zqnlog::Err() << "ZQN: clock_gettime(CLOCK_BOOTTIME) failed: " << std::strerror(errno);
        return last_good.load();
    }
    const int64_t s = static_cast<int64_t>(now.tv_sec);
    last_good.store(s);
    return s;
}

// Writes the timing line of a successful voltage read. `last_time` is shared
// by every device of the process; it starts at the first reading and each
// line moves it on atomically. The time stamp's text is converted once per
// second (log_line.h).
void print_timing_line() {
    const time_t curr_time = time(nullptr);
    static std::atomic<time_t> last_time{curr_time};
    const time_t prev = last_time.exchange(curr_time);
    const double diff = difftime(curr_time, prev);
    char stamp[32];
    bool stamp_ok = true;
    zqnlog::format_local_time(curr_time, stamp, stamp_ok);
    if (!stamp_ok) {
        zqnlog::Err() << "ZQN: localtime_r failed for the timing line";
    }
    zqnlog::Out() << "当前时间: " << stamp << " | 距上一次打印: " << diff << " 秒";
}

// Reads a setpoint command's JSON document, {"voltage": ..., "current": ...}
// in 0.1 V and 0.1 A. False, with the refusal's line written, for a
// negative length, a null buffer with a length, text that does not parse,
// a document without both members, or a member that gives no finite float.
bool read_setpoint(const void* inBuffer, int inBufferSize, float& voltage_setting,
                   float& current_setting) {
    if (inBufferSize < 0 || (inBuffer == nullptr && inBufferSize > 0)) {
        zqnlog::Out() << "ZQN:0x1C: JSON格式错误";
        return false;
    }
    std::string text;
    if (inBufferSize > 0) {
        text.assign(static_cast<const char*>(inBuffer), static_cast<size_t>(inBufferSize));
    }
    Json::Value root;
    bool parsed = false;
    try {
        Json::Reader reader;
        parsed = reader.parse(text, root, true);
    } catch (const std::exception&) {
        // The reader throws on nesting beyond its depth limit.
        parsed = false;
    }
    if (!parsed) {
        zqnlog::Out() << "ZQN:0x1C: JSON格式错误";
        return false;
    }
    const Json::Value& doc = root;
    if (!doc.isObject() || doc["voltage"].isNull() || doc["current"].isNull()) {
        zqnlog::Out() << "ZQN:下发无电压，或无电流";
        return false;
    }
    if (!QXRChargerZQN::read_json_float(doc["voltage"], voltage_setting) ||
        !QXRChargerZQN::read_json_float(doc["current"], current_setting)) {
        zqnlog::Out() << "ZQN:电压电流解析错误";
        return false;
    }
    return true;
}

}  // namespace

// True when `value` gives a finite float, which is then in `result`.
// Numbers (real, int, uint) convert directly; strings go through strtof and
// must be a number and nothing else (no trailing blank). Null, booleans,
// arrays and objects are refused with `result` untouched. May write `result`
// even when it returns false. Never throws.
bool QXRChargerZQN::read_json_float(const Json::Value& value, float& result) {
    switch (value.type()) {
        case Json::realValue:
        case Json::intValue:
        case Json::uintValue:
            result = value.asFloat();
            return std::isfinite(result);
        case Json::stringValue:
            break;
        default:
            return false;
    }
    const std::string text = value.asString();
    if (text.empty()) {
        return false;
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    result = std::strtof(begin, &end);
    if (errno == ERANGE) {
        return false;
    }
    if (end == begin) {
        return false;
    }
    // A zero byte inside the string also counts as a following character.
    if (end != begin + text.size()) {
        return false;
    }
    return std::isfinite(result);
}

// No channel, no thread, no output: the record and the charge counters are
// zero and the integration time stamps not-a-date-time.
QXRChargerZQN::QXRChargerZQN()
    : ioRet(0),
      cData(),
      bInit(false),
      charge_ah_(),
      last_ah_time_(),
      last_ah_mono_(),
      infy_can_(),
      module_num(0),
      charge_address_(0),
      charge_max_current_(0),
      sampleThread_(),
      stopRequested_(false),
      switched_off_(false) {
    std::memset(&cData, 0, sizeof cData);
    for (float& c : charge_ah_) {
        c = 0.0f;
    }
    device_type_ = "qxrchargerzqn";
    serial_baud_ = 9600;
}

// Host thread (or the host's threshold worker dropping the last work). Stops
// and joins the sampling thread first, letting a running cycle finish, then
// closes the channel under the lock.
QXRChargerZQN::~QXRChargerZQN() {
    stop_sample_thread();
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    infy_can_.reset();
}

// Host thread, once the device sits in a shared_ptr and Init has set
// data_id_. Reads "appSetting"/"addr" and "param2", opens can0, zeroes the
// record under the lock and starts the sampling thread. False (with its line
// on standard error) on a second call, on an array/object setting (nothing
// stored, nothing opened), when can0 cannot be opened, or when the thread
// cannot be created (channel closed again); a failed call may be repeated.
bool QXRChargerZQN::InitSetting(const Json::Value& settingRoot) {
    if (sampleThread_.joinable()) {
        zqnlog::Err() << "ZQN: InitSetting called more than once";
        return false;
    }

    // Settings. Both are checked before either is stored, so a refused call
    // changes nothing.
    if (settingRoot.isObject() && settingRoot.isMember("appSetting")) {
        const Json::Value& app = settingRoot["appSetting"];
        if (app.isObject()) {
            const Json::Value& addr = app["addr"];
            if (!addr.isNull() && !has_text_form(addr)) {
                zqnlog::Err() << "ZQN: InitSetting: appSetting/addr is not a number or string";
                return false;
            }
            const Json::Value& param2 = app["param2"];
            if (!param2.isNull() && !has_text_form(param2)) {
                zqnlog::Err() << "ZQN: InitSetting: appSetting/param2 is not a number or string";
                return false;
            }
            if (!addr.isNull()) {
                charge_address_ = static_cast<uint32_t>(atoi(addr.asString().c_str()));
                zqnlog::Out() << "ZQN: charger_address: " << charge_address_;
            }
            if (!param2.isNull()) {
                charge_max_current_ = static_cast<uint32_t>(atoi(param2.asString().c_str()));
                zqnlog::Out() << "ZQN: charge_max_current_: " << charge_max_current_;
            }
        }
    }

    std::unique_ptr<InfyCANComm> channel(new InfyCANComm(InfyCAN::DEFAULT_CAN_IF));
    const InfyCAN::ErrorCode err = channel->init();
    if (err != InfyCAN::ERR_SUCCESS) {
        zqnlog::Err() << "ZQN:CAN Init Failed: " << error_code_to_str(err);
        return false;
    }

    {
        std::lock_guard<std::recursive_mutex> lock(infyMutex_);
        std::memset(&cData, 0, sizeof cData);
        cData.data_id = data_id_;
        const ptime now = second_clock::local_time();
        for (ptime& t : last_ah_time_) {
            t = now;
        }
        const int64_t mono = monotonic_seconds();
        for (int64_t& t : last_ah_mono_) {
            t = mono;
        }
        infy_can_ = std::move(channel);
    }

    stopRequested_ = false;
    try {
        sampleThread_ = std::thread(&QXRChargerZQN::sample_data, this);
    } catch (const std::system_error& e) {
        zqnlog::Err() << "ZQN: sample thread creation failed: " << e.what();
        std::lock_guard<std::recursive_mutex> lock(infyMutex_);
        infy_can_.reset();
        return false;
    }
    return true;
}

// Any thread. The string's bytes as a cached record image (see below).
bool QXRChargerZQN::LoadFromCache(const std::string& cacheData) {
    // A string too long for an int cannot be a record; refuse it rather than
    // let the length wrap round.
    if (cacheData.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    return LoadFromCache(reinterpret_cast<const uint8_t*>(cacheData.data()),
                         static_cast<int>(cacheData.size()));
}

// Any thread; takes the lock. Replaces all 303 bytes of the record and marks
// the data ready. False, changing nothing, for null data or a length other
// than 303. Once the device itself has switched the modules off (its
// initialisation or an off command, with no switch-on since), the image's
// charge and on flags are cleared as that switch-off cleared them: they
// describe modules from before it.
bool QXRChargerZQN::LoadFromCache(const uint8_t* data, int data_len) {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    if (data == nullptr || data_len != static_cast<int>(sizeof(QXRChargerZQN_Data_t))) {
        return false;
    }
    std::memcpy(&cData, data, sizeof cData);
    if (switched_off_) {
        clear_switched_on_state();
    }
    data_ready_ = true;
    last_data_time_ = second_clock::local_time();
    return true;
}

// Any thread, never waits: always false.
bool QXRChargerZQN::RefreshStatus() {
    return false;
}

// Reset, IsProcessing, IsStalled: any thread; take the (recursive) lock and
// pass the host's own result on unchanged.
bool QXRChargerZQN::Reset() {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    return TVXSPDevice::Reset();
}

bool QXRChargerZQN::IsProcessing() {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    return TVXSPDevice::IsProcessing();
}

bool QXRChargerZQN::IsStalled() {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    return TVXSPDevice::IsStalled();
}

// Any thread; takes the lock. Writes the state line, ignores its arguments,
// always true.
bool QXRChargerZQN::process_payload(SPModbus::tab_type /*type*/, size_t /*len*/) {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    printf("QXRChargerZQN::process_payload state:%d bInit:%d\n", poll_state_, bInit ? 1 : 0);
    fflush(stdout);
    return true;
}

// ---------------------------------------------------------------------------
// Sampling thread

// Body of sampleThread_. Runs one cycle, then pauses 2 s on the steady clock
// unless a stop is requested; returns once stopRequested_ is seen.
void QXRChargerZQN::sample_data() {
    zqnlog::Out() << "QXRChargerZQN::InitSetting charge_address_:" << charge_address_;
    while (!stopRequested_) {
        do_sample();
        std::unique_lock<std::mutex> wait_lock(sampleWaitMutex_);
        sampleCv_.wait_for(wait_lock, kSamplePause, [this] { return stopRequested_.load(); });
    }
}

// Asks the thread to end and joins it. Called by the destructor, never by the
// sampling thread, and never with infyMutex_ held (a running cycle needs it
// to finish). The flag is set under sampleWaitMutex_ so that a thread about
// to start its pause cannot miss the wake-up.
void QXRChargerZQN::stop_sample_thread() {
    {
        std::lock_guard<std::mutex> wait_lock(sampleWaitMutex_);
        stopRequested_ = true;
    }
    sampleCv_.notify_all();
    if (sampleThread_.joinable()) {
        sampleThread_.join();
    }
}

// One cycle, sampling thread only, under infyMutex_ for its whole run (so
// commands and the channel's other users wait): the initialising cycle until
// bInit is set, then the three passes over the modules followed by RoundDone
// with the lock still held. Without a channel it does nothing. Failures are
// logged, never returned.
void QXRChargerZQN::do_sample() {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    if (!infy_can_) {
        return;
    }

    if (!bInit) {
        init_cycle();
        return;
    }

    // Polling. module_num was accepted as 1..16; the bound is kept anyway.
    poll_state_ = READ_VAL;
    const uint32_t count = module_num <= QXR_MAX_MODULES ? module_num : QXR_MAX_MODULES;
    bool voltage_read_ok[QXR_MAX_MODULES] = {};
    read_volt_curr_pass(count, voltage_read_ok);
    read_status_pass(count, voltage_read_ok);
    integrate_charge(count);
    RoundDone();
}

// Switches everything off, then reads the system's module count. The cycle
// completes (bInit set) when the broadcast went out and one count attempt
// was accepted; the attempts stop at the first accepted one.
void QXRChargerZQN::init_cycle() {
    zqnlog::Out() << "ZQN:0x1A: 控制所有模块关机（广播）";
    const InfyCAN::PowerCtrlResult all_power_on = infy_can_->set_all_modules_power(
        false, retries(Op::SET_ALL_POWER), timeout_ms(Op::SET_ALL_POWER));
    const bool broadcast_sent = all_power_on.err == InfyCAN::ERR_SUCCESS;
    if (broadcast_sent) {
        // The modules are off now, whatever a cached record said: the same
        // as a successful off command.
        clear_switched_on_state();
        restart_charge_steps();
        switched_off_ = true;
        zqnlog::Out() << "ZQN:0x1A: 控制所有模块关机（广播）成功";
    } else {
        zqnlog::Out() << "ZQN:0x1A: 控制所有模块关机（广播）失败: "
                      << error_code_to_str(all_power_on.err);
    }

    bool count_accepted = false;
    for (int bOk_cnt = 0; bOk_cnt < kMaxCountAttempts && !count_accepted; ++bOk_cnt) {
        count_accepted = read_module_count(bOk_cnt);
    }

    if (broadcast_sent && count_accepted) {
        bInit = true;
        zqnlog::Out() << ".................................ZQN:模块初始化完成"
                         ".................................";
    }
}

// One count attempt (`bOk_cnt` counts from 0): the count is accepted when it
// is 1..16 and equals the configured number, which sets module_num and the
// record's module number; otherwise module_num becomes 0.
bool QXRChargerZQN::read_module_count(int bOk_cnt) {
    const InfyCAN::ModuleCountData sys_count = infy_can_->read_module_count(
        InfyCAN::BROADCAST_ADDR, retries(Op::READ_MODULE_COUNT), timeout_ms(Op::READ_MODULE_COUNT));
    if (sys_count.err != InfyCAN::ERR_SUCCESS) {
        module_num = 0;
        zqnlog::Out() << "ZQN:0x02: 读取系统总模块数（广播地址0x3F，设备号0x0A）失败: "
                      << error_code_to_str(sys_count.err) << "失败次数:" << bOk_cnt;
        return false;
    }
    const uint32_t detected_module_num = sys_count.module_count;
    if (detected_module_num != 0 && detected_module_num <= QXR_MAX_MODULES &&
        detected_module_num == charge_address_) {
        module_num = detected_module_num;
        cData.module_number = detected_module_num;
        zqnlog::Out() << "ZQN:0x02: 读取系统总模块数（广播地址0x3F，设备号0x0A）成功，"
                         "总模块数 = "
                      << detected_module_num;
        return true;
    }
    module_num = 0;
    zqnlog::Out() << "ZQN:0x02: 模块数无效或和配置数不符合，模块数 = " << detected_module_num
                  << ", 配置数 = " << static_cast<int32_t>(charge_address_);
    return false;
}

// First pass: clears each polled module's readings (communication error set
// until proven otherwise), then reads its voltage and current.
void QXRChargerZQN::read_volt_curr_pass(uint32_t count, bool voltage_read_ok[]) {
    for (uint32_t i = 0; i < count; ++i) {
        cData.module_voltage[i] = 0.0f;
        cData.module_current[i] = 0.0f;
        cData.module_temp[i] = 0;
        cData.module_walkin_enabled[i] = 0;
        cData.module_comm_error[i] = 1;
        cData.module_over_temp[i] = 0;
        cData.module_fault[i] = 0;

        const InfyCAN::FixedVoltCurrData mod0_volt_curr = infy_can_->read_module_volt_curr_fixed(
            static_cast<uint8_t>(i), retries(Op::READ_MODULE_VOLT_CURR_FIX),
            timeout_ms(Op::READ_MODULE_VOLT_CURR_FIX));
        if (mod0_volt_curr.err == InfyCAN::ERR_SUCCESS) {
            voltage_read_ok[i] = true;
            const float volt = static_cast<float>(mod0_volt_curr.voltage_mV) / 1000.0f;
            const float curr = static_cast<float>(mod0_volt_curr.current_mA) / 1000.0f;
            cData.module_voltage[i] = volt;
            cData.module_current[i] = curr;
            print_timing_line();
            zqnlog::Out() << "0x09: 读取模块 " << i << " 电压电流成功，Volt: " << volt
                          << "V, Curr: " << curr << "A";
        } else {
            zqnlog::Err() << "0x09: 读取模块 " << i
                          << " 电压电流失败: " << error_code_to_str(mod0_volt_curr.err);
        }
    }
}

// Second pass: each module's status. A module is in communication error
// when its status says so or its voltage read of this round failed.
void QXRChargerZQN::read_status_pass(uint32_t count, const bool voltage_read_ok[]) {
    for (uint32_t i = 0; i < count; ++i) {
        const std::pair<InfyCAN::ModuleStatus, InfyCAN::ErrorCode> result =
            infy_can_->read_module_status(static_cast<uint8_t>(i), retries(Op::READ_MODULE_STATUS),
                                          timeout_ms(Op::READ_MODULE_STATUS));
        const InfyCAN::ModuleStatus& mod_status = result.first;
        const InfyCAN::ErrorCode err_code = result.second;
        if (err_code == InfyCAN::ERR_SUCCESS) {
            cData.module_temp[i] = mod_status.temp;
            cData.module_walkin_enabled[i] = mod_status.walkin_enabled ? 1 : 0;
            cData.module_over_temp[i] = mod_status.over_temp ? 1 : 0;
            cData.module_fault[i] = mod_status.fault ? 1 : 0;
            cData.module_comm_error[i] = (mod_status.comm_error || !voltage_read_ok[i]) ? 1 : 0;
            zqnlog::Out() << "0x04: 读取模块 " << i << " 状态（组号/温度/告警）成功，Group: "
                          << static_cast<unsigned>(mod_status.group_id)
                          << ", 温度: " << static_cast<int>(mod_status.temp) << "℃"
                          << ", 告警: " << (mod_status.fault ? "Yes" : "No");
        } else {
            zqnlog::Err() << "0x04: 读取模块 " << i
                          << " 状态（组号/温度/告警）失败: " << error_code_to_str(err_code);
        }
    }
}

// Third pass: the charge integral of each switched-on module, rectangle
// rule, single precision. The interval is measured on the monotonic clock;
// last_ah_time_ keeps the local time at which the step began.
void QXRChargerZQN::integrate_charge(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        cData.module_charge_ah[i] = charge_ah_[i];
        if (cData.module_status[i] == 1) {
            const int64_t now = monotonic_seconds();
            const int64_t diff = now - last_ah_mono_[i];
            const float current = cData.module_current[i];
            charge_ah_[i] = static_cast<float>(diff) * current / 3600.0f + charge_ah_[i];
            cData.module_charge_ah[i] = charge_ah_[i];
            last_ah_time_[i] = second_clock::local_time();
            last_ah_mono_[i] = monotonic_seconds();
        }
    }
}

// ---------------------------------------------------------------------------
// Round completion

// Closes a round: marks the data ready, stamps and publishes the record
// (id 6400, 303 bytes), moves last_save_time_ on every 60 s, and hands the
// round's threshold rules to the host as a work that keeps the device alive.
// Any thread; takes infyMutex_ (the sampling thread already holds it).
// Host services SendSP and CheckThresholdWork run with the lock held.
// A device that no shared_ptr owns (or whose last owner is just going away)
// still publishes, but hands over no work and keeps its rules.
void QXRChargerZQN::RoundDone() {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    data_ready_ = true;
    last_data_time_ = second_clock::local_time();
    cData.update_time = get_ttime(second_clock::local_time());

    QXRChargerZQN_Data_t dataSnapshot;
    std::memcpy(&dataSnapshot, &cData, sizeof dataSnapshot);
    Reset();
    TVXVDevice::SendSP(kDataId, reinterpret_cast<const unsigned char*>(&dataSnapshot),
                       sizeof dataSnapshot, false);

    const ptime now = second_clock::local_time();
    if (last_save_time_.is_not_a_date_time() ||
        (now - last_save_time_).total_seconds() >= kSaveIntervalSeconds) {
        last_save_time_ = now;
    }

    std::shared_ptr<TVXVDevice> self = weak_from_this().lock();
    if (!self) {
        zqnlog::Err() << "ZQN: RoundDone: device not owned by a shared_ptr, threshold work skipped";
        return;
    }

    const size_t rvSize = threshold_rules_.size();
    auto work = [self = std::move(self), this, rvVec = std::move(threshold_rules_)]() {
        (void)DoBatchCheckThreshold(rvVec);
    };
    threshold_rules_.clear();  // moved from: make "empty" explicit
    // Everything is moved on, so no reference to the device stays behind on
    // this thread once the host has taken the work.
    CheckThresholdWork(std::function<void()>(std::move(work)));
    threshold_rules_.reserve(rvSize);
}

// ---------------------------------------------------------------------------
// Control commands

// 51: setpoint for every module from JSON {"voltage": 0.1 V, "current": total
// 0.1 A}; 53: all modules on/off from a 2-byte value; any other code: ioRet
// as 4 bytes. Any host thread; holds infyMutex_ for the whole call. Returns 0
// on success, -1 on a refused or failed command, 1 when a read-back has no
// room. Never throws.
int QXRChargerZQN::DeviceIoControl(int ioControlCode, const void* inBuffer, int inBufferSize,
                                   void* outBuffer, int outBufferSize, int& bytesReturned) {
    std::lock_guard<std::recursive_mutex> lock(infyMutex_);
    bytesReturned = 0;
    zqnlog::Out() << "QXRChargerZQN::DeviceIoControl iocontrolCode:" << ioControlCode;

    if (ioControlCode == WRITE_V_C) {
        return write_volt_curr(inBuffer, inBufferSize);
    }
    if (ioControlCode == WRITE_ACT) {
        return write_power(inBuffer, inBufferSize);
    }
    return read_io_ret(outBuffer, outBufferSize, bytesReturned);
}

// 51: the total current is shared out equally; every module gets its
// setpoint even when an earlier one failed. Refused (-1, nothing sent) before
// initialisation or when the document does not give both numbers.
int QXRChargerZQN::write_volt_curr(const void* inBuffer, int inBufferSize) {
    if (!bInit || !infy_can_ || module_num < 1 || module_num > QXR_MAX_MODULES) {
        // The line leaves std::boolalpha set on standard output. Set it
        // only once: the flags are shared by every device's thread.
        if (!(std::cout.flags() & std::ios_base::boolalpha)) {
            std::cout << std::boolalpha;
        }
        zqnlog::Out() << "bInit = " << (bInit ? "true" : "false") << "\n";
        zqnlog::Out() << "module_num = " << module_num << "\n";
        return -1;
    }
    float voltage_setting = 0.0f;
    float current_setting = 0.0f;
    if (!read_setpoint(inBuffer, inBufferSize, voltage_setting, current_setting)) {
        return -1;
    }
    const float voltage = voltage_setting / 10.0f;
    const float total_current = current_setting / 10.0f;
    const float current_per_module = total_current / static_cast<float>(module_num);

    poll_state_ = WRITE_V_C;
    bool command_ok = true;
    for (uint32_t i = 0; i < module_num; ++i) {
        const InfyCAN::ErrorCode err = infy_can_->set_module_volt_curr(
            static_cast<uint8_t>(i), voltage, current_per_module, retries(Op::SET_MODULE_VOLT_CURR),
            timeout_ms(Op::SET_MODULE_VOLT_CURR));
        if (err == InfyCAN::ERR_SUCCESS) {
            zqnlog::Out() << "0x1C: 设置模块 " << i << " 电压电流（" << voltage << "V, "
                          << current_per_module << "A）成功";
        } else {
            command_ok = false;
            zqnlog::Err() << "0x1C: 设置模块 " << i << " 电压电流（" << voltage << "V, "
                          << current_per_module << "A）失败: " << error_code_to_str(err);
        }
    }
    ioRet = command_ok ? 1 : -1;
    Reset();
    return command_ok ? 0 : -1;
}

// 53: the on/off broadcast goes out twice. Only when both went out are the
// modules' states and integration time stamps moved on (and, when switching
// off, the charge counters cleared).
int QXRChargerZQN::write_power(const void* inBuffer, int inBufferSize) {
    if (inBuffer == nullptr || inBufferSize != 2 || !bInit || !infy_can_) {
        zqnlog::Out() << "ZQN:WRITE_ACT 未初始化";
        return -1;
    }
    poll_state_ = WRITE_ACT;
    uint16_t newCP = 0;
    std::memcpy(&newCP, inBuffer, sizeof newCP);
    const bool isPowerOn = newCP != 0;

    bool command_ok = true;
    for (int n = 1; n <= kPowerCommandSends; ++n) {
        zqnlog::Out() << "ZQN:0x1A: 控制所有模块开关机（广播），第 " << n << " 次";
        const InfyCAN::PowerCtrlResult all_power_on = infy_can_->set_all_modules_power(
            isPowerOn, retries(Op::SET_ALL_POWER), timeout_ms(Op::SET_ALL_POWER));
        if (all_power_on.err != InfyCAN::ERR_SUCCESS) {
            command_ok = false;
            zqnlog::Err() << "ZQN:0x1A: 第 " << n
                          << " 次控制失败: " << error_code_to_str(all_power_on.err);
        }
    }

    if (command_ok) {
        if (isPowerOn) {
            for (uint32_t i = 0; i < QXR_MAX_MODULES; ++i) {
                cData.module_status[i] = i < module_num ? 1 : 0;
            }
        } else {
            clear_switched_on_state();
        }
        restart_charge_steps();
        switched_off_ = !isPowerOn;
        zqnlog::Out() << "ZQN:0x1A: 控制所有模块开关机（广播）成功";
    } else {
        zqnlog::Err() << "ZQN:0x1A: 控制所有模块开关机失败，两次下发未全部成功";
    }
    ioRet = command_ok ? 1 : -1;
    Reset();
    return command_ok ? 0 : -1;
}

void QXRChargerZQN::clear_switched_on_state() {
    for (uint32_t i = 0; i < QXR_MAX_MODULES; ++i) {
        charge_ah_[i] = 0.0f;
        cData.module_charge_ah[i] = 0.0f;
        cData.module_status[i] = 0;
    }
}

void QXRChargerZQN::restart_charge_steps() {
    const ptime now = second_clock::local_time();
    const int64_t mono = monotonic_seconds();
    for (uint32_t i = 0; i < QXR_MAX_MODULES; ++i) {
        last_ah_time_[i] = now;
        last_ah_mono_[i] = mono;
    }
}

// Any other code: the last command's result (1 or -1, 0 before any) as a
// 4-byte integer; 1 with nothing written when the buffer has no room.
int QXRChargerZQN::read_io_ret(void* outBuffer, int outBufferSize, int& bytesReturned) {
    if (outBuffer != nullptr && outBufferSize >= 4) {
        const int32_t value = ioRet;
        std::memcpy(outBuffer, &value, sizeof value);
        bytesReturned = 4;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Plug-in entry

// A new device the caller owns (destroy it through the virtual destructor).
TVXSPDevice* QXRChargerZQNProvider::create() const {
    return new QXRChargerZQN();
}

// One new provider per call; the library keeps no copy. Writes nothing.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    std::vector<std::shared_ptr<Provider>> providers;
    providers.push_back(std::make_shared<QXRChargerZQNProvider>());
    return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
