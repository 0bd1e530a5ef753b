// zqn-decode over the capture of the scripted session (tools/demo-session.txt,
// played by scripts/demo.sh on four simulated modules; the capture is
// checked there against the frames zqn-expect derives). Every frame gets its
// line, every request its answer, and the summary holds the session's
// values: the requests the session must make, its setpoint, its final
// power state and module count.
#include <linux/can.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "decode_fixture.h"
#include "candump_line.h"
#include "frame_decode.h"
#include "session_expect.h"

using namespace decodetest;

namespace {

const std::string kLog = ZQN_SESSION_LOG;

std::vector<std::string> capture_lines() {
    std::vector<std::string> lines = lines_of(read_file(kLog));
    EXPECT_GT(lines.size(), 50u) << "no session capture in " << kLog;
    return lines;
}

TEST(SessionCapture, OneLinePerFrameInBusOrder) {
    const std::vector<std::string> frames = zqntools::frames_in_bus_order(capture_lines());
    Outcome r = run_decode({kLog});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> text;
    for (const std::string& l : lines_of(r.out)) {
        ASSERT_EQ(l.rfind("#", 0), 0u) << "not a frame line: " << l;
        text.push_back(l);
    }
    ASSERT_EQ(text.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_NE(text[i].find("[" + frames[i] + "]"), std::string::npos) << text[i];
    }
    EXPECT_EQ(r.err, "");
}

TEST(SessionCapture, SummaryHoldsTheSessionsValues) {
    Outcome r = run_decode({"--json", kLog});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> all = json_lines(r.out);
    Outcome summary = run_decode({"--json", "--summary", kLog});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const std::vector<Json::Value> sums = json_lines(summary.out);
    all.insert(all.end(), sums.begin(), sums.end());
    std::vector<Json::Value> frames = of_type(all, "frame");
    EXPECT_EQ(frames.size(), zqntools::frames_in_bus_order(capture_lines()).size());
    EXPECT_TRUE(of_type(all, "unanswered").empty());
    EXPECT_TRUE(of_type(all, "bad_line").empty());
    for (const Json::Value& f : frames) {
        const std::string k = f["kind"].asString();
        EXPECT_TRUE(k == "request" || k == "answer") << f["frame"].asString();
        const std::string marks = marks_of(f);
        EXPECT_TRUE(marks.empty() || marks == "no_answer_expected") << f["frame"].asString();
    }

    // What the session must send, from the script (as zqn-expect derives
    // it): requests per address and command, the setpoint, the last
    // power state.
    std::vector<zqntools::ExpectedFrame> expected;
    std::string error;
    ASSERT_TRUE(
        zqntools::expected_session(lines_of(read_file(ZQN_DEMO_SESSION)), 4, expected, error))
        << error;
    std::map<std::string, std::map<std::string, unsigned>> requests;
    std::map<std::string, std::string> setpoint;  // address -> "mV mA"
    std::string last_power;
    for (const zqntools::ExpectedFrame& e : expected) {
        struct can_frame cf;
        std::string text = e.pattern, err;
        std::memset(&cf, 0, sizeof cf);
        if (!cantext::parse_frame_text(text, cf, err)) {
            // Answers with open bytes: only their identifier is fixed.
            ASSERT_TRUE(cantext::parse_frame_text(text.substr(0, 9), cf, err)) << text;
        }
        const zqndecode::Decoded d = zqndecode::decode_frame(cf);
        if (d.kind != zqndecode::Kind::Request) {
            continue;
        }
        const std::string addr = zqndecode::address_name(d.dev, d.dst);
        requests[addr][zqndecode::command_key(d.cmd)]++;
        if (d.has_setpoint) {
            setpoint[addr] = std::to_string(d.setpoint_mv) + " " + std::to_string(d.setpoint_ma);
        }
        if (d.has_power) {
            last_power = d.power_on ? "on" : "off";
        }
    }
    ASSERT_EQ(requests.size(), 5u);  // four modules and the broadcast
    ASSERT_EQ(setpoint.size(), 4u);

    std::map<std::string, Json::Value> sum;
    for (const Json::Value& s : of_type(all, "summary")) {
        sum[s["address"].asString()] = s;
    }
    ASSERT_EQ(sum.size(), requests.size());
    for (const auto& a : requests) {
        SCOPED_TRACE(a.first);
        const Json::Value& s = sum[a.first];
        ASSERT_TRUE(s.isObject());
        EXPECT_EQ(s["commands"].size(), a.second.size());
        for (const auto& c : a.second) {
            const Json::Value& st = s["commands"][c.first];
            EXPECT_EQ(st["requests"].asUInt(), c.second) << c.first;
            const bool no_answer = a.first == "broadcast" && c.first == "power";
            EXPECT_EQ(st["answered"].asUInt(), no_answer ? 0 : c.second) << c.first;
            EXPECT_EQ(st["unanswered"].asUInt() + st["late"].asUInt() + st["unsolicited"].asUInt(),
                      0u)
                << c.first;
        }
        EXPECT_EQ(s["power"].asString(), last_power);
        if (a.first == "broadcast") {
            EXPECT_EQ(s["count"].asUInt(), 4u);
            continue;
        }
        EXPECT_EQ(std::to_string(s["setpoint_mv"].asUInt()) + " " +
                      std::to_string(s["setpoint_ma"].asUInt()),
                  setpoint[a.first]);
        // The session ends switched off: 0 V, 0 A; the simulator's 25 °C.
        EXPECT_EQ(s["voltage_v"].asDouble(), 0.0);
        EXPECT_EQ(s["current_a"].asDouble(), 0.0);
        EXPECT_EQ(s["temp_c"].asInt(), 25);
        EXPECT_FALSE(s["fault"].asBool());
        // The device polls every 2 s.
        EXPECT_NEAR(s["period_s"].asDouble(), 2.0, 0.1);
        EXPECT_LE(s["latency_min_ms"].asDouble(), s["latency_median_ms"].asDouble());
        EXPECT_LE(s["latency_median_ms"].asDouble(), s["latency_max_ms"].asDouble());
        EXPECT_LT(s["latency_max_ms"].asDouble(), 1000.0);
    }

    // While on, each module answered exactly its setpoint.
    std::map<std::string, unsigned> on_answers;
    for (const Json::Value& f : frames) {
        if (f.isMember("voltage_mv") && f["voltage_mv"].asUInt() != 0) {
            const std::string addr = f["src_name"].asString();
            EXPECT_EQ(std::to_string(f["voltage_mv"].asUInt()) + " " +
                          std::to_string(f["current_ma"].asUInt()),
                      setpoint[addr]);
            on_answers[addr]++;
        }
    }
    EXPECT_EQ(on_answers.size(), 4u);
}

TEST(SessionCapture, PlotShowsEveryModule) {
    TempDir dir;
    const std::string svg = dir.path() + "/session.svg";
    Outcome r = run_decode({"--plot", svg, kLog});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string doc = read_file(svg);
    for (int m = 0; m < 4; ++m) {
        for (const char* panel : {"voltage", "current", "latency"}) {
            const std::string id = std::string(panel) + "-module-" + std::to_string(m);
            EXPECT_NE(doc.find("<g id=\"" + id + "\""), std::string::npos) << id;
        }
        EXPECT_NE(doc.find(">module " + std::to_string(m) + "<"), std::string::npos);
    }
    EXPECT_EQ(doc.find("unanswered-"), std::string::npos);
    EXPECT_EQ(doc.find("dropout-"), std::string::npos);
    EXPECT_NE(doc.find(">400<"), std::string::npos);  // the voltage axis reaches 400 V
    // The four modules carry equal values: each has its own row, so no line
    // hides another; the switch-on is a step (one time, two values), not a
    // ramp between two samples.
    std::set<std::string> firsts;
    for (int m = 0; m < 4; ++m) {
        const std::string id = "<g id=\"voltage-module-" + std::to_string(m) + "\"";
        const size_t g = doc.find(id);
        ASSERT_NE(g, std::string::npos) << id;
        const size_t p = doc.find("points=\"", g);
        ASSERT_NE(p, std::string::npos);
        const std::string pts = doc.substr(p + 8, doc.find('"', p + 8) - p - 8);
        std::vector<std::pair<std::string, std::string>> xy;
        for (size_t a = 0; a < pts.size();) {
            const size_t comma = pts.find(',', a), space = pts.find(' ', comma);
            xy.push_back({pts.substr(a, comma - a), pts.substr(comma + 1, space - comma - 1)});
            a = space == std::string::npos ? pts.size() : space + 1;
        }
        firsts.insert(xy.front().second);
        bool step_up = false;
        for (size_t i = 1; i < xy.size(); ++i) {
            step_up = step_up || (xy[i].first == xy[i - 1].first &&
                                  std::stod(xy[i].second) < std::stod(xy[i - 1].second));
        }
        EXPECT_TRUE(step_up) << "no vertical step up in module " << m << ": " << pts;
    }
    EXPECT_EQ(firsts.size(), 4u) << "modules drawn over each other";
}

}  // namespace

namespace {

// The last table of a stream of the view's JSON lines.
Json::Value last_table(const std::string& text) {
    Json::Value t;
    for (const Json::Value& v : json_lines(text)) {
        if (v["type"].asString() == "table") {
            t = v;
        }
    }
    return t;
}

// What a module's row says, less the ages and latencies (which depend on
// when the table was taken and on each listener's own receive stamps).
std::string row_values(const Json::Value& m) {
    std::string s;
    for (const char* k : {"module", "voltage_v", "current_a", "temp_c", "group", "alarms",
                          "setpoint_v", "setpoint_a", "echo", "unanswered", "silent"}) {
        s += std::string(k) + "=" + (m.isMember(k) ? m[k].toStyledString() : "-\n");
    }
    return s;
}

}  // namespace

// The capture played through the listen-only view gives the table the view
// showed live beside the same session (session-capture.sh ran it).
TEST(SessionCapture, ReplayGivesTheLiveViewsTable) {
    const std::string live_text = read_file(kLog + ".view.json");
    const Json::Value live = last_table(live_text);
    ASSERT_TRUE(live.isObject()) << "no live view's table in " << kLog << ".view.json";
    Outcome r = run_decode({"--replay", kLog, "--json", "--speed", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value replay = last_table(r.out);
    ASSERT_TRUE(replay.isObject()) << r.out;
    ASSERT_EQ(live["modules"].size(), 4u) << live_text;
    ASSERT_EQ(replay["modules"].size(), live["modules"].size()) << r.out;
    for (Json::ArrayIndex i = 0; i < live["modules"].size(); ++i) {
        EXPECT_EQ(row_values(replay["modules"][i]), row_values(live["modules"][i]));
    }
    // The session's setpoint, echoed by every module, and the polling.
    EXPECT_EQ(replay["modules"][0]["setpoint_v"].asDouble(), 400.0);
    EXPECT_EQ(replay["modules"][0]["setpoint_a"].asDouble(), 7.5);
    EXPECT_EQ(replay["modules"][0]["echo"].asString(), "echoed");
    const std::string host = replay["host"].asString();
    EXPECT_EQ(host.substr(0, host.find(',')), "host: polls every 2.0 s") << host;
    // The cycle's length is measured from the stamps each one read: the live
    // view's own receive stamps, the replay's candump stamps; they differ by
    // a millisecond or so.
    auto without_cycle = [](const std::string& h) {
        return std::regex_replace(h.substr(0, h.find(';')), std::regex(", cycle [0-9]+ ms"), "");
    };
    EXPECT_EQ(without_cycle(live["host"].asString()), without_cycle(host));
    EXPECT_TRUE(replay["diagnosis"].empty()) << r.out;
}
