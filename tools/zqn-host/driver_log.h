// The driver's own lines (its std::cout, std::cerr and printf): file
// descriptors 1 (and 2) are pointed into a pipe that a thread reads. Each
// chunk goes on unchanged to where the descriptor pointed before (line mode),
// each line to the log file (--log) and to a listener (the diagnosis, the
// live view's pane). Nothing is dropped: a slow reader of the output slows
// the writer as it did before.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqnhost {

class DriverLog {
  public:
    ~DriverLog() { stop(); }

    // `fds`: the descriptors to take over (1, or 1 and 2). `pass_fd`: where
    // the bytes go on (a copy of the old descriptor is made), or -1 for
    // nowhere. `log_path`: the log file (appended to), or empty.
    bool start(const std::vector<int>& fds, int pass_fd, const std::string& log_path,
               std::function<void(const std::string&)> on_line, std::string& error);
    // A line of the host's own into the log file (with its line end added).
    void log_line(const std::string& line);
    // Flushes stdio, gives the descriptors back, reads what is left and ends
    // the thread. Idempotent.
    void stop();
    const std::string& log_path() const { return log_path_; }

  private:
    void run();
    void write_log(const char* data, size_t len);

    std::vector<std::pair<int, int>> saved_;  // descriptor, copy of its old target
    int pipe_read_ = -1;
    int pipe_write_ = -1;
    int pass_ = -1;
    int log_fd_ = -1;
    std::string log_path_;
    std::mutex log_mu_;
    std::function<void(const std::string&)> on_line_;
    std::thread thread_;
};

}  // namespace zqnhost
