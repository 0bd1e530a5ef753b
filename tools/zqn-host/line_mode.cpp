#include "line_mode.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "stop_request.h"

namespace zqnhost {

namespace {

// Splits standard input into lines; poll()-driven, so the main loop also
// sees stop requests and the deadline.
class LineReader {
  public:
    // Reads what is available. False at end of input or on a read error
    // (`error` set then); complete lines are appended to `lines`.
    bool fill(std::vector<std::string>& lines, std::string& error) {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return true;
            }
            error = std::string("read(stdin) failed: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            if (!partial_.empty()) {
                lines.push_back(partial_);
                partial_.clear();
            }
            return false;
        }
        partial_.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        if (partial_.size() > 65536) {
            lines.push_back(partial_);  // refused by the parser as too long/unknown
            partial_.clear();
        }
        return true;
    }

  private:
    std::string partial_;
};

}  // namespace

void run_line_mode(Host& h, bool read_input, double seconds) {
    using clock = std::chrono::steady_clock;
    const bool timed = seconds > 0.0;
    const auto deadline = clock::now() + std::chrono::milliseconds(long(seconds * 1000.0));
    bool input_open = read_input;
    LineReader reader;
    auto next_watch = clock::now() + std::chrono::seconds(1);
    while (!stop_requested()) {
        if (clock::now() >= next_watch) {
            h.runner.watch_adapter();
            next_watch = clock::now() + std::chrono::seconds(1);
        }
        long timeout_ms = 1000;
        if (timed) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                    .count();
            if (left <= 0) {
                h.out.note("zqn-host: time limit reached");
                return;
            }
            timeout_ms = left < timeout_ms ? left : timeout_ms;
        }
        struct pollfd fds[2];
        fds[0] = {stop_fd(), POLLIN, 0};
        fds[1] = {STDIN_FILENO, POLLIN, 0};
        int nfds = input_open ? 2 : 1;
        int r = ::poll(fds, nfds_t(nfds), int(timeout_ms));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            h.out.note(std::string("zqn-host: poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (input_open && fds[1].revents != 0) {
            std::vector<std::string> lines;
            std::string error;
            bool more = reader.fill(lines, error);
            for (const std::string& line : lines) {
                if (stop_requested()) {
                    return;
                }
                if (!run_line(h, line)) {
                    return;
                }
            }
            if (!more) {
                if (!error.empty()) {
                    h.out.note("zqn-host: " + error);
                }
                h.out.note("zqn-host: end of input");
                return;
            }
        }
    }
}

}  // namespace zqnhost
