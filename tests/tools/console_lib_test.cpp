// What the field console tells a person, without processes: the diagnoses
// (from a probe's result, from `ip -details -json link show` output as a
// real controller and vcan print it, from the driver's lines and from a
// record), the setpoint check, a slot as it is shown, the session's charge
// and the input line's editing and history.
#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <regex>

#include <linux/can/error.h>

#include <gtest/gtest.h>

#include "diagnosis.h"
#include "input_line.h"
#include "plugin_files.h"
#include "setpoint_check.h"
#include "slot_view.h"
#include "view_layout.h"

using namespace zqntools;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- the interface and its link -----------------------------------------------

TEST(Diagnosis, ProbeResultsInPlainWords) {
    EXPECT_EQ(probe_diagnosis(ProbeResult::Ok, 0, "can0", ""), "");

    const std::string no_can = probe_diagnosis(ProbeResult::NoCan, EAFNOSUPPORT, "can0", "");
    EXPECT_TRUE(has(no_can, "this kernel has no CAN support")) << no_can;
    EXPECT_TRUE(has(no_can, "Address family not supported")) << no_can;
    EXPECT_TRUE(has(no_can, "modprobe can_raw")) << no_can;
    EXPECT_TRUE(has(no_can, "modprobe vcan")) << no_can;
    EXPECT_TRUE(has(no_can, "zqn-vcand --dir DIR can0")) << no_can;

    const std::string missing = probe_diagnosis(ProbeResult::Missing, ENODEV, "can0", "");
    EXPECT_TRUE(has(missing, "there is no interface can0")) << missing;
    EXPECT_TRUE(has(missing, "ip link add dev can0 type vcan")) << missing;

    const std::string missing_virtual =
        probe_diagnosis(ProbeResult::Missing, ENODEV, "can0", "/run/bus");
    EXPECT_TRUE(has(missing_virtual, "the virtual bus at /run/bus has no can0")) << missing_virtual;
    EXPECT_TRUE(has(missing_virtual, "zqn-vcand --dir /run/bus can0")) << missing_virtual;

    const std::string denied = probe_diagnosis(ProbeResult::SocketFailed, EACCES, "can0", "");
    EXPECT_TRUE(has(denied, "Permission denied")) << denied;
}

// `ip -details -json link show can0` as iproute2 prints it for an SJA1000
// controller; `flags`, `state` and `bitrate` are put in per case.
std::string controller_json(const std::string& flags, const std::string& state,
                            unsigned long bitrate) {
    return R"([{"ifindex":3,"ifname":"can0","flags":[)" + flags +
           R"(],"mtu":16,"qdisc":"pfifo_fast","operstate":"UNKNOWN","linkmode":"DEFAULT",)"
           R"("group":"default","txqlen":10,"link_type":"can","promiscuity":0,"min_mtu":0,)"
           R"("max_mtu":0,"linkinfo":{"info_kind":"can","info_data":{"ctrlmode":[],"state":")" +
           state + R"(","berr_counter":{"tx":0,"rx":0},"restart_ms":100,"bittiming":{"bitrate":)" +
           std::to_string(bitrate) +
           R"(,"sample_point":"0.875","tq":500,"prop_seg":6,"phase_seg1":7,"phase_seg2":2,)"
           R"("sjw":1,"brp":4},"bittiming_const":{"name":"sja1000","tseg1":{"min":1,"max":16},)"
           R"("tseg2":{"min":1,"max":8},"sjw":{"min":1,"max":4},"brp":{"min":1,"max":64},)"
           R"("brp_inc":1},"clock":8000000}},"num_tx_queues":1,"num_rx_queues":1}])";
}

// The kernel's vcan: no controller, no bit rate, no state.
std::string vcan_json(const std::string& flags) {
    return R"([{"ifindex":5,"ifname":"can0","flags":[)" + flags +
           R"(],"mtu":72,"qdisc":"noqueue","operstate":"UNKNOWN","linkmode":"DEFAULT",)"
           R"("group":"default","txqlen":1000,"link_type":"can","promiscuity":0,)"
           R"("linkinfo":{"info_kind":"vcan"},"num_tx_queues":1,"num_rx_queues":1}])";
}

TEST(Diagnosis, LinkStatesFromIpJson) {
    const std::string up = R"("NOARP","UP","LOWER_UP","ECHO")";
    const std::string down = R"("NOARP","ECHO")";
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> says;  // empty: nothing to tell
    };
    const std::vector<Case> cases = {
        {"controller healthy", controller_json(up, "ERROR-ACTIVE", 125000), {}},
        {"controller warning only", controller_json(up, "ERROR-WARNING", 125000), {}},
        {"controller down",
         controller_json(down, "STOPPED", 125000),
         {"can0 is down", "type can bitrate 125000 restart-ms 100", "ip link set can0 up"}},
        {"controller at 250 kbit/s",
         controller_json(up, "ERROR-ACTIVE", 250000),
         {"can0 runs at 250000 bit/s, the modules at 125000", "bitrate 125000"}},
        {"controller bus-off",
         controller_json(up, "BUS-OFF", 125000),
         {"bus-off", "wiring", "termination", "restart-ms 100"}},
        {"controller error-passive",
         controller_json(up, "ERROR-PASSIVE", 125000),
         {"error-passive", "every node runs at 125000 bit/s"}},
        {"vcan up (no bit rate to check)", vcan_json(up), {}},
        {"vcan down", vcan_json(down), {"can0 is down: 'sudo ip link set can0 up'"}},
    };
    for (const Case& c : cases) {
        LinkState link;
        std::string error;
        ASSERT_TRUE(parse_ip_link_json(c.json, "can0", link, error)) << c.what << ": " << error;
        const std::string text = link_diagnosis(link, "can0", 125000);
        if (c.says.empty()) {
            EXPECT_EQ(text, "") << c.what;
        }
        for (const std::string& s : c.says) {
            EXPECT_TRUE(has(text, s)) << c.what << ": '" << text << "' lacks '" << s << "'";
        }
    }
    // What the parser takes from the controller's output.
    LinkState link;
    std::string error;
    ASSERT_TRUE(parse_ip_link_json(controller_json(up, "BUS-OFF", 125000), "can0", link, error));
    EXPECT_EQ(link.ifindex, 3);
    EXPECT_TRUE(link.up);
    EXPECT_EQ(link.kind, "can");
    EXPECT_EQ(link.can_state, "BUS-OFF");
    EXPECT_EQ(link.bitrate, 125000u);
}

TEST(Diagnosis, IpJsonThatIsNotTheLinkIsRefused) {
    LinkState link;
    std::string error;
    EXPECT_FALSE(parse_ip_link_json("", "can0", link, error));
    EXPECT_FALSE(parse_ip_link_json("{\"ifname\":\"can0\"}", "can0", link, error));
    EXPECT_FALSE(parse_ip_link_json(vcan_json("\"UP\""), "can1", link, error));
    EXPECT_TRUE(has(error, "no interface can1")) << error;
}

// ---- the module count and the modules that do not answer ---------------------

TEST(Diagnosis, CountTexts) {
    EXPECT_EQ(count_mismatch_diagnosis(3, 4),
              "modules answered 3 but the settings say 4: set \"addr\" to 3 (--addr 3), or "
              "check the modules' addressing (addresses 0 to 3)");
    EXPECT_TRUE(has(count_mismatch_diagnosis(0, 4), "a count of 0 but the settings say 4"));
    EXPECT_TRUE(has(count_mismatch_diagnosis(20, 4), "more than the 16"));
    EXPECT_TRUE(has(count_no_answer_diagnosis(4), "no module answers the count request"));
}

TEST(Diagnosis, ModulesThatDoNotAnswer) {
    QXRChargerZQN_Data_t rec{};
    rec.module_number = 4;
    EXPECT_TRUE(silent_modules(rec).empty());
    EXPECT_EQ(silent_modules_diagnosis(silent_modules(rec), 4), "");
    rec.module_comm_error[2] = 1;
    EXPECT_EQ(silent_modules_diagnosis(silent_modules(rec), 4),
              "module 2 does not answer (communication error)");
    rec.module_comm_error[0] = 1;
    EXPECT_EQ(silent_modules_diagnosis(silent_modules(rec), 4),
              "modules 0, 2 do not answer (communication error)");
    for (int i = 0; i < 4; ++i) {
        rec.module_comm_error[i] = 1;
    }
    EXPECT_TRUE(has(silent_modules_diagnosis(silent_modules(rec), 4),
                    "no module answers (all 4 in communication error)"));
    // Slots beyond the accepted count are not the device's.
    rec.module_comm_error[7] = 1;
    EXPECT_EQ(silent_modules(rec).size(), 4u);
}

// Faults and over-temperature of answering modules are named with the
// silent ones; the flags of a silent slot are no reading.
TEST(Diagnosis, FaultsAndOverTemperatureNamed) {
    QXRChargerZQN_Data_t rec{};
    rec.module_number = 16;
    EXPECT_EQ(record_diagnosis(rec), "");
    rec.module_fault[12] = 1;
    EXPECT_EQ(record_diagnosis(rec), "module 12: fault");
    rec.module_over_temp[3] = 1;
    rec.module_temp[3] = 95;
    EXPECT_EQ(record_diagnosis(rec), "module 12: fault; module 3: over-temperature 95 C");
    rec.module_fault[13] = 1;
    rec.module_comm_error[15] = 1;
    rec.module_fault[15] = 1;  // not a reading
    EXPECT_EQ(record_diagnosis(rec),
              "module 15 does not answer (communication error); modules 12, 13: fault; module 3: "
              "over-temperature 95 C");
    // Slots beyond the accepted count are not the device's.
    rec.module_number = 4;
    EXPECT_EQ(record_diagnosis(rec), "module 3: over-temperature 95 C");

    const std::vector<std::vector<unsigned>> lists = {
        {}, {2}, {0, 1}, {0, 1, 2, 3}, {0, 2, 3, 4, 9}};
    const char* texts[] = {"", "2", "0, 1", "0-3", "0, 2-4, 9"};
    for (size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(module_list(lists[i]), texts[i]);
    }
}

// A controller's error frames in words: what the technician does about it.
TEST(Diagnosis, ControllerErrorFramesInWords) {
    struct Case {
        uint32_t err_class;
        uint8_t data1;
        const char* words;  // a part of the line; empty: nothing to say
    };
    const Case cases[] = {
        {CAN_ERR_ACK, 0,
         "no other node acknowledges can0's frames: modules unpowered, or the "
         "cable or termination"},
        {CAN_ERR_BUSOFF, 0, "bus-off: restart it with 'sudo ip link set can0 down', then 'up'"},
        {CAN_ERR_BUSOFF | CAN_ERR_ACK, 0, "bus-off"},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, "error-passive"},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE, "error-passive"},
        {CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING, ""},
        {CAN_ERR_RESTARTED, 0, ""},
    };
    for (const Case& c : cases) {
        const uint8_t data[8] = {0, c.data1, 0, 0, 0, 0, 0, 0};
        const std::string got = error_frame_diagnosis(c.err_class, data, 8, "can0");
        if (*c.words == '\0') {
            EXPECT_EQ(got, "") << std::hex << c.err_class;
        } else {
            EXPECT_TRUE(has(got, c.words)) << got;
        }
    }
}

// ---- setpoints ------------------------------------------------------------------

TEST(SetpointCheck, RefusesOutsideTheModulesRangeAndWarnsAboveParam2) {
    struct Case {
        double volts, amps;
        unsigned modules;
        bool have_max;
        unsigned max;
        bool ok;
        std::vector<std::string> says;  // in the error (refused) or the warning (sent)
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {400, 30, 4, true, 250, true, {}},
        {1000, 532, 4, false, 0, true, {}},  // both at the modules' limits
        {40, 0, 4, false, 0, true, {}},
        {39.9, 30, 4, true, 250, false, {"39.9 V is outside", "40 to 1000 V", "nothing sent"}},
        {1000.1, 30, 4, true, 250, false, {"1000.1 V is outside"}},
        {nan, 30, 4, true, 250, false, {"nan V is outside"}},
        {400,
         533,
         4,
         false,
         0,
         false,
         {"533 A in total is 133.25 A for each of the 4", "0 to 133 A", "at most 532 A in total",
          "nothing sent"}},
        {400, -1, 4, false, 0, false, {"-1 A in total"}},
        {400,
         500,
         4,
         true,
         250,
         true,
         {"500 A in total is above \"param2\" 250 A", "125 A to each module", "sent as asked"}},
        // No module count accepted yet: the per-module current is not known.
        {400, 900, 0, true, 250, true, {"900 A in total is above \"param2\" 250 A"}},
    };
    for (const Case& c : cases) {
        const SetpointCheck r = check_setpoint(c.volts, c.amps, c.modules, c.have_max, c.max);
        const std::string what = "set " + std::to_string(c.volts) + " " + std::to_string(c.amps);
        EXPECT_EQ(r.ok, c.ok) << what << ": " << r.error;
        const std::string& text = c.ok ? r.warning : r.error;
        if (c.says.empty()) {
            EXPECT_EQ(r.warning, "") << what;
        }
        for (const std::string& s : c.says) {
            EXPECT_TRUE(has(text, s)) << what << ": '" << text << "' lacks '" << s << "'";
        }
    }
}

// ---- a slot as shown, and the session's charge ---------------------------------

TEST(SlotView, StateInWordsAndADashForValuesNotHeld) {
    QXRChargerZQN_Data_t rec{};
    rec.module_number = 4;
    for (int i = 0; i < 4; ++i) {
        rec.module_voltage[i] = 400.0f;
        rec.module_current[i] = 7.5f;
        rec.module_temp[i] = 25;
        rec.module_status[i] = 1;
    }
    rec.module_comm_error[1] = 1;  // the device leaves zeros in its slot
    rec.module_voltage[1] = 0.0f;
    rec.module_current[1] = 0.0f;
    rec.module_temp[1] = 0;
    rec.module_fault[2] = 1;
    rec.module_over_temp[3] = 1;
    rec.module_temp[3] = -12;

    EXPECT_EQ(slot_state(rec, 0), "ok");
    EXPECT_EQ(slot_state(rec, 1), "no answer");
    EXPECT_EQ(slot_state(rec, 2), "fault");
    EXPECT_EQ(slot_state(rec, 3), "over-temp");
    rec.module_fault[3] = 1;
    EXPECT_EQ(slot_state(rec, 3), "fault, over-temp");

    const std::string ok = slot_row(rec, 0);
    EXPECT_TRUE(has(ok, "400.00") && has(ok, "7.50") && has(ok, " 25 ")) << ok;
    const std::string silent = slot_row(rec, 1);
    EXPECT_TRUE(has(silent, "no answer")) << silent;
    EXPECT_FALSE(has(silent, " 0.00 ")) << "a silent slot shows no measurement: " << silent;
    EXPECT_FALSE(has(silent, "  0  ")) << "a silent slot shows no temperature: " << silent;
    EXPECT_TRUE(has(silent, "        -          -")) << silent;
    EXPECT_TRUE(has(slot_row(rec, 3), "-12")) << slot_row(rec, 3);
    EXPECT_EQ(slot_header().size(), ok.size()) << "columns aligned";

    // Every value of a silent slot is "-" (its out column too), with the age
    // of its last reading; the setpoint it echoed last is shown.
    SlotExtra extra;
    extra.reading_age = 42.7;
    extra.have_setpoint = true;
    extra.set_volts = 400.0f;
    extra.set_amps = 6.25f;
    const std::string aged = slot_row(rec, 1, extra);
    EXPECT_TRUE(
        std::regex_search(aged, std::regex("^ +1  no answer 42 s( +-){4} +400/6\\.25( +-){2} *$")))
        << aged;
    EXPECT_EQ(aged.size(), slot_header().size());
}

// Narrower terminals lose whole columns, the least needed first, and the
// rows fit; the hidden ones are named.
TEST(SlotView, ColumnsForTheWidth) {
    QXRChargerZQN_Data_t rec{};
    rec.module_number = 1;
    struct Case {
        int cols;
        const char* hidden;
    };
    const Case cases[] = {
        {120, ""},
        {80, "walk-in"},
        {60, "setpoint, charge, walk-in"},
        {40, "current, out, temp, setpoint, charge, walk-in"},
    };
    for (const Case& c : cases) {
        const unsigned columns = slot_columns_for(c.cols);
        EXPECT_EQ(hidden_columns(columns), c.hidden) << c.cols;
        EXPECT_LT(int(slot_header(columns).size()), c.cols) << c.cols;
        EXPECT_EQ(slot_row(rec, 0, {}, columns).size(), slot_header(columns).size()) << c.cols;
        EXPECT_EQ(int(slot_header(columns).size()), slot_width(columns)) << c.cols;
    }
    // At 60 columns the out column is there whole.
    EXPECT_TRUE(has(slot_header(slot_columns_for(60)), " out "))
        << slot_header(slot_columns_for(60));
}

// The rows of the live view: the results, the diagnosis and the busy line
// always have room; the table takes what is left before the driver's lines.
TEST(ViewLayout, ResultsDiagnosisAndBusyLineAlwaysShown) {
    struct Case {
        int rows, modules, diagnosis;
        bool columns_hidden;
        int table_rows;  // -1: all
    };
    const Case cases[] = {
        {45, 4, 1, false, -1}, {24, 16, 1, true, 12}, {20, 16, 2, true, 7},
        {24, 4, 3, false, -1}, {14, 16, 3, true, 0},
    };
    for (const Case& c : cases) {
        LayoutNeeds n;
        n.heading = 2;
        n.record = 2;
        n.diagnosis = c.diagnosis;
        n.table = true;
        n.modules = c.modules;
        n.columns_hidden = c.columns_hidden;
        const Layout l = share_rows(c.rows, n);
        const int used = l.heading + l.record + l.diagnosis + l.gap_after_diagnosis +
                         l.table_header + l.table_rows + l.table_hint + l.gap_after_table +
                         l.messages + l.pane + l.busy;
        EXPECT_EQ(used, c.rows - 1) << c.rows << "x" << c.modules;
        EXPECT_EQ(l.busy, 1) << c.rows;
        EXPECT_GE(l.messages, 5) << c.rows;
        EXPECT_EQ(l.diagnosis, c.diagnosis) << c.rows;
        EXPECT_GE(l.heading, 1) << c.rows;
        EXPECT_EQ(l.table_rows, c.table_rows < 0 ? c.modules : c.table_rows)
            << c.rows << "x" << c.modules;
        const bool hidden = l.table_rows < c.modules || c.columns_hidden;
        EXPECT_EQ(l.table_hint > 0, hidden) << c.rows << "x" << c.modules;
        EXPECT_TRUE(l.pane == 0 || l.pane >= 3) << c.rows;
    }
}

TEST(SlotView, SessionChargeIsKeptWhenTheCountersAreCleared) {
    QXRChargerZQN_Data_t rec{};
    rec.module_number = 2;
    SessionCharge s;
    const float a[][2] = {
        {0.5f, 0.0f},                      // a loaded cache's counters: not this session's
        {0.51f, 0.01f},                    // on
        {0.52f, 0.02f}, {0.0f, 0.0f},      // off: the device clears them
        {0.0f, 0.0f},   {0.005f, 0.005f},  // on again
    };
    for (const auto& r : a) {
        rec.module_charge_ah[0] = r[0];
        rec.module_charge_ah[1] = r[1];
        s.add(rec);
    }
    EXPECT_NEAR(s.delivered_ah(), 0.02 + 0.02 + 0.01, 1e-6);
    // A counter that is not a number counts as nothing.
    rec.module_charge_ah[0] = std::nanf("");
    s.add(rec);
    EXPECT_NEAR(s.delivered_ah(), 0.05, 1e-6);
}

// ---- the input line -------------------------------------------------------------

void type(InputLine& in, const std::string& text) {
    for (char c : text) {
        in.insert(c);
    }
}

TEST(InputLine, EditsAndRecallsHistory) {
    using K = InputLine::Key;
    InputLine in;
    type(in, "set 400 30");
    EXPECT_TRUE(in.key(K::Enter));
    EXPECT_EQ(in.take(), "set 400 30");
    type(in, "on");
    EXPECT_EQ(in.take(), "on");
    type(in, "on");
    EXPECT_EQ(in.take(), "on");  // the same line twice is kept once
    EXPECT_EQ(in.history(), (std::vector<std::string>{"set 400 30", "on"}));

    type(in, "of");  // a draft, kept while browsing
    in.key(K::Up);
    EXPECT_EQ(in.text(), "on");
    in.key(K::Up);
    EXPECT_EQ(in.text(), "set 400 30");
    in.key(K::Up);  // the oldest stays
    EXPECT_EQ(in.text(), "set 400 30");
    in.key(K::Down);
    in.key(K::Down);
    EXPECT_EQ(in.text(), "of");

    // Editing in the middle of the line.
    in.key(K::KillLine);
    type(in, "set 400 30");
    in.key(K::KillWord);
    EXPECT_EQ(in.text(), "set 400 ");
    type(in, "50");
    in.key(K::Home);
    in.key(K::Delete);
    in.insert('S');
    EXPECT_EQ(in.text(), "Set 400 50");
    in.key(K::End);
    in.key(K::Left);
    in.key(K::Backspace);
    EXPECT_EQ(in.text(), "Set 400 0");
    EXPECT_EQ(in.cursor(), 8u);
    in.insert('\x1b');  // not printable: ignored
    EXPECT_EQ(in.text(), "Set 400 0");
    in.key(K::KillLine);
    EXPECT_EQ(in.take(), "");
    EXPECT_EQ(in.history().size(), 2u) << "a blank line is not kept";
}

// ---- the plug-in's version and where zqn-host finds it -------------------------

TEST(PluginFiles, VersionTextInTheBuiltPlugin) {
    std::ifstream in(ZQN_PLUGIN, std::ios::binary);
    ASSERT_TRUE(in) << ZQN_PLUGIN;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(version_text_in(bytes), ZQN_VERSION) << ZQN_PLUGIN;
    EXPECT_EQ(version_text_in(std::string("\x7f"
                                          "ELF\0qxrchargerzqn version 2.1.0\0tail",
                                          38)),
              "2.1.0");
    EXPECT_EQ(version_text_in("qxrchargerzqn version "), "");
    EXPECT_EQ(version_text_in("no marker here"), "");
}

// Read piece by piece, the version comes out as from the whole file, with
// the marker and the text after it cut anywhere; the built plug-in is read
// only up to its version text.
TEST(PluginFiles, VersionTextReadOnlyAsFarAsNeeded) {
    std::ifstream in(ZQN_PLUGIN, std::ios::binary);
    ASSERT_TRUE(in) << ZQN_PLUGIN;
    const std::string plugin((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    const std::string marker = "qxrchargerzqn version ";
    const std::string long_text(70, 'x');
    const std::vector<std::string> files = {
        plugin,
        "",
        "no marker here",
        marker,
        marker + "1.2.3",
        "head " + marker + "1.2.3\ntail " + marker + "9.9.9",
        std::string(100, 'a') + "qxrchargerzqn versio" + "n " + marker + long_text,
        std::string(5, '\0') + marker.substr(0, 10) + marker + "4.5.6" + std::string(80, 'z'),
    };
    for (const std::string& f : files) {
        for (size_t chunk : {size_t(1), size_t(7), size_t(21), size_t(22), size_t(23), size_t(64),
                             size_t(65536)}) {
            size_t at = 0;
            const std::string v = version_text_in_stream(
                [&](char* buf, size_t n) {
                    const size_t k = std::min(n, f.size() - at);
                    std::memcpy(buf, f.data() + at, k);
                    at += k;
                    return k;
                },
                chunk);
            EXPECT_EQ(v, version_text_in(f)) << "chunk " << chunk << ", file of " << f.size();
            if (&f == &files[0] && chunk == 65536) {
                EXPECT_EQ(v, ZQN_VERSION);
                EXPECT_LT(at, plugin.size() / 2) << "read " << at << " of " << plugin.size();
            }
        }
    }
}

TEST(PluginFiles, DefaultPluginBuiltTreeFirstThenTheInstallation) {
    const std::string built = "../Drivers/SPQXRChargerZQN/qxrchargerzqn.so";
    const std::string installed = "lib/x86_64-linux-gnu/tvx/plugins/qxrchargerzqn.so";
    auto none = [](const std::string&) { return false; };
    auto all = [](const std::string&) { return true; };
    EXPECT_EQ(default_plugin_path("/opt/b/tools/zqn-host", built, installed, all),
              "/opt/b/tools/../Drivers/SPQXRChargerZQN/qxrchargerzqn.so");
    EXPECT_EQ(default_plugin_path("/usr/bin/zqn-host", built, installed, none),
              "/usr/lib/x86_64-linux-gnu/tvx/plugins/qxrchargerzqn.so");
    // An installed program, even with a stray file at the built plug-in's
    // relative place (/usr/Drivers/...).
    EXPECT_EQ(default_plugin_path("/usr/bin/zqn-host", built, installed, all),
              "/usr/lib/x86_64-linux-gnu/tvx/plugins/qxrchargerzqn.so");
}

}  // namespace
