// Power-module CAN protocol: error codes, result records, the SocketCAN
// channel and the module read / power / setpoint commands. The identifier
// layout, the codecs, the addresses and the table of the commands are the
// protocol core's (infy_protocol.h).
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

#include "infy_protocol.h"

namespace InfyCAN {

// Name of the SocketCAN interface the power modules sit on.
const std::string DEFAULT_CAN_IF = "can0";
// Bus bit rate in bit/s. Only reported: the interface must already be up at it.
const uint32_t CAN_BAUDRATE = 125000;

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

// ---- Vocabulary with the protocol layer's lines, no socket ----

// The fields of an identifier word (InfyCAN::id_fields). False (and outputs
// untouched, one line on stderr) for a word without the EFF flag.
bool parse_can_id(uint32_t can_id, uint8_t& dev_id, uint8_t& cmd_id, uint8_t& dst_addr,
                  uint8_t& src_addr);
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
    // Drops, without waiting, every frame already queued on the socket (see
    // exchange). No line of its own; parse_can_id writes its line for a
    // standard-id frame, as in wait_response.
    void drain_stale();

    // What one exchange came to: `err` is the send's code when `sent` is
    // false, else the wait's (ERR_SUCCESS when nothing was awaited).
    struct Outcome {
        InfyCAN::ErrorCode err;
        bool sent;
    };
    // The one exchange every command makes: first the frames already waiting
    // on the socket are dropped (drain_stale: none of them can answer a
    // request not yet written), then a request of `op` to `addr`
    // (device number request_dev_id(op, addr), the row's request length;
    // `data` gives that many bytes, or zeros when null) in at most retry_cnt
    // write attempts, then, when `response` is not null, the answer from
    // `addr` within timeout_ms. No line of its own (the send and the wait
    // write theirs).
    Outcome exchange(InfyCAN::Op op, uint8_t addr, const uint8_t* data, int retry_cnt,
                     uint32_t timeout_ms, CANFrame* response);
    // A read exchange whose answer must carry 8 bytes: a shorter one is
    // refused with one stderr line "[PARSE] <what> data len invalid: N
    // (need >=8)". Returns the send's or the wait's error (no line of its
    // own), ERR_RESPONSE_MISMATCH for a short answer, ERR_SUCCESS otherwise.
    InfyCAN::ErrorCode read_exchange(InfyCAN::Op op, uint8_t addr, int retry_cnt,
                                     uint32_t timeout_ms, const char* what, CANFrame& response);

    std::string can_if_;
    int can_socket_;
    bool is_initialized_;
    // The receive timeout the socket holds, in microseconds, or -1 when not
    // known: a receive sets it only when it differs (a polling cycle asks for
    // two values, one per command, so most receives make no setsockopt).
    int64_t rcv_timeout_us_;

    // Unit tests reach the private channel layer through this one friend.
    friend struct InfyCANCommTestAccess;
};
