/*
 * Words the complaint for a getopt_long failure, checks decimal numbers, and passes a checked bus
 * directory on through the environment. The functions share no state of their own, but
 * option_error depends on getopt's optopt, so it must run before another getopt_long call changes
 * it.
 */
#include "cli_options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zqncli {

std::string option_error(int c, const std::string& arg, bool hint) {
    const bool is_long = arg.rfind("--", 0) == 0;
    const std::string long_name = arg.substr(0, arg.find('='));
    const std::string short_name = "-" + std::string(1, char(optopt));
    const std::string see = hint ? " (see --help)" : "";
    if (c == ':') {
        return "option " + (is_long ? long_name : short_name) + " needs a value";
    }
    // getopt_long leaves optopt at 0 for an unknown long option, which has no letter to show.
    if (optopt == 0) {
        return "unknown option '" + long_name + "'" + see;
    }
    if (is_long && arg.find('=') != std::string::npos) {
        return "option " + long_name + " takes no value";
    }
    return "unknown option '" + short_name + "'" + see;
}

bool parse_whole(const char* text, long long lo, long long hi, long long& out) {
    const char* digits = *text == '-' ? text + 1 : text;
    // strtoll alone would skip leading spaces and take a '+'. An empty text stops here too, at its
    // terminator.
    if (*digits < '0' || *digits > '9') {
        return false;
    }
    // strtoll reports overflow through errno but never clears it, so an old error would refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

bool use_bus_dir(const char* dir, std::string& error) {
    struct stat st;
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = std::string("--dir ") + dir + ": not a directory";
        return false;
    }
    if (::setenv("ZQN_VCAN_DIR", dir, 1) != 0) {
        error = std::string("setenv ZQN_VCAN_DIR: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace zqncli
