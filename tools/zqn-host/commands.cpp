/*
 * Turns one typed line into a device call, a wait or a printed reply, and gives the outcome as
 * text or JSON. run_line parses and dispatches; device commands go on to run_device_command, which
 * marks the bus traffic, makes the call and then reads the frames since the mark to tell what
 * reached the modules. Two board flags, last_refused and last_reached, carry that finding to later
 * read-backs. The board is shared with the sampling thread, so it is read and written under
 * board.mu, which is never held across a device call. The last three functions describe the state
 * for a person.
 */
#include "commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SPModbus.h"
#include "command_parser.h"
#include "diagnosis.h"
#include "record_format.h"
#include "setpoint_check.h"
#include "stop_request.h"

namespace zqnhost {

using namespace zqntools;

namespace {

// A refused line: "error: ..." or {"type":"error",...}; nothing reached the
// device.
void error_line(Host& h, const std::string& line, const std::string& error) {
    if (h.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "error";
        v["line"] = line;
        v["error"] = error;
        h.out.json_line(v);
    } else {
        h.out.write("error: " + error + "\n");
    }
}

// Checks a setpoint against the modules' limits before it is sent; false
// (with the error shown) when it must not be. A total above "param2" is
// sent, with a warning.
bool check_set(Host& h, const Command& c, const std::string& line) {
    unsigned modules = 0;
    {
        // Held only to copy the count. It stays 0 until the first record has arrived, and
        // check_setpoint is then given 0.
        std::lock_guard<std::mutex> lock(h.board.mu);
        if (h.board.have_record) {
            modules = shown_modules(h.board.last);
        }
    }
    const Json::Value& app = h.settings["appSetting"];
    bool have_max = false;
    unsigned max_current = 0;
    // The setting may be a number or a string of digits: 200 and "200" both give 200. A missing
    // key or another type leaves have_max false, so no maximum is passed on.
    if (app.isObject() && app.isMember("param2")) {
        const Json::Value& p = app["param2"];
        if (p.isUInt()) {
            have_max = true;
            max_current = p.asUInt();
        } else if (p.isString()) {
            have_max = true;
            max_current = unsigned(std::strtoul(p.asCString(), nullptr, 10));
        }
    }
    SetpointCheck check = check_setpoint(c.volts, c.amps, modules, have_max, max_current);
    if (!check.ok) {
        error_line(h, line, check.error);
        // Remembered so that a later read-back does not credit this line with the outcome of an
        // earlier command.
        std::lock_guard<std::mutex> lock(h.board.mu);
        h.board.last_refused = true;
        return false;
    }
    if (!check.warning.empty()) {
        h.out.note(check.warning);
    }
    return true;
}

// After a refused device command: why, when the host knows (empty when it
// does not).
std::string refusal_reason(Host& h) {
    std::string why;
    bool have;
    {
        // Both values are copied under one lock, so the reason matches the record state it is
        // shown with.
        std::lock_guard<std::mutex> lock(h.board.mu);
        have = h.board.have_record;
        why = h.board.diagnosis;
    }
    if (!have) {
        return "zqn-host: the device has not initialised yet (no module count accepted)" +
               (why.empty() ? std::string() : ": " + why) + "\n";
    }
    return why.empty() ? std::string() : "zqn-host: " + why + "\n";
}

// These words are the "command" value in JSON results, so a script may depend on them. The wait
// and payload results write their own.
const char* kind_name(CommandKind k) {
    switch (k) {
        case CommandKind::Set:
            return "set";
        case CommandKind::On:
            return "on";
        case CommandKind::Off:
            return "off";
        case CommandKind::ReadBack:
            return "readback";
        case CommandKind::Ioctl:
            return "ioctl";
        case CommandKind::Payload:
            return "payload";
        case CommandKind::Wait:
            return "wait";
        case CommandKind::Echo:
            return "echo";
        case CommandKind::Help:
            return "help";
        case CommandKind::Quit:
            return "quit";
        default:
            return "";
    }
}

// A number other than these three is called unknown; it is not counted as a failure.
const char* outcome_text(int v) {
    switch (v) {
        case 0:
            return "none yet";
        case 1:
            return "success";
        case -1:
            return "failure";
        default:
            return "unknown value";
    }
}

// Six significant digits without trailing zeros: 25.0 becomes "25" and 100/3 becomes "33.3333".
std::string amps_text(double a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", a);
    return buf;
}

// What the bus showed of a `set`: who took the setpoint, who did not answer.
// Empty without the console's bus view. `reached` tells whether any request
// went out.
std::string setpoint_report(Host& h, const Command& c, unsigned long mark, bool& reached) {
    // This stands when there is no bus view: the caller then records the set as having reached the
    // modules.
    reached = true;
    if (h.watch == nullptr) {
        return "";
    }
    unsigned modules = 0;
    {
        std::lock_guard<std::mutex> lock(h.board.mu);
        modules = h.board.have_record ? shown_modules(h.board.last) : 0;
    }
    // The last echo has come before the device returned; the console's
    // socket may read it a moment later.
    h.watch->settle(std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
    const SetpointOutcome o = setpoint_outcome(h.watch->since(mark), modules);
    // With no record the module count is 0; leaving here also keeps the division below from having
    // a zero divisor.
    if (modules == 0 || o.not_sent.size() == modules) {
        reached = false;
        return "nothing reached the modules";
    }
    // As the device divides it, in single precision.
    const float per = float(c.amps) / float(modules);
    std::string text;
    if (!o.took.empty()) {
        text += (o.took.size() == 1 ? "module " : "modules ") + module_list(o.took) + " took " +
                amps_text(c.volts) + " V / " + amps_text(double(per)) + " A";
    } else {
        text += "no module took " + amps_text(c.volts) + " V / " + amps_text(double(per)) + " A";
    }
    if (!o.silent.empty()) {
        // When no module took the setpoint, the silent ones follow a colon as the explanation.
        // Otherwise they are a further clause, which leans on the word "module" already written.
        text += o.took.empty() ? (o.silent.size() == 1 ? ": module " : ": modules ") : "; ";
        text += module_list(o.silent) + " did not answer";
    }
    if (!o.not_sent.empty()) {
        text += "; " + module_list(o.not_sent) + " got no request";
    }
    // The total is the share times the modules that took it. For 100 A over 4 modules the share is
    // 25 A: four takers give "100 A in all", three give "75 A of 100 A delivered".
    if (o.took.size() == modules) {
        text += ": " + amps_text(double(per) * modules) + " A in all";
    } else {
        text += ": " + amps_text(double(per) * double(o.took.size())) + " A of " +
                amps_text(c.amps) + " A delivered";
    }
    return text;
}

// Whether any request of command `cmd` went out after `mark` (without the
// bus view: whether the device says it did all).
bool request_seen(Host& h, unsigned long mark, unsigned cmd, int rc) {
    if (h.watch == nullptr) {
        return rc == 0;
    }
    // The console's socket can lag behind the device's return. Without this pause a request just
    // sent could be missed, and the command would be recorded as refused.
    h.watch->settle(std::chrono::milliseconds(50), std::chrono::milliseconds(500));
    for (const SeenFrame& f : h.watch->since(mark)) {
        const FrameMeaning m = frame_meaning(f.id);
        // One matching request is enough, even if others of the same command were not sent. The
        // test on the command number keeps out the polling requests that share the bus.
        if (!f.error_frame && m.request && m.cmd == cmd) {
            return true;
        }
    }
    return false;
}

// What a read-back means, after what the console saw of the commands.
std::string readback_meaning(Host& h, int32_t outcome) {
    bool refused;
    std::string reached;
    {
        std::lock_guard<std::mutex> lock(h.board.mu);
        refused = h.board.last_refused;
        reached = h.board.last_reached;
    }
    const std::string verdict = outcome == 1    ? "succeeded"
                                : outcome == -1 ? "failed on at least one exchange"
                                                : "";
    std::string text;
    // Tested first, because with outcome 0 there is no earlier command to name, refused or not.
    if (outcome == 0) {
        text = "no command has reached the modules yet";
    } else if (refused) {
        // The outcome belongs to the last command that got through, so the refused one must be set
        // apart from it.
        text =
            "the last command was refused before any CAN traffic; the last one that reached "
            "the modules" +
            (reached.empty() ? std::string() : " (" + reached + ")") + " " + verdict;
    } else {
        text = "the last command that reached the modules" +
               (reached.empty() ? std::string() : " (" + reached + ")") + " " + verdict;
    }
    // Success here means only that the sending worked. The comparison is with the line as it was
    // typed, so a power command given through ioctl does not get this remark.
    if (outcome == 1 && (reached == "on" || reached == "off")) {
        text += " (both broadcasts were sent; the modules do not confirm a power command)";
    }
    return text;
}

// Runs a device command on the calling (main) thread. DeviceIoControl may
// wait for a polling cycle to finish: the sampling thread never waits for
// us, so this cannot deadlock.
void run_device_command(Host& h, TVXSPDevice& dev, const Command& c, const std::string& line) {
    unsigned char outbuf[64] = {};
    int returned = 0;
    const void* in = c.null_input ? nullptr : c.input.data();
    // Taken before the call, so that this command's frames all come after it and those of earlier
    // commands do not count. Without a bus view the 0 is not used.
    const unsigned long mark = h.watch != nullptr ? h.watch->mark() : 0;
    int rc =
        dev.DeviceIoControl(c.code, in, int(c.input.size()), outbuf, int(sizeof outbuf), returned);
    if (returned < 0 || returned > int(sizeof outbuf)) {
        returned = 0;  // never trust a size beyond our buffer
    }
    int32_t outcome = 0;
    // Every code but the two commands is a read-back. Its outcome counts only if the call returned
    // 0 and gave at least the 4 bytes of an int32_t; otherwise have_outcome stays false, so the
    // initial 0 is not shown as "none yet".
    const bool reads_back = c.code != IOCTL_SET_VOLT_CURR && c.code != IOCTL_POWER;
    bool have_outcome = reads_back && rc == 0 && returned >= 4;
    if (have_outcome) {
        std::memcpy(&outcome, outbuf, sizeof outcome);
    }
    // What the modules did, as the bus showed it.
    std::string report;
    bool reached = false;
    if (c.code == IOCTL_SET_VOLT_CURR) {
        // Only a typed set carries volts and amps to compare with the bus. A raw ioctl with the
        // same code is just checked for a request having gone out.
        if (c.kind == CommandKind::Set) {
            report = setpoint_report(h, c, mark, reached);
        } else {
            reached = request_seen(h, mark, 0x1C, rc);
        }
    } else if (c.code == IOCTL_POWER) {
        reached = request_seen(h, mark, 0x1A, rc);
        // A 1 in either byte means on, whatever the byte order: 00 01 and 01 00 are both on, 00 00
        // is off.
        const bool on = c.input.size() == 2 && (c.input[0] != 0 || c.input[1] != 0);
        // When a request went out but the call failed, the report stays empty and the return value
        // speaks for itself.
        if (reached && rc == 0) {
            report = std::string(on ? "on" : "off") +
                     " sent to all (modules do not confirm); the next round shows their state";
            // This locks board.mu itself, so it must not be called with that lock held. It notes
            // the current record count, so the summary comes from a later record.
            h.runner.report_next_round(on ? "on" : "off");
        } else if (!reached) {
            report = "nothing reached the modules";
        }
    }
    // A read-back leaves both flags alone, since it asks about the command before it. A refused
    // command keeps last_reached, so that the read-back can still name the one that got through.
    if (!reads_back) {
        std::lock_guard<std::mutex> lock(h.board.mu);
        h.board.last_refused = !reached;
        if (reached) {
            h.board.last_reached = line;
        }
    }
    if (h.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "result";
        v["command"] = kind_name(c.kind);
        v["line"] = line;
        v["code"] = c.code;
        v["return"] = rc;
        v["bytes_returned"] = returned;
        if (returned > 0) {
            v["output_hex"] = to_hex(outbuf, size_t(returned));
        }
        if (c.kind == CommandKind::Set) {
            v["volts"] = c.volts;
            v["amps"] = c.amps;
            v["document"] = std::string(c.input.begin(), c.input.end());
        }
        if (have_outcome) {
            v["outcome"] = outcome;
            v["meaning"] = readback_meaning(h, outcome);
        }
        if (!report.empty()) {
            v["bus"] = report;
        }
        // A raw ioctl gets no verdict, only its return value.
        if (c.kind != CommandKind::Ioctl) {
            v["ok"] = rc == 0;
        }
        h.out.json_line(v);
        return;
    }
    std::string text = "result: ";
    char buf[160];
    switch (c.kind) {
        case CommandKind::Set:
            std::snprintf(buf, sizeof buf, "set %g V, %g A in total (code %d, ", c.volts, c.amps,
                          c.code);
            text += buf + std::string(c.input.begin(), c.input.end()) + ")";
            break;
        case CommandKind::On:
        case CommandKind::Off:
            text += std::string(kind_name(c.kind)) + " (code " + std::to_string(c.code) +
                    ", value " + (c.kind == CommandKind::On ? "1" : "0") + ")";
            break;
        case CommandKind::ReadBack:
            text += "read back (code " + std::to_string(c.code) + ")";
            break;
        default:
            text += "ioctl " + std::to_string(c.code) + " with " +
                    (c.null_input ? std::string("no input")
                                  : std::to_string(c.input.size()) + " bytes " +
                                        to_hex(c.input.data(), c.input.size()));
            break;
    }
    text += ": returned " + std::to_string(rc);
    // A read-back that brought no outcome falls through to the last branch and is shown as ok or
    // FAILED by its return value.
    if (have_outcome && c.kind == CommandKind::ReadBack) {
        text += ", last outcome " + std::to_string(outcome) + " (" + outcome_text(outcome) + ")";
    } else if (c.kind == CommandKind::Ioctl) {
        text += ", bytesReturned " + std::to_string(returned);
        if (returned > 0) {
            text += ", output " + to_hex(outbuf, size_t(returned));
        }
        if (reads_back) {
            text += " (" + std::to_string(c.code) +
                    " is no command: every code but 51 and 53 reads back the outcome of the last "
                    "command that reached the modules" +
                    (have_outcome ? ", here " + std::to_string(outcome) : std::string()) + ")";
        }
    } else {
        text += rc == 0 ? " (ok)" : " (FAILED)";
    }
    text += "\n";
    // This covers raw ioctl read-backs too, not only the readback command.
    if (have_outcome) {
        text += "zqn-host: " + readback_meaning(h, outcome) + "\n";
    }
    if (!report.empty()) {
        text += "zqn-host: " + report + "\n";
    }
    // The result and why it failed in one write: a reader (or the live
    // view) never sees the one without the other.
    h.out.write(text + (rc != 0 && !reads_back ? refusal_reason(h) : std::string()));
}

void run_wait(Host& h, const Command& c) {
    // The steady clock keeps the deadline in place when the system time is changed. The timeout is
    // cut to whole milliseconds: 1.5 s gives 1500.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(c.timeout_s * 1000.0));
    unsigned long start, now;
    bool stopped = false, timed_out = false;
    {
        std::unique_lock<std::mutex> lock(h.board.mu);
        start = h.board.count;
        // Counts from the records present at the start: with 40 there and 3 rounds asked, it ends
        // at 43. The sampling thread raises the count under the same mutex, which wait_for
        // releases while it sleeps.
        while (h.board.count < start + c.rounds) {
            // Looked at before the deadline, so a stop request wins when both are due.
            if (stop_requested()) {
                stopped = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            // Short slices, so a signal's stop request is seen promptly.
            h.board.cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        // Read before the lock is released, so the reported number fits the reason the loop ended.
        // It can be more than was asked for if several records came during one sleep.
        now = h.board.count;
    }
    const unsigned long got = now - start;
    if (h.out.json()) {
        Json::Value v(Json::objectValue);
        v["type"] = "result";
        v["command"] = "wait";
        v["rounds"] = c.rounds;
        // The cast names one Json::Value constructor, whatever type unsigned long matches on the
        // platform.
        v["got"] = Json::UInt64(got);
        v["ok"] = !stopped && !timed_out;
        h.out.json_line(v);
        return;
    }
    std::string text = "result: wait " + std::to_string(c.rounds) + ": ";
    if (stopped) {
        text += "stopped after " + std::to_string(got) + " records";
    } else if (timed_out) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", c.timeout_s);
        text += "TIMED OUT after " + std::string(buf) + " s with " + std::to_string(got) + " of " +
                std::to_string(c.rounds) + " records";
    } else {
        text += std::to_string(got) + " records (up to #" + std::to_string(now) + ")";
    }
    h.out.write(text + "\n");
}
}  // namespace

// Only quit returns false. A line that cannot be parsed, is refused or fails at the device is
// reported, and the session goes on.
bool run_line(Host& h, const std::string& line) {
    ParseResult p = parse_command(line);
    if (!p.ok) {
        error_line(h, line, p.error);
        return true;
    }
    const Command& c = p.cmd;
    switch (c.kind) {
        case CommandKind::Empty:
            return true;
        case CommandKind::Quit:
            return false;  // the live view asks first (without "quit!") while modules are on
        case CommandKind::Help:
            h.out.note(command_help());
            return true;
        case CommandKind::Echo:
            if (h.out.json()) {
                Json::Value v(Json::objectValue);
                v["type"] = "echo";
                v["text"] = c.text;
                h.out.json_line(v);
            } else {
                h.out.write("== " + c.text + "\n");
            }
            return true;
        case CommandKind::Wait:
            run_wait(h, c);
            return true;
        case CommandKind::Payload: {
            // The shared pointer keeps the device alive during the call even if the runner drops
            // its own. DeviceRunner::destroy waits for such references to go, so it must not be
            // kept longer than needed.
            std::shared_ptr<TVXSPDevice> dev = h.runner.device();
            // The cast of a null pointer is null, so a missing device gets the same message as one
            // of another type.
            SPModbus* sp = dynamic_cast<SPModbus*>(dev.get());
            if (sp == nullptr) {
                h.out.note("error: the device has no process_payload");
                return true;
            }
            bool r = sp->process_payload(c.tab == 0 ? SPModbus::TAB_BIT : SPModbus::TAB_REG, c.len);
            // Flushed here so that the device's own lines are out before the result line.
            std::fflush(stdout);  // the device prints with printf
            if (h.out.json()) {
                Json::Value v(Json::objectValue);
                v["type"] = "result";
                v["command"] = "payload";
                v["return"] = r;
                h.out.json_line(v);
            } else {
                h.out.write(std::string("result: payload ") + (c.tab == 0 ? "bit " : "reg ") +
                            std::to_string(c.len) + ": returned " + (r ? "true" : "false") + "\n");
            }
            return true;
        }
        // Set, on, off, readback and ioctl arrive here. The limits of a set are checked before the
        // device is fetched, so a bad setpoint is refused even when there is no device.
        default: {
            if (c.kind == CommandKind::Set && !check_set(h, c, line)) {
                return true;
            }
            std::shared_ptr<TVXSPDevice> dev = h.runner.device();
            if (!dev) {
                error_line(h, line, "there is no device (it could not be re-created)");
                std::lock_guard<std::mutex> lock(h.board.mu);
                h.board.last_refused = true;
                return true;
            }
            run_device_command(h, *dev, c, line);
            return true;
        }
    }
}

std::vector<unsigned> switched_on(Host& h) {
    // 1 and 0 stand for the last power broadcast seen, on or off; -1 means no bus view. The
    // broadcast goes before the record, which may be older than it.
    const int power = h.watch != nullptr ? h.watch->last_power() : -1;
    std::vector<unsigned> on;
    std::lock_guard<std::mutex> lock(h.board.mu);
    // Without a record the number of modules is unknown, so the list is empty even after an on
    // broadcast.
    if (!h.board.have_record || power == 0) {
        return on;
    }
    const unsigned n = shown_modules(h.board.last);
    for (unsigned i = 0; i < n; ++i) {
        // With four modules and status values 0, 1, 0, 1 the list is 1 and 3; after an on
        // broadcast it is all four.
        if (power == 1 || h.board.last.module_status[i] != 0) {
            on.push_back(i);
        }
    }
    return on;
}

std::string still_on_text(const std::vector<unsigned>& on) {
    if (on.empty()) {
        return "";
    }
    return on.size() == 1 ? "module " + module_list(on) + " is still switched on"
                          : "modules " + module_list(on) + " are still switched on";
}

std::string busy_text(Host& h, const std::string& running, double seconds, unsigned long mark) {
    // A command that finishes quickly shows no line at all.
    if (seconds < 0.3) {
        return "";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.0f s so far)", seconds);
    const std::string so_far = buf;
    // The command's own exchanges: who is being waited for.
    unsigned module = 0, cmd = 0;
    double waited = 0.0;
    const bool waiting = h.watch != nullptr && h.watch->waiting_request(module, cmd, waited);
    // True once a set or power request has gone out since the mark. Polling requests also come
    // after the mark, so they are left out; until one of the command's own appears, the call is
    // taken to be waiting for the round.
    bool own = false;
    if (h.watch != nullptr) {
        for (const SeenFrame& f : h.watch->since(mark)) {
            const FrameMeaning m = frame_meaning(f.id);
            own = own || (!f.error_frame && m.request && (m.cmd == 0x1C || m.cmd == 0x1A));
        }
    }
    if (own) {
        // A module is named only for a setpoint request. Modules do not confirm a power broadcast,
        // so that case gets the general line below.
        if (waiting && cmd == 0x1C) {
            return "'" + running + "': waiting for module " + std::to_string(module) +
                   "'s answer (up to 1 s each)" + so_far;
        }
        return "'" + running + "': talking to the modules" + so_far;
    }
    std::vector<unsigned> silent;
    double left = 0.0;
    {
        // The time left is the length of the last cycle less the age of the last record: a 12 s
        // cycle with a record 5 s old leaves 7 s. Without a record it stays 0.
        std::lock_guard<std::mutex> lock(h.board.mu);
        if (h.board.have_record) {
            silent = silent_modules(h.board.last);
            const double since =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - h.board.last_at)
                    .count();
            left = h.board.cycle_s - since;
        }
    }
    // A polling request unanswered right now is fresher news than the last record, so its module
    // replaces the whole list.
    if (waiting && cmd != 0x1C && cmd != 0x1A && waited > 0.3) {
        silent = {module};
    }
    std::string text = "waiting for the round in progress";
    if (!silent.empty()) {
        text += std::string(silent.size() == 1 ? ": module " : ": modules ") + module_list(silent) +
                " silent";
    }
    // Never shown as less than 1 s: a round that is overdue gives a negative rest, which also
    // reads "about 1 s".
    std::snprintf(buf, sizeof buf, ", about %.0f s", left < 1.0 ? 1.0 : left);
    return text + buf;
}

}  // namespace zqnhost
