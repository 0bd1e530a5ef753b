// Power-module simulator: plays a system of N rectifier modules on a CAN
// interface, answering the monitor's requests the way the modules do.
//
// The simulator speaks only through the ordinary SocketCAN API (socket,
// ioctl(SIOCGIFINDEX), bind, setsockopt(SO_RCVTIMEO), read, write, close on a
// PF_CAN raw socket), so it runs unchanged on the userspace virtual bus, on a
// kernel vcan and on a real can0.
//
// It encodes and decodes every frame itself, from the modules' documented
// layout below, and uses nothing of the driver's protocol layer
// (infy_can_comm): a fault in the driver's identifier layout or codecs then
// shows as a request nobody answers or a wrong reading, instead of being
// copied to this side of the wire where every test would agree with it.
//
// Bus addresses: modules are 0..N-1, each with a group number (default 1);
// 63 is the system address. Identifier word (29 bits, flag bits above):
//   bits 25-22 device number (10 = single / system, 11 = group)
//   bits 21-16 command
//   bits 15-8  destination
//   bits 7-0   source
// An answer carries the request's device number and command, destination =
// the request's source (0xF0 for the monitor) and source = the addressed
// module, group or 63. All values are big-endian.
//
// What is answered (anything else is recorded and left unanswered):
//   cmd 1  dev 11 to 63 / to a group: output voltage and current of the
//          system / the group as two IEEE floats (V = highest module output
//          voltage, I = sum of the module currents), 8 bytes.
//          dev 10 to 63: the same system values, from source 63.
//   cmd 2  dev 10 to 63: module count of the system; dev 11 to a group: count
//          of that group. 8 bytes: 00 00 count 00 00 00 00 00.
//   cmd 3  dev 10 to a module: output V and I as floats, 8 bytes. To 63: the
//          system values (as cmd 1).
//   cmd 9  dev 10 to a module: output mV and mA as uint32, 8 bytes. To 63:
//          the system values.
//   cmd 4  dev 10 to a module: status, 8 bytes: byte 2 group, byte 4 signed
//          temperature, byte 5 bit 6 walk-in, byte 6 bit 7 comm-error, bit 4
//          over-temperature, bit 1 fault.
//   cmd 26 byte 0: 0x00 on, 0x01 (any other value) off.
//          dev 10 to 63: every module, no answer. dev 11 to a group: the
//          group's modules; answer 1 byte, 0x00 if every module of the group
//          is on afterwards, else 0x01. dev 10 to a module: that module;
//          answer 1 byte with its state (0x00 on, 0x01 off).
//   cmd 28 bytes 0-3 mV, 4-7 mA. dev 10 to a module: that module, echo of
//          the 8 bytes. To 63: every module, no answer.
//   cmd 27 bytes 0-3 mV, 4-7 total mA. dev 11 to a group: the group's
//          modules, the current shared equally (integer mA, remainder
//          dropped); echo of the 8 bytes. To 63: the whole system the same
//          way, no answer.
// Requests shorter than the data their command needs (1 byte for 26, 8 for
// 27 and 28), remote frames and standard-identifier frames are recorded and
// not answered. A group with no module answers nothing.
//
// Physical model: a module that is on and has a setpoint drives its output
// to the setpoint voltage and delivers the setpoint current, or with a load
// resistance R > 0, min(setpoint current, V / R). Off, or without a
// setpoint, it reads 0 V and 0 A. Modules start off, without a setpoint.
//
// Threads: start() creates a receive thread and a send thread (which also
// produces the flood). Every public member function is thread-safe and may
// be called while the simulator runs; a change applies to the next request
// answered. No function throws (allocation failure aside).
#pragma once

#include <linux/can.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modsim {

constexpr uint8_t SYSTEM_ADDR = 63;
constexpr uint8_t DEV_SINGLE = 10;
constexpr uint8_t DEV_GROUP = 11;
// Highest number of modules one simulator plays (module addresses 0..59).
constexpr int MAX_MODULES = 60;

// Per-module settings: what the module reports, and faults on demand.
struct ModuleConfig {
    int group = 1;            // group number reported (cmd 4) and answered to (dev 11)
    int temp = 25;            // degrees Celsius, sent as a signed byte (clamped to -128..127)
    bool walkin = false;      // status byte 5 bit 6
    bool comm_error = false;  // status byte 6 bit 7
    bool over_temp = false;   // status byte 6 bit 4
    bool fault = false;       // status byte 6 bit 1
    bool refuse_on = false;   // ignores power-on commands and stays off
    double load_ohm = 0.0;    // > 0: load resistance limiting the current
    // Faults of the module's own answers:
    bool silent = false;    // never answers
    int delay_ms = 0;       // each answer leaves this much later
    int short_len = -1;     // 0..7: answers carry only this many data bytes
    int wrong_source = -1;  // 0..255: answers carry this source address
};

// Settings of the answers sent by the system address 63 and by groups
// (counts, system and group values, group power and group setpoints).
struct SystemConfig {
    int count_answer = -1;    // 0..255: count answered instead of the real one
    uint8_t count_byte0 = 0;  // bytes 0 and 1 of count answers (0 0 when sane)
    uint8_t count_byte1 = 0;
    bool silent = false;
    int delay_ms = 0;
    int short_len = -1;
    int wrong_source = -1;
};

// Unrelated traffic sent by the simulator on its own.
struct FloodConfig {
    bool enabled = false;
    uint32_t id_word = CAN_EFF_FLAG | 0x18FF50E5u;  // identifier word as written, flags included
    uint8_t len = 8;                                // 0..8, data bytes 0x55
    // Frames per second, 1..100000; 0 = back-to-back, i.e. one frame per
    // wire time of the frame at 125 kbit/s (about 1 ms for 8 bytes).
    int rate_hz = 0;
};

// What a module does now.
struct ModuleState {
    bool on = false;
    float set_voltage = 0;  // V, 0 when no setpoint was given
    float set_current = 0;  // A
    float out_voltage = 0;  // V, from the physical model
    float out_current = 0;  // A
};

// One frame the simulator received, in arrival order.
struct Request {
    std::chrono::steady_clock::time_point time;  // when it was read
    uint32_t id = 0;                             // identifier word as read, flag bits included
    uint8_t len = 0;
    std::array<uint8_t, 8> data{};  // bytes past len are zero
    uint8_t dev() const { return (id >> 22) & 0x0F; }
    uint8_t cmd() const { return (id >> 16) & 0x3F; }
    uint8_t dst() const { return (id >> 8) & 0xFF; }
    uint8_t src() const { return id & 0xFF; }
    bool extended() const { return (id & CAN_EFF_FLAG) != 0; }
};

// Bits a classic 29-bit data frame of `len` bytes occupies on the wire,
// counted as 64 + 8 * len + 3 (interframe space); 8 us each at 125 kbit/s.
inline int frame_bits(int len) {
    return 64 + 8 * len + 3;
}

class Simulator {
  public:
    // `module_count` modules with addresses 0..module_count-1, all in group
    // 1, default settings. Nothing is opened until start().
    Simulator(std::string ifname, int module_count);
    // Runs stop().
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens and binds the socket and starts the threads. Returns true when
    // running (also when already running). On failure returns false, fills
    // *error (if not null) with the failing call and its reason, and leaves
    // nothing open; start() may then be called again. Fails for a module
    // count outside 1..MAX_MODULES.
    bool start(std::string* error);
    // Stops both threads (within about 50 ms), drops answers not yet sent
    // and closes the socket. Safe to call any number of times, and from any
    // thread except the simulator's own (i.e. not from the logger).
    void stop();
    bool running() const;

    int module_count() const { return count_; }
    const std::string& ifname() const { return ifname_; }

    // Replaces the settings of module `addr`. Returns false (and changes
    // nothing) for an address outside 0..module_count-1.
    bool configure(int addr, const ModuleConfig& cfg);
    // Settings of module `addr`; defaults for an address out of range.
    ModuleConfig config(int addr) const;
    void configure_system(const SystemConfig& cfg);
    SystemConfig system_config() const;

    // State of module `addr`; all zero for an address out of range.
    ModuleState state(int addr) const;
    // Puts module `addr` into a state without any bus command (for tests of
    // code that only reads). Returns false for an address out of range or a
    // negative value.
    bool force_state(int addr, bool on, float set_voltage, float set_current);

    // With `on`, every frame the simulator sends leaves only after its wire
    // time at 125 kbit/s, one frame at a time (the bus is busy meanwhile),
    // and an answer no earlier than the request's own wire time after the
    // request was read. Off (the default): answers leave at once.
    void set_bus_timing(bool on);
    void set_flood(const FloodConfig& cfg);

    // Frames received so far, in order (every frame, for us or not).
    std::vector<Request> requests() const;
    void clear_requests();
    // Blocks until at least `n` frames were received since the last
    // clear_requests(), or `timeout` passed. True when they were.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

    // Frames received since construction (clear_requests() does not reset it).
    uint64_t frames_received() const;
    // Answers written to the bus (flood frames not counted), and writes that
    // failed or were short (answers and flood; each is dropped, never retried).
    uint64_t answers_sent() const;
    uint64_t write_failures() const;

    // Called with one line for every frame received ("rx ...") and every
    // answer sent ("tx ...") and for write failures, from the simulator's
    // threads, one call at a time. Empty function: no logging (the default).
    // Set it before start().
    void set_logger(std::function<void(const std::string&)> logger);

  private:
    struct Module {
        ModuleConfig cfg;
        bool on = false;
        uint32_t set_mV = 0;
        uint32_t set_mA = 0;
    };
    struct Pending {
        std::chrono::steady_clock::time_point due;
        uint64_t seq;
        struct can_frame frame;
        bool wired;  // its wire time is already accounted for (bus timing)
        bool operator>(const Pending& o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };

    void rx_loop();
    void tx_loop();
    void handle(const struct can_frame& f, std::chrono::steady_clock::time_point t);
    void queue_answer(uint8_t dev, uint8_t cmd, uint8_t src, uint8_t dst, const uint8_t* data,
                      int len, int delay_ms, int short_len, int wrong_source, bool silent,
                      std::chrono::steady_clock::time_point rx_time, int rx_len);
    void out_mV_mA(const Module& m, uint32_t* mV, uint32_t* mA) const;
    void log_line(const std::string& line);

    const std::string ifname_;
    const int count_;

    mutable std::mutex mu_;  // guards everything below up to the threads
    mutable std::condition_variable req_cv_;
    std::condition_variable tx_cv_;
    std::vector<Module> modules_;
    SystemConfig sys_;
    FloodConfig flood_;
    bool timing_ = false;
    std::vector<Request> requests_;
    std::vector<Pending> pending_;  // min-heap on (due, seq)
    uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point bus_free_{};
    std::chrono::steady_clock::time_point next_flood_{};
    uint64_t received_ = 0;
    uint64_t answers_ = 0;
    uint64_t write_failures_ = 0;

    std::mutex log_mu_;
    std::function<void(const std::string&)> logger_;

    std::mutex run_mu_;  // serialises start() and stop()
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread rx_;
    std::thread tx_;
};

}  // namespace modsim
