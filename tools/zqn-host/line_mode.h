// Line mode: commands one per line from standard input (a script, a pipe, or
// a terminal with --plain), results and records as lines on standard output.
#pragma once

#include "commands.h"

namespace zqnhost {

// Runs until a stop request, quit, end of input or the deadline (`seconds`
// > 0). With `read_input` false standard input is not read. Watches the
// adapter about once a second.
void run_line_mode(Host& h, bool read_input, double seconds);

}  // namespace zqnhost
