// The live view for a person at a terminal: the module table redrawn in
// place with each slot's state in words and the setpoint it echoed, the age
// of the last record, the cycle time and the session's delivered charge, the
// diagnosis, the host's messages, the last of the driver's lines (all of
// them are in the log file), a busy line (what a running command waits for,
// or the question before leaving with modules on) and an input line with
// editing and history. How the rows are shared at a size is share_rows
// (view_layout.h). Commands run on a worker thread, so the view stays live
// while a command waits for the device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "input_line.h"

namespace zqnhost {

struct ViewInfo {
    std::string title;     // program, plug-in and interface
    std::string settings;  // "addr 4, param2 250"
    std::string log_path;  // where all of the driver's lines go
    unsigned data_id = 1;
};

class LiveView {
  public:
    // The wake-up pipe is made here, before any thread can call
    // driver_line() or host_text(); run() reports it if that failed.
    LiveView(Host& h, ViewInfo info);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Takes the terminal at descriptors `in_fd` / `out_fd` and runs until a
    // stop request, quit, Ctrl-D on an empty line or `seconds` (> 0) have
    // passed. False with `error` set when the terminal cannot be used.
    bool run(int in_fd, int out_fd, double seconds, std::string& error);

    // Before run(): what the heading shows.
    void set_info(ViewInfo info) { info_ = std::move(info); }

    // Thread-safe: one of the driver's lines, and a block of the host's own.
    void driver_line(const std::string& line);
    void host_text(const std::string& text);

  private:
    void draw();
    void handle_key(int key);
    void command_worker();
    // On the worker, before `line` runs: false when it is a quit (not
    // "quit!") while modules are switched on; the question is then shown and
    // the next key answers it.
    bool may_leave(const std::string& line);

    Host& h_;
    ViewInfo info_;
    zqntools::InputLine input_;
    std::condition_variable cv_;  // a command was typed, or closing
    std::mutex mu_;               // guards the fields below
    std::deque<std::string> driver_lines_;
    std::deque<std::string> messages_;
    std::vector<std::string> overlay_;  // a long block (help) shown over the log pane
    std::deque<std::string> commands_;  // typed, not yet run
    bool busy_ = false;                 // a command is running
    bool closing_ = false;
    std::string running_;
    std::chrono::steady_clock::time_point running_since_{};
    unsigned long running_mark_ = 0;  // the bus view's last frame when it started
    std::string confirm_;             // the question before leaving, while asked
    int wake_[2] = {-1, -1};          // set once in the constructor
    int wake_errno_ = 0;              // pipe2's errno when it failed
    // Main thread only (keys and drawing): how far the pane is scrolled
    // (lines from the help's top, or back from the newest driver line), and
    // the pane's height at the last drawing.
    int scroll_ = 0;
    int page_ = 0;
};

}  // namespace zqnhost
