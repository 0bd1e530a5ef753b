// The listen-only view's model, in-process: frame sequences as a charger's
// host and modules give them, and what the diagnosis and the table say,
// each finding with the time it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "candump_line.h"
#include "listen_lines.h"
#include "listen_model.h"

using namespace zqndecode;

namespace {

// In microseconds, while steps are given in milliseconds: play() multiplies a step's `ms` by 1000
// and adds it here, so a step at 2500 ms lies at 22:13:22.5 and the expected texts show it as
// 22:13:22.
constexpr int64_t kT0 = 1700000000000000;  // 22:13:20 UTC

// One step: at `ms` after kT0 a frame ("ID#DATA"), or "down", "gone",
// "back", "bad" (a garbled capture line) or "tick" (only the time passes).
struct Step {
    int64_t ms;
    std::string what;
};

// Steps in time order (a stable sort: equal times keep their order).
void play(ListenModel& m, std::vector<Step> steps) {
    // The cases append extra steps behind whole rounds, so the list is often out of order: the
    // late answer at 1500 ms stands behind the third round, which begins at 6800 ms. The model
    // takes time from the stamps it is given, so they have to rise.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.ms < b.ms; });
    for (const Step& s : steps) {
        // The stamp is taken once per step, so link changes, bad lines, ticks and frames share one
        // clock and can be mixed freely in a case.
        const int64_t t = kT0 + s.ms * 1000;
        if (s.what == "down") {
            m.link(Link::Down, t);
        } else if (s.what == "gone") {
            m.link(Link::Gone, t);
        } else if (s.what == "back") {
            m.link(Link::Back, t, 7);
        } else if (s.what == "bad") {
            m.bad_input("line 3 of the capture: no time stamp", t);
        } else if (s.what == "tick") {
            m.tick(t);
        } else {
            struct can_frame f;
            std::string error;
            // A fatal failure leaves only play(), not the test that called it: the remaining steps
            // are not played, and the caller's own checks still run on the half-fed model.
            ASSERT_TRUE(cantext::parse_frame_text(s.what, f, error)) << s.what << ": " << error;
            m.frame(f, t);
        }
    }
}

// The host's round over modules 0..n-1 starting at `ms`: voltage reads,
// then status reads; `answer(addr)` false leaves a module silent.
// `status_tail` gives module `flagged`'s status bytes 4-6 (temperature,
// walk-in, alarms) in hex.
std::vector<Step> round(int64_t ms, int n, const std::vector<int>& silent = {},
                        const std::string& status_tail = "190000", int flagged = -1) {
    // `ms` serves as the host's clock and moves on with each request, so the length of a round
    // follows from who answers. Four healthy modules take 8 * 3 = 24 ms; with one of them silent
    // it is 6 * 3 + 1000 + 300 = 1318 ms, the "cycle 1.3 s" that the diagnosis is expected to
    // name.
    std::vector<Step> out;
    auto hex = [](int v) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", v);
        return std::string(b);
    };
    auto is_silent = [&](int a) {
        for (int s : silent) {
            if (s == a) {
                return true;
            }
        }
        return false;
    };
    for (int a = 0; a < n; ++a) {
        // The two address bytes change places between request and answer: 028902F0 asks module 2
        // and 0289F002 is its reply, with F0 standing for the host in both.
        out.push_back({ms, "0289" + hex(a) + "F0#"});
        if (is_silent(a)) {
            // A silent module costs the host its whole wait before the next request goes out, 1000
            // ms for a voltage read and 300 ms for a status read below.
            ms += 1000;
            continue;
        }
        out.push_back({ms + 2, "0289F0" + hex(a) + "#00061A8000002710"});  // 400 V, 10 A
        ms += 3;
    }
    for (int a = 0; a < n; ++a) {
        out.push_back({ms, "0284" + hex(a) + "F0#"});
        if (is_silent(a)) {
            ms += 300;
            continue;
        }
        // Three bytes in hex between four fixed bytes and a closing zero, eight in all. The first
        // is the temperature: 0x19 is 25 °C, 0x5F is 95 °C. The default `flagged` of -1 matches no
        // module, since addresses start at 0.
        const std::string tail = a == flagged ? status_tail : "190000";
        out.push_back({ms + 2, "0284F0" + hex(a) + "#00000100" + tail + "00"});
        ms += 3;
    }
    return out;
}

// Starts a round at 0, `period_ms`, 2 * `period_ms` and so on, with the same silent and flagged
// modules in each. A fault that begins or ends midway needs separate round() calls joined with +.
// The period must exceed the length of one round, or the requests of two rounds would mix once
// sorted.
std::vector<Step> rounds(int count, int64_t period_ms, int n, const std::vector<int>& silent = {},
                         const std::string& status_tail = "190000", int flagged = -1) {
    std::vector<Step> out;
    for (int r = 0; r < count; ++r) {
        std::vector<Step> one = round(r * period_ms, n, silent, status_tail, flagged);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Lets a case be written as a sum of parts. Their order matters only for steps with equal times,
// because play() sorts the joined list.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ListenModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected texts hold clock times such as 22:13:20, which depend on the zone of the
        // machine. tzset() makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // The single entry "-" is special: it asks for the whole diagnosis to be "-", which means no
    // finding. Other entries may stand anywhere in the text.
    std::vector<std::string> says;      // in the diagnosis
    std::vector<std::string> not_says;  // nowhere in it
};

TEST_F(ListenModelTest, DiagnosisNamesEachFaultWithItsStart) {
    // Periods are the round's length plus about 2 s of pause: 2030 ms for healthy modules, 3330 ms
    // with a silent one. A closing "tick" lets time pass without a frame, so that open requests
    // can run out. In the late case the request to module 1 goes out at 3 ms and its answer comes
    // at 1500, hence 1497 ms. In the stopped case the last request is at 2051 ms and the tick at
    // 14100, hence 12 s.
    const std::vector<Case> cases = {
        {"healthy modules, the host every 2 s",
         rounds(4, 2030, 4) + std::vector<Step>{{8200, "tick"}},
         {"-"},
         {"silent", "polls every", "fault"}},
        {"a silent module, and the host slowed by its time-outs",
         rounds(4, 3330, 4, {2}) + std::vector<Step>{{13400, "tick"}},
         {"module 2 silent since 22:13:20 (8 requests unanswered)",
          "the host polls every 3.3 s instead of 2 s (cycle 1.3 s; waiting out the time-outs of "
          "module 2) "
          "since 22:13:20"},
         {"module 0", "module 1 silent"}},
        {"a fault from the second round on",
         rounds(1, 2030, 4) + round(2030, 4, {}, "190002", 1) + round(4060, 4, {}, "190002", 1),
         {"fault on module 1 since 22:13:22"},
         {"over-temperature"}},
        {"an over-temperature at 95 degrees",
         rounds(2, 2030, 4, {}, "5F0010", 3),
         {"over-temperature on module 3 (up to 95 °C) since 22:13:20"},
         {"fault on"}},
        {"a late module: the host polls every 3.4 s",
         rounds(4, 3400, 4) + std::vector<Step>{{13700, "tick"}},
         {"the host polls every 3.4 s instead of 2 s"},
         {"silent"}},
        {"a module that answers after the host stopped waiting",
         rounds(3, 3400, 2, {1}) + std::vector<Step>{{1500, "0289F001#00061A8000002710"},
                                                     {4900, "0289F001#00061A8000002710"},
                                                     {8300, "0289F001#00061A8000002710"},
                                                     {9000, "tick"}},
         {"module 1 answers too late (up to 1497 ms, after the host stopped waiting) since "
          "22:13:20",
          "the host polls every 3.4 s instead of 2 s (cycle 1.3 s; waiting out the time-outs of "
          "module 1)"},
         {"silent"}},
        {"the host stopped",
         rounds(2, 2030, 4) + std::vector<Step>{{14100, "tick"}},
         {"no request for 12 s: the host is not polling (last request 22:13:22)"},
         {"polls every"}},
        {"a setpoint not echoed",
         rounds(1, 2030, 2) +
             std::vector<Step>{{2500, "029C01F0#00061A8000002710"}, {4000, "tick"}},
         {"setpoint 400.0 V / 10.00 A sent at 22:13:22 to module 1 was not echoed"},
         {"module 1 silent since 22:13:20"}},
        {"a setpoint echoed with other values",
         rounds(1, 2030, 2) + std::vector<Step>{{2500, "029C01F0#00061A8000002710"},
                                                {2502, "029CF001#00061A8000001388"}},
         {"setpoint 400.0 V / 10.00 A sent at 22:13:22 to module 1 was echoed with other values"},
         {}},
        {"a setpoint echoed",
         rounds(1, 2030, 2) + std::vector<Step>{{2500, "029C01F0#00061A8000002710"},
                                                {2502, "029CF001#00061A8000002710"}},
         {"-"},
         {"setpoint"}},
        {"a setpoint echoed but not reached: 400 V set, 12 V read with the modules on",
         std::vector<Step>{{0, "029C00F0#00061A8000002710"},
                           {2, "029CF000#00061A8000002710"},
                           {10, "029A3FF0#00"},
                           {12000, "028900F0#"},
                           {12002, "0289F000#00002EE000000000"}},
         {"module 0 does not reach the setpoint 400.0 V / 10.00 A sent at 22:13:20 to module 0 "
          "(12.0 V read)"},
         {"not echoed"}},
        {"answers no request went to",
         rounds(1, 2030, 2) + std::vector<Step>{{2500, "0289F005#00061A8000002710"}},
         {"answers from module 5 that no request went to (1 since 22:13:22)"},
         {}},
        {"error frames: no acknowledgement, then bus-off",
         std::vector<Step>{{0, "20000020#0000000000000000"},
                           {100, "20000020#0000000000000000"},
                           {900, "20000040#0000000000000000"}},
         {"error frames: no other node acknowledges: modules unpowered, or the cable or "
          "termination (2 since 22:13:20)",
          "error frames: bus-off: restart it with ip link set can0 down, then up (1 since "
          "22:13:20)"},
         {}},
        {"an error-passive controller",
         std::vector<Step>{{0, "20000004#0010000000000000"}},
         {"error frames: error-passive (1 since 22:13:20)"},
         {}},
        {"can0 down: no blame on the modules",
         rounds(1, 2030, 2) +
             std::vector<Step>{{2100, "down"}, {2500, "028900F0#"}, {9000, "tick"}},
         {"can0 down since 22:13:22: bring it up (ip link set can0 up)"},
         {"silent", "not polling"}},
        {"can0 gone",
         rounds(1, 2030, 2) + std::vector<Step>{{2100, "gone"}, {30000, "tick"}},
         {"can0 gone since 22:13:22: the adapter was removed"},
         {"not polling"}},
        {"can0 back: the gap ends, polling is judged again",
         rounds(1, 2030, 2) + std::vector<Step>{{2100, "down"}, {5000, "back"}} + round(5100, 2) +
             round(7130, 2),
         {"-"},
         {"down since", "silent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so no finding or module row carries over from the one before.
        ListenModel m("can0");
        play(m, c.steps);
        // Read once, after the last step: the findings are those that still stand at that time,
        // which is why the case with can0 back expects "-" although the link was down earlier.
        const std::string d = m.diagnosis_text();
        for (const std::string& s : c.says) {
            // A plain search for "-" would also succeed inside "over-temperature" or "time-outs",
            // so this entry is compared with the whole text.
            if (s == "-") {
                EXPECT_EQ(d, "-");
            } else {
                EXPECT_NE(d.find(s), std::string::npos) << "missing: " << s << "\n in: " << d;
            }
        }
        for (const std::string& s : c.not_says) {
            EXPECT_EQ(d.find(s), std::string::npos) << "unwanted: " << s << "\n in: " << d;
        }
    }
}

// The table: last values with their age, alarms in words, the setpoint
// and its echo, unanswered counts; a silent module keeps its last values.
TEST_F(ListenModelTest, TableKeepsLastValuesWithTheirAge) {
    ListenModel m("can0");
    // The second round leaves out module 1, so its two requests there, at 2033 and 3039 ms, stay
    // open and have run out by the tick at 5000 ms. The on/off and setpoint frames fall between
    // the rounds.
    play(m, rounds(1, 2030, 3, {}, "5F0012", 2) +
                std::vector<Step>{{100, "029A3FF0#00"},
                                  {200, "029C00F0#00061A8000002710"},
                                  {202, "029CF000#00061A8000002710"}} +
                round(2030, 3, {1}, "5F0012", 2) + std::vector<Step>{{5000, "tick"}});
    const auto& mods = m.modules();
    // Fatal, because at() below would throw for a module that has no row.
    ASSERT_EQ(mods.size(), 3u);
    const ModuleRow& m1 = mods.at(1);
    EXPECT_EQ(m1.silent_run, 2u);
    EXPECT_EQ(m1.unanswered, 2u);
    EXPECT_DOUBLE_EQ(m1.volts, 400.0);  // the first round's reading
    const std::string row1 = m.table_row(m1);
    EXPECT_NE(row1.find("400.0"), std::string::npos) << row1;
    // The voltage answer of module 1 came at 5 ms and the last tick is at 5000 ms, so the age is
    // 4.995 s, shown as 5.0s.
    EXPECT_NE(row1.find("5.0s"), std::string::npos) << row1;  // its age
    EXPECT_NE(row1.find("SILENT"), std::string::npos) << row1;
    const std::string row0 = m.table_row(mods.at(0));
    EXPECT_NE(row0.find("400.0/10.00 yes"), std::string::npos) << row0;
    // Alarm byte 0x12 holds both bits used singly in the diagnosis cases: 0x02 for the fault and
    // 0x10 for the over-temperature. The row uses short words, table_line() below the full ones.
    EXPECT_NE(m.table_row(mods.at(2)).find("fault+over-temp"), std::string::npos);
    const std::string line = table_line(m, false);
    EXPECT_NE(line.find("module 2: 400.000 V 10.000 A"), std::string::npos) << line;
    EXPECT_NE(line.find("95 °C, group 1, fault, over-temperature"), std::string::npos) << line;
    EXPECT_NE(line.find("setpoint 400.0 V / 10.00 A echoed"), std::string::npos) << line;
    EXPECT_NE(line.find("last on/off: on at 22:13:20"), std::string::npos) << line;
    // A row must fit a terminal of 80 columns. size() counts bytes, so a character of two bytes
    // such as ° counts twice.
    EXPECT_LE(ListenModel::table_header().size(), 80u);
    EXPECT_LE(row0.size(), 80u) << row0;
}

// Bad input is named and skipped; the view goes on with the good frames.
TEST_F(ListenModelTest, BadInputNamedAndSkipped) {
    ListenModel m("can0");
    // The four bad inputs come before the round, so the good frames show that the model still
    // works after them. The device number lies above bit 22 of the identifier: 0x014900F0 >> 22 is
    // 5, where the round's 0x028900F0 gives 10.
    play(m, std::vector<Step>{{0, "bad"},
                              {10, "123#0102"},             // standard identifier
                              {20, "014900F0#"},            // device number 5
                              {30, "18FF50E5#0102030405"}}  // another protocol's id
                + round(100, 2));
    std::string events;
    // Joined into one text, so the checks below ask whether a message was given, not in which
    // order.
    for (const Event& e : m.events()) {
        events += e.text + "\n";
    }
    EXPECT_NE(events.find("skipped: line 3 of the capture: no time stamp"), std::string::npos)
        << events;
    EXPECT_NE(events.find("skipped: other protocol (standard identifier)"), std::string::npos)
        << events;
    EXPECT_NE(events.find("skipped: other protocol (device number 5)"), std::string::npos)
        << events;
    // One garbled line and three foreign frames make four. The 18FF50E5 frame is checked through
    // this count alone.
    EXPECT_NE(m.host_line().find("4 skipped"), std::string::npos) << m.host_line();
    // Just the two modules of the round: a skipped frame must not add a row, nor, as the next
    // check shows, a finding.
    EXPECT_EQ(m.modules().size(), 2u);
    EXPECT_EQ(m.diagnosis_text(), "-");
}

// A finding's start and end are events, once each.
TEST_F(ListenModelTest, FindingsComeAndGoAsEvents) {
    ListenModel m("can0");
    // Without ticks, the stamps of later frames have to let the first request to module 1, sent at
    // 3 ms, run out. The second round's answer at 3335 ms ends the finding.
    play(m, round(0, 2, {1}) + round(3330, 2));
    unsigned began = 0, cleared = 0;
    for (const Event& e : m.events()) {
        // Compared in full, count included. The number of unanswered requests grows to 2 while the
        // finding stands, and that must not give a second event.
        began += e.text == "diagnosis: module 1 silent since 22:13:20 (1 request unanswered)";
        // Compared by its beginning, since the count in the text may have grown by the time the
        // finding ends.
        cleared += e.text.rfind("cleared: module 1 silent since", 0) == 0;
    }
    EXPECT_EQ(began, 1u);
    EXPECT_EQ(cleared, 1u);
}

}  // namespace
