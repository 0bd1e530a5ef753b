#include "output_queue.h"
#include "thread_name.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <json/json.h>

#include "stop_request.h"

namespace zqnhost {

namespace {

// At most this much per write after poll said the output takes some: a pipe
// that is not full takes it whole (PIPE_BUF), so the writer does not sit in
// write() while the reader is stalled.
const size_t kWriteChunk = 4096;

// Counts newlines, but at least one line: "a\nb\n" gives 2 and "a" gives 1.
unsigned long lines_in(const std::string& text) {
    unsigned long n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n == 0 ? 1 : n;
}

}  // namespace

// Shared with the writer thread, so a writer left behind at the stop (stuck
// in the output) never touches freed memory.
struct OutputQueue::State {
    // An entry is text, text to be made (`make`), or a gap: where lines
    // were dropped.
    struct Entry {
        std::string text;
        std::function<std::string()> make;
        size_t bytes = 0;  // what it counts against the limit
        unsigned long gap_driver = 0;
        unsigned long gap_host = 0;
        bool gap() const { return text.empty() && !make; }
    };

    int fd = -1;
    int wake[2] = {-1, -1};
    size_t limit = 0;
    bool stop_on_failure = true;
    Notice notice;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Entry> q;
    // Sum of the text sizes in `q`. An entry leaves the sum when the writer takes it, so the text
    // being written is not held against `limit`.
    size_t bytes = 0;
    bool started = false;
    bool stopping = false;
    bool given_up = false;  // failed or abandoned: nothing more is taken
    int grace_ms = 0;
    bool writer_done = false;
    std::condition_variable done_cv;
    std::atomic<unsigned long> dropped_driver{0};
    std::atomic<unsigned long> dropped_host{0};
    // Atomic because the writer stores it without holding `mu`, while stop() reads it from another
    // thread.
    std::atomic<std::chrono::steady_clock::time_point> progress_at{
        std::chrono::steady_clock::time_point()};

    // Runs when the last owner, queue object or writer thread, lets go. The writer sets `fd` to -1
    // after its own close, so it is not closed twice.
    ~State() {
        for (int f : {fd, wake[0], wake[1]}) {
            if (f >= 0) {
                ::close(f);
            }
        }
    }

    // The condition variable reaches only a writer waiting for entries; one blocked in poll()
    // needs this byte in the pipe.
    void wake_writer() {
        const char c = 'w';
        ssize_t n = ::write(wake[1], &c, 1);
        (void)n;  // a full pipe already wakes the writer
    }

    // Writes `text` whole. False when the output failed or was abandoned at
    // the stop (no progress within the grace).
    bool write_out(const std::string& text) {
        using clock = std::chrono::steady_clock;
        size_t off = 0;
        auto last_progress = clock::now();
        while (off < text.size()) {
            // Without a stop the writer waits for the reader as long as it takes; stop() ends such
            // a wait through the pipe.
            int timeout = -1;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (stopping) {
                    // The grace runs from the last progress on this text, not from stop(). With
                    // 2000 ms of grace, a writer stalled for 1500 ms gets 500 ms more, and one
                    // stalled for 5 seconds gives up at once.
                    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      clock::now() - last_progress)
                                      .count();
                    if (waited >= grace_ms) {
                        return false;
                    }
                    timeout = int(grace_ms - waited);
                }
            }
            struct pollfd p[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
            int r = ::poll(p, 2, timeout);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("poll");
                return false;
            }
            if (p[1].revents != 0) {
                char buf[64];
                // Emptied completely, since a leftover byte would make the next poll() return
                // immediately; the read end is non-blocking, so the loop ends.
                while (::read(wake[0], buf, sizeof buf) > 0) {
                }
            }
            // Only the wake pipe fired: go round again to see `stopping` and set a timeout.
            if (p[0].revents == 0) {
                continue;
            }
            const size_t len = std::min(kWriteChunk, text.size() - off);
            ssize_t n = ::write(fd, text.data() + off, len);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                fail("write");
                return false;
            }
            // A write may take only part of the chunk; the next pass goes on from there.
            off += size_t(n);
            last_progress = clock::now();
            progress_at.store(last_progress);
        }
        return true;
    }

    // Takes `mu` itself, so the caller must not hold it. errno is saved first because the steps
    // below may change it.
    void fail(const char* call) {
        const int err = errno;
        {
            std::lock_guard<std::mutex> lock(mu);
            given_up = true;
            q.clear();
            bytes = 0;
        }
        if (stop_on_failure) {
            std::fprintf(stderr, "zqn-host: writing the output failed: %s() %s; stopping\n", call,
                         std::strerror(err));
            std::fflush(stderr);
            request_stop();
        }
    }

    void run() {
        name_this_thread("zqn-output");
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            cv.wait(lock, [this] { return !q.empty() || stopping; });
            if (q.empty() || given_up) {
                break;
            }
            // What waits, in order, up to about one write's worth: a burst of
            // lines costs a write or two, not a poll and a write each.
            std::vector<Entry> batch;
            size_t batch_bytes = 0;
            while (!q.empty() && (batch.empty() || batch_bytes + q.front().bytes <= kWriteChunk)) {
                batch_bytes += q.front().bytes;
                bytes -= q.front().bytes;
                batch.push_back(std::move(q.front()));
                q.pop_front();
            }
            lock.unlock();
            std::string text;
            for (Entry& e : batch) {
                text += e.make ? e.make() : e.gap() ? notice(e.gap_driver, e.gap_host) : e.text;
            }
            batch.clear();
            bool ok = write_out(text);
            lock.lock();
            if (!ok) {
                given_up = true;
                q.clear();
                bytes = 0;
                break;
            }
        }
        // The output is ours no more: a reader sees its end once the
        // program's other copies are closed.
        if (::close(fd) != 0 && stop_on_failure) {
            std::perror("zqn-host: close of the output");
        }
        fd = -1;
        writer_done = true;
        done_cv.notify_all();
    }
};

OutputQueue::OutputQueue() : s_(std::make_shared<State>()) {}

// Does nothing if the queue was never started or has already been stopped.
OutputQueue::~OutputQueue() {
    stop(2000);
}

bool OutputQueue::start(int fd, size_t limit, bool stop_on_failure, Notice notice,
                        std::string& error) {
    // The queue writes to its own copy, so the caller keeps ownership of `fd`. The 3 keeps the
    // copy off the standard descriptors 0 to 2.
    s_->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (s_->fd < 0) {
        error = std::string("fcntl(F_DUPFD_CLOEXEC) failed: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(s_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    // These fields are filled in before the thread exists, which lets the writer read them without
    // the lock.
    s_->limit = limit;
    s_->stop_on_failure = stop_on_failure;
    s_->notice = notice ? std::move(notice) : Notice(&OutputQueue::plain_notice);
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->started = true;
    }
    // The thread holds its own reference, so State outlives this object if the writer is left
    // behind.
    std::shared_ptr<State> s = s_;
    std::thread([s] { s->run(); }).detach();
    return true;
}

bool OutputQueue::push(std::string text, Kind kind) {
    if (text.empty()) {
        return true;
    }
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mu);
    const bool taken = take(s, std::move(text), kind);
    s.cv.notify_one();
    return taken;
}

void OutputQueue::push_all(std::vector<std::pair<std::string, Kind>>& texts) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& t : texts) {
        if (!t.first.empty()) {
            take(s, std::move(t.first), t.second);
        }
    }
    s.cv.notify_one();
}

// Queues `text`, or counts it dropped; `s.mu` held.
bool OutputQueue::take(State& s, std::string text, Kind kind) {
    if (!s.started || s.stopping || s.given_up) {
        return false;
    }
    if (s.bytes + text.size() > s.limit) {
        const unsigned long n = kind == Kind::Driver ? 1 : lines_in(text);
        (kind == Kind::Driver ? s.dropped_driver : s.dropped_host).fetch_add(n);
        if (s.q.empty() || !s.q.back().gap()) {
            s.q.push_back(State::Entry());
        }
        (kind == Kind::Driver ? s.q.back().gap_driver : s.q.back().gap_host) += n;
        return false;
    }
    s.bytes += text.size();
    State::Entry e;
    e.bytes = text.size();
    e.text = std::move(text);
    s.q.push_back(std::move(e));
    return true;
}

bool OutputQueue::push_later(Later later, Kind kind) {
    State& s = *s_;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.started || s.stopping || s.given_up) {
            return false;
        }
        if (s.bytes + later.most_bytes <= s.limit) {
            s.bytes += later.most_bytes;
            State::Entry e;
            e.bytes = later.most_bytes;
            e.make = std::move(later.make);
            s.q.push_back(std::move(e));
            s.cv.notify_one();
            return true;
        }
    }
    return push(later.make(), kind);
}

void OutputQueue::stop(int grace_ms) {
    State& s = *s_;
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.started || s.stopping) {
        return;
    }
    // Set before both wake-ups, so a writer woken by either sees the stop and the grace.
    s.stopping = true;
    s.grace_ms = grace_ms;
    // Restarted here, so time spent idle before the stop does not count as a stall below.
    s.progress_at.store(std::chrono::steady_clock::now());
    s.cv.notify_one();
    s.wake_writer();
    // The writer gives up by itself after the grace without progress; a
    // writer stuck inside write() (a terminal that took less than poll
    // promised) is waited for a little longer, then left behind.
    for (;;) {
        // The wait releases the lock, which the writer needs to take entries and to report its
        // end.
        if (s.done_cv.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return s.writer_done; })) {
            return;
        }
        const auto idle = std::chrono::steady_clock::now() - s.progress_at.load();
        // With a grace of 2000 ms the writer is left behind after more than 3000 ms without
        // progress; each successful write starts the count again.
        if (idle > std::chrono::milliseconds(grace_ms + 1000)) {
            return;
        }
    }
}

unsigned long OutputQueue::dropped_driver() const {
    return s_->dropped_driver.load();
}

unsigned long OutputQueue::dropped_host() const {
    return s_->dropped_host.load();
}

// For 3 and 2 the text reads "3 driver lines and 2 of the host's lines dropped while the output
// was stalled".
std::string OutputQueue::plain_notice(unsigned long driver, unsigned long host) {
    std::string t = "zqn-host: ";
    if (driver > 0) {
        t += std::to_string(driver) + " driver lines";
    }
    if (host > 0) {
        t += (driver > 0 ? " and " : "") + std::to_string(host) + " of the host's lines";
    }
    return t + " dropped while the output was stalled\n";
}

std::string OutputQueue::json_notice(unsigned long driver, unsigned long host) {
    std::string text = plain_notice(driver, host);
    // Removes the newline of the plain text, which would otherwise end up inside the JSON string;
    // the line's own newline follows the object.
    text.pop_back();
    Json::Value v(Json::objectValue);
    v["type"] = "note";
    v["text"] = text;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v) + "\n";
}

}  // namespace zqnhost
