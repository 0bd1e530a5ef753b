// The reference host program run for real, as separate processes on one
// CAN bus: the bus daemon (on the virtual bus), the module simulator, the
// bus monitor and zqn-host fed a scripted session on standard input.
// With ZQN_TEST_BUS=kernel the programs use the kernel's can0 instead.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "bus_programs.h"
#include "record_format.h"
#include "session_expect.h"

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
    size_t init = err.find("模块初始化完成");
    size_t set = err.find("0x1C: 设置模块 3 电压电流（400V, 7.5A）成功");
    size_t on = err.find("ZQN:0x1A: 控制所有模块开关机（广播）成功");
    size_t closed = err.find("CAN interface can0 closed");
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
    size_t closed = out.find("CAN interface can0 closed");
    EXPECT_NE(closed, std::string::npos) << out;
    EXPECT_LT(closed, out.find("zqn-host: stopped after")) << out;

    // Without --no-input, the end of input stops it as soon as it started.
    EXPECT_EQ(run_host({"--addr", "1"}, ""), 0);
    out = read_file(dir_ + "/host.out");
    EXPECT_NE(out.find("zqn-host: end of input"), std::string::npos) << out;
    EXPECT_NE(out.find("CAN interface can0 closed"), std::string::npos) << out;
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
// --version, a value-less option named as such.
TEST(HostProgram, OneCommandLineConvention) {
    char tmpl[] = "/tmp/zqn-tools-options.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string expect_bin = ZQN_EXPECT_BIN;
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{ZQN_HOST_BIN, "--version"}, 0, "zqn-host 1.", ""},
        {{expect_bin, "--version"}, 0, "zqn-expect 1.", ""},
        {{expect_bin, "-s", ZQN_DEMO_SESSION, "-n", "2"}, 0, "init: read module count", ""},
        {{expect_bin, "--script=" + std::string(ZQN_DEMO_SESSION), "--modules", "2"},
         0,
         "init: read module count",
         ""},
        {{expect_bin, "-n", "17", "-s", ZQN_DEMO_SESSION}, 2, "", "is not a count from 1 to 16"},
        {{expect_bin, "--check"}, 2, "", "option --check needs a value"},
        {{expect_bin, "-x"}, 2, "", "unknown option '-x'"},
    };
    for (const Case& c : cases) {
        pid_t p = start(c.argv, "", dir + "/out", dir + "/err");
        EXPECT_EQ(wait_exit(p, 20), c.status) << c.argv[1];
        EXPECT_NE(read_file(dir + "/out").find(c.out), std::string::npos) << c.argv[1];
        EXPECT_NE(read_file(dir + "/err").find(c.err), std::string::npos)
            << c.argv[1] << ": " << read_file(dir + "/err");
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
