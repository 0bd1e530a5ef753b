// Everything the host itself prints goes through Output, one whole block per
// call under a lock. Line mode: into the passage (main.cpp: the driver log's
// queue to standard output, after the driver's lines written before), so it
// stays in order with the driver's own std::cout / printf lines. --json:
// `out_` is a copy of the original standard output (the passage is a queue
// in front of it), and file descriptor 1 (the driver's stdout) is standard
// error. Live view: every block goes to the view's sink instead. Without a
// passage or a sink (before they are set up), through stdio.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include <json/json.h>

#include "QXRChargerZQN_interface.h"
#include "output_queue.h"

namespace zqnhost {

class Output {
  public:
    bool open(bool json, std::string& error);
    bool json() const { return json_; }

    // From now on blocks go to `sink` (the live view), not to a stream.
    void set_sink(std::function<void(const std::string&)> sink);
    // From now on blocks go to `passage` (a bounded queue that never blocks),
    // unless a sink is set; records go to `later` (the same queue), to be
    // made into text by the queue's writer, when it is given.
    void set_passage(std::function<void(const std::string&)> passage,
                     std::function<void(OutputQueue::Later)> later = nullptr);
    // The descriptor of the JSON output (--json; else standard output).
    int json_fd() const { return fileno(out_); }

    // Writes `text` whole and flushes. A failed write (the reader went away)
    // is reported once on standard error and stops the host.
    void write(const std::string& text);
    // A published record: its table, or its JSON line (--json). Through a
    // passage for text made later, the record is copied and its text made
    // on the output's own thread, not on the caller's (the device's).
    void record(const QXRChargerZQN_Data_t& rec, unsigned long seq);
    // A JSON object as one line.
    void json_line(const Json::Value& v);
    // A note for people: a text line, or {"type":"note","text":...}.
    void note(const std::string& text);

  private:
    std::mutex mu_;
    FILE* out_ = stdout;
    bool json_ = false;
    bool failed_ = false;
    std::function<void(const std::string&)> sink_;
    std::function<void(const std::string&)> passage_;
    std::function<void(OutputQueue::Later)> later_;
};

}  // namespace zqnhost
