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

// The longest input line taken; a longer one is refused whole, never cut
// into commands.
const size_t kMaxInputLine = 65536;

struct ReadLine {
    std::string text;
    bool too_long = false;  // refused: longer than kMaxInputLine
};

// Splits standard input into lines; poll()-driven, so the main loop also
// sees stop requests and the deadline.
class LineReader {
  public:
    // Reads what is available. False at end of input or on a read error
    // (`error` set then); complete lines are appended to `lines`.
    bool fill(std::vector<ReadLine>& lines, std::string& error) {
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
            if (skipping_) {
                skipping_ = false;
            } else if (!partial_.empty()) {
                take(partial_, lines);
            }
            partial_.clear();
            return false;
        }
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* stop = nl != nullptr ? nl : end;
            if (!skipping_) {
                partial_.append(p, size_t(stop - p));
                if (partial_.size() > kMaxInputLine) {
                    // Refused now; the rest up to its line end is skipped.
                    lines.push_back(ReadLine{partial_.substr(0, 40), true});
                    partial_.clear();
                    skipping_ = true;
                }
            }
            if (nl == nullptr) {
                break;
            }
            if (skipping_) {
                skipping_ = false;
            } else {
                take(partial_, lines);
                partial_.clear();
            }
            p = nl + 1;
        }
        return true;
    }

  private:
    static void take(const std::string& text, std::vector<ReadLine>& lines) {
        lines.push_back(ReadLine{text, false});
    }

    std::string partial_;
    bool skipping_ = false;  // inside a line already refused as too long
};

// The refusal of a line too long; nothing of it reached the device.
void refuse_long_line(Host& h, const std::string& head) {
    const std::string error =
        "line too long: ignored (over " + std::to_string(kMaxInputLine) + " bytes)";
    if (h.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "error";
        v["line"] = head + "...";
        v["error"] = error;
        h.out.json_line(v);
    } else {
        h.out.write("error: " + error + "\n");
    }
}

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
            std::vector<ReadLine> lines;
            std::string error;
            bool more = reader.fill(lines, error);
            for (const ReadLine& line : lines) {
                if (stop_requested()) {
                    return;
                }
                if (line.too_long) {
                    refuse_long_line(h, line.text);
                    continue;
                }
                if (!run_line(h, line.text)) {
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
