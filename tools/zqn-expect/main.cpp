// zqn-expect: the CAN frames a scripted zqn-host session must produce, and a
// check of a bus monitor's candump log against them.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli_options.h"
#include "session_expect.h"

using namespace zqntools;

namespace {

const char* const USAGE =
    "usage: zqn-expect -s FILE [-n N] [-c LOG]\n"
    "\n"
    "Derives the frames that zqn-host, fed the command lines of FILE on standard\n"
    "input with \"addr\" N (default 4), exchanges with N simulated modules\n"
    "(zqn-modsim -n N): the initialisation, one polling round per record a\n"
    "'wait' waits for, and the frames of set, on and off where they stand.\n"
    "\n"
    "Without --check it prints them, one per line: a POSIX extended regular\n"
    "expression over candump's ID#DATA text (upper-case hex), a tab, and what the\n"
    "frame is. With --check it compares LOG (candump -L lines, as zqn-canmon or\n"
    "candump -L write them) with them: same frames, same order, nothing more.\n"
    "\n"
    "options:\n"
    "  -s, --script FILE   the session's command lines (required)\n"
    "  -n, --modules N     \"addr\" and the simulated modules (1 to 16, default 4)\n"
    "  -c, --check LOG     compare the candump log LOG with the frames\n"
    "  -h, --help          this text\n"
    "      --version       the program's version\n"
    "Exit status: 0 as expected, 1 a mismatch, 2 bad usage or an unreadable file.\n";

// Appends to `lines` without clearing it. A normal end of file sets only the eof and fail bits, so
// bad() singles out a read that broke off. An empty file gives true and no lines.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return !in.bad();
}

// Returns the status instead of exiting, so that main can return the call directly. An unreadable
// script or log and a script that expected_session rejects end here too, which keeps them apart
// from a mismatch (1).
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zqn-expect: %s\n", msg.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script_path, check_path;
    unsigned modules = 4;
    // Above every character code, so the option without a short letter cannot collide with one
    // that has it.
    enum { OPT_VERSION = 256 };
    static const struct option longopts[] = {{"script", required_argument, nullptr, 's'},
                                             {"modules", required_argument, nullptr, 'n'},
                                             {"check", required_argument, nullptr, 'c'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {"version", no_argument, nullptr, OPT_VERSION},
                                             {nullptr, 0, nullptr, 0}};
    // Turns off getopt's own messages. With the leading ':' in the option string, a missing
    // argument comes back as ':' and an unknown option as '?', and the default case words both.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":s:n:c:h", longopts, nullptr)) != -1) {
        switch (c) {
            case 's':
                script_path = optarg;
                break;
            case 'c':
                check_path = optarg;
                break;
            case 'n': {
                long long n = 0;
                if (!zqncli::parse_whole(optarg, 1, 16, n)) {
                    return usage_error("-n/--modules: '" + std::string(optarg) +
                                       "' is not a count from 1 to 16");
                }
                modules = unsigned(n);
                break;
            }
            case 'h':
                std::fputs(USAGE, stdout);
                return 0;
            case OPT_VERSION:
                std::printf("zqn-expect %s\n", ZQN_VERSION);
                return 0;
            default:
                return usage_error(zqncli::option_error(c, argv[optind - 1]));
        }
    }
    // What getopt_long did not take as an option or its argument is left from optind on, so a
    // stray word ends the run before any file is opened.
    if (optind < argc) {
        return usage_error("unexpected argument '" + std::string(argv[optind]) + "' (see --help)");
    }
    if (script_path.empty()) {
        return usage_error("-s/--script FILE is required (see --help)");
    }
    std::vector<std::string> script;
    if (!read_lines(script_path, script)) {
        return usage_error("cannot read script " + script_path);
    }
    std::vector<ExpectedFrame> expected;
    std::string error;
    // Runs before the choice between printing and checking, so a script that cannot be used gives
    // 2 in both modes and the log is not read.
    if (!expected_session(script, modules, expected, error)) {
        return usage_error(script_path + ": " + error);
    }
    // An empty path stands for no --check, and the frames are listed.
    if (check_path.empty()) {
        for (const ExpectedFrame& f : expected) {
            std::printf("%s\t%s\n", f.pattern.c_str(), f.note.c_str());
        }
        // Output is buffered, so a failed write, for example to a full disk, may show only at this
        // flush. It then gives 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::vector<std::string> log;
    if (!read_lines(check_path, log)) {
        return usage_error("cannot read log " + check_path);
    }
    CheckResult r = check_frames(expected, frames_in_bus_order(log));
    // A mismatch report goes to standard error, so it is still seen when standard output is
    // discarded.
    std::fputs(r.report.c_str(), r.ok ? stdout : stderr);
    return r.ok ? 0 : 1;
}
