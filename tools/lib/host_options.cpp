#include "host_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zqntools {

namespace {

bool parse_unsigned(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (errno == ERANGE || end != s.c_str() + s.size() || v > max) {
        return false;
    }
    out = v;
    return true;
}

bool parse_seconds(const std::string& s, double& out) {
    if (s.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (errno == ERANGE || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0.0 ||
        v > 1e7) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

OptionsResult parse_host_options(int argc, const char* const* argv,
                                 const std::string& default_plugin) {
    OptionsResult r;
    HostOptions& o = r.opts;
    o.plugin = default_plugin;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        auto flag = [&](bool& target) {
            if (inline_value) {
                r.error = "option " + name + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        auto take = [&]() {
            if (inline_value) {
                return true;
            }
            if (i + 1 >= argc) {
                r.error = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (name == "--help" || name == "-h") {
            if (!flag(o.help))
                return r;
        } else if (name == "--json") {
            if (!flag(o.json))
                return r;
        } else if (name == "--no-input") {
            if (!flag(o.no_input))
                return r;
        } else if (name == "--plugin") {
            if (!take())
                return r;
            if (value.empty()) {
                r.error = "--plugin needs a path";
                return r;
            }
            o.plugin = value;
        } else if (name == "--settings") {
            if (!take())
                return r;
            if (value.empty()) {
                r.error = "--settings needs a file name";
                return r;
            }
            o.settings_file = value;
        } else if (name == "--cache") {
            if (!take())
                return r;
            if (value.empty()) {
                r.error = "--cache needs a file name";
                return r;
            }
            o.cache_file = value;
        } else if (name == "--data-id" || name == "--addr" || name == "--param2" ||
                   name == "--rounds") {
            if (!take())
                return r;
            unsigned long v = 0;
            if (!parse_unsigned(value, 4294967295UL, v)) {
                r.error = "option " + name + ": '" + value + "' is not a whole number " +
                          "from 0 to 4294967295";
                return r;
            }
            if (name == "--data-id") {
                o.data_id = unsigned(v);
            } else if (name == "--addr") {
                o.have_addr = true;
                o.addr = unsigned(v);
            } else if (name == "--param2") {
                o.have_param2 = true;
                o.param2 = unsigned(v);
            } else {
                o.rounds = v;
            }
        } else if (name == "--seconds") {
            if (!take())
                return r;
            if (!parse_seconds(value, o.seconds)) {
                r.error = "option --seconds: '" + value + "' is not a positive number of seconds";
                return r;
            }
        } else if (arg.rfind("-", 0) == 0) {
            r.error = "unknown option '" + name + "' (see --help)";
            return r;
        } else {
            r.error = "unexpected argument '" + arg + "' (see --help)";
            return r;
        }
    }
    r.ok = true;
    return r;
}

std::string host_usage(const std::string& default_plugin) {
    return "usage: zqn-host [options]\n"
           "Loads the charger plug-in, creates one device on CAN interface can0, shows its\n"
           "log lines and every record it publishes, and takes commands on standard input\n"
           "(type 'help' there).\n"
           "\n"
           "options:\n"
           "  --plugin FILE     the plug-in library (default: " +
           default_plugin +
           ")\n"
           "  --data-id N       data id given to the framework's Init (default 1)\n"
           "  --settings FILE   device settings, JSON: {\"appSetting\": {\"addr\": 4, \"param2\": "
           "250}}\n"
           "  --addr N          configured module count (\"addr\"); overrides the file's\n"
           "  --param2 M        configured maximum charge current (\"param2\"); overrides\n"
           "  --json            one JSON object per line on standard output (records and\n"
           "                    command results); the driver's log goes to standard error\n"
           "  --cache FILE      keep the latest record in FILE at the device's 60-second\n"
           "                    save interval; load it back at start\n"
           "  --rounds N        stop after N published records\n"
           "  --seconds S       stop after S seconds\n"
           "  --no-input        do not read standard input (run until a signal or a limit)\n"
           "  --help            this text\n"
           "\n"
           "It stops on SIGINT/SIGTERM, 'quit', end of input, --rounds or --seconds.\n"
           "With ZQN_VCAN_DIR set it runs on the virtual CAN bus of zqn-vcand; otherwise on\n"
           "the kernel's can0 (e.g. ip link add dev can0 type vcan; ip link set can0 up).\n"
           "Exit status: 0 clean stop, 1 device failure, 2 bad usage, settings or plug-in.\n";
}

bool build_settings(const HostOptions& opts, Json::Value& out, std::string& error) {
    Json::Value root(Json::objectValue);
    if (!opts.settings_file.empty()) {
        std::ifstream in(opts.settings_file, std::ios::binary);
        if (!in) {
            error = "settings file " + opts.settings_file + ": cannot be opened";
            return false;
        }
        std::stringstream text;
        text << in.rdbuf();
        if (in.bad()) {
            error = "settings file " + opts.settings_file + ": read failed";
            return false;
        }
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        std::string errs;
        std::istringstream src(text.str());
        if (!Json::parseFromStream(b, src, &root, &errs)) {
            error = "settings file " + opts.settings_file + ": not valid JSON: " + errs;
            while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
                error.pop_back();
            }
            return false;
        }
        if (!root.isObject()) {
            error = "settings file " + opts.settings_file + ": must hold a JSON object";
            return false;
        }
        if (!root.isMember("appSetting") || !root["appSetting"].isObject()) {
            error = "settings file " + opts.settings_file +
                    ": needs an object \"appSetting\" (with \"addr\" and \"param2\")";
            return false;
        }
    } else if (!opts.have_addr) {
        error = "no settings: give --settings FILE or --addr N (see --help)";
        return false;
    } else {
        root["appSetting"] = Json::Value(Json::objectValue);
    }
    if (opts.have_addr) {
        root["appSetting"]["addr"] = Json::UInt(opts.addr);
    }
    if (opts.have_param2) {
        root["appSetting"]["param2"] = Json::UInt(opts.param2);
    }
    out = root;
    return true;
}

}  // namespace zqntools
