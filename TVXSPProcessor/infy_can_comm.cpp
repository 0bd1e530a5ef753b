// Power-module CAN protocol: vocabulary, SocketCAN channel and the module
// read / power / setpoint commands. See infy_can_comm.h for the contracts.
//
// Nothing here takes a lock. One InfyCANComm carries one request-and-answer
// exchange at a time; the device serialises its callers under its own mutex.
// Every line is written whole and flushed as it ends (log_line.h).

#include "infy_can_comm.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log_line.h"

using namespace InfyCAN;

namespace {

// Pause after a failed write attempt.
constexpr std::chrono::milliseconds SEND_RETRY_PAUSE(50);
// Receive timeout set by init(), in microseconds.
constexpr long INIT_RECV_TIMEOUT_US = 200000;
// Most frames one exchange drops before its request (more than a raw
// socket's default receive queue holds), so that a sender faster than the
// reads cannot hold the request back.
constexpr int DRAIN_MAX_FRAMES = 1024;

// Setpoint limits of set_sys_total_volt_curr (no upper current limit, but
// the milliampere value must fit the 32-bit field of the frame).
constexpr float SYS_MIN_VOLT = 5.0f;
constexpr float SYS_MAX_VOLT = 750.0f;
constexpr float SYS_MIN_CURR = 0.0f;
// 2^32 as a float: the smallest value that does not fit a uint32_t.
constexpr float UINT32_LIMIT_F = 4294967296.0f;

// Volts or amperes to milli-units: multiplied in single precision and
// truncated toward zero. The caller has made sure that 0 <= value * 1000
// < 2^32 and that value is not NaN.
uint32_t to_milli(float value) {
    float milli = value * 1000.0f;
    return static_cast<uint32_t>(milli);
}

// Closes fd after a failed init step. Reports a failing close; the
// descriptor is gone either way.
void close_socket_fd(int fd) {
    if (close(fd) != 0) {
        perror("CAN socket close failed");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Vocabulary
// ---------------------------------------------------------------------------

bool InfyCAN::parse_can_id(uint32_t can_id, uint8_t& dev_id, uint8_t& cmd_id, uint8_t& dst_addr,
                           uint8_t& src_addr) {
    if ((can_id & CAN_EFF_FLAG) == 0) {
        zqnlog::Err() << "Invalid CAN frame: not extended frame (29bit required)";
        return false;
    }
    const IdFields f = id_fields(can_id);
    dev_id = f.dev_id;
    cmd_id = f.cmd_id;
    dst_addr = f.dst_addr;
    src_addr = f.src_addr;
    return true;
}

std::string InfyCAN::error_text(ErrorCode code) {
    switch (code) {
        case ERR_SUCCESS:
            return "Success";
        case ERR_CMD_INVALID:
            return "Invalid Command (0x02)";
        case ERR_DATA_INVALID:
            return "Invalid Address/Data";
        case ERR_STARTING:
            return "Module Starting";
        case ERR_RESPONSE_MISMATCH:
            return "Response Format Mismatch";
        case ERR_CAN_SOCKET:
            return "CAN Socket Error";
        case ERR_TIMEOUT:
            return "Comm Timeout";
    }
    char text[32];
    std::snprintf(text, sizeof text, "Unknown Error (0x%x)", static_cast<unsigned>(code));
    return text;
}

// ---------------------------------------------------------------------------
// Channel
// ---------------------------------------------------------------------------

InfyCANComm::InfyCANComm(const std::string& can_if)
    : can_if_(can_if), can_socket_(-1), is_initialized_(false), rcv_timeout_us_(-1) {}

InfyCANComm::~InfyCANComm() {
    close_can();
}

// Caller: the owner, before the channel is shared (no lock needed). Closed ->
// Open on success; on any failure the socket is closed again, can_socket_ is
// -1 and the failing call is reported with perror.
ErrorCode InfyCANComm::init() {
    if (is_initialized_) {
        zqnlog::Out() << "CAN interface " << can_if_ << " already initialized";
        return ERR_SUCCESS;
    }

    can_socket_ = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (can_socket_ < 0) {
        perror("CAN socket create failed");
        can_socket_ = -1;
        return ERR_CAN_SOCKET;
    }

    // At most IFNAMSIZ - 1 (15) characters; the zeroed record keeps the
    // terminating zero byte.
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strncpy(ifr.ifr_name, can_if_.c_str(), IFNAMSIZ - 1);
    if (ioctl(can_socket_, SIOCGIFINDEX, &ifr) < 0) {
        perror("CAN ioctl get interface index failed");
        close_socket_fd(can_socket_);
        can_socket_ = -1;
        return ERR_CAN_SOCKET;
    }

    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(can_socket_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
        perror("CAN bind interface failed");
        close_socket_fd(can_socket_);
        can_socket_ = -1;
        return ERR_CAN_SOCKET;
    }

    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = INIT_RECV_TIMEOUT_US;
    if (setsockopt(can_socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        perror("CAN set recv timeout failed");
        close_socket_fd(can_socket_);
        can_socket_ = -1;
        return ERR_CAN_SOCKET;
    }
    rcv_timeout_us_ = INIT_RECV_TIMEOUT_US;

    is_initialized_ = true;
    zqnlog::Out() << "CAN interface " << can_if_
                  << " initialized successfully (baudrate: " << CAN_BAUDRATE << "bps)";
    return ERR_SUCCESS;
}

// Idempotent. A failing close() is reported; the descriptor is dropped anyway.
void InfyCANComm::close_can() {
    if (can_socket_ >= 0) {
        close_socket_fd(can_socket_);
        can_socket_ = -1;
    }
    rcv_timeout_us_ = -1;
    if (is_initialized_) {
        zqnlog::Out() << "CAN interface " << can_if_ << " closed";
        is_initialized_ = false;
    }
}

// At most retry_cnt write attempts of one whole struct can_frame, 50 ms pause
// after each failed one (an error or a short write). ERR_SUCCESS,
// ERR_CAN_SOCKET (channel not open, checked before every attempt) or
// ERR_TIMEOUT (attempts used up). Caller runs one exchange at a time.
ErrorCode InfyCANComm::send_can_frame(const CANFrame& frame, int retry_cnt) {
    for (;;) {
        if (!is_initialized_ || can_socket_ < 0) {
            zqnlog::Err() << "CAN send failed: interface not initialized";
            return ERR_CAN_SOCKET;
        }
        if (retry_cnt <= 0) {
            zqnlog::Out() << "CAN send failed: retry count exhausted";
            return ERR_TIMEOUT;
        }

        // A classic frame carries at most 8 bytes: a len above 8 is cut to 8
        // (dlc 8, 8 bytes copied), never read past frame.data.
        uint8_t len = frame.len > CAN_MAX_DLEN ? CAN_MAX_DLEN : frame.len;
        struct can_frame out;
        std::memset(&out, 0, sizeof(out));
        out.can_id = frame.id | CAN_EFF_FLAG;
        out.can_dlc = len;
        std::memcpy(out.data, frame.data, len);

        ssize_t n = write(can_socket_, &out, sizeof(out));
        if (n == static_cast<ssize_t>(sizeof(out))) {
            return ERR_SUCCESS;
        }
        // A short write leaves errno as it was; report it as an I/O error.
        int err = n < 0 ? errno : EIO;
        std::this_thread::sleep_for(SEND_RETRY_PAUSE);
        zqnlog::Out() << "[SEND] Failed, retry left: " << (retry_cnt - 1) << ", errno: " << err;
        --retry_cnt;
    }
}

// One read of a whole struct can_frame, after setting the socket's receive
// timeout to timeout_ms (0 waits without limit; the timeout stays set, and
// is set again only when it differs).
// ERR_SUCCESS (frame written), ERR_TIMEOUT (nothing arrived) or
// ERR_CAN_SOCKET (channel not open, setsockopt failed, read failed or short);
// frame is untouched on failure.
ErrorCode InfyCANComm::recv_can_frame(CANFrame& frame, uint32_t timeout_ms) {
    if (!is_initialized_ || can_socket_ < 0) {
        zqnlog::Err() << "CAN recv failed: interface not initialized";
        return ERR_CAN_SOCKET;
    }

    const int64_t want = static_cast<int64_t>(timeout_ms) * 1000;
    if (want != rcv_timeout_us_) {
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
        if (setsockopt(can_socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
            rcv_timeout_us_ = -1;
            perror("CAN set temp recv timeout failed");
            return ERR_CAN_SOCKET;
        }
        rcv_timeout_us_ = want;
    }

    struct can_frame in;
    std::memset(&in, 0, sizeof(in));
    ssize_t n = read(can_socket_, &in, sizeof(in));
    if (n == static_cast<ssize_t>(sizeof(in))) {
        // A dlc above 8 is cut to 8: len 8, 8 bytes copied.
        uint8_t len = in.can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.can_dlc;
        frame.id = in.can_id;
        frame.len = len;
        std::memcpy(frame.data, in.data, len);
        frame.send_time = std::chrono::steady_clock::now();
        return ERR_SUCCESS;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        zqnlog::Err() << "[RECV] Timeout (>" << timeout_ms << "ms)";
        return ERR_TIMEOUT;
    }
    if (n >= 0) {
        // A short read (or end of file) leaves errno as it was.
        errno = EIO;
    }
    perror("[RECV] Failed");
    return ERR_CAN_SOCKET;
}

// Reads frames until a data frame (not a remote one) carries dev_id, cmd_id,
// source src_addr and destination MONITOR_ADDR, or until timeout_ms have passed since the call
// began (one deadline; failed receives and other frames do not extend it).
// Every other frame is consumed and lost. ERR_SUCCESS (response = the whole
// frame, id with its flag bits) or ERR_TIMEOUT (response untouched).
ErrorCode InfyCANComm::wait_response(uint8_t dev_id, uint8_t cmd_id, uint8_t src_addr,
                                     CANFrame& response, uint32_t timeout_ms) {
    const auto start_time = std::chrono::steady_clock::now();
    for (;;) {
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start_time)
                              .count();
        if (elapsed >= static_cast<int64_t>(timeout_ms)) {
            zqnlog::Err() << "[WAIT] Response timeout (dev_id=0x" << zqnlog::hex(dev_id)
                          << ", cmd=0x" << zqnlog::hex(cmd_id) << ", src=0x"
                          << zqnlog::hex(src_addr) << ")";
            return ERR_TIMEOUT;
        }

        // Zeroed, so that the bytes past an answer's len are never indeterminate.
        CANFrame frame;
        frame.id = 0;
        frame.len = 0;
        std::memset(frame.data, 0, sizeof(frame.data));
        if (recv_can_frame(frame, static_cast<uint32_t>(timeout_ms - elapsed)) != ERR_SUCCESS) {
            continue;
        }
        uint8_t f_dev = 0, f_cmd = 0, f_dst = 0, f_src = 0;
        if (!parse_can_id(frame.id, f_dev, f_cmd, f_dst, f_src)) {
            continue;
        }
        // A remote frame carries no data, so even with the answer's
        // identifier it is no answer (is_answer); the flag plays no other part.
        if (is_answer(frame.id, dev_id, cmd_id, src_addr)) {
            response = frame;
            return ERR_SUCCESS;
        }
        // Not our answer: dropped.
    }
}

// Reads, without waiting, every frame already queued on the socket and drops
// it: an answer that arrived before this exchange's request was written
// answers an earlier request (one that timed out, or one the kernel held
// back while the bus was down and sent late) and must not be taken for the
// answer to this one. Each frame passes parse_can_id as in wait_response, so
// a standard-id frame gives the same line whichever of the two reads it.
// Stops at the first read that does not return a whole frame: nothing
// waiting (EAGAIN), or any other failure, which is left to the send and the
// wait to meet and report (a socket's pending error, such as ENETDOWN after
// the link went down, is taken by this read, as by any read; the write after
// it then meets the link as it is), or after DRAIN_MAX_FRAMES frames.
// Prints nothing of its own.
void InfyCANComm::drain_stale() {
    if (!is_initialized_ || can_socket_ < 0) {
        return;
    }
    for (int k = 0; k < DRAIN_MAX_FRAMES; ++k) {
        struct can_frame in;
        std::memset(&in, 0, sizeof(in));
        ssize_t n = recv(can_socket_, &in, sizeof(in), MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(sizeof(in))) {
            return;
        }
        uint8_t f_dev = 0, f_cmd = 0, f_dst = 0, f_src = 0;
        (void)parse_can_id(in.can_id, f_dev, f_cmd, f_dst, f_src);
    }
}

// ---------------------------------------------------------------------------
// The exchange

InfyCANComm::Outcome InfyCANComm::exchange(Op op, uint8_t addr, const uint8_t* data, int retry_cnt,
                                           uint32_t timeout_ms, CANFrame* response) {
    const CommandInfo& info = command_info(op);
    const uint8_t dev_id = request_dev_id(op, addr);
    CANFrame req;
    req.id = build_can_id(dev_id, info.code, addr, MONITOR_ADDR);
    req.len = info.request_len;
    std::memset(req.data, 0, sizeof(req.data));
    if (data != nullptr) {
        std::memcpy(req.data, data, info.request_len);
    }

    drain_stale();
    const ErrorCode sent = send_can_frame(req, retry_cnt);
    if (sent != ERR_SUCCESS) {
        return {sent, false};
    }
    if (response == nullptr) {
        return {ERR_SUCCESS, true};
    }
    return {wait_response(dev_id, info.code, addr, *response, timeout_ms), true};
}

// ---------------------------------------------------------------------------
// Read commands
//
// Each: address check, one exchange, length check, decode. After any failure
// every value field is zero. No lock; one exchange at a time.
// ---------------------------------------------------------------------------

ErrorCode InfyCANComm::read_exchange(Op op, uint8_t addr, int retry_cnt, uint32_t timeout_ms,
                                     const char* what, CANFrame& response) {
    const Outcome o = exchange(op, addr, nullptr, retry_cnt, timeout_ms, &response);
    if (o.err != ERR_SUCCESS) {
        return o.err;
    }
    if (response.len < command_info(op).answer_len) {
        zqnlog::Err() << "[PARSE] " << what
                      << " data len invalid: " << static_cast<unsigned>(response.len)
                      << " (need >=8)";
        return ERR_RESPONSE_MISMATCH;
    }
    return ERR_SUCCESS;
}

VoltCurrData InfyCANComm::read_sys_volt_curr(uint8_t group_id, int retry_cnt, uint32_t timeout_ms) {
    VoltCurrData result = {0.0f, 0.0f, ERR_SUCCESS};
    if (!is_valid_module_addr(group_id)) {
        zqnlog::Err() << "Invalid group address: 0x" << zqnlog::hex(group_id);
        result.err = ERR_DATA_INVALID;
        return result;
    }

    CANFrame resp;
    const ErrorCode err =
        read_exchange(Op::READ_SYS_VOLT_CURR, group_id, retry_cnt, timeout_ms, "Sys", resp);
    if (err != ERR_SUCCESS) {
        result.err = err;
        return result;
    }
    result.voltage = can_bytes_to_float(&resp.data[0]);
    result.current = can_bytes_to_float(&resp.data[4]);
    result.err = ERR_SUCCESS;
    return result;
}

ModuleCountData InfyCANComm::read_module_count(uint8_t group_id, int retry_cnt,
                                               uint32_t timeout_ms) {
    ModuleCountData result = {0, ERR_SUCCESS};
    if (!is_valid_module_addr(group_id)) {
        zqnlog::Err() << "[READ COUNT] Invalid target address: 0x" << zqnlog::hex(group_id);
        result.err = ERR_DATA_INVALID;
        return result;
    }

    CANFrame resp;
    const Outcome o =
        exchange(Op::READ_MODULE_COUNT, group_id, nullptr, retry_cnt, timeout_ms, &resp);
    if (!o.sent) {
        zqnlog::Out() << "[READ COUNT] Send request failed: " << error_text(o.err);
        result.err = o.err;
        return result;
    }
    if (o.err != ERR_SUCCESS) {
        zqnlog::Err() << "[READ COUNT] Wait response failed: " << error_text(o.err);
        result.err = o.err;
        return result;
    }
    if (resp.len < command_info(Op::READ_MODULE_COUNT).answer_len) {
        zqnlog::Err() << "[READ COUNT] Response len invalid: " << static_cast<unsigned>(resp.len)
                      << " (need >=3)";
        result.err = ERR_RESPONSE_MISMATCH;
        return result;
    }
    if (resp.data[0] != 0x00 || resp.data[1] != 0x00) {
        zqnlog::Err() << "[READ COUNT] Response format invalid: Byte0=" << zqnlog::hex(resp.data[0])
                      << ", Byte1=" << zqnlog::hex(resp.data[1]) << " (expected 0x00,0x00)";
        result.err = ERR_RESPONSE_MISMATCH;
        return result;
    }

    result.module_count = resp.data[2];
    result.err = ERR_SUCCESS;
    if (group_id == BROADCAST_ADDR) {
        zqnlog::Out() << "[READ COUNT] System total module count: "
                      << static_cast<unsigned>(result.module_count);
    } else {
        zqnlog::Out() << "[READ COUNT] Group " << zqnlog::hex(group_id)
                      << " module count: " << zqnlog::hex(result.module_count);
    }
    return result;
}

VoltCurrData InfyCANComm::read_module_volt_curr(uint8_t module_addr, int retry_cnt,
                                                uint32_t timeout_ms) {
    VoltCurrData result = {0.0f, 0.0f, ERR_SUCCESS};
    if (!is_valid_module_addr(module_addr)) {
        zqnlog::Err() << "Invalid module address: 0x" << zqnlog::hex(module_addr);
        result.err = ERR_DATA_INVALID;
        return result;
    }

    CANFrame resp;
    const ErrorCode err = read_exchange(Op::READ_MODULE_VOLT_CURR, module_addr, retry_cnt,
                                        timeout_ms, "Module", resp);
    if (err != ERR_SUCCESS) {
        result.err = err;
        return result;
    }
    result.voltage = can_bytes_to_float(&resp.data[0]);
    result.current = can_bytes_to_float(&resp.data[4]);
    result.err = ERR_SUCCESS;
    return result;
}

FixedVoltCurrData InfyCANComm::read_module_volt_curr_fixed(uint8_t module_addr, int retry_cnt,
                                                           uint32_t timeout_ms) {
    FixedVoltCurrData result = {0, 0, ERR_SUCCESS};
    if (!is_valid_module_addr(module_addr)) {
        zqnlog::Err() << "Invalid module address: 0x" << zqnlog::hex(module_addr);
        result.err = ERR_DATA_INVALID;
        return result;
    }

    CANFrame resp;
    const ErrorCode err = read_exchange(Op::READ_MODULE_VOLT_CURR_FIX, module_addr, retry_cnt,
                                        timeout_ms, "Fixed", resp);
    if (err != ERR_SUCCESS) {
        result.err = err;
        return result;
    }
    result.voltage_mV = big_endian_to_uint32(&resp.data[0]);
    result.current_mA = big_endian_to_uint32(&resp.data[4]);
    result.err = ERR_SUCCESS;
    return result;
}

std::pair<ModuleStatus, ErrorCode> InfyCANComm::read_module_status(uint8_t module_addr,
                                                                   int retry_cnt,
                                                                   uint32_t timeout_ms) {
    ModuleStatus status = {0, 0, false, false, false, false};
    if (!is_valid_module_addr(module_addr)) {
        zqnlog::Err() << "Invalid module address: 0x" << zqnlog::hex(module_addr);
        return {status, ERR_DATA_INVALID};
    }

    CANFrame resp;
    const ErrorCode err =
        read_exchange(Op::READ_MODULE_STATUS, module_addr, retry_cnt, timeout_ms, "Status", resp);
    if (err != ERR_SUCCESS) {
        return {status, err};
    }
    status.group_id = resp.data[2];
    status.temp = static_cast<int8_t>(resp.data[4]);
    status.walkin_enabled = (resp.data[5] & 0x40) != 0;
    status.comm_error = (resp.data[6] & 0x80) != 0;
    status.over_temp = (resp.data[6] & 0x10) != 0;
    status.fault = (resp.data[6] & 0x02) != 0;
    return {status, ERR_SUCCESS};
}

// ---------------------------------------------------------------------------
// Power and setpoint commands
//
// Each checks its arguments and makes one exchange, which, unless it is a
// broadcast, waits for the addressed module's or group's answer. A refused
// command sends nothing. No lock; one exchange at a time.
// ---------------------------------------------------------------------------

PowerCtrlResult InfyCANComm::set_all_modules_power(bool power_on, int retry_cnt,
                                                   uint32_t /*timeout_ms*/) {
    PowerCtrlResult result = {false, BROADCAST_ADDR, power_on, ERR_SUCCESS};
    if (!is_initialized_ || can_socket_ < 0) {
        result.err = ERR_CAN_SOCKET;
        zqnlog::Err() << "[SET ALL POWER] CAN interface not initialized";
        return result;
    }

    const uint8_t state = power_on ? POWER_STATE_ON : POWER_STATE_OFF;
    const Outcome o = exchange(Op::SET_ALL_POWER, BROADCAST_ADDR, &state, retry_cnt, 0, nullptr);
    if (o.err != ERR_SUCCESS) {
        result.err = o.err;
        zqnlog::Out() << "[SET ALL POWER] Send broadcast command failed: " << error_text(o.err);
        return result;
    }
    result.is_success = true;
    result.err = ERR_SUCCESS;
    return result;
}

PowerCtrlResult InfyCANComm::set_group_modules_power(uint8_t group_id, bool power_on, int retry_cnt,
                                                     uint32_t timeout_ms) {
    PowerCtrlResult result = {false, group_id, power_on, ERR_SUCCESS};
    if (group_id == 0 || group_id == BROADCAST_ADDR) {
        result.err = ERR_DATA_INVALID;
        zqnlog::Err() << "[SET GROUP POWER] Invalid group ID: 0x" << zqnlog::hex(group_id)
                      << " (group ID starts from 1, not 0 or 0x3F)";
        return result;
    }
    if (!is_initialized_ || can_socket_ < 0) {
        result.err = ERR_CAN_SOCKET;
        zqnlog::Err() << "[SET GROUP POWER] CAN interface not initialized";
        return result;
    }

    const uint8_t state = power_on ? POWER_STATE_ON : POWER_STATE_OFF;
    CANFrame resp;
    const Outcome o = exchange(Op::SET_GROUP_POWER, group_id, &state, retry_cnt, timeout_ms, &resp);
    if (!o.sent) {
        result.err = o.err;
        zqnlog::Err() << "[SET GROUP POWER] Send group command failed: " << error_text(o.err);
        return result;
    }
    if (o.err != ERR_SUCCESS) {
        result.err = o.err;
        zqnlog::Err() << "[SET GROUP POWER] Wait group response failed: " << error_text(o.err);
        return result;
    }
    if (resp.len < command_info(Op::SET_GROUP_POWER).answer_len) {
        result.err = ERR_RESPONSE_MISMATCH;
        zqnlog::Err() << "[SET GROUP POWER] Group response len invalid: "
                      << static_cast<unsigned>(resp.len) << " (need >=1)";
        return result;
    }

    bool actual_on = resp.data[0] == POWER_STATE_ON;
    if (actual_on == power_on) {
        result.is_success = true;
        result.err = ERR_SUCCESS;
        zqnlog::Out() << "[SET GROUP POWER] Group " << zqnlog::hex(group_id) << " "
                      << (power_on ? "Power On" : "Power Off") << " success";
    } else {
        result.err = ERR_RESPONSE_MISMATCH;
        zqnlog::Err() << "[SET GROUP POWER] Group " << zqnlog::hex(group_id) << " state mismatch: "
                      << "expected " << (power_on ? "On" : "Off") << ", actual "
                      << (actual_on ? "On" : "Off");
    }
    return result;
}

ErrorCode InfyCANComm::set_module_power(uint8_t module_addr, bool power_on, int retry_cnt) {
    if (!is_valid_module_addr(module_addr) || module_addr == BROADCAST_ADDR) {
        zqnlog::Err() << "[SET MODULE POWER] Invalid module address: 0x" << zqnlog::hex(module_addr)
                      << " (use set_all_modules_power for broadcast)";
        return ERR_DATA_INVALID;
    }

    const uint8_t state = power_on ? POWER_STATE_ON : POWER_STATE_OFF;
    CANFrame resp;
    const Outcome o = exchange(Op::SET_MODULE_POWER, module_addr, &state, retry_cnt,
                               command_info(Op::SET_MODULE_POWER).answer_timeout_ms, &resp);
    if (o.sent && o.err == ERR_SUCCESS) {
        zqnlog::Out() << "[SET MODULE POWER] Module " << zqnlog::hex(module_addr) << " "
                      << (power_on ? "Power On" : "Power Off") << " success";
    }
    return o.err;
}

ErrorCode InfyCANComm::set_module_volt_curr(uint8_t module_addr, float voltage, float current,
                                            int retry_cnt, uint32_t timeout_ms) {
    if (!is_valid_module_addr(module_addr)) {
        zqnlog::Err() << "Invalid module address: 0x" << zqnlog::hex(module_addr);
        return ERR_DATA_INVALID;
    }
    // NaN fails no comparison, so it is refused explicitly: it has no
    // millivolt value.
    if (std::isnan(voltage) || std::isnan(current) || voltage < MODULE_MIN_VOLT ||
        voltage > MODULE_MAX_VOLT || current < MODULE_MIN_CURR || current > MODULE_MAX_CURR_LOW) {
        zqnlog::Err() << "Invalid param: Volt(" << voltage << "V) out of [" << MODULE_MIN_VOLT
                      << "," << MODULE_MAX_VOLT << "], Curr(" << current << "A) out of ["
                      << MODULE_MIN_CURR << "," << MODULE_MAX_CURR_LOW << "]";
        return ERR_DATA_INVALID;
    }

    uint8_t data[8];
    put_big_endian(to_milli(voltage), &data[0]);
    put_big_endian(to_milli(current), &data[4]);
    CANFrame resp;
    const bool broadcast = module_addr == BROADCAST_ADDR;
    const Outcome o = exchange(Op::SET_MODULE_VOLT_CURR, module_addr, data, retry_cnt, timeout_ms,
                               broadcast ? nullptr : &resp);
    if (o.sent && o.err == ERR_SUCCESS && !broadcast) {
        zqnlog::Out() << "[SET] Module " << zqnlog::hex(module_addr)
                      << " volt/curr success: " << voltage << "V, " << current << "A";
    }
    return o.err;
}

ErrorCode InfyCANComm::set_sys_total_volt_curr(uint8_t group_id, float total_voltage,
                                               float total_current, int retry_cnt,
                                               uint32_t timeout_ms) {
    if (!is_valid_module_addr(group_id)) {
        zqnlog::Err() << "Invalid group address: 0x" << zqnlog::hex(group_id);
        return ERR_DATA_INVALID;
    }
    // NaN is refused explicitly (it fails no comparison), and so is a total
    // current whose milliampere value does not fit the frame's 32-bit field.
    if (std::isnan(total_voltage) || std::isnan(total_current) || total_voltage < SYS_MIN_VOLT ||
        total_voltage > SYS_MAX_VOLT || total_current < SYS_MIN_CURR ||
        !(total_current * 1000.0f < UINT32_LIMIT_F)) {
        zqnlog::Err() << "Invalid sys param: Volt(" << total_voltage << "V) out of ["
                      << SYS_MIN_VOLT << "," << SYS_MAX_VOLT << "], TotalCurr(" << total_current
                      << "A) < " << SYS_MIN_CURR;
        return ERR_DATA_INVALID;
    }

    uint8_t data[8];
    put_big_endian(to_milli(total_voltage), &data[0]);
    put_big_endian(to_milli(total_current), &data[4]);
    CANFrame resp;
    const bool broadcast = group_id == BROADCAST_ADDR;
    const Outcome o = exchange(Op::SET_SYS_VOLT_CURR, group_id, data, retry_cnt, timeout_ms,
                               broadcast ? nullptr : &resp);
    if (!o.sent || o.err != ERR_SUCCESS) {
        return o.err;
    }
    if (broadcast) {
        zqnlog::Out() << "[SET] Broadcast sys volt/curr: " << total_voltage << "V, "
                      << total_current << "A (no response)";
    } else {
        zqnlog::Out() << "[SET] Group " << zqnlog::hex(group_id)
                      << " sys volt/curr success: " << total_voltage << "V, " << total_current
                      << "A";
    }
    return ERR_SUCCESS;
}
