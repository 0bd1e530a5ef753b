/*
 * Builds a picture of a power-module bus by listening alone. frame() and link() begin with tick(),
 * which moves the clock and books timed-out requests; frame() then pairs requests with answers
 * through tracker_ and updates the ModuleRow concerned. findings() derives the diagnosis from that
 * state without changing it, and update_findings() notes what appeared or cleared since the last
 * time. The text functions read the same state as of now_us_. Times are in microseconds, a
 * negative one meaning never or not now, and callers should pass them in rising order.
 */
#include "listen_model.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "error_frame.h"
#include "infy_protocol.h"

namespace zqndecode {

using namespace InfyCAN;

namespace {

constexpr size_t kKeptEvents = 500;
// The host pauses 2 s between cycles; a round of healthy modules adds a few
// tens of milliseconds.
constexpr double kSlowPeriodS = 2.5;
// No request for 10 s, about five of the host's 2 s pauses, counts as not polling.
constexpr int64_t kIdleUs = 10000000;
// An error class is shown while it was seen in the last 30 s.
constexpr int64_t kErrorShownUs = 30000000;
// A late answer makes a silent module "late" for this long.
constexpr int64_t kLateShownUs = 10000000;
// How long a module gets to reach a setpoint it echoed.
constexpr int64_t kReachUs = 10000000;

// Decides who gets a row: row() creates one for whatever address it is given, so its callers ask
// this first.
bool is_module(uint8_t dev, uint8_t addr) {
    return dev == DEV_ID_SINGLE && addr <= LAST_MODULE_ADDR;
}

bool is_vi_read(uint8_t cmd) {
    return cmd == CMD_READ_MODULE_VOLT_CURR_FIX || cmd == CMD_READ_MODULE_VOLT_CURR;
}

// f must hold exactly one conversion, for a double. Results over 63 characters are cut.
std::string num(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Keeps ages short for the table's columns: 42.3 s is "42.3s", 240 s is "4m" and 7200 s is "2h".
std::string age_text(int64_t us) {
    const double s = us / 1e6;
    if (s < 100) {
        return num("%.1fs", s);
    }
    if (s < 6000) {
        return num("%.0fm", s / 60);
    }
    return num("%.0fh", s / 3600);
}

// "40us", "4.2ms", "12ms", "1.5s".
std::string latency_text(int64_t us) {
    if (us < 1000) {
        return std::to_string(us) + "us";
    }
    if (us < 10000) {
        return num("%.1fms", us / 1000.0);
    }
    return us < 1000000 ? num("%.0fms", us / 1000.0) : num("%.1fs", us / 1e6);
}

// 400000 mV and 12500 mA give "400.0 V / 12.50 A".
std::string setpoint_text(uint32_t mv, uint32_t ma) {
    return num("%.1f V", mv / 1000.0) + " / " + num("%.2f A", ma / 1000.0);
}

// "module 2", "modules 2, 3".
std::string modules_text(const std::vector<uint8_t>& a) {
    std::string s = a.size() == 1 ? "module " : "modules ";
    for (size_t i = 0; i < a.size(); ++i) {
        s += (i ? ", " : "") + std::to_string(a[i]);
    }
    return s;
}

// Joined by "+" without spaces, so that several alarms stay one word in the table; alarms_words()
// is the long form.
std::string alarms_short(const ModuleRow& m) {
    std::string s;
    auto add = [&s](bool on, const char* w) {
        if (on) {
            s += (s.empty() ? "" : "+") + std::string(w);
        }
    };
    add(m.fault, "fault");
    add(m.over_temp, "over-temp");
    add(m.comm_error, "comm-error");
    add(m.walkin, "walk-in");
    return s.empty() ? "ok" : s;
}

std::string alarms_words(const ModuleRow& m) {
    std::string s;
    auto add = [&s](bool on, const char* w) {
        if (on) {
            s += (s.empty() ? "" : ", ") + std::string(w);
        }
    };
    add(m.fault, "fault");
    add(m.over_temp, "over-temperature");
    add(m.comm_error, "communication error");
    add(m.walkin, "walk-in");
    return s.empty() ? "no alarms" : s;
}

const char* echo_short(Echo e) {
    switch (e) {
        case Echo::None:
            return "-";
        case Echo::Waiting:
            return "wait";
        case Echo::Echoed:
            return "yes";
        case Echo::Differs:
            return "diff";
        case Echo::Missing:
            return "no";
    }
    return "-";
}

// The words begin with a space because they are appended directly to the setpoint's text.
const char* echo_words(Echo e) {
    switch (e) {
        case Echo::None:
            return "";
        case Echo::Waiting:
            return " waiting for its echo";
        case Echo::Echoed:
            return " echoed";
        case Echo::Differs:
            return " echoed with other values";
        case Echo::Missing:
            return " not echoed";
    }
    return "";
}

}  // namespace

// Gives the local time of day without the date, cut to whole seconds.
std::string clock_text(int64_t t_us) {
    const time_t t = time_t(t_us / 1000000);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        return "?";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

ListenModel::ListenModel(std::string ifname) : ifname_(std::move(ifname)), tracker_(0, false) {}

// Creates the row on first use, and a new row does not know its address yet, so addr is set here.
ModuleRow& ListenModel::row(uint8_t addr) {
    ModuleRow& m = modules_[addr];
    m.addr = addr;
    return m;
}

// noted_ goes on counting when old events are dropped, so it can exceed events_.size().
void ListenModel::note(int64_t t_us, const std::string& text) {
    events_.push_back({t_us, text});
    noted_++;
    if (events_.size() > kKeptEvents) {
        events_.pop_front();
    }
}

void ListenModel::frame(const struct can_frame& f, int64_t t_us) {
    // This comes first, so that requests which ran out before this frame are booked as unanswered
    // before it is paired.
    tick(t_us);
    const Decoded d = decode_frame(f);
    if (d.kind == Kind::Error) {
        for (const ErrorClass& c : error_classes(f)) {
            Seen& s = errors_[c.key];
            // A class unseen for over 30 s starts a new episode with its own count and event.
            // Frames at 0, 20 and 45 s are one episode of 3; the next at 80 s starts again at 1.
            if (s.last_us < 0 || t_us - s.last_us > kErrorShownUs) {
                s.first_us = t_us;
                s.count = 0;
                note(t_us, "error frame: " + c.text);
            }
            s.last_us = t_us;
            s.count++;
            // The latest text is kept, since "protocol" can have different words from frame to
            // frame under the one key.
            s.text = c.text;
        }
        update_findings();
        return;
    }
    if (d.kind == Kind::Other || d.kind == Kind::Foreign) {
        const std::string why = d.kind == Kind::Other
                                    ? "other protocol (" + d.other_reason + ")"
                                    : "a frame from " + address_name(d.dev, d.src) + " to " +
                                          address_name(d.dev, d.dst) +
                                          ", neither from nor to the monitor";
        Seen& s = skipped_[why];
        // Only the first frame for a reason makes an event, so steady foreign traffic does not
        // push the rest out of the bounded event list.
        if (s.count++ == 0) {
            s.first_us = t_us;
            note(t_us, "skipped: " + why + " (further ones counted, not shown)");
        }
        s.last_us = t_us;
        skipped_count_++;
        return;
    }
    // The tracker needs both kinds: requests to remember, and answers to match with them.
    const Pairing p = tracker_.add(d, t_us);
    if (d.kind == Kind::Request) {
        request(d, p, t_us);
    } else {
        answer(d, p, t_us);
    }
    update_findings();
}

// Books what the host asks for. Each request counts against idleness, but broadcast power and
// setpoint writes leave before the round timing, and so do requests to anything that is not a
// single module. A broadcast setpoint does not touch the setpoints in the rows.
void ListenModel::request(const Decoded& d, const Pairing& p, int64_t t_us) {
    last_request_us_ = t_us;
    if (d.dev == DEV_ID_SINGLE && d.dst == BROADCAST_ADDR && d.cmd == CMD_SET_POWER &&
        d.has_power) {
        power_us_ = t_us;
        power_on_ = d.power_on;
        note(t_us, std::string("host: all modules switched ") + (d.power_on ? "on" : "off") +
                       " (broadcast; modules do not confirm)");
        return;
    }
    if (d.dst == BROADCAST_ADDR && d.has_setpoint) {
        all_setpoint_us_ = t_us;
        all_setpoint_mv_ = d.setpoint_mv;
        all_setpoint_ma_ = d.setpoint_ma;
        note(t_us, "host: setpoint " + setpoint_text(d.setpoint_mv, d.setpoint_ma) +
                       " to all (broadcast, not echoed)");
        return;
    }
    if (!is_module(d.dev, d.dst)) {
        return;
    }
    ModuleRow& m = row(d.dst);
    if (is_vi_read(d.cmd)) {
        // A round starts again at the lowest address.
        if (last_vi_addr_ < 0 || d.dst <= last_vi_addr_) {
            // A round is measured when the next one starts. With modules 0, 1 and 2 read at 0,
            // 0.01 and 0.02 s, the last answer at 0.03 s and module 0 again at 2.03 s, the period
            // is 2.03 s and the cycle 0.03 s. The first read after the start or a gap only sets
            // the beginning. This relies on the host reading in rising address order, each module
            // once a round.
            if (round_start_us_ >= 0) {
                period_s_ = (t_us - round_start_us_) / 1e6;
                cycle_s_ = (round_last_us_ - round_start_us_) / 1e6;
                rounds_++;
                if (period_s_ > kSlowPeriodS) {
                    // Kept from the first slow round until one is in time again, so the finding
                    // can tell since when.
                    if (slow_since_us_ < 0) {
                        slow_since_us_ = round_start_us_;
                    }
                } else {
                    slow_since_us_ = -1;
                }
            }
            round_start_us_ = t_us;
        }
        last_vi_addr_ = d.dst;
    }
    // Set after the round check above, which still needs the end of the previous round in this
    // field.
    round_last_us_ = t_us;
    if (d.cmd == CMD_SET_VOLT_CURR && d.has_setpoint) {
        m.setpoint_us = t_us;
        m.setpoint_mv = d.setpoint_mv;
        m.setpoint_ma = d.setpoint_ma;
        m.echo = Echo::Waiting;
        // The number ties the echo to this request. A newer setpoint replaces it, and an echo or
        // time-out of the older one then changes nothing.
        m.setpoint_request = p.n;
        note(t_us, "host: setpoint " + setpoint_text(d.setpoint_mv, d.setpoint_ma) + " to module " +
                       std::to_string(d.dst));
    }
}

// Books an answer in one of three ways. One that no request went to is only counted by its source.
// A late one marks the module as heard but leaves its values and its silence as they are. One in
// time ends the silence and stores its values.
void ListenModel::answer(const Decoded& d, const Pairing& p, int64_t t_us) {
    if (p.unsolicited) {
        Seen& s = unsolicited_[d.src];
        if (s.count++ == 0) {
            s.first_us = t_us;
            note(t_us, "an answer from " + address_name(d.dev, d.src) + " that no request went to");
        }
        s.last_us = t_us;
        return;
    }
    if (!is_module(d.dev, d.src)) {
        return;
    }
    ModuleRow& m = row(d.src);
    m.heard_us = t_us;
    m.latency_us = p.latency_us;
    if (p.late) {
        // The host gave up on it: to the host the module is still silent.
        if (m.late++ == 0 || t_us - m.late_us > kLateShownUs) {
            note(t_us, "module " + std::to_string(d.src) + " answered " + command_text(d.cmd) +
                           num(" %.0f ms", p.latency_us / 1000.0) + " after the request, too late");
        }
        // Renewed by each late answer, so a module that is late every 2 s makes one event, not one
        // per answer.
        m.late_us = t_us;
        m.late_latency_us = p.latency_us;
        return;
    }
    if (m.silent_run > 0) {
        note(t_us, "module " + std::to_string(d.src) + " answers again (" +
                       std::to_string(m.silent_run) + " requests were unanswered)");
    }
    m.silent_run = 0;
    m.silent_since_us = -1;
    // An answer in time extends the cycle; a late one has returned above and does not.
    round_last_us_ = t_us;
    if (d.has_fixed_vi || d.has_float_vi) {
        m.vi_us = t_us;
        // The fixed format comes in mV and mA, the float one already in V and A.
        m.volts = d.has_fixed_vi ? d.voltage_mv / 1000.0 : d.voltage_v;
        m.amps = d.has_fixed_vi ? d.current_ma / 1000.0 : d.current_a;
    }
    if (d.has_status) {
        // Notes when an alarm was raised and keeps that time while it stays on. It compares with
        // the row's old flags, so it has to run before they are overwritten below.
        auto since = [t_us](bool now, bool before, int64_t& at) {
            if (now && !before) {
                at = t_us;
            } else if (!now) {
                at = -1;
            }
        };
        since(d.fault, m.fault, m.fault_since_us);
        since(d.over_temp, m.over_temp, m.over_temp_since_us);
        since(d.comm_error, m.comm_error, m.comm_error_since_us);
        m.status_us = t_us;
        m.temp_c = d.temp_c;
        m.group = d.group;
        m.fault = d.fault;
        m.over_temp = d.over_temp;
        m.walkin = d.walkin;
        m.comm_error = d.comm_error;
    }
    // Only the echo of the latest setpoint counts. A late echo has already returned above, so a
    // setpoint marked Missing stays so.
    if (d.cmd == CMD_SET_VOLT_CURR && p.answers != 0 && p.answers == m.setpoint_request) {
        m.echo = p.echo_differs ? Echo::Differs : Echo::Echoed;
    }
}

// Books a request the tracker has given up on. Only the first of a run makes an event; the others
// raise the counts until an answer in time or the link's return resets silent_run.
void ListenModel::unanswered(const Unanswered& u) {
    if (!is_module(u.dev, u.dst)) {
        return;
    }
    ModuleRow& m = row(u.dst);
    m.unanswered++;
    if (m.silent_run++ == 0) {
        // The silence dates from the sending, not from the time-out: a wait of 200 ms that ends at
        // 10.2 s gives 10.0 s.
        m.silent_since_us = u.at_us - u.timeout_us;
        note(u.at_us, "module " + std::to_string(u.dst) + " did not answer " + command_text(u.cmd) +
                          " (sent " + clock_text(u.at_us - u.timeout_us) + ")");
    }
    if (u.cmd == CMD_SET_VOLT_CURR && u.n == m.setpoint_request && m.echo == Echo::Waiting) {
        m.echo = Echo::Missing;
    }
    // Waiting out a time-out is part of the host's cycle, so a round with a dead module comes out
    // longer. The end of the round only moves forward.
    if (u.at_us > round_last_us_) {
        round_last_us_ = u.at_us;
    }
}

// Moves time on without a frame. A quiet bus delivers nothing, so this has to be called regularly,
// or time-outs and the idle finding show up only with the next frame or link change.
void ListenModel::tick(int64_t now_us) {
    if (start_us_ < 0) {
        start_us_ = now_us;
    }
    // An earlier time stamp leaves the clock where it is, so the ages shown do not jump back.
    if (now_us > now_us_) {
        now_us_ = now_us;
    }
    for (const Unanswered& u : tracker_.advance(now_us)) {
        unanswered(u);
    }
    update_findings();
}

void ListenModel::link(Link what, int64_t t_us, int ifindex) {
    tick(t_us);
    switch (what) {
        case Link::Down:
            // Down followed by Gone is one gap, counted from the first of them.
            if (link_lost_us_ < 0) {
                link_lost_us_ = t_us;
            }
            link_gone_ = false;
            note(t_us, ifname_ + " down: nothing can be heard (--- gap begins ---)");
            break;
        case Link::Gone:
            if (link_lost_us_ < 0) {
                link_lost_us_ = t_us;
            }
            link_gone_ = true;
            note(t_us, ifname_ + " gone: the adapter was removed (--- gap begins ---)");
            break;
        case Link::Back: {
            const std::string gap =
                link_lost_us_ >= 0 ? num(" after a gap of %.1f s", (t_us - link_lost_us_) / 1e6)
                                   : "";
            note(t_us, ifname_ + " back" +
                           (ifindex > 0 ? " (ifindex " + std::to_string(ifindex) + ")" : "") + gap +
                           " (--- gap ends ---)");
            link_lost_us_ = -1;
            link_gone_ = false;
            // Whatever was waiting across the gap tells nothing of the modules.
            tracker_.finish();
            // The current silence is forgotten, while the unanswered totals stay.
            for (auto& kv : modules_) {
                kv.second.silent_run = 0;
                kv.second.silent_since_us = -1;
            }
            // Round timing starts afresh, or the gap would be measured as one very long round.
            last_vi_addr_ = -1;
            round_start_us_ = -1;
            slow_since_us_ = -1;
            // Gives the host a full 10 s from here before it is called idle.
            quiet_from_us_ = t_us;
            break;
        }
    }
    update_findings();
}

// Unlike a skipped frame, each bad input makes an event, though both share skipped_ and the count
// in host_line(). The clock is not moved.
void ListenModel::bad_input(const std::string& what, int64_t t_us) {
    Seen& s = skipped_[what];
    if (s.count++ == 0) {
        s.first_us = t_us;
    }
    s.last_us = t_us;
    skipped_count_++;
    note(t_us, "skipped: " + what);
}

// Computed afresh from the state at now_us_, in this order: link, modules, polling, setpoints,
// unsolicited answers, error frames. The key is the finding's identity for update_findings(), so
// it can hold module numbers but no times or counts. Those go in the text, where a change makes no
// event.
std::vector<Finding> ListenModel::findings() const {
    std::vector<Finding> out;
    const int64_t now = now_us_;
    if (link_lost_us_ >= 0) {
        out.push_back({"link",
                       link_gone_ ? ifname_ + " gone since " + clock_text(link_lost_us_) +
                                        ": the adapter was removed; waiting for it"
                                  : ifname_ + " down since " + clock_text(link_lost_us_) +
                                        ": bring it up (ip link set " + ifname_ + " up)",
                       link_lost_us_});
    }
    // Modules grouped by what is wrong, each group from its earliest start.
    struct Group {
        std::vector<uint8_t> addrs;
        int64_t since = -1;
        unsigned count = 0;
        void add(uint8_t a, int64_t t, unsigned n = 0) {
            addrs.push_back(a);
            since = since < 0 || t < since ? t : since;
            count += n;
        }
    };
    Group silent, late, fault, hot, comm;
    int64_t slowest = 0;
    int hottest = INT32_MIN;
    for (const auto& kv : modules_) {
        const ModuleRow& m = kv.second;
        // A module that missed requests is late, not silent, if a late answer came in the last 10
        // s. With the last one at 12 s it is late at 20 s and silent at 23 s.
        if (m.silent_run > 0 && m.late_us >= 0 && now - m.late_us <= kLateShownUs) {
            late.add(m.addr, m.silent_since_us, m.silent_run);
            slowest = m.late_latency_us > slowest ? m.late_latency_us : slowest;
        } else if (m.silent_run > 0) {
            silent.add(m.addr, m.silent_since_us, m.silent_run);
        }
        // The alarms of a silent module are held back, as its last status may be out of date. The
        // flags stay in the row and show again once it answers.
        if (m.fault && m.silent_run == 0) {
            fault.add(m.addr, m.fault_since_us);
        }
        if (m.over_temp && m.silent_run == 0) {
            hot.add(m.addr, m.over_temp_since_us);
            hottest = m.temp_c > hottest ? m.temp_c : hottest;
        }
        if (m.comm_error && m.silent_run == 0) {
            comm.add(m.addr, m.comm_error_since_us);
        }
    }
    // With the link down nothing can be heard, so silence, lateness and the host's polling are not
    // judged. Alarms from the last status are still listed.
    if (link_lost_us_ < 0 && !silent.addrs.empty()) {
        out.push_back({"silent " + modules_text(silent.addrs),
                       modules_text(silent.addrs) + " silent since " + clock_text(silent.since) +
                           " (" + std::to_string(silent.count) +
                           (silent.count == 1 ? " request" : " requests") + " unanswered)",
                       silent.since});
    }
    if (link_lost_us_ < 0 && !late.addrs.empty()) {
        out.push_back({"late " + modules_text(late.addrs),
                       modules_text(late.addrs) +
                           (late.addrs.size() == 1 ? " answers" : " answer") + " too late (up to " +
                           num("%.0f ms", slowest / 1000.0) +
                           ", after the host stopped waiting) since " + clock_text(late.since),
                       late.since});
    }
    if (!fault.addrs.empty()) {
        out.push_back(
            {"fault " + modules_text(fault.addrs),
             "fault on " + modules_text(fault.addrs) + " since " + clock_text(fault.since),
             fault.since});
    }
    if (!hot.addrs.empty()) {
        out.push_back({"hot " + modules_text(hot.addrs),
                       "over-temperature on " + modules_text(hot.addrs) + " (up to " +
                           std::to_string(hottest) + " °C) since " + clock_text(hot.since),
                       hot.since});
    }
    if (!comm.addrs.empty()) {
        out.push_back({"comm " + modules_text(comm.addrs),
                       modules_text(comm.addrs) +
                           (comm.addrs.size() == 1 ? " reports" : " report") +
                           " a communication error since " + clock_text(comm.since),
                       comm.since});
    }
    if (link_lost_us_ < 0) {
        // Quiet time runs from the last request, or from the start if none came, but not from
        // before the link's return. A last request at 100 s, the link back at 130 s and a clock of
        // 135 s make 5 s, not 35.
        const int64_t quiet_from =
            std::max(last_request_us_ >= 0 ? last_request_us_ : start_us_, quiet_from_us_);
        // Idle comes before slow and excludes it, as a host that has stopped has no current
        // period.
        if (start_us_ >= 0 && now - quiet_from >= kIdleUs) {
            out.push_back({"idle",
                           (last_request_us_ >= 0 ? "no request for " : "no request in ") +
                               num("%.0f s", (now - quiet_from) / 1e6) +
                               (last_request_us_ >= 0 ? ": the host is not polling (last request " +
                                                            clock_text(quiet_from) + ")"
                                                      : " of listening: the host is not polling"),
                           quiet_from});
        } else if (slow_since_us_ >= 0) {
            out.push_back(
                {"slow",
                 "the host polls every " + num("%.1f s", period_s_) + " instead of 2 s (cycle " +
                     num("%.1f s", cycle_s_) +
                     (silent.addrs.empty() && late.addrs.empty()
                          ? std::string(")")
                          : "; waiting out the time-outs of " +
                                modules_text(silent.addrs.empty() ? late.addrs : silent.addrs) +
                                ")") +
                     " since " + clock_text(slow_since_us_),
                 slow_since_us_});
        }
    }
    for (const auto& kv : modules_) {
        const ModuleRow& m = kv.second;
        const std::string sent = "setpoint " + setpoint_text(m.setpoint_mv, m.setpoint_ma) +
                                 " sent at " + clock_text(m.setpoint_us) + " to module " +
                                 std::to_string(m.addr);
        if (m.echo == Echo::Missing) {
            out.push_back(
                {"echo " + std::to_string(m.addr), sent + " was not echoed", m.setpoint_us});
        } else if (m.echo == Echo::Differs) {
            out.push_back({"echo " + std::to_string(m.addr), sent + " was echoed with other values",
                           m.setpoint_us});
        } else if (m.echo == Echo::Echoed && power_on_ && power_us_ >= 0 &&
                   m.vi_us > m.setpoint_us + kReachUs && m.vi_us > power_us_ + kReachUs &&
                   m.silent_run == 0) {
            // Reached only when the output was switched on and the reading is over 10 s newer than
            // both the setpoint and the switching, so a module still ramping up is not reported.
            const double set_v = m.setpoint_mv / 1000.0, set_a = m.setpoint_ma / 1000.0;
            // At 90 % of the set current the module counts as limiting the current, and a voltage
            // below the setpoint is then normal. A set current of 0 is excluded, since a reading
            // of 0 A would already pass.
            const bool in_limit = set_a > 0 && m.amps >= 0.9 * set_a;
            // The tolerance is 10 % of the setpoint but at least 5 V. With 400 V and 10 A set, 350
            // V at 2 A is reported (50 is over 40); with 24 V set, 20 V is not (4 is under 5).
            if (!in_limit && std::fabs(m.volts - set_v) > std::fmax(5.0, 0.1 * set_v)) {
                out.push_back({"reach " + std::to_string(m.addr),
                               "module " + std::to_string(m.addr) + " does not reach the " + sent +
                                   " (" + num("%.1f V", m.volts) + " read)",
                               m.setpoint_us});
            }
        }
    }
    std::vector<uint8_t> strangers;
    int64_t strangers_since = -1;
    unsigned strange = 0;
    // Entries are not aged here: once an address has sent such an answer, the finding stays.
    for (const auto& kv : unsolicited_) {
        strangers.push_back(kv.first);
        strange += kv.second.count;
        if (strangers_since < 0 || kv.second.first_us < strangers_since) {
            strangers_since = kv.second.first_us;
        }
    }
    if (!strangers.empty()) {
        std::string who;
        for (size_t i = 0; i < strangers.size(); ++i) {
            who += (i ? ", " : "") + address_name(DEV_ID_SINGLE, strangers[i]);
        }
        out.push_back({"unsolicited",
                       "answers from " + who + " that no request went to (" +
                           std::to_string(strange) + " since " + clock_text(strangers_since) + ")",
                       strangers_since});
    }
    for (const auto& kv : errors_) {
        // The limit is the same 30 s as in frame(), so when a class has dropped out here, its next
        // frame starts a new count.
        if (now - kv.second.last_us <= kErrorShownUs) {
            out.push_back({"error " + kv.first,
                           "error frames: " + kv.second.text + " (" +
                               std::to_string(kv.second.count) + " since " +
                               clock_text(kv.second.first_us) + ")",
                           kv.second.first_us});
        }
    }
    return out;
}

// Turns changes of the diagnosis into events. If module 3 joins a silent module 2, the key changes
// from "silent module 2" to "silent modules 2, 3", which notes the new finding and then clears the
// old one.
void ListenModel::update_findings() {
    std::map<std::string, Finding> now;
    for (const Finding& f : findings()) {
        now[f.key] = f;
    }
    for (const auto& kv : now) {
        if (shown_.find(kv.first) == shown_.end()) {
            note(now_us_, "diagnosis: " + kv.second.text);
        }
    }
    for (const auto& kv : shown_) {
        if (now.find(kv.first) == now.end()) {
            note(now_us_, "cleared: " + kv.second.text);
        }
    }
    // Stored even when no key has changed, so that a later "cleared" line has the newest text.
    shown_ = std::move(now);
}

std::string ListenModel::diagnosis_text() const {
    std::string s;
    for (const Finding& f : findings()) {
        s += (s.empty() ? "" : "; ") + f.text;
    }
    return s.empty() ? "-" : s;
}

std::string ListenModel::host_line() const {
    std::string s = "host: ";
    // Period and cycle mean nothing before a round has been measured, so the text tells how far
    // the listening has come.
    if (rounds_ == 0) {
        s += last_request_us_ < 0 ? "no request seen yet" : "no whole polling round seen yet";
    } else {
        s += "polls every " + num("%.1f s", period_s_) + ", cycle " +
             (cycle_s_ < 1 ? num("%.0f ms", cycle_s_ * 1000) : num("%.2f s", cycle_s_)) + ", " +
             std::to_string(rounds_) + " rounds";
    }
    if (last_request_us_ >= 0) {
        s += "; last request " + age_text(now_us_ - last_request_us_) + " ago";
    }
    s += "; last on/off: ";
    s += power_us_ < 0 ? "-"
                       : std::string(power_on_ ? "on" : "off") + " at " + clock_text(power_us_);
    if (all_setpoint_us_ >= 0) {
        s += "; to all: " + setpoint_text(all_setpoint_mv_, all_setpoint_ma_) + " at " +
             clock_text(all_setpoint_us_);
    }
    if (skipped_count_ != 0) {
        s += "; " + std::to_string(skipped_count_) + " skipped";
    }
    return s;
}

std::string ListenModel::alarm_words(const ModuleRow& m) {
    return alarms_words(m);
}

const char* ListenModel::echo_key(Echo e) {
    switch (e) {
        case Echo::None:
            return "none";
        case Echo::Waiting:
            return "waiting";
        case Echo::Echoed:
            return "echoed";
        case Echo::Differs:
            return "differs";
        case Echo::Missing:
            return "missing";
    }
    return "none";
}

// The column widths match the format in table_row(), so the two have to change together.
std::string ListenModel::table_header() {
    return "mod      V      A   age  °C gr    setpoint echo   lat heard miss alarms";
}

// Walk-in does not mark the row, and neither does a setpoint still waiting for its echo, because
// neither is a failure.
bool ListenModel::row_bad(const ModuleRow& m) const {
    return m.silent_run > 0 || m.fault || m.over_temp || m.comm_error || m.echo == Echo::Missing ||
           m.echo == Echo::Differs;
}

std::string ListenModel::table_row(const ModuleRow& m) const {
    char buf[160];
    const bool vi = m.vi_us >= 0, st = m.status_us >= 0;
    std::string sp = m.setpoint_us < 0 ? "-"
                                       : num("%.1f", m.setpoint_mv / 1000.0) + "/" +
                                             num("%.2f", m.setpoint_ma / 1000.0);
    // The c_str() pointers come from temporaries that live until this statement ends, so they
    // cannot be put in pointer variables beforehand. "SILENT" takes the place of the alarms, whose
    // status is then old.
    std::snprintf(
        buf, sizeof buf, "%3u %6s %6s %5s %3s %2s %11s %-4s %5s %5s %4u %s", unsigned(m.addr),
        vi ? num("%.1f", m.volts).c_str() : "-", vi ? num("%.2f", m.amps).c_str() : "-",
        vi ? age_text(now_us_ - m.vi_us).c_str() : "-", st ? std::to_string(m.temp_c).c_str() : "-",
        st ? std::to_string(m.group).c_str() : "-", sp.c_str(), echo_short(m.echo),
        m.latency_us >= 0 ? latency_text(m.latency_us).c_str() : "-",
        m.heard_us >= 0 ? age_text(now_us_ - m.heard_us).c_str() : "never", m.unanswered,
        m.silent_run > 0 ? "SILENT"
        : st             ? alarms_short(m).c_str()
                         : "-");
    return buf;
}

// Gives the table's rows with units and full words. Parts that never came are left out, except the
// reading and the last time heard, which say so.
std::string ListenModel::table_one_line() const {
    std::string s = "table at " + clock_text(now_us_) + ": " + host_line();
    for (const auto& kv : modules_) {
        const ModuleRow& m = kv.second;
        s += "; module " + std::to_string(m.addr) + ": ";
        if (m.vi_us >= 0) {
            s += num("%.3f V ", m.volts) + num("%.3f A", m.amps) + " (" +
                 age_text(now_us_ - m.vi_us) + " old)";
        } else {
            s += "no reading";
        }
        if (m.status_us >= 0) {
            s += ", " + std::to_string(m.temp_c) + " °C, group " + std::to_string(m.group) + ", " +
                 alarms_words(m);
        }
        if (m.setpoint_us >= 0) {
            s += ", setpoint " + setpoint_text(m.setpoint_mv, m.setpoint_ma) + echo_words(m.echo);
        }
        if (m.latency_us >= 0) {
            s += ", latency " + num("%.1f ms", m.latency_us / 1000.0);
        }
        s += m.heard_us >= 0 ? ", heard " + age_text(now_us_ - m.heard_us) + " ago"
                             : ", never heard";
        s += ", " + std::to_string(m.unanswered) + " unanswered";
        if (m.silent_run > 0) {
            s += ", silent";
        }
    }
    return s;
}

}  // namespace zqndecode
