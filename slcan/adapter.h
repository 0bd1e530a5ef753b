// An emulated serial CAN adapter: the kernel's slcan driver (or any program
// speaking the adapter's ASCII lines, slcan_text.h) on one descriptor, a CAN
// wire on the other (a raw CAN socket, e.g. on the in-process virtual bus
// where the module simulator plays the modules).
//
// The adapter is the controller of one node on that wire. A frame the
// driver writes is held in the adapter's transmit mailbox (3 frames) and
// sent on the wire one at a time, each taking its wire time at 125 kbit/s;
// while the mailbox is full the adapter reads nothing more from the serial
// line, so the driver's side backs up (the tty, then the interface's queue:
// ENOBUFS). Frames from the wire go to the driver as T/t/R/r lines.
//
// Faults, switched at any time by command lines (command()):
//   unpowered on|off  nobody acknowledges: each attempt is an ACK error
//                     ("e1a", at most one report every 100 ms), the transmit
//                     counter rises by 8 an attempt up to error-passive
//                     (an ACK error of an error-passive node leaves it there),
//                     the frame is held and retried until "unpowered off"
//   busoff            a short on the wire: bit errors ("e1b") until the
//                     transmit counter passes 255 (bus-off, "sb..."); then
//                     the controller is off the bus: frames from both sides
//                     are dropped until the driver closes and opens the
//                     channel ("C", "O"), which resets the counters. The
//                     short stays until "recover": a re-opened channel
//                     meets it again at its first transmission.
//   recover           the short ends (the channel still needs C/O if it is
//                     bus-off, as the kernel's slcan offers no restart)
//   errors stuff|crc|form N  the next N frames on the wire, in either
//                     direction, are destroyed and sent again: reported as
//                     "e1s"/"e1c"/"e1f"; one of ours raises the transmit
//                     counter by 8, one of a module's the receive counter
//                     by 1
//   slow MS           the adapter takes MS ms for each frame it passes, one
//                     at a time in each direction (0: none)
//   status            a line with the state, counters and faults
// Every change of the state the counters give is reported as an "s" record;
// a successful transmission lowers the transmit counter by 1, a successful
// reception the receive counter by 1.
#pragma once

#include <linux/can.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace slcan {

class Adapter {
  public:
    using Clock = std::chrono::steady_clock;

    // `serial`: the driver's side (stream descriptor, made non-blocking);
    // `wire`: a bound raw CAN socket. Neither is closed by the adapter.
    // `log`: a line for every serial line in and out and every fault
    // change (null: none).
    Adapter(int serial, int wire, std::FILE* log);

    // Runs until the serial side closes (returns true) or a call fails
    // (returns false, `error` names it). `control_in` (or -1): command lines
    // are read from it; replies go to `control_out` (or -1).
    bool run(int control_in, int control_out, std::string* error);

    // Applies one command line and returns the reply ("ok ..." or
    // "error ..."). Only from the thread that runs run(), or before it.
    std::string command(const std::string& line);

    static constexpr size_t kMailbox = 3;

  private:
    struct Timed {
        Clock::time_point ready;
        struct can_frame frame;
    };

    void serial_line(const std::string& line, Clock::time_point now);
    void transmit(Clock::time_point now);
    void wire_frame(const struct can_frame& f, Clock::time_point now);
    void to_driver(const std::string& line);
    void report_error(char letter, Clock::time_point now, bool limit);
    void update_state();
    void reset_controller();
    std::string status() const;
    void logf(const char* dir, const std::string& line);
    bool flush_serial(std::string* error);

    const int serial_;
    const int wire_;
    std::FILE* const log_;
    const Clock::time_point t0_;

    bool open_ = false;
    bool bus_off_ = false;
    int tec_ = 0;
    int rec_ = 0;
    char state_ = 'a';

    bool unpowered_ = false;
    bool short_ = false;
    char error_kind_ = 0;
    int errors_left_ = 0;
    int slow_ms_ = 0;

    std::deque<Timed> mailbox_;
    std::deque<Timed> inbound_;  // from the wire, to the driver after slow_ms_
    Clock::time_point wire_free_{};
    Clock::time_point last_in_ready_{};
    Clock::time_point last_out_ready_{};
    Clock::time_point last_report_{};
    std::string serial_in_;
    std::string serial_out_;
    uint64_t dropped_to_driver_ = 0;
    uint64_t sent_ = 0;
    uint64_t received_ = 0;
};

}  // namespace slcan
