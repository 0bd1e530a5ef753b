/*
 * Records program output as tagged lines by swapping the buffers of std::cout and std::cerr and
 * pointing descriptors 1 and 2 at temporary files. Stream pieces and flushes arrive through
 * piece() and flush(), while C stdio text is picked up from the files by read_descriptors(), which
 * runs first in each of them so that earlier stdio lines come out ahead. Finished lines from both
 * routes pass through emit(). The entry points take mu_, which is not recursive; emit(), kept()
 * and the descriptor readers rely on the caller holding it.
 */
#include "log_transcript.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "driver_lines.h"

namespace {

// "[RECV] Timeout (>N ms)" with N as '#'; any other line unchanged.
std::string normalised(const std::string& line) {
    if (line.rfind(driverlines::kRecvTimeoutHead, 0) != 0) {
        return line;
    }
    // The head's terminating NUL is not counted, so end lands on the first digit; for ">300 ms)"
    // the loop skips "300" and " ms)" is kept after the '#'.
    size_t end = sizeof driverlines::kRecvTimeoutHead - 1;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
        ++end;
    }
    return std::string(driverlines::kRecvTimeoutHead) + "#" + line.substr(end);
}

}  // namespace

bool LogTranscript::start(const std::string& tmp_dir, std::string& why) {
    // Text buffered before the capture must reach the original descriptors, or it would turn up in
    // the transcript.
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    for (int i = 0; i < 2; ++i) {
        std::string path = tmp_dir + "/transcript-fd" + std::to_string(i + 1) + "-XXXXXX";
        file_fd_[i] = mkstemp(&path[0]);
        if (file_fd_[i] < 0) {
            why = "mkstemp(" + path + "): " + std::strerror(errno);
            return false;
        }
        // The nameless file lives on until its descriptors are closed, so nothing is left in
        // tmp_dir.
        if (unlink(path.c_str()) != 0) {
            why = "unlink(" + path + "): " + std::strerror(errno);
            return false;
        }
        saved_fd_[i] = dup(i + 1);
        if (saved_fd_[i] < 0 || dup2(file_fd_[i], i + 1) < 0) {
            why = std::string("dup/dup2: ") + std::strerror(errno);
            return false;
        }
        done_[i] = 0;
        partial_[i].clear();
    }
    saved_out_ = std::cout.rdbuf(&out_buf_);
    saved_err_ = std::cerr.rdbuf(&err_buf_);
    running_ = true;
    return true;
}

void LogTranscript::stop() {
    if (!running_) {
        return;
    }
    // Pushes buffered stdio text into the files before the last read below.
    std::fflush(stdout);
    std::fflush(stderr);
    {
        std::lock_guard<std::mutex> lock(mu_);
        read_descriptors();
        for (auto& o : open_) {
            // flush() leaves emptied entries in the map; only an entry with text or a pending line
            // end, which may be a blank line, still has something to show.
            if (!o.second.text.empty() || o.second.ended) {
                emit(o.first.first, o.second.text, false);
            }
        }
        open_.clear();
        for (int i = 0; i < 2; ++i) {
            if (!partial_[i].empty()) {
                emit(i == 0 ? "stdout" : "stderr", partial_[i], false);
                partial_[i].clear();
            }
        }
    }
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
    for (int i = 0; i < 2; ++i) {
        dup2(saved_fd_[i], i + 1);
        close(saved_fd_[i]);
        close(file_fd_[i]);
    }
    running_ = false;
}

void LogTranscript::note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    read_descriptors();
    text_ += line + "\n";
    // A timeout line after the note is shown again, even if it equals the one before it.
    last_timeout_line_.clear();
}

void LogTranscript::keep_only_this_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    only_one_thread_ = true;
    only_ = std::this_thread::get_id();
}

void LogTranscript::keep_all_threads() {
    std::lock_guard<std::mutex> lock(mu_);
    only_one_thread_ = false;
}

bool LogTranscript::kept() const {
    return !only_one_thread_ || std::this_thread::get_id() == only_;
}

void LogTranscript::piece(const char* stream, const char* s, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    read_descriptors();
    // The thread filter comes after the descriptor read because text in the files carries no
    // thread id, so stdio lines are kept whoever wrote them.
    if (!kept()) {
        return;
    }
    Open& o = open_[Key(stream, std::this_thread::get_id())];
    for (size_t i = 0; i < n; ++i) {
        if (o.ended) {
            // Written on without a flush after the line end.
            emit(stream, o.text, false);
            o.text.clear();
            o.ended = false;
        }
        if (s[i] == '\n') {
            o.ended = true;
        } else {
            o.text += s[i];
        }
    }
}

void LogTranscript::flush(const char* stream) {
    std::lock_guard<std::mutex> lock(mu_);
    read_descriptors();
    if (!kept()) {
        return;
    }
    auto it = open_.find(Key(stream, std::this_thread::get_id()));
    // A flush in mid-line emits nothing, and the line stays open for later pieces.
    if (it != open_.end() && it->second.ended) {
        emit(stream, it->second.text, true);
        it->second.text.clear();
        it->second.ended = false;
    }
}

void LogTranscript::emit(const std::string& stream, const std::string& line, bool flushed) {
    const std::string shown = stream + (flushed ? "| " : "~ ") + normalised(line);
    if (line.rfind(driverlines::kRecvTimeoutHead, 0) == 0) {
        // The comparison includes stream and flush mark, so only identical neighbours collapse:
        // waits of 100 and 80 ms both become '#' and give one line.
        if (shown == last_timeout_line_) {
            return;
        }
        last_timeout_line_ = shown;
    } else {
        last_timeout_line_.clear();
    }
    text_ += shown + "\n";
}

void LogTranscript::read_descriptors() {
    if (!running_) {
        return;
    }
    read_descriptor(file_fd_[0], done_[0], partial_[0], "stdout");
    read_descriptor(file_fd_[1], done_[1], partial_[1], "stderr");
}

// C stdio writes its lines whole (printf is flushed after its line, perror
// writes unbuffered), so a line counts as flushed once it is in the file.
void LogTranscript::read_descriptor(int fd, off_t& done, std::string& partial, const char* stream) {
    char buf[4096];
    for (;;) {
        // pread leaves the file offset alone, which descriptors 1 and 2 share through dup2 and
        // write at.
        const ssize_t n = pread(fd, buf, sizeof buf, done);
        if (n <= 0) {
            return;
        }
        done += n;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                emit(stream, partial, true);
                partial.clear();
            } else {
                partial += buf[i];
            }
        }
    }
}
