// The console's own view of the bus: a raw CAN socket on the device's
// interface that only reads (it never sends, and sets no option that could
// make it send). It sees the device's requests and the modules' answers, so
// the console can say what the modules did with a command (who echoed a
// setpoint, the last power broadcast), which module a round is waiting for,
// and whether the link is down or gone. On the virtual bus the same calls
// reach the bus daemon.
//
// The socket is read in bursts: the thread wakes at a burst's first frame,
// lets kBatchMs pass (an exchange, or a whole cycle of modules answering at
// once, comes within it) and then reads all that waits. Every question below
// first reads what waits, so its answer is as current as the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqnhost {

// One frame as the watch saw it.
struct SeenFrame {
    unsigned long seq = 0;  // 1, 2, ... in the order read
    std::chrono::steady_clock::time_point at{};
    uint32_t id = 0;  // the 29-bit identifier (flags removed)
    bool error_frame = false;
    uint8_t len = 0;
    uint8_t data[8] = {};
};

// What the power-module protocol's identifier says of a frame.
struct FrameMeaning {
    bool request = false;  // from the monitor (0xF0) to a module or to all
    bool answer = false;   // from a module to the monitor
    unsigned cmd = 0;
    unsigned module = 0;  // the request's destination or the answer's source
};
FrameMeaning frame_meaning(uint32_t id);

// What a `set` did, from the frames after its start: per module whether its
// request went out and whether it echoed.
struct SetpointOutcome {
    std::vector<unsigned> took;      // echoed the request
    std::vector<unsigned> silent;    // a request went out, no echo came
    std::vector<unsigned> not_sent;  // no request seen (below the module count)
};
SetpointOutcome setpoint_outcome(const std::vector<SeenFrame>& frames, unsigned modules);

// The system's answers to the module-count request (command 2 to all), as
// the bus carried them.
struct CountSeen {
    unsigned long answers = 0;      // count answers read so far
    unsigned count = 0;             // the newest answer's count
    unsigned asked_unanswered = 0;  // count requests since the newest answer
    double newest_waiting_s = 0;    // how long the newest of those has waited
};

// What the console knows of the link from its own socket.
enum class LinkSeen {
    Unknown,  // no socket yet (or no frame and no error)
    Ok,       // bound, frames or no error
    Down,     // a read failed with ENETDOWN, no frame since
    Gone,     // the interface went away (ENODEV/ENXIO); the watch reopens it
};

class BusWatch {
  public:
    BusWatch() = default;
    ~BusWatch();
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // Starts the reading thread, which opens the socket on `ifname` (and
    // again every second while it cannot). False with `error` set when the
    // thread's wake-up pipe cannot be made.
    bool start(const std::string& ifname, std::string& error);
    // (The error frames' words name `ifname`.)
    void stop();

    // The number of the last frame read: frames after it belong to what
    // starts now.
    unsigned long mark();
    // The frames read after `seq` (at most the last 512 kept).
    std::vector<SeenFrame> since(unsigned long seq);
    // Waits until no frame has come for `quiet` since the call (at most
    // `most`): the answers to what was just sent have been read.
    void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds most);

    LinkSeen link();
    // The errno of the last failed read (ENETDOWN, ENODEV, ...), or 0.
    int last_error();
    // Setpoints each module echoed (the request's values, in V and A), and
    // whether the module has ever echoed one.
    bool setpoint_of(unsigned module, float& volts, float& amps);
    // The last power broadcast seen: 1 on, 0 off, -1 none yet.
    int last_power();
    // What the controller's error frames of the last `seconds` say in words
    // (bus-off, no acknowledgement, error-passive), or empty. Bus-off is a
    // state, not an event: it is said however old its frame is, until the
    // controller reports a restart or a frame crosses the bus again.
    std::string controller_trouble(double seconds);
    // The newest request that has had no answer yet (its module and how
    // long it waits): false when there is none.
    bool waiting_request(unsigned& module, unsigned& cmd, double& seconds);
    CountSeen module_count();

  private:
    void run();
    int open_socket(std::string& error);
    // Reads every frame waiting on the socket, without waiting (recvmmsg,
    // at most kReadAtOnce). A read that fails other than with ENETDOWN marks the
    // socket broken: the thread closes it and opens a new one.
    void catch_up();
    void take(const SeenFrame& f);

    std::string ifname_;
    std::thread thread_;
    int stop_pipe_[2] = {-1, -1};
    std::mutex read_mu_;  // the socket and its reads; taken before mu_
    int fd_ = -1;         // opened and closed by the thread only
    bool broken_ = false;
    mutable std::mutex mu_;
    std::deque<SeenFrame> frames_;
    unsigned long seq_ = 0;
    std::chrono::steady_clock::time_point last_frame_at_{};
    LinkSeen link_ = LinkSeen::Unknown;
    int last_error_ = 0;
    bool have_setpoint_[16] = {};
    float set_volts_[16] = {};
    float set_amps_[16] = {};
    float req_volts_[16] = {};
    float req_amps_[16] = {};
    bool req_open_[16] = {};
    int power_ = -1;
    std::string trouble_;  // the newest error frame's words
    std::chrono::steady_clock::time_point trouble_at_{};
    bool bus_off_ = false;  // trouble_ is the bus-off's words, until it ends
    bool pending_ = false;  // the newest request had no answer yet
    unsigned pending_module_ = 0;
    unsigned pending_cmd_ = 0;
    std::chrono::steady_clock::time_point pending_at_{};
    CountSeen count_;
    std::chrono::steady_clock::time_point count_asked_at_{};
};

}  // namespace zqnhost
