// zqn-decode over crafted captures (tests/decode/*.log): every command's
// values, each kind of trouble marked and the rest decoded, the picture,
// and live reading of the virtual bus across processes.
#include <errno.h>
#include <linux/can.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "candump_line.h"
#include "decode_fixture.h"
#include "infy_protocol.h"

using namespace decodetest;

namespace {

const std::string kCrafted = std::string(ZQN_TEST_DATA) + "/crafted.log";
const std::string kCommands = std::string(ZQN_TEST_DATA) + "/commands.log";

// The frame objects of `log`, numbered as zqn-decode numbers them (from 1).
std::vector<Json::Value> frames_of(const std::string& log) {
    Outcome r = run_decode({"--json", log});
    EXPECT_EQ(r.status, 0) << r.err;
    return of_type(json_lines(r.out), "frame");
}

// Every command's values as the protocol lays them out; one row per frame of
// commands.log that carries something to check.
TEST(Decode, ValuesOfEveryCommand) {
    struct Row {
        unsigned n;
        const char* kind;
        const char* expect;  // "key=value" pairs, space-separated
        const char* marks;
    };
    const Row rows[] = {
        {2, "answer", "dev=11 src=63 voltage_v=400 current_a=10", ""},
        {4, "answer", "dev=10 src=5 voltage_v=-1.5 current_a=10", ""},
        {6, "answer", "dev=11 src=1 count=5", "bad_format"},
        {8, "answer", "group=2 temp_c=-10 walkin=false comm_error=true over_temp=true fault=true",
         ""},
        {10, "answer", "group=3 temp_c=25 walkin=true comm_error=false over_temp=false fault=false",
         ""},
        {11, "request", "dev=11 dst=2 power=on", ""},
        {12, "answer", "power=off", ""},
        {13, "request", "dst=5 power=off", ""},
        {15, "request", "setpoint_mv=400000 setpoint_ma=10000", ""},
        {16, "answer", "setpoint_mv=400000 setpoint_ma=10001 answers=15", "echo_differs"},
        {17, "request", "dst=63 setpoint_mv=750000 setpoint_ma=120000", "no_answer_expected"},
        {19, "answer", "answers=18", ""},
        {21, "answer", "len=7", "short"},
        {22, "request", "len=0", "no_answer_expected,short"},
        {23, "request", "cmd=63", "unknown_command"},
        {24, "other", "reason=remote frame", ""},
        {25, "other", "reason=identifier bits 28-26 set", ""},
        {27, "answer", "voltage_mv=458751 current_ma=4294967295", ""},
    };
    std::vector<Json::Value> f = frames_of(kCommands);
    ASSERT_EQ(f.size(), 27u);
    for (const Row& row : rows) {
        const Json::Value& v = f[row.n - 1];
        SCOPED_TRACE("frame " + std::to_string(row.n) + " " + v["frame"].asString());
        EXPECT_EQ(v["n"].asUInt(), row.n);
        EXPECT_EQ(v["kind"].asString(), row.kind);
        EXPECT_EQ(marks_of(v), row.marks);
        std::istringstream pairs(row.expect);
        std::string kv;
        while (std::getline(pairs, kv, ' ')) {
            const size_t eq = kv.find('=');
            const std::string key = kv.substr(0, eq), want = kv.substr(eq + 1);
            std::string reason;
            if (key == "reason") {  // the rest of the text
                EXPECT_EQ(v[key].asString(), std::string(row.expect).substr(7));
                break;
            }
            ASSERT_TRUE(v.isMember(key)) << key;
            const Json::Value& got = v[key];
            if (got.isBool()) {
                EXPECT_EQ(got.asBool() ? "true" : "false", want) << key;
            } else if (got.isString()) {
                EXPECT_EQ(got.asString(), want) << key;
            } else {
                EXPECT_DOUBLE_EQ(got.asDouble(), std::stod(want)) << key;
            }
        }
    }
}

// A capture with a silent module, a late answer, foreign frames and garbled
// lines: each marked where it happens, nothing else lost.
TEST(Decode, CraftedCaptureMarksEachFault) {
    Outcome r = run_decode({"--json", kCrafted});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> all = json_lines(r.out);
    // --summary gives only the summary.
    Outcome summary = run_decode({"--json", "--summary", kCrafted});
    ASSERT_EQ(summary.status, 0) << summary.err;
    std::vector<Json::Value> sums = json_lines(summary.out);
    EXPECT_EQ(of_type(sums, "summary").size(), sums.size()) << summary.out;
    all.insert(all.end(), sums.begin(), sums.end());

    // In order: frames (F<n>), unanswered requests (U<request>), bad lines
    // (B<line>); then the summary.
    std::string order;
    for (const Json::Value& v : all) {
        const std::string t = v["type"].asString();
        if (t == "frame") {
            order += " F" + v["n"].asString();
        } else if (t == "unanswered") {
            order += " U" + v["request"].asString();
        } else if (t == "bad_line") {
            order += " B" + v["line"].asString();
        }
    }
    EXPECT_EQ(order, " F1 F2 F3 F4 F5 U5 F6 U6 F7 F8 F9 F10 F11 B12 B13 F12 F13 F14 U14 F15 F16");

    std::vector<Json::Value> f = of_type(all, "frame");
    ASSERT_EQ(f.size(), 16u);  // 18 lines, 2 of them garbled
    struct Row {
        unsigned n;
        const char* kind;
        const char* marks;
    };
    const Row rows[] = {
        {4, "answer", ""},                 // module 0 answers in 0.4 ms
        {5, "request", ""},                // module 1: never answers
        {7, "answer", "late"},             // status after 450 ms (timeout 300 ms)
        {8, "other", ""},                  // standard identifier
        {9, "foreign", "foreign_source"},  // a request from 0xF1
        {10, "other", ""},                 // device number 12
        {11, "answer", "no_request"},      // nobody asked
        {16, "answer", "short"},           // status of 7 bytes
    };
    for (const Row& row : rows) {
        const Json::Value& v = f[row.n - 1];
        SCOPED_TRACE("frame " + std::to_string(row.n) + " " + v["frame"].asString());
        EXPECT_EQ(v["kind"].asString(), row.kind);
        EXPECT_EQ(marks_of(v), row.marks);
    }
    EXPECT_EQ(f[3]["latency_ms"].asDouble(), 0.4);
    EXPECT_EQ(f[6]["answers"].asUInt(), 6u);
    EXPECT_EQ(f[6]["latency_ms"].asDouble(), 450.0);
    EXPECT_EQ(f[7]["reason"].asString(), "standard identifier");
    EXPECT_EQ(f[9]["reason"].asString(), "device number 12");
    EXPECT_EQ(f[8]["src"].asUInt(), 0xF1u);
    EXPECT_TRUE(f[6]["over_temp"].asBool());
    EXPECT_TRUE(f[6]["walkin"].asBool());
    EXPECT_FALSE(f[6]["fault"].asBool());
    for (const Json::Value& u : of_type(all, "unanswered")) {
        const unsigned req = u["request"].asUInt();
        EXPECT_EQ(u["timeout_ms"].asUInt(), req == 6 ? 300u : 1000u) << req;
        EXPECT_EQ(u["dst_name"].asString(), req == 6 ? "module 0" : "module 1") << req;
    }
    std::vector<Json::Value> bad = of_type(all, "bad_line");
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0]["text"].asString(), "(1700000004.400000) can0 0289F00#ZZ");
    EXPECT_EQ(bad[1]["reason"].asString(), "time stamp without ')'");
    EXPECT_NE(r.err.find("crafted.log:12: bad identifier '0289F00'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("crafted.log:13: "), std::string::npos) << r.err;

    // The summary per address.
    std::map<std::string, Json::Value> sum;
    for (const Json::Value& s : of_type(all, "summary")) {
        sum[s["address"].asString()] = s;
    }
    ASSERT_EQ(sum.size(), 3u);
    const Json::Value& m1 = sum["module 1"]["commands"]["volt_curr_fixed"];
    EXPECT_EQ(m1["requests"].asUInt(), 2u);
    EXPECT_EQ(m1["unanswered"].asUInt(), 2u);
    EXPECT_EQ(m1["answered"].asUInt(), 0u);
    EXPECT_FALSE(sum["module 1"].isMember("voltage_v"));
    const Json::Value& m0 = sum["module 0"];
    EXPECT_EQ(m0["commands"]["status"]["late"].asUInt(), 1u);
    EXPECT_EQ(m0["commands"]["status"]["unanswered"].asUInt(), 0u);
    EXPECT_EQ(m0["commands"]["volt_curr_fixed"]["answered"].asUInt(), 2u);
    EXPECT_EQ(m0["commands"]["volt_curr_fixed"]["unsolicited"].asUInt(), 1u);
    EXPECT_DOUBLE_EQ(m0["voltage_v"].asDouble(), 390.624);
    EXPECT_NEAR(m0["period_s"].asDouble(), 4.0, 0.001);
    EXPECT_DOUBLE_EQ(m0["latency_max_ms"].asDouble(), 450.0);
    EXPECT_EQ(sum["broadcast"]["count"].asUInt(), 2u);
}

// The same capture as text, from standard input: one line per frame, the
// marks a person reads, the summary at the end.
TEST(Decode, CraftedCaptureAsText) {
    Outcome r = run_decode({}, kCrafted);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    unsigned frames = 0;
    for (const std::string& l : lines) {
        frames += l.rfind("#", 0) == 0;
    }
    EXPECT_EQ(frames, 16u);
    const char* const expected[] = {
        "module 0     -> monitor      read V/I mV/mA  400.000 V 7.500 A  (#3, 0.400 ms)",
        "UNANSWERED: #5 read V/I mV/mA to module 1, no answer within 1000 ms",
        "read status     group 1, 25 °C, walk-in, over-temperature  (#6, 450.000 ms)  LATE",
        "other protocol: standard identifier  [123#DEADBEEF]",
        "address 0xF1 -> module 0     read V/I mV/mA    FOREIGN SOURCE 0xF1",
        "other protocol: device number 12",
        "NO REQUEST  [0289F000#00061A8000001D4C]",
        "BAD LINE 12 skipped: bad identifier '0289F00'",
        "BAD LINE 13 skipped: time stamp without ')'",
        "SHORT: 7 of 8 bytes",
        "broadcast    -> monitor      read count      2 modules",
    };
    for (const char* e : expected) {
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing: " << e << "\n" << r.out;
    }
    EXPECT_NE(r.err.find("standard input:12: "), std::string::npos) << r.err;

    // The summary alone, in words, a silent module's last values with
    // their age at the end.
    r = run_decode({"--summary"}, kCrafted);
    ASSERT_EQ(r.status, 0) << r.err;
    const char* const summary[] = {
        "summary of 16 frames, per address:",
        "module 0: read status 1 of 2 answered (1 late); read V/I mV/mA 2 of 2 answered (1 "
        "without a request);",
        "; last 390.624 V 7.500 A (1.0 s before the end); group 1, 25 °C, walk-in, "
        "over-temperature (3.6 s before the end)",
        "module 1: read V/I mV/mA 0 of 2 answered (2 unanswered); asked every 4.00 s; never heard",
        "2 bad input line(s) skipped",
    };
    for (const char* e : summary) {
        EXPECT_NE(r.out.find(e), std::string::npos) << "missing: " << e << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("volt_curr_fixed"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 5u) << "only the summary: " << r.out;
}

// A monitor may log an answer before its request (both stamped): the
// stamps give the order, and the pair is found.
TEST(Decode, FramesTakenInStampOrder) {
    TempDir dir;
    const std::string log = dir.path() + "/swapped.log";
    std::ofstream(log) << "(1700000000.000200) can0 0289F003#00061A8000001D4C\n"
                          "(1700000000.000100) can0 028903F0#\n";
    std::vector<Json::Value> f = frames_of(log);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0]["frame"].asString(), "028903F0#");
    EXPECT_EQ(f[1]["answers"].asUInt(), 1u);
    EXPECT_DOUBLE_EQ(f[1]["latency_ms"].asDouble(), 0.1);
    EXPECT_EQ(marks_of(f[1]), "");
}

// The picture: the three panels with their axes, a series per module, the
// silent module's unanswered requests as crosses, a legend.
TEST(Decode, PlotHasSeriesAndAxes) {
    TempDir dir;
    const std::string svg = dir.path() + "/crafted.svg";
    Outcome r = run_decode({"--plot", svg, kCrafted});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string doc = read_file(svg);
    ASSERT_EQ(doc.rfind("<?xml", 0), 0u) << doc.substr(0, 100);
    EXPECT_NE(doc.find("</svg>"), std::string::npos);
    // A row of panels per module, each with its axes.
    for (const char* panel : {"voltage", "current", "latency"}) {
        for (const char* axis : {"x-axis-", "y-axis-"}) {
            for (const char* mod : {"-module-0", "-module-1"}) {
                EXPECT_NE(doc.find(std::string("id=\"") + axis + panel + mod + "\""),
                          std::string::npos)
                    << axis << panel << mod;
            }
        }
    }
    for (const char* label :
         {">time (s)<", ">voltage (V)<", ">current (A)<", ">answer latency (ms)<", ">module 0<",
          ">module 1<", ">unanswered<", ">400<", "a reading holds until the next one"}) {
        EXPECT_NE(doc.find(label), std::string::npos) << label;
    }
    auto group = [&](const std::string& id) {
        size_t a = doc.find("<g id=\"" + id + "\"");
        size_t b = doc.find("</g>", a);
        return a == std::string::npos ? std::string() : doc.substr(a, b - a);
    };
    // Module 0's voltage as steps through its three answers (2.0, 4.3 and
    // 6.0 s): each reading holds until the next (two points at each
    // change), the last to the end. Module 1 answered nothing: no line.
    const std::string v0 = group("voltage-module-0");
    EXPECT_NE(v0.find("<polyline"), std::string::npos) << v0;
    EXPECT_EQ(std::count(v0.begin(), v0.end(), ','), 6) << v0;
    EXPECT_EQ(group("voltage-module-1").find("<polyline"), std::string::npos);
    // Its two unanswered reads as crosses, and its drop-out shaded, in
    // every panel.
    for (const char* panel : {"voltage", "current", "latency"}) {
        const std::string x1 = group(std::string("unanswered-") + panel + "-module-1");
        EXPECT_EQ(std::count(x1.begin(), x1.end(), 'M'), 4) << panel << x1;  // two crosses
        EXPECT_NE(group(std::string("dropout-") + panel + "-module-1").find("<rect"),
                  std::string::npos)
            << panel;
    }
    const std::string l0 = group("latency-module-0");
    EXPECT_EQ(std::count(l0.begin(), l0.end(), '<') - 1, 4) << l0;  // four paired answers
}

TEST(Decode, UsageAndBadFiles) {
    Outcome r = run_decode({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zqn-decode ", 0), 0u) << r.out;
    r = run_decode({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--plot FILE.svg"), std::string::npos);
    // The answer waits it names are the protocol core's: a status read's,
    // one module's on/off, and the longest for the others.
    const auto wait = [](InfyCAN::Op op) {
        return std::to_string(InfyCAN::command_info(op).answer_timeout_ms) + " ms";
    };
    uint32_t longest = 0;
    for (int i = 0; i < InfyCAN::OP_COUNT; ++i) {
        longest = std::max(longest, InfyCAN::command_info(InfyCAN::Op(i)).answer_timeout_ms);
    }
    EXPECT_NE(
        r.out.find("its timeout: " + wait(InfyCAN::Op::READ_MODULE_STATUS) +
                   " for a status read, " + wait(InfyCAN::Op::SET_MODULE_POWER) +
                   " for one module's on/off,\n" + std::to_string(longest) + " ms otherwise)"),
        std::string::npos)
        << r.out;
    r = run_decode({"--frobnicate"});
    EXPECT_EQ(r.status, 2);
    r = run_decode({"-i", "can0", kCrafted});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("either -i IFACE or a FILE"), std::string::npos) << r.err;
    r = run_decode({"--timeout", "0", kCrafted});
    EXPECT_EQ(r.status, 2);
    r = run_decode({"/nonexistent/capture.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/nonexistent/capture.log"), std::string::npos) << r.err;
    // The view's options: each misuse named.
    const std::vector<std::pair<std::vector<std::string>, std::string>> misuse = {
        {{"--view"}, "--view needs -i IFACE"},
        {{"--replay", kCrafted, "-i", "can0"}, "--replay FILE plays a capture"},
        {{"--replay", kCrafted, "--speed", "fast"}, "--speed needs a whole number"},
        {{"--replay", kCrafted, "--summary"}, "--view and --replay take only"},
        {{"--replay", kCrafted, "--plain", "--json"}, "either --plain or --json"},
        {{"--plain", kCrafted}, "--plain and --speed are for --view and --replay"},
        {{"--view", "-i", "can0", "--speed", "2"}, "--speed is for --replay"},
    };
    for (const auto& m : misuse) {
        r = run_decode(m.first);
        EXPECT_EQ(r.status, 2) << m.second;
        EXPECT_NE(r.err.find(m.second), std::string::npos) << r.err;
    }
    r = run_decode({"--replay", "/nonexistent/capture.log", "--plain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open /nonexistent/capture.log"), std::string::npos) << r.err;
}

// --timeout gives every request one wait: at 500 ms the late status answer
// of the crafted capture is in time.
TEST(Decode, OneTimeoutForAll) {
    Outcome r = run_decode({"--json", "--timeout", "500", kCrafted});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json::Value> f = of_type(json_lines(r.out), "frame");
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(marks_of(f[6]), "");
    for (const Json::Value& u : of_type(json_lines(r.out), "unanswered")) {
        EXPECT_EQ(u["timeout_ms"].asUInt(), 500u);
    }
}

// Live on the virtual bus across processes, with the plain socket calls of
// a kernel interface: frames decoded as they come, a request's timeout
// reported while the bus is quiet, the pair found.
TEST(Decode, LiveOnTheVirtualBus) {
    TempDir dir;
    const std::string bus = dir.path() + "/bus", out = dir.path() + "/live.json";
    ASSERT_EQ(mkdir(bus.c_str(), 0700), 0);
    pid_t daemon = start({ZQN_VCAND_BIN, "--dir", bus, "can0"}, "", "/dev/null", "/dev/null");
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return stat((bus + "/can0").c_str(), &st) == 0; }, 10));
    const std::string err = dir.path() + "/live.err";
    pid_t decoder = start({ZQN_DECODE_BIN, "-i", "can0", "-f", "3", "--json", "-o", out}, "",
                          "/dev/null", err, {"ZQN_VCAN_DIR=" + bus});
    ASSERT_TRUE(wait_until(
        [&] { return read_file(err).find("listening on can0") != std::string::npos; }, 10))
        << read_file(err);

    // This process's own socket on the same bus.
    setenv("ZQN_VCAN_DIR", bus.c_str(), 1);
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "can0");
    ASSERT_EQ(ioctl(fd, SIOCGIFINDEX, &ifr), 0) << std::strerror(errno);
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    auto send = [&](const char* text) {
        struct can_frame f;
        std::string error;
        ASSERT_TRUE(cantext::parse_frame_text(text, f, error)) << error;
        ASSERT_EQ(write(fd, &f, sizeof f), ssize_t(sizeof f)) << std::strerror(errno);
    };
    send("028402F0#");  // status of module 2: 300 ms to answer
    EXPECT_TRUE(
        wait_until([&] { return read_file(out).find("\"unanswered\"") != std::string::npos; }, 5))
        << "no unanswered line while the bus is quiet: " << read_file(out);
    send("028900F0#");
    send("0289F000#00061A8000001D4C");
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return waitpid(decoder, &status, WNOHANG) == decoder; }, 10));
    close(fd);
    unsetenv("ZQN_VCAN_DIR");
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err);

    std::vector<Json::Value> all = json_lines(read_file(out));
    ASSERT_EQ(all.size(), 4u) << read_file(out);
    EXPECT_EQ(all[0]["frame"].asString(), "028402F0#");
    EXPECT_EQ(all[0]["iface"].asString(), "can0");
    EXPECT_EQ(all[1]["type"].asString(), "unanswered");
    EXPECT_EQ(all[1]["request"].asUInt(), 1u);
    EXPECT_EQ(all[3]["answers"].asUInt(), 2u);  // frame numbers: the request is frame 2
    EXPECT_EQ(all[3]["voltage_mv"].asUInt(), 400000u);
    EXPECT_GE(all[3]["latency_ms"].asDouble(), 0.0);
}

}  // namespace

namespace {

// Error frames as candump -e -L logs them (CAN_ERR_FLAG in the identifier):
// no acknowledgement, error-passive, bus-off, a stuff error in the CRC.
constexpr size_t npos = std::string::npos;

const char* const kErrorLog =
    "(1700000000.000000) can0 028900F0#\n"
    "(1700000000.000100) can0 20000020#0000000000000000\n"
    "(1700000000.100000) can0 20000004#0010000000000000\n"
    "(1700000000.200000) can0 20000040#0000000000000000\n"
    "(1700000000.300000) can0 20000008#0000040800000000\n";

}  // namespace

// Error frames are marked and named in words, in the scrolling lines and
// in the listen-only view's diagnosis.
TEST(Decode, ErrorFramesInWords) {
    TempDir dir;
    const std::string log = dir.path() + "/errors.log";
    std::ofstream(log) << kErrorLog;
    Outcome r = run_decode({log});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_NE(lines[1].find("ERROR FRAME: no other node acknowledges: modules unpowered, or the "
                            "cable or termination  [20000020#0000000000000000]"),
              npos)
        << lines[1];
    EXPECT_NE(lines[2].find("ERROR FRAME: error-passive"), npos) << lines[2];
    EXPECT_NE(lines[3].find("ERROR FRAME: bus-off: restart it with ip link set can0 down, then up"),
              npos)
        << lines[3];
    EXPECT_NE(lines[4].find("ERROR FRAME: protocol violation (stuff error, in the CRC)"), npos)
        << lines[4];

    r = run_decode({"--replay", "-", "--json", "--speed", "0"}, log);
    ASSERT_EQ(r.status, 0) << r.err;
    Json::Value table;
    for (const Json::Value& v : json_lines(r.out)) {
        if (v["type"].asString() == "table") {
            table = v;
        }
    }
    std::string diag;
    for (const Json::Value& d : table["diagnosis"]) {
        diag += d["text"].asString() + "\n";
    }
    EXPECT_NE(diag.find("error frames: no other node acknowledges"), npos) << diag;
    EXPECT_NE(diag.find("error frames: error-passive (1 since"), npos) << diag;
    EXPECT_NE(diag.find("error frames: bus-off: restart it with ip link set can0 down, then up"),
              npos)
        << diag;
}

// A capture with garbled lines, frames of other protocols and of another
// device number, played through the view: each named and skipped, the rest
// decoded to the end.
TEST(Decode, ReplayNamesBadInputAndGoesOn) {
    Outcome r = run_decode({"--replay", kCrafted, "--plain", "--speed", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* s :
         {"skipped: line 12 of the capture: bad identifier '0289F00'",
          "skipped: line 13 of the capture: time stamp without ')'",
          "skipped: other protocol (standard identifier)",
          "skipped: other protocol (device number 12)",
          "skipped: a frame from address 0xF1 to module 0, neither from nor to the monitor",
          "an answer from module 0 that no request went to"}) {
        EXPECT_NE(r.out.find(s), npos) << s << "\n" << r.out;
    }
    // The frames after the bad lines still count: the last table has the
    // reading of 22:13:26 (390.624 V) taken after them.
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("table at ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("module 0: 390.624 V 7.500 A"), npos) << lines.back();
    EXPECT_NE(lines.back().find("5 skipped"), npos) << lines.back();
}
