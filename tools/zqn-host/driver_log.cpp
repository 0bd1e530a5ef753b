#include "driver_log.h"
#include "thread_name.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace zqnhost {

namespace {

// A repeated line's count is said at least this often while the run lasts.
const std::chrono::seconds kRepeatEvery(2);
// A driver "line" without a line end is cut here.
const size_t kMaxLine = 65536;
// The driver writes its lines one at a time, each flushed: a polling cycle's
// worth within a few milliseconds answered at once, over 50-60 ms at 125
// kbit/s. The thread reads them this long after the first of them arrived
// (the pipe holds the rest meanwhile; a cycle's lines are a few kB) and hands
// them to the log file, the listener and the output's writer together, so
// that this thread and the writer wake about once a cycle, not once a line,
// and the driver's writes find nobody to wake. Records and the host's own
// lines read the pipe and hand over what is held first (host_text), so they
// never pass a driver line.
const int kHoldMs = 50;
// Held lines of this many bytes go on at once (a flood is not held up).
const size_t kHoldBytes = 16384;

// Writes all of `len` bytes; false with errno set on failure.
bool write_all(int fd, const char* data, size_t len) {
    // write() may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

}  // namespace

struct DriverLog::Pipe {
    int rd = -1;
    int wr = -1;
    OutputQueue* pass = nullptr;
    bool eof = false;
    std::mutex mu;  // the read end, the partial line and the repeat state
    std::string partial;
    bool have_last = false;
    std::string last;
    unsigned long repeats = 0;
    std::chrono::steady_clock::time_point repeat_since{};
    // Lines for `pass` not handed over yet (a host text or kHoldBytes hands
    // them over), in order.
    std::vector<std::pair<std::string, OutputQueue::Kind>> held;
    size_t held_bytes = 0;
    // The pipe had bytes at `readable_since` and is read kHoldMs later.
    bool readable = false;
    std::chrono::steady_clock::time_point readable_since{};
};

// Defined here because the header only declares Pipe, and the vector of unique_ptr needs the
// complete type.
DriverLog::DriverLog() = default;

DriverLog::~DriverLog() {
    stop();
    // Kept until now: host_text() may still wake a thread that is gone.
    for (int f : wake_) {
        if (f >= 0) {
            ::close(f);
        }
    }
}

bool DriverLog::start(const std::vector<Route>& routes, const std::string& log_path,
                      unsigned long log_limit, std::function<void(const std::string&)> on_line,
                      std::string& error) {
    on_line_ = std::move(on_line);
    log_limit_ = log_limit;
    if (!log_path.empty()) {
        log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd_ < 0) {
            error = "cannot open the log file " + log_path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (::fstat(log_fd_, &st) != 0) {
            error = "fstat of the log file " + log_path + " failed: " + std::strerror(errno);
            return false;
        }
        // The file is appended to, so what it already holds counts towards the limit.
        log_size_ = (unsigned long)st.st_size;
        log_path_ = log_path;
    }
    // Non-blocking at both ends: the thread can read until it is empty, and a full pipe cannot
    // hold up host_text(); the bytes already in it wake the thread anyway.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    // Text still buffered must reach the old targets before the descriptors are redirected.
    std::fflush(stdout);
    std::fflush(stderr);
    for (const Route& r : routes) {
        std::unique_ptr<Pipe> p(new Pipe);
        p->pass = r.pass;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error = std::string("pipe2 failed: ") + std::strerror(errno);
            stop();
            return false;
        }
        p->rd = fds[0];
        p->wr = fds[1];
        // Only the read end: the driver's writes block (briefly) rather
        // than fail while the thread catches up.
        int fl = ::fcntl(p->rd, F_GETFL);
        if (fl < 0 || ::fcntl(p->rd, F_SETFL, fl | O_NONBLOCK) != 0) {
            error = std::string("fcntl(O_NONBLOCK) failed: ") + std::strerror(errno);
            ::close(p->rd);
            ::close(p->wr);
            stop();
            return false;
        }
        const int wr = p->wr;
        // Stored before any descriptor is redirected, so that stop() finds both ends if a later
        // step fails.
        pipes_.push_back(std::move(p));
        for (int fd : r.fds) {
            if (fd == STDERR_FILENO) {
                err_pipe_ = int(pipes_.size() - 1);
            }
            // The copy is numbered 3 or higher, so it never lands on a standard descriptor that
            // happens to be closed. stop() uses it to restore the old target.
            int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) {
                error = std::string("fcntl(F_DUPFD_CLOEXEC) failed: ") + std::strerror(errno);
                stop();
                return false;
            }
            if (::dup2(wr, fd) < 0) {
                error = "dup2 onto descriptor " + std::to_string(fd) +
                        " failed: " + std::strerror(errno);
                ::close(copy);
                stop();
                return false;
            }
            saved_.emplace_back(fd, copy);
        }
    }
    // Started last: from here on pipes_ keeps its size, which lets run() size its poll array once.
    thread_ = std::thread([this] { run(); });
    return true;
}

void DriverLog::write_log(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mu_);
    if (log_fd_ < 0) {
        return;
    }
    // Checked before writing, so one text is never split over two files. With a limit of 100 and
    // 90 bytes in the file, a text of 20 rotates first. An empty file takes even a text over the
    // limit, and limit 0 means no rotation.
    if (log_limit_ > 0 && log_size_ > 0 && log_size_ + text.size() > log_limit_) {
        // One rotation: the full file becomes FILE.1 (the one before goes),
        // a new FILE starts.
        const std::string old = log_path_ + ".1";
        std::string why;
        if (::close(log_fd_) != 0) {
            why = std::string("close failed: ") + std::strerror(errno);
        }
        // Cleared before the rename, so any failure below leaves the log closed and later texts
        // are dropped at the top.
        log_fd_ = -1;
        if (why.empty() && ::rename(log_path_.c_str(), old.c_str()) != 0) {
            why = "rename to " + old + " failed: " + std::strerror(errno);
        }
        if (why.empty()) {
            log_fd_ = ::open(log_path_.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (log_fd_ < 0) {
                why = std::string("open failed: ") + std::strerror(errno);
            }
        }
        if (!why.empty()) {
            report("zqn-host: rotating the log file " + log_path_ + ": " + why + "; log closed");
            return;
        }
        log_size_ = 0;
    }
    if (!write_all(log_fd_, text.data(), text.size())) {
        report("zqn-host: writing the log file " + log_path_ + " failed: " + std::strerror(errno) +
               "; log closed");
        ::close(log_fd_);
        log_fd_ = -1;
        return;
    }
    log_size_ += text.size();
}

void DriverLog::report(const std::string& text) {
    // Standard error may be one of our own pipes, read by this very thread:
    // never written directly while it is.
    if (err_pipe_ >= 0) {
        Pipe& p = *pipes_[size_t(err_pipe_)];
        if (p.pass != nullptr) {
            p.pass->push(text + "\n", OutputQueue::Kind::Host);
        }
        for_listener(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

void DriverLog::log_line(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(log_mu_);
        if (log_fd_ < 0) {
            return;  // no log file: nothing to make
        }
    }
    write_log(line + "\n");
}

void DriverLog::for_listener(const std::string& text) {
    if (!on_line_) {
        return;
    }
    std::lock_guard<std::mutex> lock(lines_mu_);
    lines_.push_back(text);
}

void DriverLog::pass(Pipe& p, const std::string& text, OutputQueue::Kind kind) {
    if (p.pass == nullptr) {
        return;
    }
    if (kind == OutputQueue::Kind::Host) {
        hand_over(p);
        p.pass->push(text, kind);
        return;
    }
    p.held.emplace_back(text, kind);
    p.held_bytes += text.size();
    if (p.held_bytes >= kHoldBytes) {
        hand_over(p);
    }
}

void DriverLog::hand_over(Pipe& p) {
    // Each line as it came, the writer woken once: a full queue drops and
    // counts lines.
    p.pass->push_all(p.held);
    p.held.clear();
    p.held_bytes = 0;
}

void DriverLog::flush_repeats(Pipe& p) {
    if (p.repeats == 0) {
        return;
    }
    const std::string text = p.repeats == 1 ? p.last
                                            : "zqn-host: the driver's last line repeated " +
                                                  std::to_string(p.repeats) + " more times";
    p.repeats = 0;
    pass(p, text + "\n", OutputQueue::Kind::Driver);
    for_listener(text);
}

void DriverLog::line(Pipe& p, const std::string& text) {
    log_line(text);
    if (p.have_last && text == p.last) {
        if (p.repeats++ == 0) {
            p.repeat_since = std::chrono::steady_clock::now();
        }
        return;
    }
    flush_repeats(p);
    p.have_last = true;
    p.last = text;
    pass(p, text + "\n", OutputQueue::Kind::Driver);
    for_listener(text);
}

void DriverLog::drain(Pipe& p) {
    p.readable = false;
    if (p.rd < 0 || p.eof) {
        return;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(p.rd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                p.eof = true;
            }
            break;
        }
        if (n == 0) {
            p.eof = true;
            break;
        }
        p.partial.append(buf, size_t(n));
        size_t start = 0, nl;
        while ((nl = p.partial.find('\n', start)) != std::string::npos) {
            line(p, p.partial.substr(start, nl - start));
            start = nl + 1;
        }
        p.partial.erase(0, start);
        if (p.partial.size() > kMaxLine) {
            line(p, p.partial);
            p.partial.clear();
        }
        if (size_t(n) < sizeof buf) {
            break;  // the pipe is empty now: poll says when it is not
        }
    }
    if (p.eof && !p.partial.empty()) {
        line(p, p.partial);
        p.partial.clear();
    }
}

void DriverLog::host_text(size_t route, const std::string& text) {
    host_pass(route, [&](Pipe& p) { pass(p, text, OutputQueue::Kind::Host); });
}

void DriverLog::host_later(size_t route, OutputQueue::Later later) {
    host_pass(route, [&](Pipe& p) {
        if (p.pass != nullptr) {
            hand_over(p);  // the driver's lines held until now go first
            p.pass->push_later(std::move(later), OutputQueue::Kind::Host);
        }
    });
}

void DriverLog::host_pass(size_t route, const std::function<void(Pipe&)>& hand_on) {
    std::fflush(stdout);
    std::cout.flush();
    if (route >= pipes_.size()) {
        return;
    }
    Pipe& p = *pipes_[route];
    {
        std::lock_guard<std::mutex> lock(p.mu);
        drain(p);
        flush_repeats(p);
        p.have_last = false;
        hand_on(p);
    }
    // The lines drained here go to the listener on the thread.
    if (!on_line_) {
        return;
    }
    const char c = 'l';
    ssize_t n = ::write(wake_[1], &c, 1);
    (void)n;
}

// The list is swapped out first, so the listener runs without lines_mu_ and other threads can add
// lines meanwhile.
void DriverLog::dispatch() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(lines_mu_);
        lines.swap(lines_);
    }
    if (on_line_) {
        for (const std::string& l : lines) {
            on_line_(l);
        }
    }
}

void DriverLog::run() {
    name_this_thread("zqn-driverlog");
    using clock = std::chrono::steady_clock;
    std::vector<struct pollfd> fds(pipes_.size() + 1);
    for (;;) {
        size_t open = 0;
        // No timeout unless a pipe's lines or a repeated line's count are due.
        int timeout = -1;
        const auto before = clock::now();
        auto due = [&](clock::time_point at) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(at - before).count() + 1;
            const int ms = int(std::max<long long>(0, left));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        for (size_t i = 0; i < pipes_.size(); ++i) {
            Pipe& p = *pipes_[i];
            std::lock_guard<std::mutex> lock(p.mu);
            // A pipe known to hold bytes is not polled until it is read.
            fds[i] = {p.eof || p.readable ? -1 : p.rd, POLLIN, 0};
            open += p.eof ? 0 : 1;
            if (p.repeats > 0) {
                due(p.repeat_since + kRepeatEvery);
            }
            if (p.readable) {
                due(p.readable_since + std::chrono::milliseconds(kHoldMs));
            }
        }
        if (open == 0) {
            break;
        }
        fds[pipes_.size()] = {wake_[0], POLLIN, 0};
        int r = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (r < 0 && errno != EINTR) {
            report(std::string("zqn-host: poll of the driver's output failed: ") +
                   std::strerror(errno));
            break;
        }
        if (r > 0 && fds[pipes_.size()].revents != 0) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        for (size_t i = 0; i < pipes_.size(); ++i) {
            Pipe& p = *pipes_[i];
            std::lock_guard<std::mutex> lock(p.mu);
            const auto now = clock::now();
            if (r > 0 && fds[i].fd >= 0 && fds[i].revents != 0 && !p.readable) {
                p.readable = true;
                p.readable_since = now;
            }
            if (p.readable && now - p.readable_since >= std::chrono::milliseconds(kHoldMs)) {
                drain(p);
                if (p.pass != nullptr) {
                    hand_over(p);
                }
            }
            if (p.repeats > 0 && now - p.repeat_since >= kRepeatEvery) {
                flush_repeats(p);
            }
        }
        dispatch();
    }
    for (auto& pp : pipes_) {
        std::lock_guard<std::mutex> lock(pp->mu);
        flush_repeats(*pp);
        if (pp->pass != nullptr) {
            hand_over(*pp);
        }
    }
    dispatch();
}

void DriverLog::stop() {
    // Flushed while the descriptors still lead into the pipes, so buffered text keeps its place
    // among the driver's lines.
    std::fflush(stdout);
    std::cout.flush();
    std::cerr.flush();
    for (const auto& s : saved_) {
        if (::dup2(s.second, s.first) < 0) {
            std::perror("zqn-host: dup2 restoring an output");
        }
        ::close(s.second);
    }
    saved_.clear();
    // The redirected descriptors and these write ends all keep a pipe open. Only when both are
    // gone does the thread read end of file and leave its loop, so this must come before the join.
    for (auto& p : pipes_) {
        if (p->wr >= 0) {
            ::close(p->wr);
            p->wr = -1;
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // With the thread gone, report() can write to standard error directly again.
    err_pipe_ = -1;
    for (auto& p : pipes_) {
        // host_text() may still be draining this pipe; afterwards `eof` makes drain() return at
        // once.
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->rd >= 0) {
            ::close(p->rd);
            p->rd = -1;
        }
        p->eof = true;
    }
    std::lock_guard<std::mutex> lock(log_mu_);
    if (log_fd_ >= 0) {
        ::close(log_fd_);
        log_fd_ = -1;
    }
}

}  // namespace zqnhost
