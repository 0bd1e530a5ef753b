// Command-line pieces every program of the project shares, so that the same
// mistake gets the same words everywhere.
#pragma once

#include <string>

namespace zqncli {

// The message for getopt_long's ':' (a value missing; the option string must
// start with ':') or '?' (an unknown option, or a value given to one that
// takes none). `arg` is the argument getopt_long took last
// (argv[optind - 1]); getopt's global optopt is read too. With `hint`, an
// unknown option ends with " (see --help)".
//   "option --dir needs a value", "option -n needs a value",
//   "unknown option '-x' (see --help)", "option --help takes no value"
std::string option_error(int c, const std::string& arg, bool hint = true);

// -d/--dir DIR: the virtual bus served in DIR (as given to zqn-vcand) for
// this process, by setting ZQN_VCAN_DIR, which the bus library reads at the
// first socket. False with `error` set ("--dir X: not a directory", or
// setenv's failure) when DIR is not a directory.
bool use_bus_dir(const char* dir, std::string& error);

// A whole number from `lo` to `hi` written in decimal: digits, with a '-'
// first for a negative one; nothing before or after (no space, no '+'). False
// (and `out` untouched) for anything else, an empty text or one out of range.
bool parse_whole(const char* text, long long lo, long long hi, long long& out);

}  // namespace zqncli
