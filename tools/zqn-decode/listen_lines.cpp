/*
 * Formats one event or the model's whole table as a single line, plain or JSON. Both JSON forms
 * build a value tree and hand it to one_line(), with times as strings from stamp(). The ages in a
 * table are taken against m.now_us(), so it describes the moment the model's clock last reached,
 * not the moment of the call.
 */
#include "listen_lines.h"

#include <json/json.h>

#include <cstdio>

namespace zqndecode {

namespace {

// The fraction is padded to six digits, as 5 us would otherwise read as .5 s. Times must not be
// negative, or the sign would land in the fraction too.
std::string stamp(int64_t t_us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(t_us / 1000000),
                  static_cast<long long>(t_us % 1000000));
    return buf;
}

std::string one_line(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    // An empty indentation makes the writer leave out line breaks, which one object a line rests
    // on.
    b["indentation"] = "";
    return Json::writeString(b, v);
}

}  // namespace

std::string event_line(const Event& e, bool json) {
    if (json) {
        Json::Value v(Json::objectValue);
        v["type"] = "event";
        v["time"] = stamp(e.t_us);
        v["clock"] = clock_text(e.t_us);
        v["text"] = e.text;
        return one_line(v);
    }
    char ms[8];
    // Milliseconds are cut, not rounded: .999999 s gives .999 and cannot run into a second that
    // clock_text() does not show.
    std::snprintf(ms, sizeof ms, ".%03d", int((e.t_us / 1000) % 1000));
    return clock_text(e.t_us) + ms + "  " + e.text;
}

std::string table_line(const ListenModel& m, bool json) {
    if (!json) {
        return m.table_one_line();
    }
    Json::Value v(Json::objectValue);
    v["type"] = "table";
    v["time"] = stamp(m.now_us());
    v["host"] = m.host_line();
    Json::Value diag(Json::arrayValue);
    for (const Finding& f : m.findings()) {
        Json::Value d(Json::objectValue);
        d["text"] = f.text;
        d["since"] = stamp(f.since_us);
        diag.append(d);
    }
    v["diagnosis"] = diag;
    Json::Value mods(Json::arrayValue);
    for (const auto& kv : m.modules()) {
        const ModuleRow& r = kv.second;
        Json::Value o(Json::objectValue);
        o["module"] = r.addr;
        // A negative time means that no reading came; the keys are then absent instead of zero,
        // here and in the blocks below.
        if (r.vi_us >= 0) {
            o["voltage_v"] = r.volts;
            o["current_a"] = r.amps;
            o["reading_age_s"] = (m.now_us() - r.vi_us) / 1e6;
        }
        if (r.status_us >= 0) {
            o["temp_c"] = r.temp_c;
            o["group"] = r.group;
            o["alarms"] = ListenModel::alarm_words(r);
        }
        if (r.setpoint_us >= 0) {
            o["setpoint_v"] = r.setpoint_mv / 1000.0;
            o["setpoint_a"] = r.setpoint_ma / 1000.0;
            o["echo"] = ListenModel::echo_key(r.echo);
        }
        if (r.latency_us >= 0) {
            o["latency_ms"] = r.latency_us / 1000.0;
        }
        if (r.heard_us >= 0) {
            o["heard_age_s"] = (m.now_us() - r.heard_us) / 1e6;
        }
        // This is a running total, while "silent" tells only of the current run of missed answers.
        o["unanswered"] = r.unanswered;
        o["silent"] = r.silent_run > 0;
        mods.append(o);
    }
    v["modules"] = mods;
    return one_line(v);
}

}  // namespace zqndecode
