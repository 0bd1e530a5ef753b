/*
 * Turns the command line into a HostOptions and, in a second step, into the device's JSON
 * settings. parse_host_options walks the arguments with getopt_long, checks values through small
 * local helpers, and stops at the first problem with a message in error and ok still false.
 * build_settings then reads the settings file, if one is named, and lays --addr and --param2 over
 * it. getopt keeps its position in process-wide variables, so two threads must not parse at the
 * same time. The usage and version texts are returned as strings, not printed.
 */
#include "host_options.h"

#include "cli_options.h"
#include "infy_can_comm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <getopt.h>
#include <sstream>

#ifndef ZQN_VERSION
#error "ZQN_VERSION must be defined by the build"
#endif

namespace zqntools {

namespace {

// Accepts a positive finite number up to 1e7 seconds, about 115 days; out is left alone on
// refusal, so the caller's earlier value survives.
bool parse_seconds(const std::string& s, double& out) {
    if (s.empty()) {
        return false;
    }
    // strtod leaves errno unchanged on success, so an old ERANGE would otherwise refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "5s"; isfinite refuses "inf"
    // and "nan", which strtod accepts.
    if (errno == ERANGE || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0.0 ||
        v > 1e7) {
        return false;
    }
    out = v;
    return true;
}

// A number of seconds from 0 to 60 (0 allowed).
bool parse_listen(const std::string& s, double& out) {
    // Needed here more than in parse_seconds: strtod turns empty text into 0 with the end pointer
    // at its end, and 0 is a valid value in this range.
    if (s.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (errno == ERANGE || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0.0 ||
        v > 60.0) {
        return false;
    }
    out = v;
    return true;
}

// A size in bytes, with an optional K or M (KiB, MiB), at least 4096.
bool parse_size(const std::string& s, unsigned long& out) {
    std::string digits = s;
    unsigned long unit = 1;
    // Only capital K and M are taken off as units; a small k stays among the digits and is left to
    // parse_whole.
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'M')) {
        unit = digits.back() == 'K' ? 1ul << 10 : 1ul << 20;
        digits.pop_back();
    }
    long long v = 0;
    if (!zqncli::parse_whole(digits.c_str(), 1, 1ll << 40, v)) {
        return false;
    }
    // With v at most 2^40 and unit at most 2^20 the product is at most 2^60, which fits in 64
    // bits, so the limits below can be tested after multiplying. 4K gives 4096 and passes, 3K
    // gives 3072 and is refused.
    const unsigned long long bytes = (unsigned long long)v * unit;
    if (bytes < 4096 || bytes > (1ull << 40)) {
        return false;
    }
    out = (unsigned long)bytes;
    return true;
}

}  // namespace

// Success is reported only by ok, set once the whole line has been read. On an early return opts
// may already hold some of the options, so a caller must look at ok before using them.
OptionsResult parse_host_options(int argc, const char* const* argv,
                                 const std::string& default_plugin) {
    // Long-only options start at 256, above the character codes of the short letters that share
    // the switch.
    enum {
        OPT_PLUGIN = 256,
        OPT_DATA_ID,
        OPT_SETTINGS,
        OPT_PARAM2,
        OPT_JSON,
        OPT_CACHE,
        OPT_ROUNDS,
        OPT_SECONDS,
        OPT_NO_INPUT,
        OPT_PLAIN,
        OPT_VERSION,
        OPT_LISTEN,
        OPT_FORCE,
        OPT_LOG_SIZE,
        OPT_OFF_AT_EXIT,
    };
    // A null flag pointer makes getopt_long return the last field, so --addr, --modules and -n all
    // end in case 'n'.
    static const struct option longopts[] = {
        {"plugin", required_argument, nullptr, OPT_PLUGIN},
        {"data-id", required_argument, nullptr, OPT_DATA_ID},
        {"settings", required_argument, nullptr, OPT_SETTINGS},
        {"addr", required_argument, nullptr, 'n'},
        {"modules", required_argument, nullptr, 'n'},
        {"param2", required_argument, nullptr, OPT_PARAM2},
        {"json", no_argument, nullptr, OPT_JSON},
        {"plain", no_argument, nullptr, OPT_PLAIN},
        {"cache", required_argument, nullptr, OPT_CACHE},
        {"log", required_argument, nullptr, 'l'},
        {"dir", required_argument, nullptr, 'd'},
        {"interface", required_argument, nullptr, 'i'},
        {"rounds", required_argument, nullptr, OPT_ROUNDS},
        {"seconds", required_argument, nullptr, OPT_SECONDS},
        {"no-input", no_argument, nullptr, OPT_NO_INPUT},
        {"listen", required_argument, nullptr, OPT_LISTEN},
        {"force", no_argument, nullptr, OPT_FORCE},
        {"log-size", required_argument, nullptr, OPT_LOG_SIZE},
        {"off-at-exit", no_argument, nullptr, OPT_OFF_AT_EXIT},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    OptionsResult r;
    HostOptions& o = r.opts;
    o.plugin = default_plugin;
    // The name of an option as given (for messages): "--addr" or "-n".
    auto given = [&](int index) {
        // getopt has normally moved past the option when it reports an error, so index - 1 is the
        // word at fault; the bounds check gives an empty name instead of reading outside argv.
        std::string a = index > 0 && index <= argc ? argv[index - 1] : "";
        size_t eq = a.find('=');
        return a.rfind("--", 0) == 0 && eq != std::string::npos ? a.substr(0, eq) : a;
    };
    // The default upper limit is the largest 32-bit unsigned value, so the callers' casts to
    // unsigned lose nothing. The text comes from getopt's global optarg, so call it only for an
    // option that takes a value.
    auto whole = [&](const std::string& name, unsigned long& out, long long lo = 0,
                     long long hi = 4294967295LL) {
        long long v = 0;
        if (!zqncli::parse_whole(optarg, lo, hi, v)) {
            r.error = "option " + name + ": '" + std::string(optarg) +
                      "' is not a whole number from " + std::to_string(lo) + " to " +
                      std::to_string(hi);
            return false;
        }
        out = static_cast<unsigned long>(v);
        return true;
    };
    // An option given as --log= or with "" reaches here with an empty value; it is refused and
    // target keeps what it had.
    auto text = [&](std::string& target, const char* what) {
        if (*optarg == '\0') {
            r.error = std::string(what);
            return false;
        }
        target = optarg;
        return true;
    };
    optind = 0;  // full reinitialisation of getopt's state
    // Keeps getopt from printing its own messages; errors go out through r.error.
    opterr = 0;
    // getopt_long's signature lacks the const. The leading + in the option string below makes it
    // stop at the first non-option word instead of reordering argv.
    char* const* args = const_cast<char* const*>(argv);
    for (;;) {
        // The colon after + makes a missing value come back as ':' rather than '?', so the two
        // errors can be worded apart.
        int c = getopt_long(argc, args, "+:hn:d:l:i:", longopts, nullptr);
        if (c == -1) {
            break;
        }
        unsigned long v = 0;
        switch (c) {
            // Help and version are only noted here and parsing goes on, so a bad option after them
            // is still an error.
            case 'h':
                o.help = true;
                break;
            case OPT_VERSION:
                o.version = true;
                break;
            case OPT_JSON:
                o.json = true;
                break;
            case OPT_PLAIN:
                o.plain = true;
                break;
            case OPT_NO_INPUT:
                o.no_input = true;
                break;
            case OPT_OFF_AT_EXIT:
                o.off_at_exit = true;
                break;
            case OPT_PLUGIN:
                if (!text(o.plugin, "--plugin needs a path")) {
                    return r;
                }
                break;
            case OPT_SETTINGS:
                if (!text(o.settings_file, "--settings needs a file name")) {
                    return r;
                }
                break;
            case OPT_CACHE:
                if (!text(o.cache_file, "--cache needs a file name")) {
                    return r;
                }
                break;
            case 'l':
                if (!text(o.log_file, "--log needs a file name")) {
                    return r;
                }
                break;
            case 'i':
                // The device opens its protocol's interface, whatever the
                // host says: taken so the same letter means the same thing
                // in every program, refused when it names another.
                if (std::string(optarg) != InfyCAN::DEFAULT_CAN_IF) {
                    r.error = "-i/--interface: the device always uses " + InfyCAN::DEFAULT_CAN_IF +
                              ", not '" + std::string(optarg) + "': connect the modules to " +
                              InfyCAN::DEFAULT_CAN_IF;
                    return r;
                }
                break;
            case 'd':
                if (!text(o.bus_dir, "--dir needs a directory")) {
                    return r;
                }
                break;
            case 'n':
                if (!whole("--addr", v, 1, 16)) {
                    r.error += " (the module count: the device supervises 1 to 16 modules)";
                    return r;
                }
                // A separate flag lets build_settings tell an option that was given from a
                // default, and so leave the file's addr in place.
                o.have_addr = true;
                o.addr = unsigned(v);
                break;
            case OPT_DATA_ID:
                if (!whole("--data-id", v)) {
                    return r;
                }
                o.data_id = unsigned(v);
                break;
            case OPT_PARAM2:
                if (!whole("--param2", v)) {
                    return r;
                }
                // 0 is an accepted value for --param2, so only this flag shows that it was given.
                o.have_param2 = true;
                o.param2 = unsigned(v);
                break;
            case OPT_ROUNDS:
                if (!whole("--rounds", v)) {
                    return r;
                }
                o.rounds = v;
                break;
            case OPT_FORCE:
                o.force = true;
                break;
            case OPT_LISTEN:
                if (!parse_listen(optarg, o.listen)) {
                    r.error = "option --listen: '" + std::string(optarg) +
                              "' is not a number of seconds from 0 to 60";
                    return r;
                }
                break;
            case OPT_LOG_SIZE:
                if (!parse_size(optarg, o.log_limit)) {
                    r.error = "option --log-size: '" + std::string(optarg) +
                              "' is not a size of at least 4096 bytes (a whole number, K or M "
                              "after it for KiB or MiB)";
                    return r;
                }
                break;
            case OPT_SECONDS:
                if (!parse_seconds(optarg, o.seconds)) {
                    r.error = "option --seconds: '" + std::string(optarg) +
                              "' is not a positive number of seconds";
                    return r;
                }
                break;
            // For "--log" as the last word getopt_long returns ':' with optind past it, so the
            // message names --log.
            case ':':
                r.error = "option " + given(optind) + " needs a value";
                return r;
            // Other refusals arrive as '?'. For a long option optopt is 0 when the name is unknown
            // or ambiguous, and the option's own code when a value was attached to one that takes
            // none. That tells "--json=1", which takes no value, from "--jsn=1", which is unknown.
            default: {
                const std::string name = given(optind);
                if (optopt != 0 && name.rfind("--", 0) == 0 &&
                    std::string(argv[optind - 1]).find('=') != std::string::npos) {
                    r.error = "option " + name + " takes no value";
                } else if (name.rfind("--", 0) == 0 || optopt == 0) {
                    r.error = "unknown option '" + name + "' (see --help)";
                } else {
                    // An unknown short letter is named from optopt, as it may stand inside a group
                    // such as -hx, where the whole word would not single it out.
                    r.error = "unknown option '-" + std::string(1, char(optopt)) + "' (see --help)";
                }
                return r;
            }
        }
    }
    // Parsing stopped at a word that is not an option, or after "--"; the program takes no such
    // words. In "foo --plain" foo is named and --plain is never read.
    if (optind < argc) {
        r.error = "unexpected argument '" + std::string(argv[optind]) + "' (see --help)";
        return r;
    }
    r.ok = true;
    return r;
}

std::string host_version() {
    return std::string("zqn-host ") + ZQN_VERSION + "\n";
}

// Apart from default_plugin the text is fixed and not derived from longopts, so a new option, a
// changed range or a new console command has to be entered here by hand. Pass the same
// default_plugin as to parse_host_options, or the help names another library than the one the
// options fall back to.
std::string host_usage(const std::string& default_plugin) {
    return "usage: zqn-host [options]\n"
           "\n"
           "Loads the charger plug-in, creates one device on CAN interface can0, shows its\n"
           "modules and every record it publishes, and takes commands (type 'help').\n"
           "On a terminal it shows a live view with a command line; with --plain, --json,\n"
           "or when standard input or output is not a terminal, it prints lines.\n"
           "\n"
           "options:\n"
           "  -n, --addr N        configured module count (\"addr\", over the settings\n"
           "                      file's; --modules N is the same)\n"
           "      --param2 M      configured maximum charge current in A (\"param2\")\n"
           "      --settings FILE\n"
           "                      device settings, JSON: {\"appSetting\": {\"addr\": 4,\n"
           "                      \"param2\": 250}}\n"
           "  -i, --interface IF  the CAN interface: the device always uses can0, so only\n"
           "                      can0 is taken\n"
           "  -d, --dir DIR       run on the virtual CAN bus of 'zqn-vcand --dir DIR'\n"
           "                      (the same as ZQN_VCAN_DIR=DIR)\n"
           "  -l, --log FILE      the driver's own lines (live view; default zqn-host.log\n"
           "                      beside the cache, else in the working directory)\n"
           "      --log-size N    the log file's size before it moves to FILE.1 (bytes, K or\n"
           "                      M after the number; default 10M)\n"
           "      --plugin FILE   the plug-in library (default: " +
           default_plugin +
           ")\n"
           "      --data-id N     the device id given to the framework's Init (default 1);\n"
           "                      the record is published under data id 6400 and carries it\n"
           "      --plain         plain lines even on a terminal (no live view)\n"
           "      --json          one JSON object per line on standard output (records and\n"
           "                      command results); the driver's log goes to standard error\n"
           "      --cache FILE    keep the latest record in FILE at the device's 60-second\n"
           "                      save interval; load it back at start\n"
           "      --rounds N      stop after N published records\n"
           "      --seconds S     stop after S seconds\n"
           "      --no-input      do not read standard input (run until a signal or a limit)\n"
           "      --listen S      listen S seconds on can0 for another master before the\n"
           "                      device starts (its start switches every module off);\n"
           "                      default 3.5, 0 does not listen\n"
           "      --force         start even when another master was heard\n"
           "      --off-at-exit   switch the modules off before leaving (else a warning says\n"
           "                      which are still on)\n"
           "  -h, --help          this text\n"
           "      --version       the program's version\n"
           "\n"
           "\n"
           "console commands (one per line; 'help' shows them with examples):\n"
           "  set <volts> <amps>    every module <volts>, <amps> the total current, shared\n"
           "                        equally; the result says which modules took it\n"
           "  on, off               switch all modules on / off (a broadcast the modules do\n"
           "                        not confirm; the next round shows their state)\n"
           "  status, readback      the outcome of the last command that reached the\n"
           "                        modules\n"
           "  ioctl <code> [data]   a raw DeviceIoControl\n"
           "  payload [bit|reg] [len]\n"
           "                        process_payload\n"
           "  wait [n] [seconds]    wait for n more records\n"
           "  echo <text>           print the text\n"
           "  help                  the commands with an example each\n"
           "  quit, exit            stop (with modules on, the live view asks first)\n"
           "  quit!                 stop at once, also with modules switched on\n"
           "\n"
           "keys of the live view: Left/Right, Home/End (Ctrl-A/Ctrl-E), Backspace/Delete,\n"
           "Ctrl-U (clear the line), Ctrl-W (delete a word), Up/Down (history), Enter\n"
           "(run), PgUp/PgDn (through the help, or back through the driver's lines), Esc\n"
           "(close the help), Ctrl-L (redraw), Ctrl-D on an empty line (quit); asked\n"
           "before leaving with modules on: y leaves them on, o switches them off first,\n"
           "any other key stays.\n"
           "\n"
           "It stops on SIGINT/SIGTERM/SIGHUP, 'quit', end of input, --rounds or --seconds.\n"
           "Without -d or ZQN_VCAN_DIR it runs on the kernel's can0 (e.g. a controller at\n"
           "125000 bit/s, or: ip link add dev can0 type vcan; ip link set can0 up).\n"
           "Exit status: 0 clean stop, 1 device failure, another master or the cache in\n"
           "use, 2 bad usage, settings or plug-in.\n";
}

// The file comes first and the options second. A file with addr 4 and param2 250 together with
// --addr 2 gives addr 2 and param2 250; other members of the file are passed on as they are. out
// is assigned only on success.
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
            // JsonCpp ends its report with a newline; trimming it lets the message be printed like
            // the other errors.
            while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
                error.pop_back();
            }
            return false;
        }
        // This test must come before the member test below, since asking an array or a number for
        // a member is an error in JsonCpp.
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
        // --param2 alone is not enough without a file, as the module count must come from
        // somewhere.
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
