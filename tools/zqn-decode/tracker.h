// Pairs requests with their answers over a stream of decoded frames, notices
// requests left unanswered past the answer timeout, and keeps what the
// summary shows per bus address.
//
// Frames come in bus order with their time in microseconds. A request
// (device number, command, destination) is answered by the next frame with
// the same device number and command from that destination to the monitor,
// as the driver matches answers. An answer after the timeout still pairs
// with its request, marked late, until the next request of the same kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame_decode.h"

namespace zqndecode {

// What the tracker learnt from one frame.
struct Pairing {
    unsigned n = 0;                   // frame number, from 1
    unsigned answers = 0;             // answer: number of its request, 0 if none
    int64_t latency_us = -1;          // answer: time since its request
    bool late = false;                // answer: after the timeout
    bool unsolicited = false;         // answer without a request
    bool no_answer_expected = false;  // broadcast power / setpoint request
    bool echo_differs = false;        // setpoint answer not equal to the request
};

// A request whose timeout passed without an answer.
struct Unanswered {
    unsigned n = 0;          // the request's frame number
    int64_t at_us = 0;       // request time + timeout
    int64_t timeout_us = 0;  // the wait it was given
    uint8_t dev = 0, cmd = 0, dst = 0;
};

// How long the driver waits for the answer to a request: the protocol
// core's wait of the command (300 ms for a status read, 200 ms for one
// module's on/off), for a command without one the longest of them (1000 ms).
int64_t answer_timeout_us(uint8_t dev, uint8_t cmd);
// The longest answer wait the device gives any command, in ms.
uint32_t longest_answer_wait_ms();

// Per command at one address.
struct CommandStats {
    unsigned requests = 0, answered = 0, late = 0, unanswered = 0, unsolicited = 0;
    std::vector<int64_t> latencies_us;  // answered and late
    std::vector<int64_t> request_times_us;
};

// Last values seen for one address (each with its time, -1 = never).
struct LastValues {
    int64_t vi_us = -1;
    double voltage_v = 0, current_a = 0;
    int64_t status_us = -1;
    Decoded status;
    int64_t count_us = -1;
    unsigned count = 0;
    int64_t power_us = -1;
    bool power_on = false;
    int64_t setpoint_us = -1;  // one module's (command 0x1C)
    uint32_t setpoint_mv = 0, setpoint_ma = 0;
    int64_t total_us = -1;  // a group's or the system's total (command 0x1B)
    uint32_t total_mv = 0, total_ma = 0;
};

struct AddressStats {
    uint8_t dev = 0, addr = 0;
    int64_t heard_us = -1;  // its last answer
    std::map<uint8_t, CommandStats> commands;
    LastValues last;
};

// Order of the summary: modules, groups, broadcast, other addresses.
struct AddressKey {
    int rank;
    uint8_t addr;
    bool operator<(const AddressKey& o) const {
        return rank != o.rank ? rank < o.rank : addr < o.addr;
    }
};

class Tracker {
  public:
    // `timeout_us` > 0: one wait for every request; otherwise each
    // command's own (answer_timeout_us).
    // `keep_history` false: no latency and request-time lists (for a view
    // that runs for days; the summary needs them).
    explicit Tracker(int64_t timeout_us = 0, bool keep_history = true)
        : timeout_us_(timeout_us), keep_history_(keep_history) {}

    // Requests whose timeout ended before `now_us`, oldest first. Call
    // before add() with the frame's time, and on a live bus now and then.
    std::vector<Unanswered> advance(int64_t now_us);
    // Takes the next frame (after advance() with its time).
    Pairing add(const Decoded& d, int64_t t_us);
    // At the end of input: every request still waiting.
    std::vector<Unanswered> finish();

    const std::map<AddressKey, AddressStats>& addresses() const { return addresses_; }
    int64_t timeout_for(uint8_t dev, uint8_t cmd) const;
    unsigned frames() const { return frames_; }
    int64_t last_us() const { return last_us_; }  // the latest frame's time

  private:
    struct Pending {
        unsigned n;
        int64_t t_us;
        int64_t timeout_us;
        uint8_t dev, cmd, dst;
        uint32_t setpoint_mv, setpoint_ma;
        bool has_setpoint;
        bool expired;
    };
    AddressStats& stats_for(uint8_t dev, uint8_t addr);
    void note_values(const Decoded& d, int64_t t_us, uint8_t addr);

    int64_t timeout_us_;
    bool keep_history_;
    unsigned frames_ = 0;
    int64_t last_us_ = -1;
    std::vector<Pending> pending_;  // in request order
    std::map<AddressKey, AddressStats> addresses_;
};

}  // namespace zqndecode
