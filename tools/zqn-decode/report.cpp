/*
 * Turns decoded frames, unanswered requests and the tracker's totals into the text lines and JSON
 * objects the tool prints. A frame's text and JSON forms are built from the same Decoded and
 * Pairing: the first gives the contents, the second how the frame fits with earlier ones. Both
 * summaries start from summary_rows, which gathers one row per address out of the Tracker, and
 * then differ only in how they write a row. The rows point into the Tracker, so it must stay alive
 * and unchanged while they are used. Nothing is kept between calls.
 */
#include "report.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "candump_line.h"
#include "infy_protocol.h"

namespace zqndecode {

using namespace InfyCAN;

namespace {

// The format must take exactly one double. Text beyond 63 characters is cut, not overrun.
std::string fmt(const char* f, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

// Integer arithmetic keeps every digit without rounding, and the zero padding keeps small
// remainders right: 53507 gives "53.507" and 5 gives "0.005".
std::string milli(uint32_t m) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%03u", m / 1000, m % 1000);
    return buf;
}

std::string vi_fixed(uint32_t mv, uint32_t ma) {
    return milli(mv) + " V " + milli(ma) + " A";
}

// Joins the flags that are set, so comm_error with fault gives "comm error, fault". Walk-in is
// listed with the alarms, so "no alarms" also means that walk-in is off.
std::string flags_text(const Decoded& d) {
    std::string s;
    auto add = [&s](bool on, const char* name) {
        if (on) {
            s += s.empty() ? "" : ", ";
            s += name;
        }
    };
    add(d.walkin, "walk-in");
    add(d.comm_error, "comm error");
    add(d.over_temp, "over-temperature");
    add(d.fault, "fault");
    return s.empty() ? "no alarms" : s;
}

std::string status_text(const Decoded& d) {
    return "group " + std::to_string(d.group) + ", " + std::to_string(d.temp_c) + " °C, " +
           flags_text(d);
}

// The first group of values present wins, so the order of the tests decides what a frame shows. A
// frame that carries no values gives an empty string, and so does a short one, for which
// marks_text gives the byte counts instead.
std::string values_text(const Decoded& d) {
    if (d.short_len) {
        return "";
    }
    if (d.has_fixed_vi) {
        return vi_fixed(d.voltage_mv, d.current_ma);
    }
    if (d.has_float_vi) {
        return fmt("%g V ", d.voltage_v) + fmt("%g A", d.current_a);
    }
    if (d.has_count) {
        return std::to_string(d.count) + " modules";
    }
    if (d.has_status) {
        return status_text(d);
    }
    if (d.has_power) {
        const char* state = d.power_on ? "on" : "off";
        // The same flag is an order in a request and a reported state in an answer, so the wording
        // follows the direction.
        if (d.kind == Kind::Request) {
            return std::string("switch ") + state;
        }
        return std::string(d.dev == DEV_ID_GROUP ? "group state " : "state ") + state;
    }
    if (d.has_setpoint) {
        return (d.kind == Kind::Request ? "setpoint " : "echo ") +
               vi_fixed(d.setpoint_mv, d.setpoint_ma);
    }
    return "";
}

// Each mark brings its own two leading spaces, so a frame without marks adds nothing to the line.
// Several marks can appear together, for instance a latency followed by LATE and ECHO DIFFERS.
std::string marks_text(const Decoded& d, const Pairing& p) {
    std::string s;
    auto add = [&s](const std::string& m) { s += "  " + m; };
    if (d.kind == Kind::Answer) {
        // Zero means that no request was paired. A pair with request 12 after 3250 us gives "(#12,
        // 3.250 ms)"; the frame number passes through fmt as a double, which holds any 32-bit
        // number exactly.
        if (p.answers != 0) {
            add(fmt("(#%.0f, ", p.answers) + fmt("%.3f ms)", p.latency_us / 1000.0));
        }
        if (p.late) {
            add("LATE");
        }
        if (p.unsolicited) {
            add("NO REQUEST");
        }
        if (p.echo_differs) {
            add("ECHO DIFFERS");
        }
    }
    if (p.no_answer_expected) {
        add("(no answer expected)");
    }
    if (d.short_len) {
        add("SHORT: " + std::to_string(d.data.size()) + " of " + std::to_string(d.need_len) +
            " bytes");
    }
    if (d.count_format_bad) {
        add("BAD FORMAT: bytes 0-1 not zero");
    }
    if (d.kind == Kind::Foreign) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "FOREIGN SOURCE 0x%02X", d.src);
        add(buf);
    }
    // Other and Error frames are left out because they are not read as commands of this protocol.
    if ((d.kind == Kind::Request || d.kind == Kind::Answer || d.kind == Kind::Foreign) &&
        !d.known_cmd) {
        add("UNKNOWN COMMAND");
    }
    return s;
}

// These words are the values of "kind" in the JSON output, so changing one changes the format for
// its readers. The return after the switch covers a value outside the enum.
const char* kind_key(Kind k) {
    switch (k) {
        case Kind::Request:
            return "request";
        case Kind::Answer:
            return "answer";
        case Kind::Foreign:
            return "foreign";
        case Kind::Other:
            return "other";
        case Kind::Error:
            return "error";
    }
    return "other";
}

// An empty indentation makes jsoncpp write the whole value on one line, which the
// one-object-per-line output depends on. Numbers keep 9 significant digits, so a value that needs
// more has to be passed as a string.
std::string json_line(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["precision"] = 9;
    return Json::writeString(b, v);
}

// The sign is taken off first because integer division would lose it for times under a second:
// -500000 us has 0 whole seconds, yet must print as "-0.500000". Negative times arise when a
// frame's stamp lies before the zero point.
std::string seconds_text(int64_t us) {
    char buf[40];
    const char* sign = us < 0 ? "-" : "";
    int64_t a = us < 0 ? -us : us;
    std::snprintf(buf, sizeof buf, "%s%lld.%06lld", sign, (long long)(a / 1000000),
                  (long long)(a % 1000000));
    return buf;
}

// The later of the address's own value and the broadcast's, for modules.
template <typename Get>
const LastValues* latest(const LastValues& own, const LastValues* bcast, Get when) {
    // Only a strictly later broadcast replaces the address's own value; a tie or a missing
    // broadcast keeps its own. A module switched on at 5 s and a broadcast "off" at 8 s therefore
    // give "off".
    if (bcast != nullptr && when(*bcast) > when(own)) {
        return bcast;
    }
    return &own;
}

// What the summaries need for one address. The counts and latencies are copies, while the
// LastValues pointers refer to entries inside the Tracker. They are separate pointers because
// power and setpoint may come from the broadcast entry while the others stay with the address.
struct SummaryRow {
    std::string name;
    std::map<uint8_t, CommandStats> commands;
    std::vector<int64_t> latencies;
    // Zero when no period could be worked out.
    double period_s = 0;
    const LastValues* vi = nullptr;
    const LastValues* status = nullptr;
    const LastValues* count = nullptr;
    const LastValues* power = nullptr;
    const LastValues* setpoint = nullptr;
    // Negative until the address has sent an answer.
    int64_t heard_us = -1;
    bool asked = false;  // a request went to it
};

// The first pass finds the broadcast entry, so that every module's row can use it wherever it
// stands in the map. The second pass builds the rows in the map's order.
std::vector<SummaryRow> summary_rows(const Tracker& t) {
    const LastValues* bcast = nullptr;
    for (const auto& kv : t.addresses()) {
        if (kv.second.addr == BROADCAST_ADDR) {
            bcast = &kv.second.last;
        }
    }
    std::vector<SummaryRow> rows;
    for (const auto& kv : t.addresses()) {
        const AddressStats& a = kv.second;
        SummaryRow r;
        r.name = address_name(a.dev, a.addr);
        r.commands = a.commands;
        r.heard_us = a.heard_us;
        for (const auto& c : a.commands) {
            r.asked = r.asked || c.second.requests != 0;
        }
        // Length of the longest request list used so far. With equal counts the command that comes
        // first keeps the period.
        size_t most = 0;
        for (const auto& c : a.commands) {
            r.latencies.insert(r.latencies.end(), c.second.latencies_us.begin(),
                               c.second.latencies_us.end());
            // The polling period: between requests of the read sent most.
            const std::vector<int64_t>& times = c.second.request_times_us;
            // Every command number up to and including this one is taken as a read. A new read
            // command with a higher number would not count towards the period.
            const bool read = c.first <= CMD_READ_MODULE_VOLT_CURR_FIX;
            if (read && times.size() >= 2 && times.size() > most) {
                most = times.size();
                std::vector<int64_t> gaps;
                // Requests at 0, 1, 2 and 5 s give gaps of 1, 1 and 3 s and a median of 1 s, so
                // one pause in the polling does not shift the period as a mean would.
                for (size_t i = 1; i < times.size(); ++i) {
                    gaps.push_back(times[i] - times[i - 1]);
                }
                r.period_s = median(gaps) / 1e6;
            }
        }
        // Rank 0 is what key_of in the tracker gives a single module. Groups, the broadcast
        // address itself and other addresses keep to their own values.
        const bool module = kv.first.rank == 0;
        const LastValues* b = module ? bcast : nullptr;
        // Readings, status and count belong to the address that gave them, so the broadcast entry
        // is not considered. An order to switch or to set a voltage may have reached the module
        // through either address.
        r.vi = &a.last;
        r.status = &a.last;
        r.count = &a.last;
        r.power = latest(a.last, b, [](const LastValues& v) { return v.power_us; });
        r.setpoint = latest(a.last, b, [](const LastValues& v) { return v.setpoint_us; });
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

// The list is taken by value, so sorting leaves the caller's order alone. For 4, 1, 3 the middle
// index is 1 and the result 3; for 1, 2, 3, 4 it is the mean of 2 and 3, 2.5. Converting before
// the addition keeps the half and avoids integer overflow.
double median(std::vector<int64_t> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? double(v[m]) : (double(v[m - 1]) + double(v[m])) / 2;
}

std::string frame_line(const FrameIn& in, const Decoded& d, const Pairing& p, int64_t t0_us) {
    char head[48];
    // The widths are minimums: a larger frame number or time pushes the rest of the line to the
    // right and is not cut.
    std::snprintf(head, sizeof head, "#%-5u %12s  ", p.n, seconds_text(in.t_us - t0_us).c_str());
    std::string line = head;
    const std::string raw = "  [" + cantext::frame_text(in.frame) + "]";
    // These two kinds leave before the addresses and command are printed, as only a reason and the
    // raw frame are shown for them.
    if (d.kind == Kind::Error) {
        return line + "ERROR FRAME: " + d.other_reason + raw;
    }
    if (d.kind == Kind::Other) {
        return line + "other protocol: " + d.other_reason + raw;
    }
    char who[64];
    std::snprintf(who, sizeof who, "%-12s -> %-12s ", address_name(d.dev, d.src).c_str(),
                  address_name(d.dev, d.dst).c_str());
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "%-15s ", command_text(d.cmd).c_str());
    std::string values = values_text(d);
    return line + who + cmd + values + marks_text(d, p) + raw;
}

// The "!" fills the six columns that "#" and the number take in frame_line, so the times line up.
// The time is when the wait ended, not when the request was sent: a request at 2.0 s with a 500 ms
// timeout prints 2.500000.
std::string unanswered_line(const Unanswered& u, int64_t t0_us) {
    char head[48];
    std::snprintf(head, sizeof head, "%-6s %12s  ", "!", seconds_text(u.at_us - t0_us).c_str());
    return std::string(head) + "UNANSWERED: #" + std::to_string(u.n) + " " + command_text(u.cmd) +
           " to " + address_name(u.dev, u.dst) + ", no answer within " +
           std::to_string(u.timeout_us / 1000) + " ms";
}

// Keys for values are written only when their has_ flag is set, so a reader must test for a key
// before using it. Unlike values_text, which stops at the first group, this writes every group
// that is present.
std::string frame_json(const FrameIn& in, const Decoded& d, const Pairing& p) {
    Json::Value v(Json::objectValue);
    v["type"] = "frame";
    v["n"] = p.n;
    // Absolute time, where the text line counts from the first frame. It is a string because
    // json_line's 9 digits could not hold seconds since the epoch together with microseconds.
    v["time"] = seconds_text(in.t_us);
    v["iface"] = in.ifname;
    v["frame"] = cantext::frame_text(in.frame);
    v["id"] = Json::UInt(d.id);
    v["extended"] = d.extended;
    v["len"] = Json::UInt(d.data.size());
    v["kind"] = kind_key(d.kind);
    // Such objects end here, without addresses, command or a "marks" array.
    if (d.kind == Kind::Other || d.kind == Kind::Error) {
        v["reason"] = d.other_reason;
        return json_line(v);
    }
    v["dev"] = d.dev;
    v["cmd"] = d.cmd;
    v["cmd_name"] = command_key(d.cmd);
    v["src"] = d.src;
    v["dst"] = d.dst;
    v["src_name"] = address_name(d.dev, d.src);
    v["dst_name"] = address_name(d.dev, d.dst);
    if (d.has_fixed_vi) {
        v["voltage_mv"] = Json::UInt(d.voltage_mv);
        v["current_ma"] = Json::UInt(d.current_ma);
    }
    if (d.has_float_vi) {
        v["voltage_v"] = d.voltage_v;
        v["current_a"] = d.current_a;
    }
    if (d.has_count) {
        v["count"] = d.count;
    }
    if (d.has_status) {
        v["group"] = d.group;
        v["temp_c"] = d.temp_c;
        v["walkin"] = d.walkin;
        v["comm_error"] = d.comm_error;
        v["over_temp"] = d.over_temp;
        v["fault"] = d.fault;
    }
    if (d.has_power) {
        v["power"] = d.power_on ? "on" : "off";
    }
    if (d.has_setpoint) {
        v["setpoint_mv"] = Json::UInt(d.setpoint_mv);
        v["setpoint_ma"] = Json::UInt(d.setpoint_ma);
    }
    // "answers" holds the number of the paired request, matching that frame's "n".
    if (p.answers != 0) {
        v["answers"] = p.answers;
        v["latency_ms"] = p.latency_us / 1000.0;
    }
    // Written even when empty, so every object that gets this far has the array.
    Json::Value marks(Json::arrayValue);
    if (p.late) {
        marks.append("late");
    }
    if (p.unsolicited) {
        marks.append("no_request");
    }
    if (p.echo_differs) {
        marks.append("echo_differs");
    }
    if (p.no_answer_expected) {
        marks.append("no_answer_expected");
    }
    if (d.short_len) {
        marks.append("short");
    }
    if (d.count_format_bad) {
        marks.append("bad_format");
    }
    if (d.kind == Kind::Foreign) {
        marks.append("foreign_source");
    }
    // No test of the kind is needed here, because Other and Error frames have already returned.
    if (!d.known_cmd) {
        marks.append("unknown_command");
    }
    v["marks"] = marks;
    return json_line(v);
}

// "request" matches the "n" of the request's own frame object, and "time" is the moment its
// timeout ended.
std::string unanswered_json(const Unanswered& u) {
    Json::Value v(Json::objectValue);
    v["type"] = "unanswered";
    v["request"] = u.n;
    v["time"] = seconds_text(u.at_us);
    v["dev"] = u.dev;
    v["cmd"] = u.cmd;
    v["cmd_name"] = command_key(u.cmd);
    v["dst"] = u.dst;
    v["dst_name"] = address_name(u.dev, u.dst);
    v["timeout_ms"] = Json::Int64(u.timeout_us / 1000);
    return json_line(v);
}

namespace {

// "2.0 s before the end" of the input: how old a value was when it ended.
std::string age_at_end(const Tracker& t, int64_t at_us) {
    // last_us() is the largest stamp seen, so an age does not turn negative when frames arrive out
    // of order.
    return fmt("%.1f s before the end", (t.last_us() - at_us) / 1e6);
}

// One command's outcome in words: "2 of 2 answered", "0 of 2 answered (2
// unanswered)", "1 answer without a request".
std::string outcome_text(const CommandStats& s) {
    // Without any request, an answer can only have been unsolicited.
    if (s.requests == 0) {
        return std::to_string(s.unsolicited) +
               (s.unsolicited == 1 ? " answer without a request" : " answers without a request");
    }
    // A request still waiting is in none of these three counts and would read as one that expects
    // no answer, so Tracker::finish() has to run before a final summary.
    if (s.answered + s.unanswered + s.late == 0) {
        return std::to_string(s.requests) + " sent, no answer expected";
    }
    // Late answers are not part of "answered": 5 requests with 3 in time, 1 late and 1 missing
    // give "3 of 5 answered (1 unanswered, 1 late)".
    std::string o = std::to_string(s.answered) + " of " + std::to_string(s.requests) + " answered";
    std::string more;
    auto add = [&more](unsigned n, const char* what) {
        if (n != 0) {
            more += (more.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        }
    };
    add(s.unanswered, "unanswered");
    add(s.late, "late");
    add(s.unsolicited, "without a request");
    return more.empty() ? o : o + " (" + more + ")";
}

}  // namespace

// Parts with nothing to say are left out of a row's line, so lines differ in length and a reader
// cannot count on a fixed position.
std::string summary_text(const Tracker& t) {
    std::ostringstream os;
    os << "summary of " << t.frames()
       << " frames, per address: the answers to each command, the answer latency "
          "(min/median/max), how often it was asked, when it was last heard and its last "
          "values with their age at the end of the input\n";
    for (const SummaryRow& r : summary_rows(t)) {
        os << r.name << ":";
        const char* sep = " ";
        for (const auto& c : r.commands) {
            os << sep << command_text(c.first) << " " << outcome_text(c.second);
            sep = "; ";
        }
        // The latencies of all the address's commands are mixed here, late answers included. Once
        // sorted, the ends are the minimum and maximum: 9000, 2000 and 3500 us print as
        // "2.000/3.500/9.000 ms".
        if (!r.latencies.empty()) {
            std::vector<int64_t> l = r.latencies;
            std::sort(l.begin(), l.end());
            os << "; latency " << fmt("%.3f", l.front() / 1000.0) << "/"
               << fmt("%.3f", median(l) / 1000.0) << "/" << fmt("%.3f", l.back() / 1000.0) << " ms";
        }
        if (r.period_s > 0) {
            os << "; asked every " << fmt("%.2f", r.period_s) << " s";
        }
        if (r.heard_us >= 0) {
            os << "; last heard " << age_at_end(t, r.heard_us);
        } else if (r.asked) {
            os << "; never heard";
        }
        std::string last;
        auto add = [&last](const std::string& s) { last += (last.empty() ? "" : "; ") + s; };
        // A negative time means that the value was never seen. Each group is tested by its own
        // time, since an address may have given a status but no reading.
        if (r.vi->vi_us >= 0) {
            add(fmt("%.3f V ", r.vi->voltage_v) + fmt("%.3f A", r.vi->current_a) + " (" +
                age_at_end(t, r.vi->vi_us) + ")");
        }
        if (r.status->status_us >= 0) {
            add(status_text(r.status->status) + " (" + age_at_end(t, r.status->status_us) + ")");
        }
        if (r.count->count_us >= 0) {
            add(std::to_string(r.count->count) + " modules");
        }
        if (r.setpoint->setpoint_us >= 0) {
            add("setpoint " + vi_fixed(r.setpoint->setpoint_mv, r.setpoint->setpoint_ma));
        }
        // Read from the address's own entry, so a total sent to the broadcast address shows on the
        // broadcast row and not on each module's.
        if (r.vi->total_us >= 0) {
            add("total setpoint " + vi_fixed(r.vi->total_mv, r.vi->total_ma));
        }
        if (r.power->power_us >= 0) {
            add(std::string("switched ") + (r.power->power_on ? "on" : "off"));
        }
        if (!last.empty()) {
            os << "; last " << last;
        }
        os << "\n";
    }
    return os.str();
}

// Without addresses the result is an empty string, as there is no heading here. Each row carries
// the same facts as its text line, with absent values left out.
std::string summary_json(const Tracker& t) {
    std::string out;
    for (const SummaryRow& r : summary_rows(t)) {
        Json::Value v(Json::objectValue);
        v["type"] = "summary";
        v["address"] = r.name;
        Json::Value cmds(Json::objectValue);
        for (const auto& c : r.commands) {
            // All five counts are written, zeros included, so a reader can tell late from missing
            // answers without parsing words.
            Json::Value s(Json::objectValue);
            s["requests"] = c.second.requests;
            s["answered"] = c.second.answered;
            s["late"] = c.second.late;
            s["unanswered"] = c.second.unanswered;
            s["unsolicited"] = c.second.unsolicited;
            cmds[command_key(c.first)] = s;
        }
        v["commands"] = cmds;
        if (!r.latencies.empty()) {
            std::vector<int64_t> l = r.latencies;
            std::sort(l.begin(), l.end());
            v["latency_min_ms"] = l.front() / 1000.0;
            v["latency_median_ms"] = median(l) / 1000.0;
            v["latency_max_ms"] = l.back() / 1000.0;
        }
        if (r.period_s > 0) {
            v["period_s"] = r.period_s;
        }
        if (r.heard_us >= 0) {
            // Ages are in seconds before the last frame of the input, not before the present time.
            v["heard_age_s"] = (t.last_us() - r.heard_us) / 1e6;
        }
        if (r.vi->vi_us >= 0) {
            v["voltage_v"] = r.vi->voltage_v;
            v["current_a"] = r.vi->current_a;
            v["reading_age_s"] = (t.last_us() - r.vi->vi_us) / 1e6;
        }
        if (r.status->status_us >= 0) {
            const Decoded& s = r.status->status;
            v["group"] = s.group;
            v["temp_c"] = s.temp_c;
            v["walkin"] = s.walkin;
            v["comm_error"] = s.comm_error;
            v["over_temp"] = s.over_temp;
            v["fault"] = s.fault;
        }
        if (r.count->count_us >= 0) {
            v["count"] = r.count->count;
        }
        if (r.setpoint->setpoint_us >= 0) {
            v["setpoint_mv"] = Json::UInt(r.setpoint->setpoint_mv);
            v["setpoint_ma"] = Json::UInt(r.setpoint->setpoint_ma);
        }
        if (r.vi->total_us >= 0) {
            v["total_setpoint_mv"] = Json::UInt(r.vi->total_mv);
            v["total_setpoint_ma"] = Json::UInt(r.vi->total_ma);
        }
        // For a module this may be the state ordered by a later broadcast, as chosen in
        // summary_rows.
        if (r.power->power_us >= 0) {
            v["power"] = r.power->power_on ? "on" : "off";
        }
        out += json_line(v) + "\n";
    }
    return out;
}

}  // namespace zqndecode
