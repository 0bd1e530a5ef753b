// zqn-log-session OUT CORPUS_DIR [REFERENCE]: a long session of the protocol
// layer and the device on the in-process virtual bus, written as one
// transcript to OUT: every log line of the driver with its stream and flush
// (see log_transcript.h), the frames the bus carried, the results the calls
// returned and the records the device published. With REFERENCE (the log
// reference test: the stored transcript beside this file) it then compares
// the two byte for byte and fails, naming the first line that differs.
//
// Everything runs on this thread, one call at a time, with the simulator
// answering at once (no late answers) and the device's clocks frozen at
// chosen moments (TZ is UTC), so the transcript is the same on every run.
// Phases: the channel and every command with answers queued on the bus; the
// device's settings step and sampling thread; initialising and polling
// cycles of 16 simulated modules with faults; the control commands; then the
// committed fuzz corpora, replayed through the fuzz targets' own entries.
#include <dirent.h>
#include <linux/can.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "QXRChargerZQN.h"
#include "can_test_access.h"
#include "fake_clock.h"
#include "log_transcript.h"
#include "modsim/modsim.h"
#include "test_access/device_test_access.h"
#include "tvx_host.h"
#include "vcan.h"

// The fuzz targets' entries, renamed when compiled into this program.
extern "C" {
int log_fuzz_cache(const uint8_t* data, size_t size);
int log_fuzz_frames(const uint8_t* data, size_t size);
// Three of the targets have an init entry beside their replay entry. fuzz_phase calls it with null
// arguments, once, before the first input of that target.
int log_fuzz_frames_init(int*, char***);
int log_fuzz_ioctl(const uint8_t* data, size_t size);
int log_fuzz_ioctl_init(int*, char***);
int log_fuzz_init_setting(const uint8_t* data, size_t size);
int log_fuzz_init_setting_init(int*, char***);
int log_fuzz_json_float(const uint8_t* data, size_t size);
}

namespace {

using A = QXRChargerZQNTestAccess;
using C = InfyCANCommTestAccess;
using namespace InfyCAN;

// Shared by all phases and helpers. main() starts it before the first phase and stops it before
// reading the text, so note() belongs between those two calls.
LogTranscript g_log;

// 2026-12-24 10:00:00 UTC.
const long long kStart = 1798106400;

// Ends the run with status 1 (a wrong command line gives 2). std::exit does not unwind the stack,
// so simulators and devices local to a phase are not destroyed, and OUT is not written, since
// main() writes it only after the last phase.
[[noreturn]] void die(const std::string& why) {
    g_log.stop();
    std::fprintf(stderr, "zqn-log-session: %s\n", why.c_str());
    std::exit(1);
}

void note(const std::string& line) {
    g_log.note(line);
}

void heading(const std::string& name) {
    note("==== " + name);
}

// Two lower-case digits a byte without separators: the bytes 0x0A, 0xFF give "0aff". With n = 0
// the result is empty and p is not read.
std::string hex_bytes(const void* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
        s += b;
    }
    return s;
}

// Every frame the bus carried since the last call, without its time stamp.
void frames() {
    for (const vcan::Record& r : vcan::recorded()) {
        const std::string line = vcan::candump_line(r);
        // The time stamp stands in parentheses at the front, so the text is cut after the first ")
        // ": "(1.5) can0 X" becomes "can0 X". A line without that mark is kept whole. The stamp
        // has to go because it would differ between runs.
        const size_t at = line.find(") ");
        note("frame| " + (at == std::string::npos ? line : line.substr(at + 2)));
    }
    // Without this the next call would list the same frames again under a later step.
    vcan::clear_recorded();
}

std::string word(uint32_t w) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", w);
    return b;
}

// A command's input as text, or as hexadecimal bytes when it is not printable.
std::string shown(const std::string& in) {
    // One control character turns the whole input into hexadecimal: "\x01\x00" is shown as "bytes
    // 0100", and a JSON document with a line break becomes bytes too. The cast matters where char
    // is signed, as a byte of 0x80 or above would be negative there and count as a control
    // character.
    for (char ch : in) {
        if (static_cast<unsigned char>(ch) < 0x20) {
            return "bytes " + hex_bytes(in.data(), in.size());
        }
    }
    return in;
}

// The bit pattern, not a decimal: 400.0f is "43c80000". That keeps -0 apart from 0, shows which
// NaN came back and reveals a difference in the last bit, which rounded decimal text could hide.
std::string flt(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char b[16];
    std::snprintf(b, sizeof b, "%08x", bits);
    return b;
}

// Error codes go out as numbers here and in the overloads below, so renumbering ErrorCode changes
// the transcript and calls for a new reference.
void result(const std::string& what, ErrorCode e) {
    note("result| " + what + " err=" + std::to_string(static_cast<int>(e)));
}
void result(const VoltCurrData& d) {
    note("result| V=" + flt(d.voltage) + " I=" + flt(d.current) +
         " err=" + std::to_string(static_cast<int>(d.err)));
}
void result(const FixedVoltCurrData& d) {
    note("result| mV=" + std::to_string(d.voltage_mV) + " mA=" + std::to_string(d.current_mA) +
         " err=" + std::to_string(static_cast<int>(d.err)));
}
void result(const ModuleCountData& d) {
    note("result| count=" + std::to_string(d.module_count) +
         " err=" + std::to_string(static_cast<int>(d.err)));
}
void result(const std::pair<ModuleStatus, ErrorCode>& r) {
    const ModuleStatus& s = r.first;
    note("result| group=" + std::to_string(s.group_id) + " temp=" + std::to_string(s.temp) +
         " walkin=" + std::to_string(s.walkin_enabled) + " comm=" + std::to_string(s.comm_error) +
         " ot=" + std::to_string(s.over_temp) + " fault=" + std::to_string(s.fault) +
         " err=" + std::to_string(static_cast<int>(r.second)));
}
void result(const PowerCtrlResult& r) {
    note("result| ok=" + std::to_string(r.is_success) + " target=" + std::to_string(r.target_addr) +
         " on=" + std::to_string(r.is_power_on) +
         " err=" + std::to_string(static_cast<int>(r.err)));
}

// A frame as another node sends it: `data`, or a remote frame of length 8.
can_frame node_frame(uint32_t id_word, const std::vector<uint8_t>& data, bool remote) {
    // `data` must hold at most 8 bytes, the size of can_frame's payload, as the copy below does
    // not check it. The memset keeps payload bytes past the length at zero, so no stack content
    // reaches the bus.
    can_frame f;
    std::memset(&f, 0, sizeof f);
    // The identifier word is used as given, flags included. 0x8289F005 already carries the
    // extended-frame flag, 0x80000000, over the 29-bit identifier 0x0289F005, while 0x123 without
    // it is a standard 11-bit identifier.
    f.can_id = id_word | (remote ? CAN_RTR_FLAG : 0);
    f.can_dlc = static_cast<uint8_t>(remote ? 8 : data.size());
    if (!remote && !data.empty()) {
        std::memcpy(f.data, data.data(), data.size());
    }
    return f;
}

// Queues a frame on can0 as another node's.
void inject(uint32_t id_word, const std::vector<uint8_t>& data, bool remote = false) {
    const can_frame f = node_frame(id_word, data, remote);
    if (!vcan::inject("can0", f)) {
        die("vcan::inject on can0");
    }
}

// Frames the next request written on can0 is answered with.
std::vector<can_frame> g_answers;

// Queues a frame as another node's answer to the next request written on
// can0: the bus's write hook injects it right after that request, on this
// thread, so it is never waiting before the request is written.
void answer(uint32_t id_word, const std::vector<uint8_t>& data, bool remote = false) {
    // Several calls before one request add up, and that request brings them all in order. An
    // answer whose request is never written stays queued and goes out with the next one that is.
    g_answers.push_back(node_frame(id_word, data, remote));
}

void fresh_bus() {
    // The reset also drops write hooks, so answer_requests() has to come after this function, as
    // in channel_phase().
    vcan::reset();
    if (vcan::add_interface("can0") <= 0) {
        die("vcan::add_interface(can0)");
    }
    vcan::record(true);
}

// Makes the next request written on can0 bring the frames answer() queued
// (until the next vcan::reset()).
void answer_requests() {
    g_answers.clear();
    vcan::on_write("can0", [](const can_frame&) {
        std::vector<can_frame> now;
        // The list is emptied before the first frame is injected, so each queued answer is used
        // for one request only, and a hook run set off by the injection itself would find nothing
        // left to send.
        now.swap(g_answers);
        for (const can_frame& f : now) {
            if (!vcan::inject("can0", f)) {
                die("vcan::inject on can0");
            }
        }
    });
}

// ---------------------------------------------------------------------------
// The channel and the commands: answers queued before each receive and wait,
// and, for the commands, right after each request (answer()).

void channel_phase() {
    heading("channel: open, close, refusals of a closed channel");
    fresh_bus();
    answer_requests();
    {
        // This object is never initialised, so the calls in this block, close_can() included, meet
        // a channel with no socket.
        InfyCANComm closed("can0");
        result(closed.read_sys_volt_curr(63, 3, 100));
        C::Frame f;
        result("recv on a closed channel", C::recv(closed, f, 100));
        result(closed.set_all_modules_power(true, 3, 200));
        result(closed.set_group_modules_power(4, true, 3, 200));
        closed.close_can();
    }
    {
        // can9 was never added to the bus. The second name has 30 characters, while Linux allows
        // an interface name 15 and the terminating zero.
        InfyCANComm unknown("can9");
        result("init can9", unknown.init());
        InfyCANComm longname("averyveryverylonginterfacename");
        result("init long name", longname.init());
    }
    InfyCANComm c("can0");
    result("init", c.init());
    result("init again", c.init());
    frames();

    heading("channel: sends");
    // The last two arguments are the frame's length and the number of attempts. The length is
    // passed apart from the bytes, so the next call can ask for 12, more than the 8 a classic CAN
    // frame holds.
    result("send", C::send(c, 0x0289F005, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 3));
    result("send, length 12", C::send(c, 0x0289F005, {1, 2, 3, 4, 5, 6, 7, 8}, 12, 3));
    result("send, no attempts", C::send(c, 0x0289F005, {}, 0, 0));
    // Failures are counted against attempts: 2 failed writes leave one of the 3 attempts here,
    // while the 3 failures of the next case use up all of them.
    vcan::fail_next_writes("can0", 2, ENOBUFS);
    result("send after 2 failures", C::send(c, 0x0289F005, {9}, 1, 3));
    vcan::fail_next_writes("can0", 3, EIO);
    result("send, 3 failures", C::send(c, 0x0289F005, {9}, 1, 3));
    vcan::short_next_writes("can0", 1);
    result("send, short write", C::send(c, 0x0289F005, {9}, 1, 2));
    frames();

    heading("channel: receives and waits");
    {
        C::Frame f;
        result("recv nothing", C::recv(c, f, 30));
        inject(0x8289F005, {0xA1, 0xA2});
        result("recv", C::recv(c, f, 30));
        note("result| id=" + word(f.id) + " len=" + std::to_string(f.len));
        inject(0x123, {5});  // standard identifier
        inject(0x8289F006, {1});
        inject(0x8289F005, {}, true);  // remote, with the answer's identifier
        inject(0x8289F005, {0xB1, 0xB2, 0xB3});
        // The arguments 10, 9 and 5 are fields of the identifier 0x0289F005: 0x0289 >> 6 is 10,
        // 0x0289 & 0x3F is 9 and the low byte is 5. Three frames queued ahead of the matching one
        // each miss in one way: a standard identifier, low byte 6, and the remote flag on the
        // right identifier.
        result("wait", C::wait(c, 10, 9, 5, f, 500));
        note("result| id=" + word(f.id) + " len=" + std::to_string(f.len) +
             " data=" + hex_bytes(f.data, f.len));
        result("wait, timeout", C::wait(c, 10, 9, 5, f, 40));
        result("wait, 0 ms", C::wait(c, 11, 0x1b, 0x3f, f, 0));
        // The interface is up again before the wait begins, so this case is about what going down
        // left behind on the open socket, not about an interface that is still down.
        vcan::set_interface_up("can0", false);
        vcan::set_interface_up("can0", true);
        result("wait, interface went down", C::wait(c, 10, 4, 0x80, f, 40));
    }
    {
        int p[2];
        // A pipe gives recv a descriptor that is not a CAN socket. The write end stays open until
        // the receive is over, as closing it earlier would make the read end report end of file
        // instead of no data. The read end is handed to `piped` and is not closed here.
        if (pipe(p) != 0) {
            die(std::string("pipe: ") + std::strerror(errno));
        }
        InfyCANComm piped("pipe0");
        C::adopt_socket(piped, p[0]);
        C::Frame f;
        result("recv on a pipe", C::recv(piped, f, 30));
        close(p[1]);
    }
    frames();

    heading("channel: read commands");
    // Two big-endian floats: 0x43C80000 is 400.0 and 0x41200000 is 10.0. The answers below carry
    // their identifier fields in the same way: 0x02C1 >> 6 is 11 and 0x02C1 & 0x3F is 1, with the
    // answering address (0x3F is 63) in the low byte.
    const std::vector<uint8_t> v400 = {0x43, 0xC8, 0, 0, 0x41, 0x20, 0, 0};
    answer(0x82C1F03F, v400);
    result(c.read_sys_volt_curr(63, 3, 500));
    // 0xBFC00000 is -1.5 and 0x7F800000 is infinity, well-formed floats that no real output would
    // have. The answer after it is 7 bytes long, one short of two floats.
    answer(0x82C1F005, {0xBF, 0xC0, 0, 0, 0x7F, 0x80, 0, 0});
    result(c.read_sys_volt_curr(5, 3, 500));
    answer(0x8281F080, {0x43, 0xC8, 0, 0, 0x41, 0x20, 0});
    result(c.read_sys_volt_curr(0x80, 3, 500));
    result(c.read_sys_volt_curr(0x3C, 3, 500));
    result(c.read_sys_volt_curr(0x40, 3, 40));
    // The first answer has its only non-zero value, 12, in byte 2. The ones after it vary one
    // thing at a time: three bytes only, two bytes (so no byte 2), a 1 in byte 0, and 0xAB in byte
    // 1.
    answer(0x8282F03F, {0, 0, 12, 0, 0, 0, 0, 0});
    result(c.read_module_count(63, 3, 500));
    answer(0x82C2F001, {0, 0, 0xAB});
    result(c.read_module_count(1, 3, 500));
    answer(0x8282F03F, {0, 0});
    result(c.read_module_count(63, 3, 500));
    answer(0x8282F03F, {1, 0, 5});
    result(c.read_module_count(63, 3, 500));
    answer(0x82C2F002, {0, 0xAB, 5, 0, 0, 0, 0, 0});
    result(c.read_module_count(2, 3, 500));
    result(c.read_module_count(63, 3, 40));
    result(c.read_module_count(63, 0, 40));
    result(c.read_module_count(0xE0, 3, 40));
    // 0x43C81000 is 400.125, and 0x41200001 is the next float after 10. The second reads as 10 in
    // short decimal text, but flt() shows its last bit.
    answer(0x8283F001, {0x43, 0xC8, 0x10, 0, 0x41, 0x20, 0, 1});
    result(c.read_module_volt_curr(1, 3, 500));
    answer(0x8283F001, {0x43, 0xC8, 0x10});
    result(c.read_module_volt_curr(1, 3, 500));
    result(c.read_module_volt_curr(0x7F, 3, 40));
    // Two big-endian 32-bit integers: 0x00061A80 is 400000 mV and 0x00002710 is 10000 mA. The next
    // answer stops after 6 bytes, with the voltage complete and the current cut in half.
    answer(0x8289F002, {0, 6, 0x1A, 0x80, 0, 0, 0x27, 0x10});
    result(c.read_module_volt_curr_fixed(2, 3, 500));
    answer(0x8289F002, {0, 6, 0x1A, 0x80, 0, 0});
    result(c.read_module_volt_curr_fixed(2, 3, 500));
    answer(0x8289F002, {}, true);
    result(c.read_module_volt_curr_fixed(2, 3, 40));
    result(c.read_module_volt_curr_fixed(0xFF, 3, 40));
    // 0xF6 is -10 when read as a signed byte, so this answer tells a signed temperature from an
    // unsigned one, which would be 246.
    answer(0x8284F003, {0, 0, 3, 0, 0xF6, 0x40, 0x92, 0});
    result(c.read_module_status(3, 3, 500));
    answer(0x8284F003, {});
    result(c.read_module_status(3, 3, 500));
    result(c.read_module_status(0x3D, 3, 500));
    result(c.read_module_status(3, 3, 40));
    vcan::fail_next_writes("can0", 3, ENOBUFS);
    result(c.read_module_status(3, 3, 40));
    frames();

    heading("channel: power and setpoint commands");
    result(c.set_all_modules_power(true, 3, 200));
    result(c.set_all_modules_power(false, 3, 200));
    vcan::fail_next_writes("can0", 1, ENOBUFS);
    result(c.set_all_modules_power(false, 1, 200));
    result(c.set_group_modules_power(0, true, 3, 200));
    result(c.set_group_modules_power(63, false, 3, 200));
    // On and off each meet both answer bytes: on with 0, off with 1, on with 1, off with 0. A
    // fifth answer has no data at all.
    answer(0x82DAF004, {0});
    result(c.set_group_modules_power(4, true, 3, 500));
    answer(0x82DAF004, {1});
    result(c.set_group_modules_power(4, false, 3, 500));
    answer(0x82DAF004, {1});
    result(c.set_group_modules_power(4, true, 3, 500));
    answer(0x82DAF004, {0});
    result(c.set_group_modules_power(4, false, 3, 500));
    answer(0x82DAF004, {});
    result(c.set_group_modules_power(4, false, 3, 500));
    result(c.set_group_modules_power(0xC8, true, 3, 40));
    vcan::fail_next_writes("can0", 1, EIO);
    result(c.set_group_modules_power(4, true, 1, 40));
    answer(0x829AF005, {0});
    result("module power on", c.set_module_power(5, true, 3));
    answer(0x829AF085, {1});
    result("module power off", c.set_module_power(0x85, false, 3));
    result("module power, broadcast", c.set_module_power(63, true, 3));
    result("module power, 0x40", c.set_module_power(0x40, true, 3));
    vcan::fail_next_writes("can0", 1, EIO);
    result("module power, send fails", c.set_module_power(5, true, 1));
    // 10/3 has no exact float and no whole number of milliamps (3333.33...), so a change in
    // rounding would show up here. 40, 1000 and 133 are the round values whose near neighbours are
    // among the refused numbers further down.
    const float setpoints[][2] = {{400.0f, 10.0f},   {400.0f, 10.0f / 3.0f}, {40.0f, 0.0f},
                                  {1000.0f, 133.0f}, {123.456f, 0.001f},     {999.999f, 132.999f}};
    for (const auto& s : setpoints) {
        // Queued inside the loop because one request uses up the whole list, so a single answer
        // before the loop would serve only the first setpoint.
        answer(0x829CF007, {0, 0, 0, 0, 0, 0, 0, 0});
        result("setpoint", c.set_module_volt_curr(7, s[0], s[1], 3, 500));
    }
    result("setpoint, broadcast", c.set_module_volt_curr(63, 400.0f, 10.0f, 3, 500));
    result("setpoint, no answer", c.set_module_volt_curr(7, 400.0f, 10.0f, 3, 40));
    result("setpoint, bad address", c.set_module_volt_curr(0x3E, 400.0f, 10.0f, 3, 40));
    result("sys setpoint, broadcast", c.set_sys_total_volt_curr(63, 400.0f, 10.0f, 3, 500));
    // 4294967 A is the largest whole number of amperes whose milliamps fit in 32 unsigned bits:
    // 4294967000 against a maximum of 4294967295. The list below holds 4294967.5, which is past
    // it.
    result("sys setpoint, broadcast", c.set_sys_total_volt_curr(63, 5.0f, 4294967.0f, 3, 500));
    answer(0x82DBF02A, {0, 0, 0, 0, 0, 0, 0, 0});
    result("sys setpoint", c.set_sys_total_volt_curr(0x2A, 750.0f, 0.5f, 3, 500));
    result("sys setpoint, no answer", c.set_sys_total_volt_curr(0x2A, 400.0f, 10.0f, 3, 40));
    result("sys setpoint, bad address", c.set_sys_total_volt_curr(0xE5, 400.0f, 10.0f, 3, 40));
    frames();

    heading("channel: refused setpoints (numbers)");
    // Values on both sides of every limit, and numbers of every form the
    // lines print: whole, fractions, exponents, tiny, huge, infinite, NaN,
    // negative zero.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Some neighbours are chosen for how decimal text changes form: at six significant digits, a
    // stream's default, 999999 prints as it is and 1000000 as 1e+06, and likewise 0.0001 stays
    // while 0.00001 becomes 1e-05. 1e-45f rounds to the smallest subnormal float.
    const float values[] = {
        0.0f,       -0.0f,        1.0f,       -1.0f,    39.9999f,     40.0f,       1000.0f,
        1000.0001f, 133.0f,       133.00002f, 4.9999f,  750.0f,       750.00006f,  0.1f,
        0.001f,     0.0001f,      0.00001f,   1e-10f,   123456.0f,    999999.0f,   999999.5f,
        1000000.0f, 1234567.0f,   1e10f,      3.4e38f,  FLT_MAX,      FLT_MIN,     1e-45f,
        inf,        -inf,         nan,        -nan,     10.0f / 3.0f, 2.0f / 3.0f, 0.000123456f,
        99999.95f,  0.099999994f, 4294967.5f, -273.15f, 1.5e-5f};
    for (float v : values) {
        // Each value takes the voltage and the current place of both commands. The fixed partners
        // (1000 A, 39 V, -1 A, 1 V) are there so that a value within range still makes a refused
        // call. The returned codes are not noted, so only the driver's log lines and any frames
        // record these calls.
        c.set_module_volt_curr(0x80, v, 1000.0f, 3, 40);
        c.set_module_volt_curr(0x80, 39.0f, v, 3, 40);
        c.set_sys_total_volt_curr(0x80, v, -1.0f, 3, 40);
        c.set_sys_total_volt_curr(0x80, 1.0f, v, 3, 40);
    }
    frames();
    c.close_can();
    // The second call closes a channel that is already closed.
    c.close_can();
    vcan::record(false);
    vcan::reset();
}

// ---------------------------------------------------------------------------
// The device

std::shared_ptr<QXRChargerZQN> make_device() {
    std::shared_ptr<QXRChargerZQN> d = std::make_shared<QXRChargerZQN>();
    // 6400 is the number under which published() and settings_phase() look up the device's blocks.
    // The controller pointer is empty and the configuration is a null JSON value.
    d->Init(std::weak_ptr<TVXController>(), 6400, Json::Value());
    return d;
}

void record_of(QXRChargerZQN& d) {
    const QXRChargerZQN_Data_t r = A::record(d);
    // The record goes out as raw memory, so field order, sizes and byte order are all part of the
    // transcript. Changing the struct changes these lines even when each value stays the same.
    note("record| " + hex_bytes(&r, sizeof r));
}

void published(QXRChargerZQN& d) {
    TVXPublishedBlock b;
    if (TVXHostAccess::latest_block(d, 6400, b)) {
        note("published| " + std::to_string(b.count) + " " +
             hex_bytes(b.bytes.data(), b.bytes.size()));
    } else {
        note("published| none");
    }
}

// The caller owns the channel. device_phase() moves it straight into the device through attach(),
// so no other code here uses it afterwards.
std::unique_ptr<InfyCANComm> open_can() {
    std::unique_ptr<InfyCANComm> c(new InfyCANComm("can0"));
    if (c->init() != ERR_SUCCESS) {
        die("InfyCANComm::init on can0");
    }
    return c;
}

int command(QXRChargerZQN& d, int code, const std::string& in) {
    // -1 marks a call that leaves the byte count alone: the line then shows "bytes -1" and not a
    // plausible 0. ioRet is read after the call, so it belongs to this command.
    int n = -1;
    const int r = d.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, n);
    note("result| DeviceIoControl(" + std::to_string(code) + ", " + shown(in) +
         ") = " + std::to_string(r) + ", bytes " + std::to_string(n) + ", ioRet " +
         std::to_string(A::io_ret(d)));
    return r;
}

bool wait_for(const std::function<bool()>& pred, int seconds) {
    // The deadline uses the steady clock, which the frozen clocks do not touch. One built on
    // time() would never pass while the clock is frozen. The condition is tested before the
    // deadline, so it is tried at least once even with 0 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void settings_phase() {
    heading("device: settings step and sampling thread");
    fresh_bus();
    fake_clock_freeze(kStart);
    {
        // The simulator lives only for this block and is declared before the device, so on leaving
        // the block the device's pointer goes first.
        modsim::Simulator sim("can0", 16);
        std::string error;
        if (!sim.start(&error)) {
            die("simulator: " + error);
        }
        std::shared_ptr<QXRChargerZQN> d = make_device();
        Json::Value s;
        // The address equals the simulator's 16 modules. param2 is given as a string here, and the
        // refused documents further down try other types for both settings.
        s["appSetting"]["addr"] = 16;
        s["appSetting"]["param2"] = "250";
        if (!d->InitSetting(s)) {
            die("InitSetting with 16 modules failed");
        }
        // The thread initialises at once and polls 2 s later; the round is
        // awaited here, so nothing else writes meanwhile.
        if (!wait_for(
                [&] {
                    TVXPublishedBlock b;
                    return TVXHostAccess::latest_block(*d, 6400, b);
                },
                20)) {
            die("no round published within 20 s");
        }
        note("result| a second InitSetting: " + std::to_string(d->InitSetting(s)));
        // Drops this function's hold on the device, then waits for threshold work still under way,
        // so that its lines do not land in a later section.
        d.reset();
        if (!tvxhost::drain_threshold_work()) {
            die("threshold work did not drain");
        }
    }
    // Taken after the block, with the simulator gone and the device released, so the frames of the
    // whole round come out in one piece. Reading them earlier could split them at a point that
    // depends on the scheduler.
    frames();
    const char* refused[] = {
        R"({"appSetting": {"addr": [1]}})",
        R"({"appSetting": {"addr": 4, "param2": {"a": 1}}})",
        R"({"appSetting": {"addr": "-1", "param2": " 42abc"}})",
        R"({"appSetting": {"addr": 2147483647, "param2": true}})",
        R"({"appSetting": 5})",
        R"([1, 2])",
    };
    // With can0 gone, a document whose settings are accepted still has no interface to open. Each
    // document gets a device of its own, so no setting carries over from the one before.
    vcan::remove_interface("can0");
    for (const char* text : refused) {
        Json::Value v;
        Json::Reader().parse(text, v);
        std::shared_ptr<QXRChargerZQN> d = make_device();
        note("result| InitSetting(" + std::string(text) +
             ") = " + std::to_string(d->InitSetting(v)));
    }
    vcan::record(false);
    vcan::reset();
}

void configure_all(modsim::Simulator& sim,
                   const std::function<void(int, modsim::ModuleConfig&)>& f) {
    // Reads a module's settings, lets `f` change them and writes them back, so fields that `f`
    // leaves alone keep their values from earlier calls. The temperatures of -128 and 127 set in
    // the fault step, for example, outlast the step that ends the other faults.
    for (int i = 0; i < sim.module_count(); ++i) {
        modsim::ModuleConfig m = sim.config(i);
        f(i, m);
        sim.configure(i, m);
    }
}

void cycle(QXRChargerZQN& d, long long at) {
    // Both clocks stop at `at`, so the time a cycle sees as elapsed is the difference between two
    // `at` values, not real time. The cycle runs on this thread and is over before its frames and
    // record are noted.
    fake_clock_freeze(at);
    A::cycle(d);
    frames();
    record_of(d);
}

void device_phase() {
    heading("device: initialising cycles");
    fresh_bus();
    modsim::Simulator sim("can0", 16);
    std::string error;
    if (!sim.start(&error)) {
        die("simulator: " + error);
    }
    std::shared_ptr<QXRChargerZQN> d = make_device();
    // The device is set up by hand: address 16 for the 16 simulated modules and an open channel.
    // InitSetting() is not called, so no sampling thread runs and cycles happen only where cycle()
    // is called.
    A::set_charge_address(*d, 16);
    A::attach(*d, open_can(), false, 0);
    frames();

    note("-- commands before the initialisation");
    command(*d, QXRChargerZQN::WRITE_V_C, R"({"voltage": 4000, "current": 300})");
    // The length is given because the payload contains a zero byte. Built from the bare literal,
    // the string would end there and have size 1, not 2.
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x01\x00", 2));
    d->process_payload(SPModbus::tab_type(), 0);

    modsim::SystemConfig sys;
    note("-- counts refused");
    // `sys` is changed step by step and sent whole, so each fault has to be taken back before the
    // next: count_answer goes to -1 before byte 0 is tried, and count_byte0 to 0 before the short
    // answer. The counts 15 and 17 are one off the configured 16 on either side.
    sys.count_answer = 15;
    sim.configure_system(sys);
    cycle(*d, kStart);
    sys.count_answer = 0;
    sim.configure_system(sys);
    cycle(*d, kStart + 2);
    sys.count_answer = 17;
    sim.configure_system(sys);
    cycle(*d, kStart + 4);
    sys.count_answer = -1;
    sys.count_byte0 = 1;
    sim.configure_system(sys);
    cycle(*d, kStart + 6);
    sys.count_byte0 = 0;
    sys.short_len = 2;
    sim.configure_system(sys);
    cycle(*d, kStart + 8);
    note("-- count not answered");
    // A fresh configuration drops the short answer left over from the step before, so silence is
    // the only fault in this cycle.
    sys = modsim::SystemConfig();
    sys.silent = true;
    sim.configure_system(sys);
    cycle(*d, kStart + 10);
    note("-- broadcast not sent, count accepted");
    sim.configure_system(modsim::SystemConfig());
    vcan::fail_next_writes("can0", 3, EIO);
    cycle(*d, kStart + 14);
    note("-- initialised");
    cycle(*d, kStart + 16);

    heading("device: polling cycles");
    // Module i: a reading of its own, so every number form shows.
    const float volts[16] = {400.0f, 400.5f,  0.001f,   999.999f,   750.125f, 12.345f,
                             0.0f,   1000.0f, 65.536f,  4000000.0f, 33.333f,  1.0f,
                             100.1f, 200.25f, 300.375f, 0.5f};
    const float amps[16] = {10.0f,   0.0f,       133.0f, 1.875f, 0.001f,  66.667f, 0.0f,   2.5f,
                            99.999f, 4000000.0f, 0.333f, 7.0f,   13.125f, 0.01f,   120.0f, 45.678f};
    for (int i = 0; i < 16; ++i) {
        sim.force_state(i, true, volts[i], amps[i]);
    }
    // The flags overlap on purpose-picked remainders: fault falls on modules 0, 5, 10 and 15,
    // over-temperature on 0, 7 and 14, and walk-in on multiples of 3, so module 0 has all three
    // and module 1 none. Temperatures run from -60 for module 0 to 135 for module 15.
    configure_all(sim, [](int i, modsim::ModuleConfig& m) {
        m.temp = i * 13 - 60;
        m.group = i % 4;
        m.walkin = i % 3 == 0;
        m.fault = i % 5 == 0;
        m.over_temp = i % 7 == 0;
        m.comm_error = i == 11;
    });
    cycle(*d, kStart + 18);
    published(*d);
    note("-- switched on, charge integrates");
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x01\x00", 2));
    frames();
    // Set again after the switch-on, so the next cycles read the values of the tables whatever the
    // command did to the simulated modules.
    for (int i = 0; i < 16; ++i) {
        sim.force_state(i, true, volts[i], amps[i]);
    }
    cycle(*d, kStart + 20);
    // 3600 s after the cycle before, so one whole hour passes at unchanged readings.
    cycle(*d, kStart + 3620);
    note("-- faults: silent, short, wrong source, extreme temperatures");
    // Module 3 stays silent, 5 answers with 4 bytes, 6 with none, and 9 answers under the address
    // of module 10. -128 and 127 are the ends of a signed byte.
    configure_all(sim, [](int i, modsim::ModuleConfig& m) {
        m.silent = i == 3;
        m.short_len = i == 5 ? 4 : (i == 6 ? 0 : -1);
        m.wrong_source = i == 9 ? 10 : -1;
        m.temp = i == 0 ? -128 : (i == 1 ? 127 : m.temp);
    });
    cycle(*d, kStart + 3621);
    note("-- the wall clock steps back");
    configure_all(sim, [](int, modsim::ModuleConfig& m) {
        m.silent = false;
        m.short_len = -1;
        m.wrong_source = -1;
    });
    // From 3621 back to 3000, 621 s, so the interval since the last cycle is negative.
    cycle(*d, kStart + 3000);
    note("-- ten years on");
    // 315569520 s is ten years of 365.2425 days (31556952 s each). The resulting time, 2113675920,
    // is still below 2147483647, the largest signed 32-bit second.
    cycle(*d, kStart + 315569520);
    published(*d);
    cycle(*d, kStart + 315569522);
    published(*d);
    d->process_payload(SPModbus::tab_type(), 0);

    heading("device: control commands");
    // The documents cover numbers and numeric strings, blanks before and after the digits, values
    // one step outside 400 to 10000 (399 and 10001), missing, null and boolean fields, an array, a
    // wrong closing bracket and empty text. The last has a comment and hexadecimal numbers (0x1F40
    // is 8000, 0x64 is 100), and because of its line break shown() prints it as bytes.
    const char* docs[] = {
        R"({"voltage": 4000, "current": 300})",
        R"({"voltage": "4000", "current": "100"})",
        R"({"voltage": " 4000.5", "current": 1600})",
        R"({"voltage": 399, "current": 300})",
        R"({"voltage": 10001, "current": 300})",
        R"({"voltage": 4000, "current": 30000})",
        R"({"voltage": 4000, "current": 1e12})",
        R"({"voltage": 4000, "current": -10})",
        R"({"voltage": 4000, "current": 0.0001})",
        R"({"voltage": 4000})",
        R"({"voltage": null, "current": 1})",
        R"({"voltage": "4000 ", "current": 1})",
        R"({"voltage": "nan", "current": 1})",
        R"({"voltage": 1e39, "current": 1})",
        R"({"voltage": true, "current": 1})",
        R"([4000, 300])",
        R"({"voltage": 4000, "current": 300)",
        "",
        R"(// a comment
{"voltage": 0x1F40, "current": "0x64"})",
    };
    for (const char* doc : docs) {
        command(*d, QXRChargerZQN::WRITE_V_C, doc);
        frames();
    }
    {
        // Called directly because command() takes pointer and size from a std::string, which can
        // express neither a negative size nor a null pointer with a size.
        int n = -1;
        note("result| negative size: " +
             std::to_string(d->DeviceIoControl(QXRChargerZQN::WRITE_V_C, "x", -1, nullptr, 0, n)));
        note("result| null with a size: " +
             std::to_string(
                 d->DeviceIoControl(QXRChargerZQN::WRITE_V_C, nullptr, 5, nullptr, 0, n)));
    }
    note("-- a module does not answer its setpoint");
    configure_all(sim, [](int i, modsim::ModuleConfig& m) { m.silent = i == 2; });
    command(*d, QXRChargerZQN::WRITE_V_C, R"({"voltage": 4000, "current": 300})");
    configure_all(sim, [](int, modsim::ModuleConfig& m) { m.silent = false; });
    frames();
    note("-- on and off");
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x00\x01", 2));
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x00\x00", 2));
    vcan::fail_next_writes("can0", 3, ENOBUFS);
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x01\x00", 2));
    // Six failed writes cover two sends of three attempts each, where the three before cover only
    // one, so the two commands can fail at different depths.
    vcan::fail_next_writes("can0", 6, EIO);
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x01\x00", 2));
    command(*d, QXRChargerZQN::WRITE_ACT, std::string("\x01\x00\x00", 3));
    {
        int n = -1;
        note("result| null: " + std::to_string(d->DeviceIoControl(QXRChargerZQN::WRITE_ACT, nullptr,
                                                                  2, nullptr, 0, n)));
    }
    frames();
    note("-- read-backs");
    for (int code : {0, 7, -1, 52, 54, 2147483647}) {
        // 99 shows whether a read-back wrote anything: it stays in the line when the call leaves
        // the buffer alone. The second call offers 3 bytes, one fewer than an int32_t needs.
        int32_t out = 99;
        int n = -1;
        const int r = d->DeviceIoControl(code, nullptr, 0, &out, 4, n);
        note("result| read-back " + std::to_string(code) + " = " + std::to_string(r) + ", " +
             std::to_string(n) + " bytes, " + std::to_string(out));
        note("result| no room: " +
             std::to_string(d->DeviceIoControl(code, nullptr, 0, &out, 3, n)));
    }
    d->process_payload(SPModbus::tab_type(), 0);
    cycle(*d, kStart + 315569524);
    published(*d);

    note("-- a device no shared_ptr owns");
    {
        QXRChargerZQN plain;
        plain.RoundDone();
    }
    // The device goes before the simulator stops, so anything it sends on its way out still meets
    // a working bus and is listed by frames() below.
    d.reset();
    if (!tvxhost::drain_threshold_work()) {
        die("threshold work did not drain");
    }
    frames();
    sim.stop();
    vcan::record(false);
    vcan::reset();
}

// ---------------------------------------------------------------------------
// The fuzz corpora

std::vector<std::string> corpus_files(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        die("opendir(" + dir + "): " + std::strerror(errno));
    }
    while (struct dirent* e = readdir(d)) {
        // Skips "." and ".." along with hidden files. Every other entry is treated as an input.
        if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    // readdir() returns names in no fixed order. Sorting by bytes, which does not depend on the
    // locale, keeps the replay order the same on each machine and run.
    std::sort(names.begin(), names.end());
    return names;
}

void replay(const std::string& corpus, const char* target, int (*entry)(const uint8_t*, size_t)) {
    heading(std::string("fuzz corpus: ") + target);
    const std::string dir = corpus + "/" + target;
    for (const std::string& name : corpus_files(dir)) {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function. Binary mode and stream-buffer iterators take each byte as it
        // is, white space included.
        const std::string bytes((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
        // Noted before the entry runs, so the log lines an input causes follow its name. What the
        // entry returns is not recorded.
        note("-- " + name);
        entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
}

void fuzz_phase(const std::string& corpus) {
    vcan::reset();
    // Brings the clocks back from the ten-year jump of the device phase, so the replays do not
    // depend on where that phase ended.
    fake_clock_freeze(kStart);
    replay(corpus, "fuzz_cache", log_fuzz_cache);
    replay(corpus, "fuzz_json_float", log_fuzz_json_float);
    // Each init entry runs right before its own corpus and not at the start of the phase, so the
    // lines and bus changes it causes stay out of the earlier targets' sections.
    log_fuzz_ioctl_init(nullptr, nullptr);
    replay(corpus, "fuzz_ioctl", log_fuzz_ioctl);
    log_fuzz_frames_init(nullptr, nullptr);
    replay(corpus, "fuzz_frames", log_fuzz_frames);
    vcan::reset();
    log_fuzz_init_setting_init(nullptr, nullptr);
    // The device's sampling thread runs alongside here and its lines are
    // left out: when it starts against the second call and the destruction
    // is the scheduler's choice. The same lines come from the phases above.
    g_log.keep_only_this_thread();
    replay(corpus, "fuzz_init_setting", log_fuzz_init_setting);
    g_log.keep_all_threads();
    vcan::reset();
}

}  // namespace

// 0 when `text` is the file's content byte for byte; else 1, with the first
// line that differs on standard error.
int compare_with(const std::string& text, const std::string& reference, const std::string& out) {
    std::ifstream f(reference, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "zqn-log-session: cannot read %s\n", reference.c_str());
        return 1;
    }
    const std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The whole texts decide; the line search below only finds what to report.
    if (want == text) {
        std::printf("zqn-log-session: %zu bytes, the same as %s\n", text.size(), reference.c_str());
        return 0;
    }
    std::istringstream a(want);
    std::istringstream b(text);
    std::string la;
    std::string lb;
    for (size_t line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        // The loop always ends, because texts that differ either have an unequal line or run out.
        // If only the final line break differs, all lines match, both sides run out together and
        // both are printed as "(end)".
        if (!more_a || !more_b || la != lb) {
            std::fprintf(stderr,
                         "zqn-log-session: the transcript differs from %s at line %zu\n"
                         "  stored:   %s\n  this run: %s\n(diff -u %s %s shows all)\n",
                         reference.c_str(), line, more_a ? la.c_str() : "(end)",
                         more_b ? lb.c_str() : "(end)", reference.c_str(), out.c_str());
            return 1;
        }
    }
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zqn-log-session OUT CORPUS_DIR [REFERENCE]\n");
        return 2;
    }
    const std::string out = argv[1];
    // Set before any phase formats a local time. tzset() makes the change take effect at once, as
    // localtime_r() need not look at TZ again by itself.
    setenv("TZ", "UTC", 1);
    tzset();
    // Has to come before the phases, since they add can0 to this bus and expect the driver's
    // channels to open on it.
    vcan::enable_inprocess();
    fake_clock_freeze(kStart);

    const size_t slash = out.rfind('/');
    // "build/log.txt" gives "build", and a bare file name gives the current directory.
    const std::string dir = slash == std::string::npos ? "." : out.substr(0, slash);
    std::string why;
    if (!g_log.start(dir, why)) {
        std::fprintf(stderr, "zqn-log-session: %s\n", why.c_str());
        return 1;
    }
    // The order is part of the stored reference, so swapping phases changes the transcript. Each
    // phase leaves the bus reset for the next.
    channel_phase();
    settings_phase();
    device_phase();
    fuzz_phase(argv[2]);
    g_log.stop();

    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << g_log.text();
    // Closing flushes what is still buffered, so testing the stream afterwards also catches an
    // error that shows up only then, such as a full disk.
    f.close();
    if (!f) {
        std::fprintf(stderr, "zqn-log-session: cannot write %s\n", out.c_str());
        return 1;
    }
    // OUT is written before the comparison, so a run that differs leaves its transcript behind for
    // the diff command that compare_with() prints.
    return argc == 4 ? compare_with(g_log.text(), argv[3], out) : 0;
}
