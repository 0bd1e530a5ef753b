/*
 * Feeds one ListenModel from a live CAN interface or from a recorded log, and lets a Sink show the
 * result in the curses view or as lines on standard output. Live frames pass through a StampOrder
 * before they reach the model; a log is read whole, sorted by time and then played at the chosen
 * speed. Both loops hand the model its input first and call the Sink after, since the Sink prints
 * what the model has gained since the last call. A raised stop flag or a false return from the
 * Sink ends either loop.
 */
#include "listen_run.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "can_listener.h"
#include "candump_line.h"
#include "listen_lines.h"
#include "listen_model.h"
#include "listen_view.h"
#include "report.h"
#include "stamp_order.h"

namespace zqndecode {

namespace {

// Same unit and epoch as the frame times, so it can stand in for a missing receive stamp; the
// replay uses only differences of it.
int64_t wall_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Where the model goes: the terminal's view, or lines on standard output.
class Sink {
  public:
    // JSON output, or a standard output that is no terminal, forces line mode. The view is built
    // either way but takes the terminal only in start().
    Sink(const ListenModel& m, const ListenOptions& o, const std::string& title)
        : m_(m),
          json_(o.json),
          lines_(o.lines || o.json || !isatty(STDOUT_FILENO)),
          view_(m, title) {}

    bool start(std::string& error) {
        if (lines_) {
            return true;
        }
        return view_.start(error);
    }
    // New events (and a table once per polling round) in line mode; keys
    // and drawing at the terminal. False once the person quit or output
    // failed.
    bool step(int wait_ms) {
        if (!lines_) {
            return view_.step(wait_ms);
        }
        if (wait_ms > 0) {
            ::usleep(useconds_t(wait_ms) * 1000);
        }
        return flush();
    }
    bool flush(bool table = false) {
        if (!lines_) {
            return true;
        }
        const auto& ev = m_.events();
        // The deque drops old events, so the start is found by counting back from its end. With 5
        // noted, 3 printed and 4 kept, fresh is 2 and k starts at 2; with 10 fresh and 4 kept,
        // min() makes k start at 0.
        const uint64_t fresh = m_.events_noted() - printed_;
        for (size_t k = ev.size() - std::min<size_t>(ev.size(), size_t(fresh)); k < ev.size();
             ++k) {
            if (std::printf("%s\n", event_line(ev[k], json_).c_str()) < 0) {
                return false;
            }
        }
        printed_ = m_.events_noted();
        if (table || m_.rounds() != rounds_) {
            rounds_ = m_.rounds();
            if (std::printf("%s\n", table_line(m_, json_).c_str()) < 0) {
                return false;
            }
        }
        // Flushed on each call so that a reader on a pipe sees the lines at once, and because a
        // failed write may show only here: printf() can succeed by filling the buffer.
        if (std::fflush(stdout) != 0) {
            std::perror("zqn-decode: fflush standard output");
            return false;
        }
        return true;
    }
    bool lines() const { return lines_; }
    ListenView& view() { return view_; }
    void stop() { view_.stop(); }

  private:
    const ListenModel& m_;
    bool json_, lines_;
    ListenView view_;
    uint64_t printed_ = 0;
    unsigned rounds_ = 0;
};

int run_live(const ListenOptions& o, volatile std::sig_atomic_t& stop) {
    CanListener can(o.ifname);
    std::string error;
    if (!can.open(error)) {
        std::fprintf(stderr, "zqn-decode: %s\n", error.c_str());
        return 1;
    }
    ListenModel model(o.ifname);
    Sink sink(model, o, "zqn-decode --view " + o.ifname + ": listening");
    if (!sink.start(error)) {
        std::fprintf(stderr, "zqn-decode: %s\n", error.c_str());
        return 1;
    }
    if (sink.lines()) {
        std::fprintf(stderr, "zqn-decode: listening on %s (sends nothing)\n", o.ifname.c_str());
    }
    // Frames in the order of their receive stamps, as the scrolling mode.
    StampOrder order(50000);
    int status = 0;
    while (!stop) {
        struct can_frame f;
        std::memset(&f, 0, sizeof f);
        int64_t stamp = 0;
        // A result that is neither Frame nor Failed goes on through the loop, so link notes, held
        // frames, timeouts and keys are served on a quiet bus too.
        const CanListener::Got got = can.read(f, stamp, error);
        const int64_t now = wall_us();
        // Taken before the failure check, so that a link event that came with the failed read
        // still reaches the model and the final flush.
        for (const LinkNote& n : can.take_notes()) {
            model.link(n.what == LinkNote::Down   ? Link::Down
                       : n.what == LinkNote::Gone ? Link::Gone
                                                  : Link::Back,
                       n.t_us, n.ifindex);
        }
        if (got == CanListener::Got::Failed) {
            // The terminal is given back before the message is written, or curses would hide it;
            // the second stop() below then does nothing.
            sink.stop();
            std::fprintf(stderr, "zqn-decode: %s\n", error.c_str());
            status = 1;
            break;
        }
        if (got == CanListener::Got::Frame) {
            FrameIn in;
            in.t_us = stamp != 0 ? stamp : now;
            in.ifname = o.ifname;
            in.frame = f;
            order.push(in);
        }
        for (const FrameIn& in : order.due(now)) {
            model.frame(in.frame, in.t_us);
        }
        // Not simply `now`: frames may still be held in `order`, and judging timeouts past them
        // could report an answer missing that has already arrived.
        model.tick(order.settled(now));
        if (!sink.step(0)) {
            break;
        }
    }
    // Frames still held when the loop ends go to the model before the last events and table are
    // printed.
    for (const FrameIn& in : order.rest()) {
        model.frame(in.frame, in.t_us);
    }
    if (!sink.flush(true)) {
        status = 1;
    }
    sink.stop();
    return status;
}

// `frame` is filled only when `ok` is true, `bad` only when it is false.
struct LogItem {
    int64_t t_us = 0;
    bool ok = false;
    struct can_frame frame;
    std::string bad;
};

int run_replay(const ListenOptions& o, volatile std::sig_atomic_t& stop) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (o.replay_path != "-") {
        file.open(o.replay_path);
        if (!file) {
            std::fprintf(stderr, "zqn-decode: open %s: %s\n", o.replay_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
        in = &file;
    }
    std::vector<LogItem> items;
    std::string line, ifname;
    unsigned no = 0;
    int64_t last_t = 0;
    while (std::getline(*in, line)) {
        ++no;
        cantext::LogLine ll;
        std::string error;
        LogItem it;
        if (cantext::parse_line(line, ll, error)) {
            it.ok = true;
            it.t_us = last_t = int64_t(ll.ts.tv_sec) * 1000000 + ll.ts.tv_usec;
            it.frame = ll.frame;
            if (ifname.empty()) {
                ifname = ll.ifname;
            }
        } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
            // Blank lines are dropped but already counted in `no`, so the numbers in messages
            // match the capture.
            continue;
        } else {
            // A bad line has no time of its own and takes that of the last good line, which keeps
            // it in place through the sort.
            it.t_us = last_t;
            it.bad = "line " + std::to_string(no) + " of the capture: " + error;
        }
        items.push_back(it);
    }
    if (in->bad()) {
        std::fprintf(stderr, "zqn-decode: read %s: %s\n", o.replay_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Stable, because lines with equal times must keep their order in the capture: a request and
    // its answer may share a stamp.
    std::stable_sort(items.begin(), items.end(),
                     [](const LogItem& a, const LogItem& b) { return a.t_us < b.t_us; });
    // Lines before the first frame take its time.
    int64_t first = 0;
    for (const LogItem& it : items) {
        if (it.ok) {
            first = it.t_us;
            break;
        }
    }
    ListenModel model(ifname.empty() ? "can0" : ifname);
    Sink sink(model, o, "zqn-decode --replay " + o.replay_path + ": a recorded session");
    std::string error;
    if (!sink.start(error)) {
        std::fprintf(stderr, "zqn-decode: %s\n", error.c_str());
        return 1;
    }
    const int64_t wall0 = wall_us();
    bool quit = false;
    for (const LogItem& it : items) {
        const int64_t t = it.t_us < first ? first : it.t_us;
        // Wait for the frame's time at the chosen speed, the view live.
        while (o.speed > 0 && !stop && !quit) {
            // Log time reached so far: at speed 10, 2 s of wall time is 20 s into the log. Speed 0
            // skips this loop, so nothing is divided by zero.
            const int64_t played = first + (wall_us() - wall0) * o.speed;
            if (played >= t) {
                break;
            }
            model.tick(played);
            // The rest of the log time turned into real milliseconds: 5 s left at speed 10 gives
            // 500. The cap of 100 keeps the view and the stop flag served; the floor of 1 prevents
            // a busy loop.
            const int64_t left_ms = (t - played) / o.speed / 1000;
            quit = !sink.step(int(std::min<int64_t>(std::max<int64_t>(left_ms, 1), 100)));
        }
        if (stop || quit) {
            break;
        }
        if (it.ok) {
            model.frame(it.frame, t);
        } else {
            model.bad_input(it.bad, t);
        }
        if (o.speed == 0 && !sink.lines()) {
            quit = !sink.step(0);
        } else if (sink.lines() && !sink.flush()) {
            // Printing after each item keeps events from leaving the model's deque before they are
            // written.
            quit = true;
        }
    }
    int status = 0;
    if (sink.lines()) {
        if (!sink.flush(true)) {
            status = 1;
        }
    } else if (!stop && !quit) {
        // The end of the capture: the view stays until the person quits.
        sink.view().set_status("replay ended at " + clock_text(model.now_us()) + ": q quits");
        // Forced, so that the status line shows at once despite the redraw limit. The loop below
        // no longer calls tick(), so the model's time stays at the end of the log.
        sink.view().step(0, true);
        while (!stop && sink.view().step(200)) {
        }
    }
    sink.stop();
    return status;
}

}  // namespace

int run_listen(const ListenOptions& o, volatile std::sig_atomic_t& stop) {
    return o.replay_path.empty() ? run_live(o, stop) : run_replay(o, stop);
}

}  // namespace zqndecode
