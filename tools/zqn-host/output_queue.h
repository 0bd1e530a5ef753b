// A bounded queue in front of one output descriptor (standard output or
// standard error), written by a thread of its own, so that a stalled reader
// (a paused pager, a stalled ssh session, a hung log collector) never blocks
// the device or the commands. When the queue is full, what is pushed is
// dropped and counted; once the output moves again the count is said in
// place of what was lost ("zqn-host: 1234 driver lines dropped while the
// output was stalled").
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zqnhost {

class OutputQueue {
  public:
    enum class Kind { Driver, Host };
    // Turns the counts of dropped lines into the text written where they
    // were lost (ending in '\n').
    using Notice = std::function<std::string(unsigned long driver, unsigned long host)>;

    OutputQueue();
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Takes a copy of `fd` and starts the writer. `limit`: the most bytes
    // held. `stop_on_failure`: a failed write (the reader went away) is
    // reported on standard error and stops the host; else the output is
    // given up silently. False with `error` set when a system call failed.
    bool start(int fd, size_t limit, bool stop_on_failure, Notice notice, std::string& error);
    // Never blocks. False when the text was dropped (the queue full, or the
    // output given up). Before start(), and after stop(), nothing is taken.
    bool push(std::string text, Kind kind);
    // As push() for each in turn, waking the writer once for them all.
    void push_all(std::vector<std::pair<std::string, Kind>>& texts);

    // Text the writer makes just before it writes it, handed over by a
    // thread that must not spend the time (the device's, with a record).
    struct Later {
        std::function<std::string()> make;
        size_t most_bytes = 0;  // the longest text `make` can give
    };
    // As push(), in the same order with it. While queued the text counts
    // against the limit with `most_bytes`; when that does not fit, the text
    // is made at once and taken or dropped on its own size, as by push().
    bool push_later(Later later, Kind kind);
    // Writes what is queued as long as the output takes it (at most
    // `grace_ms` without progress), then ends the writer: a writer stuck in
    // the output is left to the process's exit. Idempotent.
    void stop(int grace_ms);
    // What was dropped so far (driver lines, the host's lines).
    unsigned long dropped_driver() const;
    unsigned long dropped_host() const;

    // The default notice: "zqn-host: N driver lines dropped ..." (and the
    // host's lines when there are).
    static std::string plain_notice(unsigned long driver, unsigned long host);
    // The same as {"type":"note","text":...} (--json).
    static std::string json_notice(unsigned long driver, unsigned long host);

  private:
    struct State;
    static bool take(State& s, std::string text, Kind kind);
    std::shared_ptr<State> s_;
};

}  // namespace zqnhost
