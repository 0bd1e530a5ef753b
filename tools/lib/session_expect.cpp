/*
 * Works out the CAN frames a scripted session should put on the bus and compares them with a
 * recorded log. expected_session() parses the script line by line and has the frame builders
 * append patterns, while a Model carries the switch states and setpoints that later answers depend
 * on. On the log side, frames_in_bus_order() reduces candump lines to frame texts sorted by time,
 * and check_frames() matches the two lists position by position. Patterns are extended regular
 * expressions, so data that cannot be foreseen can be given as a character class.
 */
#include "session_expect.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <regex.h>

#include "candump_line.h"
#include "command_parser.h"

namespace zqntools {

namespace {

// Identifier layout: device number bits 25-22, command 21-16, destination
// 15-8, source 7-0; our own address 0xF0, the broadcast 0x3F.
constexpr unsigned MONITOR = 0xF0;
constexpr unsigned BROADCAST = 0x3F;
// The device number in every identifier built here; shifted to bits 25-22 it gives 0x02800000.
constexpr unsigned DEV_SINGLE = 10;

// The masks hold dev to four bits and cmd to six, but dst and src go in unmasked and must each fit
// in a byte. With dev 10, cmd 0x1A, dst 0x3F and src 0xF0 the result is "029A3FF0".
std::string id_text(unsigned dev, unsigned cmd, unsigned dst, unsigned src) {
    unsigned id = ((dev << 22) & 0x03C00000u) | ((cmd << 16) & 0x003F0000u) | (dst << 8) | src;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", id);
    return buf;
}

// Four data bytes as hex, high byte first: 400000 becomes "00061A80".
std::string be32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", unsigned(v));
    return buf;
}

// The module state at the current point of the script; only the first n slots are used. Switching
// off leaves the setpoint in place, so a later "on" makes the modules report it again.
struct Model {
    unsigned n = 0;
    bool on[16] = {};
    bool has_set[16] = {};
    uint32_t mV[16] = {};
    uint32_t mA[16] = {};
};

void add(std::vector<ExpectedFrame>& out, std::string pattern, std::string note) {
    out.push_back({std::move(pattern), std::move(note)});
}

void init_frames(std::vector<ExpectedFrame>& out, unsigned n) {
    add(out, id_text(DEV_SINGLE, 0x1A, BROADCAST, MONITOR) + "#01", "init: all modules off");
    add(out, id_text(DEV_SINGLE, 0x02, BROADCAST, MONITOR) + "#0000000000000000",
        "init: read module count");
    // Two hex digits put the count in the third data byte: 3 modules give 0000030000000000.
    char count[8];
    std::snprintf(count, sizeof count, "%02X", n);
    add(out, id_text(DEV_SINGLE, 0x02, MONITOR, BROADCAST) + "#0000" + count + "0000000000",
        "init: module count answer");
}

// The order matters, as frames are compared by position: first the V/I exchange of every module,
// then the status exchange of every module.
void round_frames(std::vector<ExpectedFrame>& out, const Model& m, unsigned round) {
    const std::string r = "round " + std::to_string(round) + ": ";
    for (unsigned i = 0; i < m.n; ++i) {
        const std::string mod = "module " + std::to_string(i);
        add(out, id_text(DEV_SINGLE, 0x09, i, MONITOR) + "#", r + "read " + mod + " V/I");
        // Without both the switch and a setpoint, the module is expected to report zero volts and
        // amps.
        bool live = m.on[i] && m.has_set[i];
        add(out,
            id_text(DEV_SINGLE, 0x09, MONITOR, i) + "#" + be32(live ? m.mV[i] : 0) +
                be32(live ? m.mA[i] : 0),
            r + mod + " V/I answer");
    }
    for (unsigned i = 0; i < m.n; ++i) {
        const std::string mod = "module " + std::to_string(i);
        add(out, id_text(DEV_SINGLE, 0x04, i, MONITOR) + "#", r + "read " + mod + " status");
        // The status bytes are not modelled, so any eight data bytes pass.
        add(out, id_text(DEV_SINGLE, 0x04, MONITOR, i) + "#[0-9A-F]{16}",
            r + mod + " status answer");
    }
}

// The setpoint frames exactly as the device computes them: the document's
// numbers read as floats, divided by 10, the current shared by n, and the
// module's limits 40-1000 V, 0-133 A checked before anything is sent.
void set_frames(std::vector<ExpectedFrame>& out, Model& m, double volts, double amps) {
    std::string doc = setpoint_document(volts, amps);
    double dv = 0, da = 0;
    std::sscanf(doc.c_str(), "{\"voltage\": %lf, \"current\": %lf}", &dv, &da);
    const float voltage = float(dv) / 10.0f;
    const float total = float(da) / 10.0f;
    // expected_session() has already limited n to 1 to 16, so this never divides by zero.
    const float per_module = total / float(m.n);
    if (voltage < 40.0f || voltage > 1000.0f || per_module < 0.0f || per_module > 133.0f) {
        // The model stays unchanged too, so later rounds still expect the previous setpoint.
        return;  // every module refuses before sending
    }
    // The arithmetic stays in float and the casts drop the fraction; using double or rounding
    // could change the last digit. Document values 4000 and 300 with 3 modules mean 400 V and 10 A
    // each, sent as 00061A80 and 00002710.
    const uint32_t mV = uint32_t(voltage * 1000.0f);
    const uint32_t mA = uint32_t(per_module * 1000.0f);
    const std::string data = be32(mV) + be32(mA);
    for (unsigned i = 0; i < m.n; ++i) {
        const std::string mod = "module " + std::to_string(i);
        add(out, id_text(DEV_SINGLE, 0x1C, i, MONITOR) + "#" + data, "set " + mod);
        add(out, id_text(DEV_SINGLE, 0x1C, MONITOR, i) + "#" + data, "set " + mod + " answer");
        m.has_set[i] = true;
        m.mV[i] = mV;
        m.mA[i] = mA;
    }
}

void power_frames(std::vector<ExpectedFrame>& out, Model& m, bool on) {
    for (int n = 1; n <= 2; ++n) {
        // Data 00 switches on and 01 switches off. No answer is expected to a broadcast of this
        // command.
        add(out, id_text(DEV_SINGLE, 0x1A, BROADCAST, MONITOR) + (on ? "#00" : "#01"),
            std::string(on ? "on" : "off") + ": broadcast " + std::to_string(n) + " of 2");
    }
    for (unsigned i = 0; i < m.n; ++i) {
        m.on[i] = on;
    }
}

}  // namespace

bool expected_session(const std::vector<std::string>& script, unsigned modules,
                      std::vector<ExpectedFrame>& out, std::string& error) {
    // Checked before anything else because Model has 16 slots and set_frames() divides by the
    // count. An error here leaves out as it was; after a later error it holds the frames built so
    // far.
    if (modules < 1 || modules > 16) {
        error = "module count must be 1 to 16";
        return false;
    }
    out.clear();
    Model m;
    m.n = modules;
    init_frames(out, modules);
    unsigned rounds = 0;
    for (size_t ln = 0; ln < script.size(); ++ln) {
        const std::string where = "script line " + std::to_string(ln + 1) + ": ";
        ParseResult p = parse_command(script[ln]);
        if (!p.ok) {
            error = where + p.error;
            return false;
        }
        const Command& c = p.cmd;
        bool sends =
            c.kind == CommandKind::Set || c.kind == CommandKind::On || c.kind == CommandKind::Off;
        if (sends && rounds == 0) {
            error = where + "a command that reaches the modules before the first 'wait' " +
                    "races the module initialisation";
            return false;
        }
        switch (c.kind) {
            case CommandKind::Wait:
                for (unsigned k = 0; k < c.rounds; ++k) {
                    // The number runs on across "wait" commands, so notes count rounds over the
                    // whole session.
                    round_frames(out, m, ++rounds);
                }
                break;
            case CommandKind::Set:
                set_frames(out, m, c.volts, c.amps);
                break;
            case CommandKind::On:
            case CommandKind::Off:
                power_frames(out, m, c.kind == CommandKind::On);
                break;
            case CommandKind::Ioctl:
                // These two codes would change the setpoint or switch state behind the model's
                // back. Other codes add no frames to the list.
                if (c.code == IOCTL_SET_VOLT_CURR || c.code == IOCTL_POWER) {
                    error = where + "raw ioctl " + std::to_string(c.code) +
                            " is not derivable; use set/on/off";
                    return false;
                }
                break;
            case CommandKind::Quit:
                // Lines after "quit" are not even parsed, so a mistake there is no error.
                return true;
            default:
                break;
        }
    }
    return true;
}

bool candump_frame_text(const std::string& line, std::string& out) {
    cantext::LogLine parsed;
    std::string error;
    if (!cantext::parse_line(line, parsed, error)) {
        return false;
    }
    out = cantext::frame_text(parsed.frame);
    return true;
}

std::vector<std::string> frames_in_bus_order(const std::vector<std::string>& log) {
    struct Stamped {
        unsigned long long sec, usec;
        std::string frame;
    };
    std::vector<Stamped> stamped;
    for (const std::string& line : log) {
        std::string f;
        unsigned long long sec = 0;
        char frac[8] = {0};
        // Reads at most six fraction digits, which fit frac with their terminator. Lines that are
        // no frame or carry no time stamp are left out.
        if (candump_frame_text(line, f) &&
            std::sscanf(line.c_str(), " (%llu.%6[0-9]", &sec, frac) == 2) {
            // The fraction as microseconds: ".1" is 100000, ".000001" is 1.
            std::string digits(frac);
            digits.resize(6, '0');
            stamped.push_back({sec, std::strtoull(digits.c_str(), nullptr, 10), f});
        }
    }
    // Frames with equal stamps must keep their log order, which a plain sort would not promise.
    std::stable_sort(stamped.begin(), stamped.end(), [](const Stamped& a, const Stamped& b) {
        return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
    });
    std::vector<std::string> frames;
    frames.reserve(stamped.size());
    for (Stamped& s : stamped) {
        frames.push_back(std::move(s.frame));
    }
    return frames;
}

CheckResult check_frames(const std::vector<ExpectedFrame>& expected,
                         const std::vector<std::string>& frames) {
    CheckResult r;
    std::ostringstream rep;
    size_t bad = 0;
    // Frames are paired by index with no attempt to realign, so one lost frame can make all the
    // following ones mismatch.
    const size_t common = expected.size() < frames.size() ? expected.size() : frames.size();
    for (size_t i = 0; i < common; ++i) {
        // The anchors demand a match of the whole frame text, and the parentheses keep any
        // alternation in the pattern between them.
        const std::string pat = "^(" + expected[i].pattern + ")$";
        regex_t re;
        if (regcomp(&re, pat.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
            rep << "frame " << i + 1 << ": bad pattern " << expected[i].pattern << "\n";
            ++bad;
            // A failed regcomp leaves nothing for regfree to release.
            continue;
        }
        bool match = regexec(&re, frames[i].c_str(), 0, nullptr, 0) == 0;
        regfree(&re);
        if (!match) {
            // Only the report text is limited; bad goes on counting.
            if (bad < 20) {
                rep << "frame " << i + 1 << " (" << expected[i].note << "): expected "
                    << expected[i].pattern << ", got " << frames[i] << "\n";
            }
            ++bad;
        }
    }
    if (frames.size() < expected.size()) {
        // The shorter log makes frames.size() a valid index into expected, naming the first frame
        // that did not come.
        rep << "log ends after " << frames.size() << " frames; " << expected.size()
            << " expected, next: " << expected[frames.size()].pattern << " ("
            << expected[frames.size()].note << ")\n";
        ++bad;
    } else if (frames.size() > expected.size()) {
        rep << frames.size() - expected.size() << " frames more than the " << expected.size()
            << " expected, first extra: " << frames[expected.size()] << "\n";
        ++bad;
    }
    r.ok = bad == 0;
    if (r.ok) {
        rep << "all " << frames.size() << " frames as expected\n";
    }
    r.report = rep.str();
    return r;
}

}  // namespace zqntools
