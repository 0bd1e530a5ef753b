#include "driver_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "stop_request.h"

namespace zqnhost {

namespace {

// Writes all of `len` bytes; false with errno set on failure.
bool write_all(int fd, const char* data, size_t len) {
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

bool DriverLog::start(const std::vector<int>& fds, int pass_fd, const std::string& log_path,
                      std::function<void(const std::string&)> on_line, std::string& error) {
    on_line_ = std::move(on_line);
    if (!log_path.empty()) {
        log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd_ < 0) {
            error = "cannot open the log file " + log_path + ": " + std::strerror(errno);
            return false;
        }
        log_path_ = log_path;
    }
    if (pass_fd >= 0) {
        pass_ = ::fcntl(pass_fd, F_DUPFD_CLOEXEC, 3);
        if (pass_ < 0) {
            error = std::string("fcntl(F_DUPFD_CLOEXEC) failed: ") + std::strerror(errno);
            return false;
        }
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    pipe_read_ = p[0];
    pipe_write_ = p[1];
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : fds) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            error = std::string("fcntl(F_DUPFD_CLOEXEC) failed: ") + std::strerror(errno);
            stop();
            return false;
        }
        if (::dup2(pipe_write_, fd) < 0) {
            error =
                "dup2 onto descriptor " + std::to_string(fd) + " failed: " + std::strerror(errno);
            ::close(copy);
            stop();
            return false;
        }
        saved_.emplace_back(fd, copy);
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void DriverLog::write_log(const char* data, size_t len) {
    std::lock_guard<std::mutex> lock(log_mu_);
    if (log_fd_ >= 0 && !write_all(log_fd_, data, len)) {
        std::fprintf(stderr, "zqn-host: writing the log file %s failed: %s; log closed\n",
                     log_path_.c_str(), std::strerror(errno));
        ::close(log_fd_);
        log_fd_ = -1;
    }
}

void DriverLog::log_line(const std::string& line) {
    const std::string text = line + "\n";
    write_log(text.data(), text.size());
}

void DriverLog::run() {
    std::string partial;
    bool pass_failed = false;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe_read_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        if (pass_ >= 0 && !pass_failed && !write_all(pass_, buf, size_t(n))) {
            pass_failed = true;
            request_stop();
        }
        write_log(buf, size_t(n));
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            if (on_line_) {
                on_line_(partial.substr(0, nl));
            }
            partial.erase(0, nl + 1);
        }
        if (partial.size() > 65536) {
            if (on_line_) {
                on_line_(partial);
            }
            partial.clear();
        }
    }
    if (!partial.empty() && on_line_) {
        on_line_(partial);
    }
}

void DriverLog::stop() {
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
    if (pipe_write_ >= 0) {
        ::close(pipe_write_);
        pipe_write_ = -1;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (pipe_read_ >= 0) {
        ::close(pipe_read_);
        pipe_read_ = -1;
    }
    if (pass_ >= 0) {
        ::close(pass_);
        pass_ = -1;
    }
    std::lock_guard<std::mutex> lock(log_mu_);
    if (log_fd_ >= 0) {
        ::close(log_fd_);
        log_fd_ = -1;
    }
}

}  // namespace zqnhost
