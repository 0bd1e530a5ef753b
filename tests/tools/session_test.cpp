// The reference host program run for real, as separate processes on one
// CAN bus: the bus daemon (on the virtual bus), the module simulator, the
// bus monitor and zqn-host fed a scripted session on standard input.
// With ZQN_TEST_BUS=kernel the programs use the kernel's can0 instead.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "bus_programs.h"
#include "record_format.h"
#include "session_expect.h"
#include "driver_lines.h"

using namespace zqntools;

namespace {
// The scripted session: records, the order of events, a clean end, and on
// the bus exactly the frames the session must produce.
TEST_F(Bus, ScriptedSession) {
    const std::string script = read_file(ZQN_DEMO_SESSION);
    ASSERT_FALSE(script.empty());
    pid_t monitor = start_monitor();
    start_modules(4);
    int rc = run_host({"--addr", "4", "--param2", "250", "--json", "--seconds", "50"}, script);
    const std::string out = read_file(dir_ + "/host.out");
    const std::string err = read_file(dir_ + "/host.err");
    ASSERT_EQ(rc, 0) << out << err;

    // Events in order: what the session did, one letter each.
    std::string order;
    std::vector<Json::Value> records;
    std::vector<Json::Value> events = json_lines(out);
    for (const Json::Value& v : events) {
        const std::string type = v["type"].asString();
        if (type == "record") {
            records.push_back(v);
            order += 'R';
        } else if (type == "echo") {
            order += 'E';
        } else if (type == "result") {
            const std::string c = v["command"].asString();
            EXPECT_TRUE(v["ok"].asBool()) << "command failed: " << v.toStyledString();
            order += c == "wait"  ? 'w'
                     : c == "set" ? 's'
                     : c == "on"  ? '1'
                     : c == "off" ? '0'
                                  : 'b';
        } else if (type == "stopped") {
            order += '.';
            EXPECT_EQ(v["records"].asUInt(), 6u);
            EXPECT_EQ(v["status"].asInt(), 0);
        } else if (type != "note") {
            ADD_FAILURE() << "unexpected event " << v.toStyledString();
        }
    }
    // step 1: first record; 2: one more; 3: set; 4: on + read back; 5: three
    // records; 6: off + read back + one record; 7: quit.
    EXPECT_EQ(order, "ERwERwEsE1bERRRwE0bRwE.") << out;

    ASSERT_EQ(records.size(), 6u);
    for (size_t i = 0; i < records.size(); ++i) {
        const Json::Value& r = records[i];
        EXPECT_EQ(r["seq"].asUInt(), i + 1);
        EXPECT_EQ(r["data_id"].asUInt(), 1u);
        EXPECT_EQ(r["module_number"].asUInt(), 4u);
        EXPECT_NE(r["update_time"].asString(), "-");
        ASSERT_EQ(r["modules"].size(), 4u);
        const bool on = i >= 2 && i <= 4;
        for (const Json::Value& m : r["modules"]) {
            EXPECT_EQ(m["on"].asInt(), on ? 1 : 0) << "record " << i + 1;
            EXPECT_FLOAT_EQ(m["voltage"].asFloat(), on ? 400.0f : 0.0f) << "record " << i + 1;
            EXPECT_FLOAT_EQ(m["current"].asFloat(), on ? 7.5f : 0.0f) << "record " << i + 1;
            EXPECT_EQ(m["temp"].asInt(), 25);
            EXPECT_EQ(m["comm_error"].asInt(), 0);
            EXPECT_EQ(m["fault"].asInt(), 0);
        }
    }
    // The charge grows each round while on (7.5 A for about 2 s is about
    // 0.004 Ah), and switching off clears it.
    for (int m = 0; m < 4; ++m) {
        float a = records[2]["modules"][m]["charge_ah"].asFloat();
        float b = records[3]["modules"][m]["charge_ah"].asFloat();
        float c = records[4]["modules"][m]["charge_ah"].asFloat();
        EXPECT_GT(a, 0.0f);
        EXPECT_GT(b, a);
        EXPECT_GT(c, b);
        EXPECT_FLOAT_EQ(records[5]["modules"][m]["charge_ah"].asFloat(), 0.0f);
    }
    // Read-backs after on and off both report success.
    int readbacks = 0;
    for (const Json::Value& v : events) {
        if (v["type"].asString() == "result" && v["command"].asString() == "readback") {
            EXPECT_EQ(v["outcome"].asInt(), 1);
            ++readbacks;
        }
    }
    EXPECT_EQ(readbacks, 2);

    // The driver's lines went to standard error (stdout is JSON only), in
    // order, ending with the channel closed.
    size_t init = err.find(driverlines::kInitDone);
    size_t set = err.find("0x1C: 设置模块 3 电压电流（400V, 7.5A）成功");
    size_t on = err.find(driverlines::kAllOnDone);
    size_t closed = err.find(driverlines::kCanClosed);
    EXPECT_NE(init, std::string::npos) << err;
    EXPECT_NE(set, std::string::npos) << err;
    EXPECT_NE(on, std::string::npos) << err;
    ASSERT_NE(closed, std::string::npos) << err;
    EXPECT_LT(init, set);
    EXPECT_LT(set, on);
    EXPECT_LT(on, closed);

    // The monitor saw exactly the frames the host and the modules exchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(monitor, SIGINT);
    EXPECT_EQ(wait_exit(monitor, 10), 0) << read_file(dir_ + "/canmon.err");
    std::vector<std::string> frames;
    for (const std::string& line : lines_of(read_file(dir_ + "/candump.log"))) {
        std::string f;
        if (candump_frame_text(line, f)) {
            frames.push_back(f);
        }
    }
    std::vector<ExpectedFrame> expected;
    std::string error;
    ASSERT_TRUE(expected_session(lines_of(script), 4, expected, error)) << error;
    CheckResult check = check_frames(expected, frames);
    EXPECT_TRUE(check.ok) << check.report;
}

// The cache: saved at the first save interval, loaded back at the next
// start; a cache of the wrong size is reported and ignored.
TEST_F(Bus, CacheSavedAndLoadedBack) {
    start_modules(2);
    const std::string cache = dir_ + "/record.cache";
    // The first round starts a save interval; its record is saved when the
    // device has moved the interval, seen at the second round.
    int rc = run_host({"--addr", "2", "--data-id", "5", "--cache", cache, "--rounds", "2",
                       "--no-input", "--seconds", "40"},
                      "");
    std::string out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << out << read_file(dir_ + "/host.err");
    EXPECT_NE(out.find("record saved to cache " + cache), std::string::npos) << out;
    const std::string image = read_file(cache);
    ASSERT_EQ(image.size(), RECORD_SIZE);
    QXRChargerZQN_Data_t rec;
    ASSERT_TRUE(
        decode_record(reinterpret_cast<const unsigned char*>(image.data()), image.size(), rec));
    EXPECT_EQ(rec.data_id, 5u);
    EXPECT_EQ(rec.module_number, 2u);
    EXPECT_NE(rec.update_time.year, 0);

    // Loaded back after InitSetting.
    rc = run_host({"--addr", "2", "--data-id", "5", "--cache", cache, "--rounds", "1", "--no-input",
                   "--seconds", "40"},
                  "");
    out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("LoadFromCache(303 bytes from " + cache + ") returned true"),
              std::string::npos)
        << out;

    // A cache of another device is not loaded.
    rc = run_host({"--addr", "2", "--data-id", "6", "--cache", cache, "--rounds", "1", "--no-input",
                   "--seconds", "40"},
                  "");
    out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("is of data id 5 with 2 modules, not this device's; cache ignored"),
              std::string::npos)
        << out;

    // A torn cache (short) is refused before the device starts.
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << image.substr(0, 200);
    rc = run_host({"--addr", "2", "--data-id", "5", "--cache", cache, "--rounds", "1", "--no-input",
                   "--seconds", "40"},
                  "");
    const std::string err = read_file(dir_ + "/host.err");
    out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << out << err;
    EXPECT_NE(err.find("cache " + cache + " holds 200 bytes, expected 303; cache ignored"),
              std::string::npos)
        << err;
    EXPECT_EQ(out.find("LoadFromCache"), std::string::npos) << out;
}

// Bad commands change nothing: every refusal is reported and the device is
// never called for it. Raw ioctl and payload reach the device as typed.
TEST_F(Bus, CommandLinesAtTheDevice) {
    start_modules(1);
    int rc = run_host({"--addr", "1"},
                      "wait 1 20\nfrobnicate\nset 400\nset -5 3\non now\nioctl x\n"
                      "ioctl 53 hex:0100 00\nstatus\nioctl 99\npayload\nquit\n");
    const std::string out = read_file(dir_ + "/host.out");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("error: unknown command 'frobnicate'"), std::string::npos) << out;
    EXPECT_NE(out.find("error: usage: set <volts> <amps>"), std::string::npos) << out;
    EXPECT_NE(out.find("error: set: voltage and current must not be negative"), std::string::npos);
    EXPECT_NE(out.find("error: 'on' takes no arguments"), std::string::npos);
    EXPECT_NE(out.find("error: ioctl: 'x' is not an integer code"), std::string::npos);
    // Three bytes for code 53: the device refuses it without bus traffic, so
    // the outcome read back is still "none yet"; a raw read-back shows the
    // same 4 bytes.
    EXPECT_NE(out.find("ioctl 53 with 3 bytes 010000: returned -1"), std::string::npos) << out;
    EXPECT_NE(out.find("ZQN:WRITE_ACT 未初始化"), std::string::npos) << out;
    EXPECT_NE(out.find("last outcome 0 (none yet)"), std::string::npos) << out;
    EXPECT_NE(out.find("ioctl 99 with no input: returned 0, bytesReturned 4, output 00000000"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("QXRChargerZQN::process_payload state:1 bInit:1"), std::string::npos) << out;
    EXPECT_NE(out.find("result: payload reg 0: returned true"), std::string::npos) << out;
    // Only the three valid device commands reached DeviceIoControl.
    size_t calls = 0;
    for (size_t p = 0; (p = out.find("DeviceIoControl iocontrolCode:", p)) != std::string::npos;
         ++p) {
        ++calls;
    }
    EXPECT_EQ(calls, 3u) << out;
}

// A signal and the end of input both stop the host cleanly: device
// destroyed, its thread joined, the channel closed.
TEST_F(Bus, StopsCleanlyOnSignalAndEndOfInput) {
    start_modules(1);
    const std::string in = dir_ + "/empty.txt";
    std::ofstream(in, std::ios::trunc).flush();
    pid_t p = start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "--addr", "1", "--no-input"}, in,
                    dir_ + "/host.out", dir_ + "/host.err", env_);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(dir_ + "/host.out").find("record #1") != std::string::npos; }, 20))
        << read_file(dir_ + "/host.out");
    ASSERT_EQ(kill(p, SIGTERM), 0);
    EXPECT_EQ(wait_exit(p, 20), 0);
    std::string out = read_file(dir_ + "/host.out");
    size_t closed = out.find(driverlines::kCanClosed);
    EXPECT_NE(closed, std::string::npos) << out;
    EXPECT_LT(closed, out.find("zqn-host: stopped after")) << out;

    // Without --no-input, the end of input stops it as soon as it started.
    EXPECT_EQ(run_host({"--addr", "1"}, ""), 0);
    out = read_file(dir_ + "/host.out");
    EXPECT_NE(out.find("zqn-host: end of input"), std::string::npos) << out;
    EXPECT_NE(out.find(driverlines::kCanClosed), std::string::npos) << out;
}

// Usage errors name what is wrong and exit with status 2; --help exits 0.
TEST(HostProgram, UsageErrors) {
    char tmpl[] = "/tmp/zqn-tools-usage.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string bad_json = dir + "/bad.json";
    std::ofstream(bad_json) << "{\"appSetting\": ";
    const std::string not_lib = dir + "/not-a-library.so";
    std::ofstream(not_lib) << "hello";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"--frob"}, 2, "unknown option '--frob'"},
        {{"--addr"}, 2, "--addr needs a value"},
        {{}, 2, "no settings"},
        {{"--settings", dir + "/missing.json"}, 2, "missing.json: cannot be opened"},
        {{"--settings", bad_json}, 2, "bad.json: not valid JSON"},
        {{"--addr", "4", "--plugin", dir + "/missing.so"}, 2, "missing.so"},
        {{"--addr", "4", "--plugin", not_lib}, 2, "not-a-library.so"},
        {{"-i", "can1", "-n", "4"}, 2, "-i/--interface: the device always uses can0, not 'can1'"},
        {{"--dir"}, 2, "option --dir needs a value"},
        {{"-n", "4", "-d", dir + "/missing"}, 2, "--dir " + dir + "/missing: not a directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ZQN_HOST_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t p = start(argv, "", dir + "/out", dir + "/err");
        int rc = wait_exit(p, 20);
        const std::string err = read_file(dir + "/err");
        EXPECT_EQ(rc, c.status) << (c.args.empty() ? "" : c.args[0]) << ": " << err;
        if (c.status == 0) {
            EXPECT_NE(read_file(dir + "/out").find("usage: zqn-host"), std::string::npos);
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Every program here: getopt_long, the same letters for the same things,
// --version, a missing value and an unknown option named alike (exit 2).
TEST(HostProgram, OneCommandLineConvention) {
    char tmpl[] = "/tmp/zqn-tools-options.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string missing = dir + "/missing";
    const std::string host = ZQN_HOST_BIN, modsim = ZQN_MODSIM_BIN, vcand = ZQN_VCAND_BIN,
                      canmon = ZQN_CANMON_BIN, expect = ZQN_EXPECT_BIN, decode = ZQN_DECODE_BIN;
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{host, "--version"}, 0, "zqn-host 1.", ""},
        {{host, "--modules"}, 2, "", "option --modules needs a value"},
        {{host, "-x"}, 2, "", "unknown option '-x'"},
        {{host, "-n", "4", "-i", "can0", "-d", missing}, 2, "", "--dir " + missing + ": not a dir"},

        {{modsim, "--version"}, 0, "zqn-modsim 1.", ""},
        {{modsim, "-n"}, 2, "", "option -n needs a value"},
        {{modsim, "--silent"}, 2, "", "option --silent needs a value"},
        {{modsim, "-x"}, 2, "", "unknown option '-x'"},
        {{modsim, "--modules", "61"}, 2, "", "-n/--modules: \"61\" is not a whole number in 1..60"},
        {{modsim, "-i", "can0", "-n", "2", "-d", missing}, 2, "", "--dir " + missing + ": not a"},

        {{vcand, "--version"}, 0, "zqn-vcand 1.", ""},
        {{vcand, "--dir"}, 2, "", "option --dir needs a value"},
        {{vcand, "-x"}, 2, "", "unknown option '-x'"},
        {{vcand, "-d", dir + "/bus", "-i", "../x"}, 2, "", "bad interface name '../x'"},

        {{canmon, "--version"}, 0, "zqn-canmon 1.", ""},
        {{canmon, "-o"}, 2, "", "option -o needs a value"},
        {{canmon, "-x"}, 2, "", "unknown option '-x'"},
        // -n is the module count elsewhere; the frame count is -f here.
        {{canmon, "-n", "3"}, 2, "", "unknown option '-n'"},
        {{canmon, "-i", "can0", "--frames", "0"}, 2, "", "-f/--frames needs a positive count"},
        {{canmon, "-i", "can0", "-d", missing}, 2, "", "--dir " + missing + ": not a directory"},
        {{canmon, "--help=1"}, 2, "", "option --help takes no value"},

        {{expect, "--version"}, 0, "zqn-expect 1.", ""},
        {{expect, "-s", ZQN_DEMO_SESSION, "-n", "2"}, 0, "init: read module count", ""},
        {{expect, "--script=" + std::string(ZQN_DEMO_SESSION), "--modules", "2"},
         0,
         "init: read module count",
         ""},
        {{expect, "-n", "17", "-s", ZQN_DEMO_SESSION}, 2, "", "is not a count from 1 to 16"},
        {{expect, "--check"}, 2, "", "option --check needs a value"},
        {{expect, "-x"}, 2, "", "unknown option '-x'"},

        {{decode, "--version"}, 0, "zqn-decode 1.", ""},
        {{decode, "--interface"}, 2, "", "option --interface needs a value"},
        {{decode, "-x"}, 2, "", "unknown option '-x'"},
        {{decode, "-i", "can0", "-f", "0"}, 2, "", "--frames needs a positive count"},
        {{decode, "-i", "can0", "-d", missing}, 2, "", "--dir " + missing + ": not a directory"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.argv) {
            line += (line.empty() ? a.substr(a.rfind('/') + 1) : " " + a);
        }
        SCOPED_TRACE(line);
        pid_t p = start(c.argv, "", dir + "/out", dir + "/err");
        EXPECT_EQ(wait_exit(p, 20), c.status);
        EXPECT_NE(read_file(dir + "/out").find(c.out), std::string::npos);
        EXPECT_NE(read_file(dir + "/err").find(c.err), std::string::npos)
            << read_file(dir + "/err");
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The bus's clients find a virtual bus by -d alone (no ZQN_VCAN_DIR in their
// environment), on the interface of -i: the simulator and zqn-host (which
// only takes can0) with -n 2 on the bus's can0, where the record shows both
// modules answering, with the simulator's per-module options applied in
// their order (all at 30 C, then module 1 at -5 C); the monitor and the decoder on zqnopt0, a name
// no kernel has, where each stops by itself after the 3 frames of -f and writes them to its -o
// file. The bus is this test's own, whatever ZQN_TEST_BUS says.
TEST_F(Bus, ProgramsFindTheBusByDir) {
    const std::string bus = dir_ + "/own-bus";
    const std::string out = dir_ + "/own-";
    pids_.push_back(start({ZQN_VCAND_BIN, "-d", bus, "-i", "zqnopt0", "--interface", "can0"}, "",
                          out + "vcand.out", out + "vcand.err"));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return stat((bus + "/can0").c_str(), &st) == 0; }, 10))
        << read_file(out + "vcand.err");
    ASSERT_EQ(stat((bus + "/zqnopt0").c_str(), &st), 0) << "-i zqnopt0 not served";

    pid_t sim = start({ZQN_MODSIM_BIN, "--dir", bus, "--interface", "can0", "--modules", "2",
                       "--temp", "all=30", "--temp=1=-5"},
                      "", out + "modsim.out", out + "modsim.err");
    pids_.push_back(sim);
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(out + "modsim.out").find("2 modules on can0") != std::string::npos;
        },
        10))
        << read_file(out + "modsim.err");
    pid_t host = start({ZQN_HOST_BIN, "--plugin", ZQN_PLUGIN, "-d", bus, "-i", "can0", "-n", "2",
                        "--json", "--rounds", "1", "--no-input", "--seconds", "30"},
                       "", out + "host.out", out + "host.err");
    ASSERT_EQ(wait_exit(host, 40), 0) << read_file(out + "host.err");
    unsigned records = 0;
    for (const Json::Value& v : json_lines(read_file(out + "host.out"))) {
        if (v["type"].asString() == "record") {
            ++records;
            EXPECT_EQ(v["module_number"].asUInt(), 2u);
            ASSERT_EQ(v["modules"].size(), 2u);
            for (const Json::Value& m : v["modules"]) {
                EXPECT_EQ(m["comm_error"].asInt(), 0) << "a module did not answer";
            }
            EXPECT_EQ(v["modules"][0]["temp"].asInt(), 30);
            EXPECT_EQ(v["modules"][1]["temp"].asInt(), -5);
        }
    }
    EXPECT_EQ(records, 1u) << read_file(out + "host.out");

    pid_t mon =
        start({ZQN_CANMON_BIN, "-d", bus, "-i", "zqnopt0", "-f", "3", "-o", out + "mon.log"}, "",
              out + "canmon.out", out + "canmon.err");
    pids_.push_back(mon);
    pid_t dec = start({ZQN_DECODE_BIN, "--dir=" + bus, "--interface", "zqnopt0", "--frames=3", "-o",
                       out + "decode.txt"},
                      "", out + "decode.out", out + "decode.err");
    pids_.push_back(dec);
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(out + "canmon.err").find("listening on zqnopt0") !=
                       std::string::npos &&
                   read_file(out + "decode.err").find("listening on zqnopt0") != std::string::npos;
        },
        10))
        << read_file(out + "canmon.err") << read_file(out + "decode.err");
    // Four frames, ids 1 to 4: both stop after the third.
    for (int id = 1; id <= 4; ++id) {
        pid_t p = start({ZQN_VCAN_PEER_BIN, "send", "zqnopt0", std::to_string(id)}, "",
                        out + "peer.out", out + "peer.err", {"ZQN_VCAN_DIR=" + bus});
        ASSERT_EQ(wait_exit(p, 10), 0) << read_file(out + "peer.err");
    }
    EXPECT_EQ(wait_exit(mon, 10), 0) << read_file(out + "canmon.err");
    EXPECT_EQ(wait_exit(dec, 10), 0) << read_file(out + "decode.err");
    const std::vector<std::string> logged = lines_of(read_file(out + "mon.log"));
    ASSERT_EQ(logged.size(), 3u) << read_file(out + "mon.log");
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(logged[k].find(") zqnopt0 0000000" + std::to_string(k + 1) + "#"),
                  std::string::npos)
            << logged[k];
    }
    EXPECT_EQ(read_file(out + "mon.log"), read_file(out + "canmon.out"));
    EXPECT_EQ(lines_of(read_file(out + "decode.txt")).size(), 3u) << read_file(out + "decode.txt");
}

}  // namespace
