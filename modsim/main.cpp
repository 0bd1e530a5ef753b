// zqn-modsim: plays a system of power modules on a CAN interface until
// SIGINT or SIGTERM. Exit status: 0 after a clean stop, --help or --version, 1
// when the bus cannot be opened, 2 for bad arguments or a bad settings file.
#include <json/json.h>

#include <getopt.h>
#include <linux/can.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus_hint.h"
#include "cli_options.h"
#include "modsim/modsim.h"

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

namespace {

// Turns the command line and an optional JSON file into a configured modsim::Simulator, then
// watches over it until a stop signal comes. parse_command_line fills a Settings record, main
// builds the simulator from its interface name and module count, and configure applies first the
// file's sections and then the options in the order typed. A refusal anywhere on that path goes
// through bad(), whose BadArgs exception main turns into a message and exit 2. After that main
// blocks the stop signals, starts the simulator and polls the interface index once a second,
// restarting the simulator when the index changes.
const char* const kUsage =
    "usage: zqn-modsim [options]\n"
    "\n"
    "Plays a system of rectifier power modules on a CAN interface (29-bit ids),\n"
    "answering count, voltage/current, status, power and setpoint requests,\n"
    "until SIGINT or SIGTERM.\n"
    "\n"
    "options:\n"
    "  -i, --interface IFACE   CAN interface (default can0)\n"
    "  -n, --modules N         number of modules, addresses 0..N-1 (1..60, default 4)\n"
    "  -d, --dir DIR           the virtual bus of 'zqn-vcand --dir DIR' (the same as\n"
    "                          ZQN_VCAN_DIR=DIR)\n"
    "      --config FILE       JSON settings, applied before the options below\n"
    "      --timing            real bus timing at 125 kbit/s\n"
    "  -v, --verbose           log every frame received and every answer sent\n"
    "  -h, --help              this text\n"
    "      --version           the program's version\n"
    "\n"
    "Per module, applied in the order given (ADDR: a module address, or all):\n"
    "      --group ADDR=G      group number (default 1)\n"
    "      --temp ADDR=T       temperature in degrees Celsius (-128..127, default 25)\n"
    "      --walkin ADDR       set the walk-in status flag\n"
    "      --comm-error ADDR   set the communication error status flag\n"
    "      --over-temp ADDR    set the over-temperature status flag\n"
    "      --fault ADDR        set the fault status flag\n"
    "      --refuse-on ADDR    module ignores power-on and stays off\n"
    "      --load ADDR=OHM     load resistance: current = min(setpoint, V/R)\n"
    "      --on ADDR=V,A       start switched on with this setpoint\n"
    "\n"
    "Faults (ADDR may also be sys, the answers of address 63 and of groups):\n"
    "      --silent ADDR       never answer\n"
    "      --delay ADDR=MS     answer MS milliseconds late\n"
    "      --short ADDR=LEN    answer with only LEN data bytes (0..7)\n"
    "      --wrong-source ADDR=S\n"
    "                          answer from source address S (0..255)\n"
    "\n"
    "System:\n"
    "      --count N           answer module count N (0..255)\n"
    "      --count-format B0,B1\n"
    "                          bytes 0 and 1 of count answers (default 0,0)\n"
    "      --flood RATE        send unrelated frames, RATE per second (0 = back-to-back)\n"
    "      --flood-id ID       their 29-bit id in hex (default 18FF50E5)\n"
    "\n"
    "On the virtual bus, start zqn-vcand and give every program -d DIR (or set\n"
    "ZQN_VCAN_DIR). Example: six modules, module 2 at -10 C, module 1 faulted,\n"
    "module 3 silent, module 0 in group 2:\n"
    "  zqn-modsim -i can0 -n 6 --temp 2=-10 --fault 1 --silent 3 --group 0=2 -v\n"
    "Settings file example:\n"
    "  {\"interface\": \"can0\", \"count\": 4, \"timing\": false,\n"
    "   \"modules\": [{\"addr\": 0, \"group\": 2, \"temp\": -10, \"fault\": true,\n"
    "                \"load_ohm\": 40, \"on\": [400, 10]}],\n"
    "   \"system\": {\"count\": 3, \"count_format\": [1, 0], \"delay_ms\": 0},\n"
    "   \"flood\": {\"rate\": 100, \"id\": \"18FF50E5\"}}\n"
    "Module keys: group temp walkin comm_error over_temp fault refuse_on load_ohm on\n"
    "silent delay_ms short_len wrong_source. System keys: count count_format silent\n"
    "delay_ms short_len wrong_source.\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 the bus cannot be opened, 2 bad options or\n"
    "a bad settings file.\n";

// A refusal of the command line or the settings file: message, exit 2.
struct BadArgs {
    // The message without the program's name; main adds that and the pointer to --help.
    std::string what;
};

// Never returns, so callers need no fallback value after it. Call it only from code that runs
// inside main's try block: thrown later, once the simulator is set up, nothing would catch it.
[[noreturn]] void bad(const std::string& what) {
    throw BadArgs{what};
}

// `what` opens the message, so callers pass the option's name as the user types it.
long parse_long(const std::string& s, long lo, long hi, const std::string& what) {
    long long v = 0;
    if (!zqncli::parse_whole(s.c_str(), lo, hi, v)) {
        bad(what + ": \"" + s + "\" is not a whole number in " + std::to_string(lo) + ".." +
            std::to_string(hi));
    }
    return long(v);
}

// errno is cleared first because strtod sets it on a range error but never resets it. An empty
// string is tested on its own, since `end` would then also point at a terminating zero. The
// negated range test refuses NaN too, which a plain v < lo || v > hi would let through.
double parse_double(const std::string& s, double lo, double hi, const std::string& what) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        bad(what + ": \"" + s + "\" is not a number in " + std::to_string(lo) + ".." +
            std::to_string(hi));
    }
    return v;
}

// Splits "A=B" (or "A,B" with sep ','); refuses a missing separator.
void split(const std::string& s, char sep, std::string* a, std::string* b,
           const std::string& what) {
    // Cuts at the first separator only, so "2=400,10" with '=' gives "2" and "400,10", ready for a
    // second split at the comma. An empty half is passed on for the caller's parsing to judge. `s`
    // must not be the same string as *a, because it is read again after *a has been written.
    size_t p = s.find(sep);
    if (p == std::string::npos) {
        bad(what + ": \"" + s + "\" lacks '" + std::string(1, sep) + "'");
    }
    *a = s.substr(0, p);
    *b = s.substr(p + 1);
}

// What has to be known before the simulator can be built, together with the options that can only
// be applied once it exists.
struct Settings {
    std::string ifname = "can0";
    int count = 4;
    bool timing = false;
    bool verbose = false;
    std::string config_file;
    // Kept as text because an address can only be checked against the final module count. Order
    // matters: "--temp all=30 --temp 2=-10" leaves module 2 at -10, while the reverse order leaves
    // it at 30.
    std::vector<std::pair<std::string, std::string>> actions;  // option, value, in order
};

// Module addresses named by ADDR; "sys" gives {-1} where allow_sys.
std::vector<int> targets(const std::string& addr, int count, bool allow_sys,
                         const std::string& what) {
    // "all" means the modules 0..count-1 and does not include the system answers, even where "sys"
    // is allowed.
    if (addr == "all") {
        std::vector<int> v;
        for (int i = 0; i < count; ++i) {
            v.push_back(i);
        }
        return v;
    }
    if (addr == "sys" && allow_sys) {
        return {-1};
    }
    // With 4 modules this accepts 0..3. A "sys" given to an option that does not allow it also
    // ends up here and is refused as not being a number.
    return {static_cast<int>(parse_long(addr, 0, count - 1, what + " address"))};
}

// Applies one module setting or fault; `sys` is used for address -1.
void apply(modsim::Simulator& sim, const std::string& opt, const std::string& val) {
    // Works by read, change and write back: each target's present configuration is fetched, one
    // field is altered and the whole record is stored again, so the effects of earlier options and
    // of the settings file survive.
    const int n = sim.module_count();
    // Options whose whole value is the address. The others take ADDR=something and are split
    // below, so a new option without an argument of its own has to be listed here.
    static const std::vector<std::string> flags = {"--walkin", "--comm-error", "--over-temp",
                                                   "--fault",  "--refuse-on",  "--silent"};
    std::string addr = val, arg;
    bool is_flag = false;
    for (const auto& f : flags) {
        is_flag = is_flag || f == opt;
    }
    if (!is_flag) {
        split(val, '=', &addr, &arg, opt);
    }
    // Only these four accept "sys", so address -1 can reach only their branches. The other
    // branches may therefore use `a` as a module address without testing it.
    const bool fault_opt =
        opt == "--silent" || opt == "--delay" || opt == "--short" || opt == "--wrong-source";
    for (int a : targets(addr, n, fault_opt, opt)) {
        // For address -1 the module record is just a placeholder: it is neither changed nor
        // stored, and `s` carries the change instead.
        modsim::ModuleConfig c = a >= 0 ? sim.config(a) : modsim::ModuleConfig{};
        modsim::SystemConfig s = sim.system_config();
        if (opt == "--group") {
            c.group = static_cast<int>(parse_long(arg, 0, 255, opt));
        } else if (opt == "--temp") {
            c.temp = static_cast<int>(parse_long(arg, -128, 127, opt));
        } else if (opt == "--walkin") {
            c.walkin = true;
        } else if (opt == "--comm-error") {
            c.comm_error = true;
        } else if (opt == "--over-temp") {
            c.over_temp = true;
        } else if (opt == "--fault") {
            c.fault = true;
        } else if (opt == "--refuse-on") {
            c.refuse_on = true;
        } else if (opt == "--load") {
            c.load_ohm = parse_double(arg, 1e-3, 1e9, opt);
        } else if (opt == "--on") {
            std::string v, i;
            split(arg, ',', &v, &i, opt);
            // Acts on the simulator directly and not through `c`, as the switched-on state is set
            // by a call of its own. For "--on 2=400,10" the address is 2, v is "400" and i is
            // "10".
            if (!sim.force_state(a, true, static_cast<float>(parse_double(v, 0, 1000000, opt)),
                                 static_cast<float>(parse_double(i, 0, 1000000, opt)))) {
                bad(opt + ": \"" + arg + "\" refused");
            }
        } else if (opt == "--silent") {
            (a >= 0 ? c.silent : s.silent) = true;
        } else if (opt == "--delay") {
            (a >= 0 ? c.delay_ms : s.delay_ms) = static_cast<int>(parse_long(arg, 0, 600000, opt));
        } else if (opt == "--short") {
            (a >= 0 ? c.short_len : s.short_len) = static_cast<int>(parse_long(arg, 0, 7, opt));
        } else if (opt == "--wrong-source") {
            (a >= 0 ? c.wrong_source : s.wrong_source) =
                static_cast<int>(parse_long(arg, 0, 255, opt));
        }
        // Stores only the record that belongs to this target; the other one was fetched but left
        // unchanged.
        if (a >= 0) {
            sim.configure(a, c);
        } else {
            sim.configure_system(s);
        }
    }
}

// Starts from the current system record, so --count and --count-format can be given together, in
// either order, without undoing each other or an earlier "sys" fault.
void apply_system(modsim::Simulator& sim, const std::string& opt, const std::string& val) {
    modsim::SystemConfig s = sim.system_config();
    if (opt == "--count") {
        s.count_answer = static_cast<int>(parse_long(val, 0, 255, opt));
    } else if (opt == "--count-format") {
        std::string b0, b1;
        split(val, ',', &b0, &b1, opt);
        s.count_byte0 = static_cast<uint8_t>(parse_long(b0, 0, 255, opt));
        s.count_byte1 = static_cast<uint8_t>(parse_long(b1, 0, 255, opt));
    }
    sim.configure_system(s);
}

// Returns the identifier in the form a SocketCAN frame carries it, with the extended-frame flag
// set: "18FF50E5" becomes 0x98FF50E5. The flag is added after the range check, since CAN_EFF_MASK
// covers the 29 identifier bits only.
uint32_t parse_id(const std::string& s, const std::string& what) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (s.empty() || *end != '\0' || errno != 0 || v > CAN_EFF_MASK) {
        bad(what + ": \"" + s + "\" is not a 29-bit identifier in hex");
    }
    return static_cast<uint32_t>(v) | CAN_EFF_FLAG;
}

// ---- Settings file ----

Json::Value load_json(const std::string& path) {
    // Called twice in a run with --config: by parse_command_line for the top-level scalars, and by
    // configure for the sections once the simulator exists.
    std::ifstream in(path);
    if (!in) {
        bad("--config: cannot open \"" + path + "\": " + std::strerror(errno));
    }
    Json::CharReaderBuilder b;
    // strictRoot refuses a bare number or string as the document, and rejectDupKeys makes a key
    // given twice an error where otherwise one value would silently replace the other. An array
    // still passes strictRoot, hence the isObject test below.
    b["strictRoot"] = true;
    b["rejectDupKeys"] = true;
    Json::Value root;
    std::string errs;
    if (!Json::parseFromStream(b, in, &root, &errs)) {
        bad("--config " + path + ": " + errs);
    }
    if (!root.isObject()) {
        bad("--config " + path + ": top level must be an object");
    }
    return root;
}

// Makes a misspelt key an error instead of a setting that quietly has no effect. `v` must already
// be known to be an object, which the callers check first. A new key has to be added to the
// caller's list as well as read.
void check_keys(const Json::Value& v, const std::vector<std::string>& known,
                const std::string& where) {
    for (const auto& k : v.getMemberNames()) {
        bool ok = false;
        for (const auto& n : known) {
            ok = ok || n == k;
        }
        if (!ok) {
            bad("--config: unknown key \"" + k + "\" in " + where);
        }
    }
}

// isInt comes first because asInt throws on a value it cannot convert. A missing key reads as null
// and is refused as well, which is what makes a key obligatory when the caller does not test
// isMember. 4.5 and "4" are both refused.
long json_int(const Json::Value& v, long lo, long hi, const std::string& what) {
    if (!v.isInt() || v.asInt() < lo || v.asInt() > hi) {
        bad("--config: " + what + " must be a whole number in " + std::to_string(lo) + ".." +
            std::to_string(hi));
    }
    return v.asInt();
}

// The type test has to precede asDouble, which throws on an object or array and would bypass the
// BadArgs path. The bounds are inclusive.
double json_num(const Json::Value& v, double lo, double hi, const std::string& what) {
    if (!v.isNumeric() || !(v.asDouble() >= lo && v.asDouble() <= hi)) {
        bad("--config: " + what + " must be a number in " + std::to_string(lo) + ".." +
            std::to_string(hi));
    }
    return v.asDouble();
}

// Checks the type strictly, because asBool by itself would also convert numbers such as 0 and 1.
bool json_bool(const Json::Value& v, const std::string& what) {
    if (!v.isBool()) {
        bad("--config: " + what + " must be true or false");
    }
    return v.asBool();
}

// Top-level scalars: interface, count, timing, verbose.
void json_top(const Json::Value& root, Settings* st) {
    // The three section names are listed so that they pass the key check here; json_sections reads
    // their contents later. A scalar missing from the file leaves the value already in *st.
    check_keys(root, {"interface", "count", "timing", "verbose", "modules", "system", "flood"},
               "the top level");
    if (root.isMember("interface")) {
        if (!root["interface"].isString() || root["interface"].asString().empty()) {
            bad("--config: interface must be a non-empty string");
        }
        st->ifname = root["interface"].asString();
    }
    if (root.isMember("count")) {
        st->count = static_cast<int>(json_int(root["count"], 1, modsim::MAX_MODULES, "count"));
    }
    if (root.isMember("timing")) {
        st->timing = json_bool(root["timing"], "timing");
    }
    if (root.isMember("verbose")) {
        st->verbose = json_bool(root["verbose"], "verbose");
    }
}

// One body for both ModuleConfig and SystemConfig, which share these four field names. Keys that
// are absent keep what the record held, so the caller passes in a record filled from the
// simulator.
template <typename Cfg>
void json_faults(const Json::Value& m, Cfg* c, const std::string& where) {
    if (m.isMember("silent")) {
        c->silent = json_bool(m["silent"], where + ".silent");
    }
    if (m.isMember("delay_ms")) {
        c->delay_ms = static_cast<int>(json_int(m["delay_ms"], 0, 600000, where + ".delay_ms"));
    }
    if (m.isMember("short_len")) {
        c->short_len = static_cast<int>(json_int(m["short_len"], 0, 7, where + ".short_len"));
    }
    if (m.isMember("wrong_source")) {
        c->wrong_source =
            static_cast<int>(json_int(m["wrong_source"], 0, 255, where + ".wrong_source"));
    }
}

// Modules, system and flood sections; the simulator exists by now.
void json_sections(const Json::Value& root, modsim::Simulator& sim) {
    // The final module count, after -n has had its say, decides which addresses the file may name.
    // A file with "count": 4 and an entry for address 3 is refused when run with -n 2, because
    // only 0..1 remain.
    const int n = sim.module_count();
    // Indexing a const value with a missing key gives null rather than adding the key. Null has
    // size 0, so a file without modules simply skips the loop.
    const Json::Value& mods = root["modules"];
    if (!mods.isNull() && !mods.isArray()) {
        bad("--config: modules must be an array");
    }
    for (Json::ArrayIndex i = 0; i < mods.size(); ++i) {
        const Json::Value& m = mods[i];
        const std::string where = "modules[" + std::to_string(i) + "]";
        if (!m.isObject()) {
            bad("--config: " + where + " must be an object");
        }
        check_keys(
            m,
            {"addr", "group", "temp", "walkin", "comm_error", "over_temp", "fault", "refuse_on",
             "load_ohm", "on", "silent", "delay_ms", "short_len", "wrong_source"},
            where);
        // "addr" is the one obligatory key of an entry: when it is missing, json_int sees null and
        // refuses it.
        const int a = static_cast<int>(json_int(m["addr"], 0, n - 1, where + ".addr"));
        // Begins with the simulator's present record, so a second entry for the same address adds
        // to the first and overrides only the keys it repeats.
        modsim::ModuleConfig c = sim.config(a);
        if (m.isMember("group")) {
            c.group = static_cast<int>(json_int(m["group"], 0, 255, where + ".group"));
        }
        if (m.isMember("temp")) {
            c.temp = static_cast<int>(json_int(m["temp"], -128, 127, where + ".temp"));
        }
        // Pairs each key with the field of the local `c` that it sets. The pointers are good for
        // this pass of the loop only, and the values must be in place before configure stores `c`.
        const std::pair<const char*, bool*> flags[] = {{"walkin", &c.walkin},
                                                       {"comm_error", &c.comm_error},
                                                       {"over_temp", &c.over_temp},
                                                       {"fault", &c.fault},
                                                       {"refuse_on", &c.refuse_on}};
        for (const auto& f : flags) {
            if (m.isMember(f.first)) {
                *f.second = json_bool(m[f.first], where + "." + f.first);
            }
        }
        if (m.isMember("load_ohm")) {
            c.load_ohm = json_num(m["load_ohm"], 1e-3, 1e9, where + ".load_ohm");
        }
        json_faults(m, &c, where);
        // The settings, load resistance included, are stored before "on" switches the module on
        // with its setpoint.
        sim.configure(a, c);
        if (m.isMember("on")) {
            const Json::Value& on = m["on"];
            if (!on.isArray() || on.size() != 2) {
                bad("--config: " + where + ".on must be [volts, amperes]");
            }
            if (!sim.force_state(a, true,
                                 static_cast<float>(json_num(on[0], 0, 1e6, where + ".on")),
                                 static_cast<float>(json_num(on[1], 0, 1e6, where + ".on")))) {
                bad("--config: " + where + ".on refused");
            }
        }
    }
    if (root.isMember("system")) {
        const Json::Value& s = root["system"];
        if (!s.isObject()) {
            bad("--config: system must be an object");
        }
        check_keys(s, {"count", "count_format", "silent", "delay_ms", "short_len", "wrong_source"},
                   "system");
        // Keys not given keep the simulator's current system values.
        modsim::SystemConfig c = sim.system_config();
        if (s.isMember("count")) {
            c.count_answer = static_cast<int>(json_int(s["count"], 0, 255, "system.count"));
        }
        if (s.isMember("count_format")) {
            const Json::Value& f = s["count_format"];
            if (!f.isArray() || f.size() != 2) {
                bad("--config: system.count_format must be [byte0, byte1]");
            }
            c.count_byte0 = static_cast<uint8_t>(json_int(f[0], 0, 255, "system.count_format"));
            c.count_byte1 = static_cast<uint8_t>(json_int(f[1], 0, 255, "system.count_format"));
        }
        json_faults(s, &c, "system");
        sim.configure_system(c);
    }
    if (root.isMember("flood")) {
        const Json::Value& f = root["flood"];
        if (!f.isObject()) {
            bad("--config: flood must be an object");
        }
        check_keys(f, {"rate", "id"}, "flood");
        // The section's presence alone turns the flood on: an empty "flood": {} runs it with
        // FloodConfig's default rate and identifier.
        modsim::FloodConfig fc;
        fc.enabled = true;
        if (f.isMember("rate")) {
            fc.rate_hz = static_cast<int>(json_int(f["rate"], 0, 100000, "flood.rate"));
        }
        if (f.isMember("id")) {
            // The identifier is a string because JSON has no hexadecimal numbers.
            if (!f["id"].isString()) {
                bad("--config: flood.id must be a hex string");
            }
            fc.id_word = parse_id(f["id"].asString(), "--config: flood.id");
        }
        sim.set_flood(fc);
    }
}

// ---- Command line ----

// What main does after the options: run, or print the usage or the version.
enum class Run { SIMULATE, HELP, VERSION };

// Scans the options first, then reads the file's scalars, then settles which of the two wins.
// --help and --version return at once, before the settings file is opened and before the text of
// -n is checked, so "-n 999 --help" still prints the help.
Run parse_command_line(int argc, char** argv, Settings* st) {
    enum {
        // Starts at 256, above any character code, so the long-only options cannot collide with
        // the letters returned for the short ones.
        OPT_VERSION = 256,
        OPT_CONFIG,
        OPT_TIMING,
        // The module settings, faults and system answers: kept in the
        // order given, applied in that order after the settings file.
        OPT_ORDERED,
    };
    // Every OPT_ORDERED entry must take an argument: the scan builds a string from optarg, which
    // is null for an option without one.
    static const struct option kOptions[] = {
        {"interface", required_argument, nullptr, 'i'},
        {"modules", required_argument, nullptr, 'n'},
        {"dir", required_argument, nullptr, 'd'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"config", required_argument, nullptr, OPT_CONFIG},
        {"timing", no_argument, nullptr, OPT_TIMING},
        {"group", required_argument, nullptr, OPT_ORDERED},
        {"temp", required_argument, nullptr, OPT_ORDERED},
        {"walkin", required_argument, nullptr, OPT_ORDERED},
        {"comm-error", required_argument, nullptr, OPT_ORDERED},
        {"over-temp", required_argument, nullptr, OPT_ORDERED},
        {"fault", required_argument, nullptr, OPT_ORDERED},
        {"refuse-on", required_argument, nullptr, OPT_ORDERED},
        {"load", required_argument, nullptr, OPT_ORDERED},
        {"on", required_argument, nullptr, OPT_ORDERED},
        {"silent", required_argument, nullptr, OPT_ORDERED},
        {"delay", required_argument, nullptr, OPT_ORDERED},
        {"short", required_argument, nullptr, OPT_ORDERED},
        {"wrong-source", required_argument, nullptr, OPT_ORDERED},
        {"count", required_argument, nullptr, OPT_ORDERED},
        {"count-format", required_argument, nullptr, OPT_ORDERED},
        {"flood", required_argument, nullptr, OPT_ORDERED},
        {"flood-id", required_argument, nullptr, OPT_ORDERED},
        {nullptr, 0, nullptr, 0},
    };
    bool count_given = false, if_given = false;
    std::string count_arg;
    // Silences getopt's own messages so that errors come out in this program's form. The leading
    // ':' in the option string makes a missing argument return ':' and an unknown option '?'; both
    // reach the default case.
    opterr = 0;
    int c, index = -1;
    while ((c = getopt_long(argc, argv, ":i:n:d:vh", kOptions, &index)) != -1) {
        switch (c) {
            case 'i':
                // 15 characters plus the terminating zero fill the kernel's 16-byte interface
                // name.
                if (std::strlen(optarg) == 0 || std::strlen(optarg) > 15) {
                    bad("-i/--interface: interface name must have 1..15 characters");
                }
                st->ifname = optarg;
                if_given = true;
                break;
            case 'n':
                // Only noted here and parsed after the settings file, so that -n wins over the
                // file's count wherever it stands on the line.
                count_arg = optarg;
                count_given = true;
                break;
            case 'd': {
                std::string error;
                // Takes effect during the scan; the directory is not kept in Settings.
                if (!zqncli::use_bus_dir(optarg, error)) {
                    bad(error);
                }
                break;
            }
            case 'v':
                st->verbose = true;
                break;
            case 'h':
                return Run::HELP;
            case OPT_VERSION:
                return Run::VERSION;
            case OPT_CONFIG:
                st->config_file = optarg;
                break;
            case OPT_TIMING:
                st->timing = true;
                break;
            case OPT_ORDERED:
                // `index` is valid here because only long options return OPT_ORDERED. The name
                // comes from the table and not from argv, so an abbreviation such as --tem is
                // recorded as "--temp" and matches the comparisons in apply.
                st->actions.emplace_back(std::string("--") + kOptions[index].name, optarg);
                break;
            default:
                bad(zqncli::option_error(c, argv[optind - 1], false));
        }
    }
    // getopt_long moves arguments that are not options to the end, so anything left at optind is a
    // stray word.
    if (optind < argc) {
        bad("unexpected argument '" + std::string(argv[optind]) + "'");
    }
    // The file's scalars first; flags win over them.
    if (!st->config_file.empty()) {
        // The file is read into a copy, so that each value can be merged by its own rule. The
        // interface is taken only without -i, and the count always, as -n is applied below. The
        // two switches are combined with OR, so "timing": false in the file does not cancel
        // --timing.
        Settings file = *st;
        json_top(load_json(st->config_file), &file);
        if (!if_given) {
            st->ifname = file.ifname;
        }
        st->count = file.count;
        st->timing = st->timing || file.timing;
        st->verbose = st->verbose || file.verbose;
    }
    if (count_given) {
        st->count = static_cast<int>(parse_long(count_arg, 1, modsim::MAX_MODULES, "-n/--modules"));
    }
    return Run::SIMULATE;
}

// Needs the simulator built with the final count. The file goes first so that options override it:
// a file temperature of 50 for module 2 followed by --temp 2=-10 ends at -10.
void configure(modsim::Simulator& sim, const Settings& st) {
    if (!st.config_file.empty()) {
        json_sections(load_json(st.config_file), sim);
    }
    // Gathered over the whole loop and handed over once, so --flood and --flood-id work in either
    // order. It starts from FloodConfig's defaults, not from the file's values.
    modsim::FloodConfig flood;
    bool flood_set = false;
    for (const auto& a : st.actions) {
        if (a.first == "--count" || a.first == "--count-format") {
            apply_system(sim, a.first, a.second);
        } else if (a.first == "--flood") {
            flood.enabled = true;
            flood.rate_hz = static_cast<int>(parse_long(a.second, 0, 100000, "--flood"));
            flood_set = true;
        } else if (a.first == "--flood-id") {
            flood.id_word = parse_id(a.second, "--flood-id");
        } else {
            apply(sim, a.first, a.second);
        }
    }
    if (flood_set) {
        sim.set_flood(flood);
    }
}

// The index of CAN interface `ifname` as a CAN socket sees it (on the
// virtual bus: the bus's, never a kernel interface of that name), 0 if
// there is none.
int can_ifindex(const std::string& ifname) {
    // Opened and closed on each call, so the poll once a second holds no descriptor and always
    // asks about the bus as it is now. A socket that cannot be opened counts as no interface.
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        return 0;
    }
    struct ifreq ifr;
    // Zeroing the record and copying at most IFNAMSIZ - 1 characters leaves the name terminated
    // whatever its length.
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    const int idx = ioctl(s, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
    close(s);
    return idx;
}

}  // namespace

int main(int argc, char** argv) {
    Settings st;
    // Declared outside the try block because it has to outlive it; it can only be built once the
    // options have given the interface and module count.
    std::unique_ptr<modsim::Simulator> sim;
    try {
        switch (parse_command_line(argc, argv, &st)) {
            case Run::HELP:
                std::cout << kUsage << std::flush;
                return 0;
            case Run::VERSION:
                std::cout << "zqn-modsim " << ZQN_VERSION << std::endl;
                return 0;
            case Run::SIMULATE:
                break;
        }
        sim.reset(new modsim::Simulator(st.ifname, st.count));
        configure(*sim, st);
    } catch (const BadArgs& e) {
        std::cerr << "zqn-modsim: " << e.what << " (see zqn-modsim --help)" << std::endl;
        return 2;
    }
    sim->set_bus_timing(st.timing);
    if (st.verbose) {
        // The stamp is seconds since this point on the steady clock, so setting the system time
        // does not disturb it. `t0` is captured by value, as the logger is called after this block
        // has ended.
        const auto t0 = std::chrono::steady_clock::now();
        sim->set_logger([t0](const std::string& line) {
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%10.6f ", t);
            std::cout << stamp << line << std::endl;
        });
    }

    // The simulator's threads inherit this mask, so only sigwait() below
    // sees the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // pthread_sigmask returns its error code and does not set errno, hence strerror(rc).
    if (rc != 0) {
        std::cerr << "zqn-modsim: pthread_sigmask: " << std::strerror(rc) << std::endl;
        return 1;
    }
    std::string error;
    // An empty string means no problem was found. It is asked before start so that its explanation
    // is the one printed.
    std::string problem = vcan::bus_problem(st.ifname);
    if (!problem.empty()) {
        std::cerr << "zqn-modsim: cannot start on " << st.ifname << ": " << problem << std::endl;
        return 1;
    }
    if (!sim->start(&error)) {
        std::cerr << "zqn-modsim: cannot start on " << st.ifname << ": " << error << std::endl;
        return 1;
    }
    // The interface's index now; a new one means it went away and came back
    // (an adapter re-plugged, the bus daemon restarted): the socket bound to
    // the old one hears nothing any more, so the simulator starts afresh on
    // the new one. The modules keep their state, as modules behind a
    // re-plugged adapter do.
    int ifindex = can_ifindex(st.ifname);
    bool restart_failed = false;  // said once per index
    std::cout << "zqn-modsim: " << st.count << " modules on " << st.ifname
              << (st.timing ? ", bus timing 125 kbit/s" : "") << "; SIGINT or SIGTERM stops"
              << std::endl;
    // Wake once a second to empty the request record, so a long run does
    // not grow without bound.
    bool failed = false;
    for (;;) {
        struct timespec second = {1, 0};
        // Returns the signal's number as soon as one is pending, or -1 after a second. EAGAIN is
        // that timeout and the normal case; EINTR is harmless, and both go on to the interface
        // check.
        int sig = sigtimedwait(&stop_signals, nullptr, &second);
        const int err = errno;  // before the calls below set it
        sim->clear_requests();
        if (sig >= 0) {
            break;
        }
        if (err != EAGAIN && err != EINTR) {
            std::cerr << "zqn-modsim: sigtimedwait: " << std::strerror(err) << std::endl;
            failed = true;
            break;
        }
        // An unchanged index, including 0 while the interface stays away, does nothing. For the
        // sequence 5, 0, 0, 7 the loop reports the loss once, stays quiet for a second, then
        // restarts on 7.
        const int now = can_ifindex(st.ifname);
        if (now != ifindex && now == 0) {
            std::cout << "zqn-modsim: " << st.ifname
                      << " is gone (adapter unplugged, or the bus daemon stopped); waiting for it"
                      << std::endl;
            // Remembering 0 keeps the message from repeating and makes any index that appears
            // later count as new, even the old number.
            ifindex = 0;
        } else if (now != ifindex) {
            // The simulator has to be stopped before it can start on the new interface. After a
            // failed attempt this runs again on the next pass, so stop() must tolerate a simulator
            // that is not running; the final stop below relies on the same.
            sim->stop();
            if (sim->start(&error)) {
                std::cout << "zqn-modsim: " << st.ifname << " is back (ifindex " << now
                          << "): answering on it again" << std::endl;
                ifindex = now;
                restart_failed = false;
            } else if (!restart_failed) {
                std::cerr << "zqn-modsim: cannot start again on " << st.ifname << ": " << error
                          << "; trying on" << std::endl;
                restart_failed = true;
            }
        }
    }
    // Reached by a stop signal and by a failed wait alike, so the totals are printed in both
    // cases; only `failed` changes the exit status.
    sim->stop();
    std::cout << "zqn-modsim: stopped (" << sim->frames_received() << " frames received, "
              << sim->answers_sent() << " answers sent)" << std::endl;
    return failed ? 1 : 0;
}
