// Command-line options of zqn-host and the device settings they give.
// Pure: parsing reads no file; build_settings reads only the settings file.
#pragma once

#include <string>

#include <json/json.h>

namespace zqntools {

struct HostOptions {
    std::string plugin;         // path of qxrchargerzqn.so
    unsigned data_id = 1;       // the framework Init's data id
    std::string settings_file;  // --settings FILE, or empty
    bool have_addr = false;     // --addr N given
    unsigned addr = 0;
    bool have_param2 = false;  // --param2 M given
    unsigned param2 = 0;
    bool json = false;                     // one JSON object per line on standard output
    std::string cache_file;                // --cache FILE, or empty
    unsigned long rounds = 0;              // stop after this many publications; 0 = no limit
    double seconds = 0.0;                  // stop after this long; 0 = no limit
    bool no_input = false;                 // ignore standard input (end of input does not stop)
    bool plain = false;                    // line mode even on a terminal
    std::string bus_dir;                   // -d/--dir: the virtual bus's directory, or empty
    std::string log_file;                  // -l/--log FILE, or empty (the default is chosen later)
    double listen = 3.5;                   // --listen S: listen for another master first; 0 = not
    bool force = false;                    // --force: start even when another master was heard
    unsigned long log_limit = 10ul << 20;  // --log-size: the log file's size before rotation
    bool off_at_exit = false;              // switch the modules off before leaving
    bool help = false;                     // --help given: print usage, exit 0
    bool version = false;                  // --version given: print the version, exit 0
};

struct OptionsResult {
    bool ok = false;
    HostOptions opts;
    std::string error;  // when !ok: what is wrong (the caller exits with status 2)
};

// Parses argv[1..argc-1] with getopt_long: "--name value", "--name=value",
// "-n value". Not reentrant (getopt's state is global); call from one thread.
// `default_plugin` is the plug-in path used when --plugin is not given.
OptionsResult parse_host_options(int argc, const char* const* argv,
                                 const std::string& default_plugin);

// The usage text of zqn-host, several lines, each ending in '\n'.
std::string host_usage(const std::string& default_plugin);

// "zqn-host <project version>\n".
std::string host_version();

// The settings object for InitSetting: the settings file's content (which
// must be a JSON object whose "appSetting" is an object), with "addr" and
// "param2" from the options put into "appSetting" over the file's values; or,
// without a file, {"appSetting": {"addr": N[, "param2": M]}}. False with
// `error` set (naming the file and what is wrong) when the file cannot be
// read or is not such an object, or when neither a file nor --addr is given.
bool build_settings(const HostOptions& opts, Json::Value& out, std::string& error);

}  // namespace zqntools
