// Power-module CAN protocol: identifiers, frames, codecs, error codes, the
// SocketCAN channel and the module read / power / setpoint commands.
//
// One InfyCANComm owns one raw CAN socket bound to one interface. It has no
// lock: callers run one request-and-answer exchange at a time (the device does
// so under its own mutex), because wait_response() consumes every frame that
// does not match and the receive timeout is a property of the shared socket.
// No operation throws; every outcome is an InfyCAN::ErrorCode returned by
// value, alone, in a result record or paired with one. After a failure every
// value field of a result record is zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace InfyCAN {

// Name of the SocketCAN interface the power modules sit on.
const std::string DEFAULT_CAN_IF = "can0";
// Bus bit rate in bit/s. Only reported: the interface must already be up at it.
const uint32_t CAN_BAUDRATE = 125000;
// Device-number field for commands to one module / to a group.
const uint8_t DEV_ID_SINGLE = 10;  // 0x0A
const uint8_t DEV_ID_GROUP = 11;   // 0x0B
// Destination meaning all modules, or the whole system.
const uint8_t BROADCAST_ADDR = 63;  // 0x3F
// Our own bus address: source of every request, destination of every answer.
const uint8_t MONITOR_ADDR = 240;  // 0xF0
// Setpoint limits of one module (set_module_volt_curr), ends included.
constexpr float MODULE_MIN_VOLT = 40.0f;
constexpr float MODULE_MAX_VOLT = 1000.0f;
constexpr float MODULE_MIN_CURR = 0.0f;
constexpr float MODULE_MAX_CURR_LOW = 133.0f;

enum CmdID : uint8_t {
    CMD_READ_SYS_VOLT_CURR = 0x01,
    CMD_READ_MODULE_COUNT = 0x02,
    CMD_READ_MODULE_VOLT_CURR = 0x03,
    CMD_READ_MODULE_VOLT_CURR_FIX = 0x09,
    CMD_READ_MODULE_STATUS = 0x04,
    CMD_SET_VOLT_CURR = 0x1C,
    CMD_SET_SYS_VOLT_CURR = 0x1B,
    CMD_SET_POWER = 0x1A,
};

enum ErrorCode : uint8_t {
    ERR_SUCCESS = 0,
    ERR_CMD_INVALID = 0x02,        // has a text; never produced here
    ERR_DATA_INVALID = 0x03,       // argument refused before anything was sent
    ERR_STARTING = 0x07,           // has a text; never produced here
    ERR_TIMEOUT = 0xFF,            // no matching answer in time, or write attempts used up
    ERR_CAN_SOCKET = 0xFE,         // socket operation failed, or channel not open
    ERR_RESPONSE_MISMATCH = 0xFD,  // answer length or contents not as required
};

// Plain result records, no constructors: operations fill every field.
struct VoltCurrData {
    float voltage;  // V
    float current;  // A
    ErrorCode err;
};

struct FixedVoltCurrData {
    uint32_t voltage_mV;
    uint32_t current_mA;
    ErrorCode err;
};

struct ModuleCountData {
    uint8_t module_count;
    ErrorCode err;
};

struct ModuleStatus {
    uint8_t group_id;
    int8_t temp;  // degrees Celsius, signed
    bool walkin_enabled;
    bool comm_error;
    bool over_temp;
    bool fault;
};

struct PowerCtrlResult {
    bool is_success;
    uint8_t target_addr;
    bool is_power_on;  // the requested state, whatever the modules answered
    ErrorCode err;
};

// ---- Vocabulary: pure functions, no socket ----

// Identifier word, bit 0 least significant:
//   31     SocketCAN EFF flag      (0 here; the send sets it)
//   30-29  SocketCAN RTR/ERR flags (0)
//   28-26  unused                  (0)
//   25-22  dev_id   (4 bits)
//   21-16  cmd_id   (6 bits)
//   15-8   dst_addr (8 bits)
//   7-0    src_addr (8 bits)
uint32_t build_can_id(uint8_t dev_id, uint8_t cmd_id, uint8_t dst_addr, uint8_t src_addr);
// False (and outputs untouched, one line on stderr) for a word without
// the EFF flag.
bool parse_can_id(uint32_t can_id, uint8_t& dev_id, uint8_t& cmd_id, uint8_t& dst_addr,
                  uint8_t& src_addr);
std::vector<uint8_t> float_to_can_bytes(float value);
float can_bytes_to_float(const uint8_t* bytes);  // reads bytes[0..3], MSB first
std::vector<uint8_t> uint32_to_big_endian(uint32_t value);
uint32_t big_endian_to_uint32(const uint8_t* bytes);  // reads bytes[0..3], MSB first
// 0-59 (0x00-0x3B), 63 (broadcast) and 128-223 (0x80-0xDF).
bool is_valid_module_addr(uint8_t addr);
// Text of an error code in the protocol layer's own log lines. Any value
// outside the table is shown in lower-case hexadecimal, e.g.
// "Unknown Error (0xc8)". (The device has its own table for its lines.)
std::string error_text(ErrorCode code);

}  // namespace InfyCAN

class InfyCANComm {
  public:
    // Copies the name; opens nothing, writes nothing.
    explicit InfyCANComm(const std::string& can_if);
    // Runs close_can().
    ~InfyCANComm();
    InfyCANComm(const InfyCANComm&) = delete;
    InfyCANComm& operator=(const InfyCANComm&) = delete;

    // Opens a raw CAN socket, binds it to the interface and sets a 200 ms
    // receive timeout. ERR_SUCCESS (also when already open) or ERR_CAN_SOCKET,
    // in which case no socket is left open and init() may be called again.
    InfyCAN::ErrorCode init();
    // Closes the socket; any number of times. Writes the " closed" line only
    // when the channel was open.
    void close_can();

    // ---- Read commands ----
    // Common contract: callers run one exchange at a time on this object (the
    // device holds its own mutex); no lock is taken here. The address must
    // pass InfyCAN::is_valid_module_addr (0-59, 63, 128-223), else ERR_DATA_INVALID
    // and nothing is sent. One request goes out (retry_cnt bounds only the
    // write attempts); the answer must come from the addressed source within
    // timeout_ms. Errors: ERR_CAN_SOCKET (channel not open), ERR_TIMEOUT
    // (writes used up, or no answer), ERR_RESPONSE_MISMATCH (answer too
    // short, or a count answer whose bytes 0-1 are not zero). After any
    // failure every value field is zero.

    // Output of a group (0-59, device number 11), the system (63, also 11) or
    // address 128-223 (device number 10), as floats, V and A; answer >= 8 bytes.
    InfyCAN::VoltCurrData read_sys_volt_curr(uint8_t group_id, int retry_cnt, uint32_t timeout_ms);
    // Module count of the system (63) or of one group; answer >= 3 bytes.
    InfyCAN::ModuleCountData read_module_count(uint8_t group_id, int retry_cnt,
                                               uint32_t timeout_ms);
    // One module's output as floats, V and A; answer >= 8 bytes.
    InfyCAN::VoltCurrData read_module_volt_curr(uint8_t module_addr, int retry_cnt,
                                                uint32_t timeout_ms);
    // One module's output in whole mV and mA; answer >= 8 bytes.
    InfyCAN::FixedVoltCurrData read_module_volt_curr_fixed(uint8_t module_addr, int retry_cnt,
                                                           uint32_t timeout_ms);
    // Group number, temperature and alarm flags; answer >= 8 bytes.
    std::pair<InfyCAN::ModuleStatus, InfyCAN::ErrorCode> read_module_status(uint8_t module_addr,
                                                                            int retry_cnt,
                                                                            uint32_t timeout_ms);

    // ---- Power and setpoint commands ----
    // Same calling rule as the reads. A refused argument sends nothing; after
    // a failed send nothing is awaited.

    // Broadcast on/off; no answer awaited, timeout_ms unused. ERR_CAN_SOCKET
    // when the channel is not open (checked before building the frame) or
    // the send's code. target_addr is 63, is_power_on the requested state.
    InfyCAN::PowerCtrlResult set_all_modules_power(bool power_on, int retry_cnt,
                                                   uint32_t timeout_ms);
    // Group on/off, confirmed by answer byte 0 (0x00 = on). Group 0 and 63
    // are refused (ERR_DATA_INVALID) before the channel is looked at; every
    // other value passes. ERR_RESPONSE_MISMATCH for an empty answer or a
    // state other than the requested one.
    InfyCAN::PowerCtrlResult set_group_modules_power(uint8_t group_id, bool power_on, int retry_cnt,
                                                     uint32_t timeout_ms);
    // One module on/off; 63 is refused (use set_all_modules_power). Waits a
    // fixed 200 ms for the answer, whose contents are not examined.
    InfyCAN::ErrorCode set_module_power(uint8_t module_addr, bool power_on, int retry_cnt);
    // Setpoint in [40, 1000] V and [0, 133] A, ends included; NaN refused.
    // Sent as mV/mA truncated from a single-precision product. Address 63
    // sets every module and awaits no answer.
    InfyCAN::ErrorCode set_module_volt_curr(uint8_t module_addr, float voltage, float current,
                                            int retry_cnt, uint32_t timeout_ms);
    // Total setpoint in [5, 750] V and >= 0 A; NaN refused, and so is a
    // current whose mA value does not fit 32 bits. Group 63 sets the whole
    // system and awaits no answer.
    InfyCAN::ErrorCode set_sys_total_volt_curr(uint8_t group_id, float total_voltage,
                                               float total_current, int retry_cnt,
                                               uint32_t timeout_ms);

  private:
    struct CANFrame {
        CANFrame() : send_time() {}
        // To send: 29-bit id from InfyCAN::build_can_id, no flags (the send adds
        // CAN_EFF_FLAG). Received: the word as the socket delivered it.
        uint32_t id;
        uint8_t data[8];
        uint8_t len;  // 0..8
        std::chrono::steady_clock::time_point send_time;
    };

    InfyCAN::ErrorCode send_can_frame(const CANFrame& frame, int retry_cnt);
    InfyCAN::ErrorCode recv_can_frame(CANFrame& frame, uint32_t timeout_ms);
    InfyCAN::ErrorCode wait_response(uint8_t dev_id, uint8_t cmd_id, uint8_t src_addr,
                                     CANFrame& response, uint32_t timeout_ms);
    // One read exchange: sends the request (dev_id, cmd_id, to addr, `req_len`
    // zero data bytes) and waits for the answer into `response`. An answer
    // shorter than 8 bytes is refused with one stderr line
    // "[PARSE] <what> data len invalid: N (need >=8)". Returns the send's or
    // the wait's error (no line of its own), ERR_RESPONSE_MISMATCH for a short
    // answer, ERR_SUCCESS otherwise. Caller: the read commands whose answers
    // carry 8 bytes; no lock.
    InfyCAN::ErrorCode read_exchange(uint8_t dev_id, uint8_t cmd_id, uint8_t addr, uint8_t req_len,
                                     int retry_cnt, uint32_t timeout_ms, const char* what,
                                     CANFrame& response);

    std::string can_if_;
    int can_socket_;
    bool is_initialized_;

    // Unit tests reach the private channel layer through this one friend.
    friend struct InfyCANCommTestAccess;
};
