/*
 * Emulates one CAN controller between a serial line and a CAN socket, with bus faults that can be
 * switched. run() cuts serial bytes into lines for serial_line(), which queues frames in mailbox_;
 * transmit() puts them on the wire once their bit time has passed. Frames from the wire go through
 * wire_frame() into inbound_ and leave as text by way of serial_out_ and flush_serial(). Both
 * directions share wire_free_, the error counters and the faults set by command(). None of this is
 * locked, so it all has to stay on the thread of run().
 */
#include "slcan/adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "cli_options.h"
#include "modsim/modsim.h"
#include "slcan/slcan_text.h"

namespace slcan {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr microseconds kBitTime{8};  // 125 kbit/s
// An attempt destroyed by an error: the frame up to its end (the ACK slot
// is near it) plus the error flag and delimiter.
constexpr int kErrorFrameBits = 14;
constexpr milliseconds kReportEvery{100};
constexpr size_t kMaxToDriver = 64 * 1024;

// Wire time of a frame (a 29-bit frame's bit count serves for both kinds).
microseconds frame_time(const struct can_frame& f) {
    // A remote frame carries no data bytes whatever its length field says, so it is timed as an
    // empty frame.
    const int len = (f.can_id & CAN_RTR_FLAG) ? 0 : f.len;
    return modsim::frame_bits(len) * kBitTime;
}

// The 14 extra bits at 8 us each make a destroyed attempt 112 us longer than a clean one.
microseconds error_time(const struct can_frame& f) {
    return frame_time(f) + kErrorFrameBits * kBitTime;
}

// Reads errno, so call it straight after the failed call, before anything else can change errno.
std::string sys_error(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

}  // namespace

Adapter::Adapter(int serial, int wire, std::FILE* log)
    : serial_(serial), wire_(wire), log_(log), t0_(Clock::now()) {}

void Adapter::logf(const char* dir, const std::string& line) {
    if (!log_)
        return;
    const double t = std::chrono::duration<double>(Clock::now() - t0_).count();
    std::fprintf(log_, "%9.3f %s %s\n", t, dir, line.c_str());
    std::fflush(log_);
}

void Adapter::to_driver(const std::string& line) {
    // The extra 1 counts the closing CR. A line that does not fit is dropped whole, so the driver
    // is not left with half a record.
    if (serial_out_.size() + line.size() + 1 > kMaxToDriver) {
        // The driver reads nothing: the line is lost, as on a real adapter.
        ++dropped_to_driver_;
        return;
    }
    serial_out_ += line;
    serial_out_ += '\r';
    logf(">", line);
}

void Adapter::report_error(char letter, Clock::time_point now, bool limit) {
    // A zero last_report_ means nothing was reported since the channel was opened, so the first
    // error passes at once. Reports without the limit also restart the 100 ms.
    if (limit && last_report_ != Clock::time_point{} && now - last_report_ < kReportEvery)
        return;
    last_report_ = now;
    to_driver(error_record(std::string(1, letter)));
}

void Adapter::update_state() {
    // The state letter is derived from the two counters, so call this after each change of them;
    // it writes a record just when the letter differs from the last one. The counters are capped
    // at 999 to stay within three digits.
    const char s = state_of(rec_, tec_);
    if (s == state_)
        return;
    state_ = s;
    to_driver(state_record(s, std::min(rec_, 999), std::min(tec_, 999)));
}

// Clears the controller but leaves the faults (short, unpowered, errors left, slow) as they are,
// since they belong to the wire and outlive a reopened channel.
void Adapter::reset_controller() {
    bus_off_ = false;
    tec_ = 0;
    rec_ = 0;
    state_ = 'a';
    mailbox_.clear();
    inbound_.clear();
    last_report_ = Clock::time_point{};
}

void Adapter::serial_line(const std::string& line, Clock::time_point now) {
    logf("<", line);
    if (line.empty())
        return;
    switch (line[0]) {
        case 'O':
            reset_controller();
            open_ = true;
            return;
        case 'C':
            // Bus-off and the counters stay as they are here; the reset comes with the next O.
            // Frames still held in either direction are lost.
            open_ = false;
            mailbox_.clear();
            inbound_.clear();
            return;
        case 'S':
            if (line != "S4")
                logf("!", "bit rate " + line + " asked; the wire runs at 125 kbit/s (S4)");
            return;
        case 'T':
        case 't':
        case 'R':
        case 'r':
            break;
        default:
            return;  // other adapter commands: nothing to do here
    }
    if (!open_ || bus_off_) {
        logf("!", std::string("frame dropped: ") + (open_ ? "bus-off" : "channel closed"));
        return;
    }
    struct can_frame f;
    if (!decode_frame(line, &f)) {
        logf("!", "not a frame line");
        return;
    }
    Clock::time_point ready = now;
    if (slow_ms_ > 0) {
        // Each frame starts its delay when the one before it has finished. With slow 100, two
        // frames read at 0 ms become ready at 100 and 200 ms.
        ready = std::max(now, last_in_ready_) + milliseconds(slow_ms_);
        last_in_ready_ = ready;
    }
    mailbox_.push_back(Timed{ready, f});
}

// Replays the attempts that have ended by now, perhaps several in one call. A destroyed frame
// stays at the front of the mailbox and is tried again from the new wire_free_, until it gets
// through or the controller goes bus-off.
void Adapter::transmit(Clock::time_point now) {
    while (open_ && !bus_off_ && !mailbox_.empty()) {
        Timed& m = mailbox_.front();
        const Clock::time_point start = std::max(wire_free_, m.ready);
        // Tested anew on each call, so a fault switched while a frame is on the wire still hits
        // that frame.
        const bool hit = short_ || unpowered_ || errors_left_ > 0;
        const Clock::time_point end = start + (hit ? error_time(m.frame) : frame_time(m.frame));
        if (end > now)
            return;
        // Advances to the end of the attempt, not to now, so a late wake-up does not stretch the
        // timing of the frames behind it.
        wire_free_ = end;
        // The short comes first, then missing power, then the counted errors; errors_left_ is not
        // used up while one of the first two is on.
        if (short_) {
            tec_ += 8;
            report_error('b', now, true);
        } else if (unpowered_) {
            // An error-passive transmitter's ACK error leaves its counter.
            if (tec_ < 128)
                tec_ += 8;
            report_error('a', now, true);
        } else if (errors_left_ > 0) {
            --errors_left_;
            tec_ += 8;
            report_error(error_kind_, now, false);
        } else {
            if (send(wire_, &m.frame, sizeof m.frame, MSG_DONTWAIT) != sizeof m.frame)
                logf("!", sys_error("write on the wire"));
            ++sent_;
            mailbox_.pop_front();
            if (tec_ > 0)
                --tec_;
            update_state();
            continue;
        }
        // From zero, the 32nd failed attempt reaches 256. Successes lower the counter by 1, so a
        // step can also overshoot, as 250 + 8 = 258, which is brought back to 256. The state is
        // reported before the queues are dropped.
        if (tec_ > 255) {
            tec_ = 256;
            update_state();
            bus_off_ = true;
            mailbox_.clear();
            inbound_.clear();
            logf("!", "bus-off: frames dropped until the channel is closed and opened");
            return;
        }
        update_state();
    }
}

void Adapter::wire_frame(const struct can_frame& f, Clock::time_point now) {
    if (!open_ || bus_off_)
        return;
    // A frame that arrives now has kept the wire busy until now, so our next attempt cannot start
    // earlier.
    wire_free_ = std::max(wire_free_, now);
    Clock::time_point ready = now;
    if (errors_left_ > 0) {
        // Destroyed once; the module sends it again.
        --errors_left_;
        // The counter goes up for the destroyed attempt and down again for the repeat below. The
        // state is checked after both steps, so a limit crossed for a moment is reported too.
        ++rec_;
        report_error(error_kind_, now, false);
        update_state();
        // The driver gets the frame after the time of the destroyed attempt and the repeat, and
        // our own frames wait just as long.
        ready += error_time(f) + frame_time(f);
        wire_free_ = std::max(wire_free_, ready);
    }
    if (rec_ > 0)
        --rec_;
    update_state();
    if (slow_ms_ > 0) {
        // Same queueing as in serial_line(), but with its own clock, so the two directions do not
        // slow each other down.
        ready = std::max(ready, last_out_ready_) + milliseconds(slow_ms_);
        last_out_ready_ = ready;
    }
    ++received_;
    inbound_.push_back(Timed{ready, f});
}

std::string Adapter::status() const {
    std::ostringstream s;
    // "held" counts the frames waiting for the wire; those on their way to the driver are not
    // included.
    s << "status " << (open_ ? "open" : "closed") << " state " << state_ << " rx_errors " << rec_
      << " tx_errors " << tec_ << " unpowered " << (unpowered_ ? "on" : "off") << " short "
      << (short_ ? "on" : "off") << " errors_left " << errors_left_ << " slow " << slow_ms_
      << " held " << mailbox_.size() << " sent " << sent_ << " received " << received_
      << " lost_to_driver " << dropped_to_driver_;
    return s.str();
}

std::string Adapter::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    std::string reply;
    long long n = 0;
    if (w.empty()) {
        return "error empty command";
    } else if (w[0] == "unpowered" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        // Frames held meanwhile stay in the mailbox, so after "off" transmit() sends them without
        // help from the driver.
        unpowered_ = w[1] == "on";
        reply = "ok unpowered " + w[1];
    } else if (w[0] == "busoff" && w.size() == 1) {
        short_ = true;
        reply = "ok busoff";
        // The short shows at once, also with nothing to send: the
        // controller's next attempt meets it.
        if (open_ && !bus_off_ && mailbox_.empty()) {
            struct can_frame none;
            std::memset(&none, 0, sizeof none);
            while (!bus_off_) {
                tec_ += 8;
                if (tec_ > 255) {
                    tec_ = 256;
                    bus_off_ = true;
                    inbound_.clear();
                }
                if (tec_ == 8)
                    to_driver(error_record("b"));
                update_state();
            }
        }
    } else if (w[0] == "recover" && w.size() == 1) {
        // Ends the short but leaves bus_off_ set; serial_line() clears it on O.
        short_ = false;
        reply =
            bus_off_ ? "ok recover (bus-off until the channel is closed and opened)" : "ok recover";
    } else if (w[0] == "errors" && w.size() == 3 &&
               (w[1] == "stuff" || w[1] == "crc" || w[1] == "form") &&
               zqncli::parse_whole(w[2].c_str(), 0, 1000, n)) {
        error_kind_ = w[1] == "stuff" ? 's' : w[1] == "crc" ? 'c' : 'f';
        errors_left_ = static_cast<int>(n);
        reply = "ok errors " + w[1] + " " + w[2];
    } else if (w[0] == "slow" && w.size() == 2 && zqncli::parse_whole(w[1].c_str(), 0, 60000, n)) {
        slow_ms_ = static_cast<int>(n);
        reply = "ok slow " + w[1];
    } else if (w[0] == "status" && w.size() == 1) {
        return status();
    } else {
        return "error unknown command '" + line +
               "' (unpowered on|off, busoff, recover, errors stuff|crc|form N, slow MS, status)";
    }
    // Drops the leading "ok " from the logged text. The status and error replies have returned
    // before this point.
    logf("!", reply.substr(3));
    return reply;
}

bool Adapter::flush_serial(std::string* error) {
    while (!serial_out_.empty()) {
        ssize_t n =
            send(serial_, serial_out_.data(), serial_out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // The serial side may be something other than a socket, such as a tty, where send() fails
        // with ENOTSOCK and a plain write does the job.
        if (n < 0 && errno == ENOTSOCK)
            n = write(serial_, serial_out_.data(), serial_out_.size());
        if (n < 0) {
            // A full line is not a failure: the rest stays in serial_out_, and run() waits for
            // POLLOUT.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            if (errno == EINTR)
                continue;
            if (error)
                *error = sys_error("write to the serial line");
            return false;
        }
        // A partial write removes just the bytes taken; the loop tries the rest.
        serial_out_.erase(0, static_cast<size_t>(n));
    }
    return true;
}

bool Adapter::run(int control_in, int control_out, std::string* error) {
    const int fl = fcntl(serial_, F_GETFL);
    // read() and write() have no per-call flag like MSG_DONTWAIT, so the descriptor itself must
    // not block, or a stalled driver would stop the wire as well.
    if (fl < 0 || fcntl(serial_, F_SETFL, fl | O_NONBLOCK) < 0) {
        if (error)
            *error = sys_error("fcntl(O_NONBLOCK) on the serial line");
        return false;
    }
    std::string control_buf;
    for (;;) {
        Clock::time_point now = Clock::now();
        // Lines already read, while the mailbox takes them.
        for (;;) {
            // The limit counts while the channel is open and on the bus. Otherwise lines are read
            // on, so that C and O can get through.
            if (open_ && !bus_off_ && mailbox_.size() >= kMailbox)
                break;
            // A BEL ends a line just as a CR does.
            const size_t end = serial_in_.find_first_of("\r\a");
            if (end == std::string::npos)
                break;
            const std::string line = serial_in_.substr(0, end);
            serial_in_.erase(0, end + 1);
            serial_line(line, now);
        }
        transmit(now);
        // Only the front is tested, so frames keep their order even when a later one is ready
        // sooner, for example after slow was lowered.
        while (!inbound_.empty() && inbound_.front().ready <= now) {
            to_driver(encode_frame(inbound_.front().frame));
            inbound_.pop_front();
        }
        if (!flush_serial(error))
            return false;
        // The mailbox may have emptied while lines wait that it can take now
        // (the transmitter ran late): take them before sleeping.
        const bool line_waits = serial_in_.find_first_of("\r\a") != std::string::npos;
        if (line_waits && !(open_ && !bus_off_ && mailbox_.size() >= kMailbox))
            continue;

        // The next moment something is due.
        Clock::time_point due = Clock::time_point::max();
        // Must give the same end time as transmit(). An earlier one would make the loop spin, a
        // later one would delay the frame.
        if (open_ && !bus_off_ && !mailbox_.empty()) {
            const Timed& m = mailbox_.front();
            const bool hit = short_ || unpowered_ || errors_left_ > 0;
            due = std::max(wire_free_, m.ready) + (hit ? error_time(m.frame) : frame_time(m.frame));
        }
        if (!inbound_.empty())
            due = std::min(due, inbound_.front().ready);

        // A complete line still waiting here means the mailbox is full, so no more is read and the
        // driver feels the back-pressure.
        const bool want_serial = serial_in_.find_first_of("\r\a") == std::string::npos;
        struct pollfd fds[3];
        fds[0] = {
            serial_,
            static_cast<short>((want_serial ? POLLIN : 0) | (serial_out_.empty() ? 0 : POLLOUT)),
            0};
        fds[1] = {wire_, POLLIN, 0};
        fds[2] = {control_in, POLLIN, 0};
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (due != Clock::time_point::max()) {
            // A moment already past becomes a zero wait, as ppoll refuses a negative time. With
            // nothing due, the null pointer waits without limit. Nanoseconds are used because a
            // bit lasts just 8 us.
            const auto wait = std::max(Clock::duration::zero(), due - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            ts.tv_sec = ns / 1000000000;
            ts.tv_nsec = ns % 1000000000;
            tsp = &ts;
        }
        if (ppoll(fds, control_in >= 0 ? 3 : 2, tsp, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = sys_error("ppoll");
            return false;
        }
        // Time has passed in ppoll, so the frames read below need a fresh stamp.
        now = Clock::now();
        // POLLHUP and POLLERR arrive even when POLLIN was not asked for; the read then tells a
        // closed line from a failure.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A little at a time: what stays unread backs up in the driver.
            char buf[64];
            const ssize_t n = read(serial_, buf, sizeof buf);
            if (n == 0)
                return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                if (errno == ECONNRESET)
                    return true;
                if (error)
                    *error = sys_error("read from the serial line");
                return false;
            }
            if (n > 0)
                serial_in_.append(buf, static_cast<size_t>(n));
        }
        if (fds[1].revents & POLLIN) {
            struct can_frame f;
            // Takes all frames queued on the socket, not one per wake-up.
            while (recv(wire_, &f, sizeof f, MSG_DONTWAIT) == sizeof f)
                wire_frame(f, now);
        }
        if (control_in >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            char buf[256];
            const ssize_t n = read(control_in, buf, sizeof buf);
            if (n <= 0) {
                control_in = -1;  // the controls went away; the adapter runs on
            } else {
                control_buf.append(buf, static_cast<size_t>(n));
                size_t nl;
                // Either character ends a command, so CR LF leaves an empty one, skipped below. An
                // unfinished command stays in control_buf for the next read.
                while ((nl = control_buf.find_first_of("\r\n")) != std::string::npos) {
                    const std::string cmd = control_buf.substr(0, nl);
                    control_buf.erase(0, nl + 1);
                    if (cmd.find_first_not_of(" \t") == std::string::npos)
                        continue;
                    const std::string reply = command(cmd) + "\n";
                    if (control_out >= 0 && write(control_out, reply.data(), reply.size()) < 0)
                        logf("!", sys_error("write of a control reply"));
                }
            }
        }
    }
}

}  // namespace slcan
