/*
 * Sends each block of the host's text to the first target that is set, chosen under one mutex: the
 * sink, else the passage, else the stdio stream picked by open(). note() and json_line() only
 * shape text and end in write(); record() ends there too unless it can hand its formatting to the
 * later callback. open() takes no lock, so it has to finish before other threads use the object.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record_format.h"
#include "stop_request.h"

namespace zqnhost {

bool Output::open(bool json, std::string& error) {
    json_ = json;
    if (!json) {
        out_ = stdout;
        return true;
    }
    int fd = ::dup(STDOUT_FILENO);
    if (fd < 0) {
        error = std::string("dup(1) failed: ") + std::strerror(errno);
        return false;
    }
    // dup() leaves close-on-exec off, so without this a program started by exec would inherit the
    // copy.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = std::string("fcntl(FD_CLOEXEC) failed: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Text still buffered in stdout has to leave while descriptor 1 is the original output; after
    // dup2 it would come out on standard error.
    std::fflush(stdout);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        error = std::string("dup2(2, 1) failed: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    out_ = ::fdopen(fd, "w");
    if (out_ == nullptr) {
        error = std::string("fdopen failed: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;
}

void Output::set_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
}

void Output::set_passage(std::function<void(const std::string&)> passage,
                         std::function<void(OutputQueue::Later)> later) {
    std::lock_guard<std::mutex> lock(mu_);
    passage_ = std::move(passage);
    later_ = std::move(later);
}

void Output::record(const QXRChargerZQN_Data_t& rec, unsigned long seq) {
    const bool json = json_;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!sink_ && later_) {
            OutputQueue::Later l;
            // Captured by value, as the closure may run after the caller's record is gone.
            l.make = [rec, seq, json] {
                return json ? zqntools::format_record_json(rec, seq)
                            : zqntools::format_record_table(rec, seq);
            };
            l.most_bytes = zqntools::record_text_most(zqntools::shown_modules(rec), json);
            later_(std::move(l));
            return;
        }
    }
    // The lock is released by now: write() takes mu_ again, and std::mutex is not recursive.
    write(json ? zqntools::format_record_json(rec, seq) : zqntools::format_record_table(rec, seq));
}

void Output::write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_) {
        sink_(text);
        return;
    }
    if (passage_) {
        passage_(text);
        return;
    }
    if (failed_) {
        return;
    }
    // fwrite may only fill the buffer, so the flush is what brings a write error to light here.
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
        failed_ = true;
        std::fprintf(stderr, "zqn-host: writing the output failed: %s; stopping\n",
                     std::strerror(errno));
        request_stop();
    }
}

void Output::json_line(const Json::Value& v) {
    // Input lines are echoed as typed: any bytes become valid JSON text.
    Json::Value valid = v;
    zqntools::make_strings_valid_utf8(valid);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    // Seven significant digits: 53.123456789 is written as 53.12346.
    b["precision"] = 7;
    write(Json::writeString(b, valid) + "\n");
}

void Output::note(const std::string& text) {
    if (json_) {
        Json::Value v(Json::objectValue);
        v["type"] = "note";
        v["text"] = text;
        json_line(v);
    } else {
        write(text + "\n");
    }
}

}  // namespace zqnhost
