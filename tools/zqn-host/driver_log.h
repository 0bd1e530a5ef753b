// The driver's own lines (its std::cout, std::cerr and printf): file
// descriptors 1 (and 2) are pointed into pipes that a thread reads. Each
// line goes on to an output queue (line mode: the old standard output or
// standard error, through a bounded queue that never blocks the driver), to
// the log file (--log; bounded, with one rotation to FILE.1) and to a
// listener (the diagnosis, the live view's pane).
//
// A line repeated in a row (a flood of the same frame) goes on once, then
// as "zqn-host: the driver's last line repeated N more times", said when
// another line comes and every 2 s while the run lasts. The log file keeps
// every line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_queue.h"

namespace zqnhost {

class DriverLog {
  public:
    // Descriptors taken over together, and where their lines go on (a
    // queue, or nullptr for nowhere but the log and the listener).
    struct Route {
        std::vector<int> fds;
        OutputQueue* pass = nullptr;
    };

    DriverLog();
    ~DriverLog();

    // `log_path`: the log file (appended to), or empty; `log_limit`: its
    // size in bytes before it is moved to log_path + ".1" (the one before
    // that removed); `on_line`: given each driver line on the thread, or
    // empty.
    bool start(const std::vector<Route>& routes, const std::string& log_path,
               unsigned long log_limit, std::function<void(const std::string&)> on_line,
               std::string& error);
    // A line of the host's own into the log file (with its line end added).
    void log_line(const std::string& line);
    // A block of the host's own text, to route `route`'s queue after every
    // byte the driver wrote there before (stdio flushed first), so the
    // host's lines and the driver's stay in order. Never blocks on the
    // output.
    void host_text(size_t route, const std::string& text);
    // The same for text the queue's writer makes (OutputQueue::push_later).
    void host_later(size_t route, OutputQueue::Later later);
    // Flushes stdio, gives the descriptors back, reads what is left and ends
    // the thread. Idempotent.
    void stop();
    const std::string& log_path() const { return log_path_; }

  private:
    struct Pipe;
    void run();
    // Reads what the pipe holds now and handles its complete lines; with
    // the pipe's lock held.
    void drain(Pipe& p);
    void line(Pipe& p, const std::string& text);
    // Keeps `text` for on_line_, if there is one.
    void for_listener(const std::string& text);
    void flush_repeats(Pipe& p);
    // host_text and host_later: the pipe drained, then `hand_on`.
    void host_pass(size_t route, const std::function<void(Pipe&)>& hand_on);
    // A line (Driver: held until the read that found it ends) or the host's
    // text (the held lines first) to the pipe's queue; with the pipe's lock
    // held.
    void pass(Pipe& p, const std::string& text, OutputQueue::Kind kind);
    void hand_over(Pipe& p);
    void write_log(const std::string& text);
    void dispatch();
    // A failure of the log's own: to standard error's queue (and the
    // listener) when standard error is taken over, else to standard error.
    void report(const std::string& text);

    std::vector<std::pair<int, int>> saved_;  // descriptor, copy of its old target
    std::vector<std::unique_ptr<Pipe>> pipes_;
    int wake_[2] = {-1, -1};
    int err_pipe_ = -1;  // the pipe that took descriptor 2, or -1
    int log_fd_ = -1;
    unsigned long log_size_ = 0;
    unsigned long log_limit_ = 0;
    std::string log_path_;
    std::mutex log_mu_;
    std::function<void(const std::string&)> on_line_;
    std::mutex lines_mu_;
    std::vector<std::string> lines_;  // for on_line_, called on the thread only
    std::thread thread_;
};

}  // namespace zqnhost
