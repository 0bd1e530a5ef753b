// The CAN controller behind one virtual interface, with the wire faults a
// charger's bus shows: modules unpowered (nobody acknowledges), a short
// (bus-off), bursts of destroyed frames, a slow adapter. It gives what the
// kernel's CAN drivers give a SocketCAN program (as seen on Debian 6.1's
// slcan driver, slcan/README.md): error frames with the kernel's classes and
// data bytes (linux/can/error.h), the controller state from the error
// counters, frames held in a transmit queue of the kernel's default length
// and ENOBUFS once it is full, held frames going out late and in order, and
// bus-off that only taking the interface down and up ends.
//
// Pure: no system call, no lock, no clock of its own. Shared by the
// in-process bus (vcan.cpp) and the bus daemon (zqn-vcand.cpp), which call it
// under their own lock with the time (CLOCK_MONOTONIC, ns) and pass on what
// it gives out.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace vcan {

// The controller's state from its error counters, as `ip -details link`
// names it.
enum class CanState : uint8_t {
    ErrorActive = 0,
    ErrorWarning = 1,
    ErrorPassive = 2,
    BusOff = 3,
};
// "ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE", "BUS-OFF".
const char* can_state_name(CanState s);

enum class FaultKind : uint8_t {
    None,       // a healthy wire
    Unpowered,  // nobody acknowledges: frames are held and retried
    BusOff,     // a short: the next transmission ends in bus-off
    Errors,     // the next `count` frames are destroyed once and sent again
    Slow,       // each frame passes `count` ms late, one after the other
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int count = 0;     // Errors: frames; Slow: milliseconds
    char error = 'c';  // Errors: 'c' CRC, 's' stuff, 'f' form
};

// Parses "none", "unpowered", "busoff", "errors [crc|stuff|form] N" (N 1 to
// 10000, default crc) and "slow MS" (1 to 10000). False with `error` set
// otherwise.
bool parse_fault(const std::string& text, Fault* out, std::string* error);
// The text parse_fault reads back.
std::string fault_text(const Fault& f);

class Controller {
  public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    // The interface's transmit queue (the kernel's default txqueuelen) and
    // the frame in the controller's mailbox: held while nobody acknowledges.
    static constexpr size_t kTxQueueLen = 10;
    static constexpr size_t kHeldMax = kTxQueueLen + 1;

    // What the controller gives out, in order: an error frame (to every
    // socket that asked for its class), a frame the wire carried (to the
    // sockets that receive it, as written by `sender`), or the bus-off
    // moment (every socket bound to the interface takes ENETDOWN once).
    struct Out {
        enum Kind { ErrorFrame, Frame, WentBusOff } kind;
        struct can_frame frame;
        uint64_t sender;  // Frame: the caller's name for the writer
        int64_t ts_ns;    // Frame: when it was written
    };

    // True while the wire is healthy, nothing is held and nothing is due:
    // a frame written then goes straight through (the caller's fast path).
    bool idle() const;

    void set_fault(const Fault& f, int64_t now, std::vector<Out>* out);
    const Fault& fault() const { return fault_; }

    // A frame written at `now` by `sender` (written at wall-clock `ts_ns`).
    // Returns 0 when taken (what goes out now is in `out`; bus-off takes it
    // and it goes nowhere), or ENOBUFS when the transmit queue is full;
    // with `over`, taken even then (a frame the writer was told was sent).
    int write(const struct can_frame& f, uint64_t sender, int64_t ts_ns, int64_t now, bool over,
              std::vector<Out>* out);

    // A frame from another node: false when the controller cannot take it
    // (bus-off).
    bool receive(const struct can_frame& f, int64_t now, std::vector<Out>* out);

    // What became due by `now`: retries and their error frames, held
    // frames that go out.
    void advance(int64_t now, std::vector<Out>* out);
    // When advance() next has something to do; kNever if nothing.
    int64_t next_due() const;

    // The interface went down: what was held is dropped, the controller
    // leaves bus-off and its counters start again from 0 (up again, it is
    // error-active).
    void restart();

    CanState state() const { return state_; }
    bool bus_off() const { return state_ == CanState::BusOff; }
    bool queue_full() const { return held_.size() >= kHeldMax; }
    size_t held() const { return held_.size(); }
    int tx_errors() const { return tec_; }
    int rx_errors() const { return rec_; }

    // Wire time of one frame at 125 kbit/s.
    static int64_t frame_ns(const struct can_frame& f);

  private:
    struct Held {
        struct can_frame frame;
        uint64_t sender;
        int64_t ts_ns;
        int64_t ready;  // when it goes out (slow wire); kNever while unacknowledged
    };
    void attempt_failed(int64_t at, std::vector<Out>* out);
    void sent_well(std::vector<Out>* out);
    void destroyed(bool ours, std::vector<Out>* out);
    void go_bus_off(std::vector<Out>* out);
    void update_state(std::vector<Out>* out);
    void release_due(int64_t now, std::vector<Out>* out);

    Fault fault_;
    CanState state_ = CanState::ErrorActive;
    int tec_ = 0;
    int rec_ = 0;
    std::deque<Held> held_;
    // Unpowered: the head's retries, one every frame time from
    // retry_from_; the ACK errors reported at most once every 100 ms.
    int64_t retry_from_ = 0;
    int64_t retries_done_ = 0;
    int64_t last_ack_report_ = 0;
    bool ack_reported_ = false;
    int64_t last_ready_ = 0;  // slow wire: when the last frame goes out
};

}  // namespace vcan
