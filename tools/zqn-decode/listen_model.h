// What the traffic of a charger in service says, for a person who only
// listens: per module its last values and their age, the setpoint the host
// sent it and whether it echoed it, the host's polling, and the diagnosis in
// plain words, each with the time it began. Pure: frames, link events and
// the time come in, text and state go out; no I/O.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "frame_decode.h"
#include "tracker.h"

namespace zqndecode {

// The wall-clock time of day of `t_us` (microseconds since the epoch), as
// "HH:MM:SS" in local time.
std::string clock_text(int64_t t_us);

enum class Echo { None, Waiting, Echoed, Differs, Missing };

struct ModuleRow {
    uint8_t addr = 0;
    int64_t heard_us = -1;  // the last answer from it
    int64_t vi_us = -1;
    double volts = 0, amps = 0;
    int64_t status_us = -1;
    int temp_c = 0;
    unsigned group = 0;
    bool fault = false, over_temp = false, walkin = false, comm_error = false;
    int64_t fault_since_us = -1, over_temp_since_us = -1, comm_error_since_us = -1;
    int64_t setpoint_us = -1;  // the host's last setpoint to it
    uint32_t setpoint_mv = 0, setpoint_ma = 0;
    Echo echo = Echo::None;
    unsigned setpoint_request = 0;  // its frame number, for the echo
    int64_t latency_us = -1;        // of its last answer
    unsigned unanswered = 0;        // requests left unanswered, in all
    unsigned silent_run = 0;        // since its last answer in time
    int64_t silent_since_us = -1;   // first request of that run
    unsigned late = 0;              // answers after the host stopped waiting
    int64_t late_us = -1;           // the last of them
    int64_t late_latency_us = 0;
};

struct Finding {
    std::string key;  // which one: kept while it lasts
    std::string text;
    int64_t since_us = 0;
};

struct Event {
    int64_t t_us = 0;
    std::string text;
};

enum class Link { Down, Gone, Back };

class ListenModel {
  public:
    explicit ListenModel(std::string ifname = "can0");

    // Every frame in bus order, with its time. Runs tick() with it first.
    void frame(const struct can_frame& f, int64_t t_us);
    // The interface went down, went away, or is back (with its index).
    void link(Link what, int64_t t_us, int ifindex = 0);
    // An input line that could not be read (a capture), named and skipped.
    void bad_input(const std::string& what, int64_t t_us);
    // The time has come to `now_us`: timeouts and silences are judged.
    void tick(int64_t now_us);

    const std::map<uint8_t, ModuleRow>& modules() const { return modules_; }
    // What is wrong now, oldest first.
    std::vector<Finding> findings() const;
    // What happened (newest last); a finding's start and end are events too.
    const std::deque<Event>& events() const { return events_; }
    // How many events were noted in all (the deque keeps the newest).
    uint64_t events_noted() const { return noted_; }
    // Rounds completed: the host's polling cycles seen.
    unsigned rounds() const { return rounds_; }
    int64_t now_us() const { return now_us_; }

    // Texts the views show.
    std::string host_line() const;
    std::string diagnosis_text() const;  // "-" when nothing is wrong
    static std::string table_header();
    std::string table_row(const ModuleRow& m) const;
    bool row_bad(const ModuleRow& m) const;
    // The whole table as one line ("module 0: ...; module 1: ...").
    std::string table_one_line() const;
    // Words for a module's alarms ("fault, over-temperature"), "no alarms".
    static std::string alarm_words(const ModuleRow& m);
    static const char* echo_key(Echo e);  // "none", "waiting", "echoed" ...

  private:
    void note(int64_t t_us, const std::string& text);
    void update_findings();
    void request(const Decoded& d, const Pairing& p, int64_t t_us);
    void answer(const Decoded& d, const Pairing& p, int64_t t_us);
    void unanswered(const Unanswered& u);
    ModuleRow& row(uint8_t addr);

    std::string ifname_;
    Tracker tracker_;
    std::map<uint8_t, ModuleRow> modules_;
    std::deque<Event> events_;
    uint64_t noted_ = 0;
    int64_t now_us_ = 0;
    // The host's polling: a round starts with the voltage read of the
    // lowest module address.
    int64_t round_start_us_ = -1, round_last_us_ = -1;
    int last_vi_addr_ = -1;
    unsigned rounds_ = 0;
    double period_s_ = 0, cycle_s_ = 0;
    int64_t slow_since_us_ = -1;
    int64_t last_request_us_ = -1;
    int64_t quiet_from_us_ = -1;  // the end of a gap in the link
    // The last on/off broadcast and the last setpoint to all.
    int64_t power_us_ = -1;
    bool power_on_ = false;
    int64_t all_setpoint_us_ = -1;
    uint32_t all_setpoint_mv_ = 0, all_setpoint_ma_ = 0;
    // Answers no request went to, error frames, skipped input.
    struct Seen {
        int64_t first_us = -1, last_us = -1;
        unsigned count = 0;
        std::string text;
    };
    std::map<uint8_t, Seen> unsolicited_;  // per address
    std::map<std::string, Seen> errors_;   // per class of error frame
    std::map<std::string, Seen> skipped_;  // per reason: other protocols, bad lines
    unsigned skipped_count_ = 0;
    int64_t start_us_ = -1;  // the first time seen
    // The link: down or gone since, -1 when up.
    int64_t link_lost_us_ = -1;
    bool link_gone_ = false;
    std::map<std::string, Finding> shown_;  // the findings as last reported
};

}  // namespace zqndecode
