// zqn-decode --view and --replay: the listen-only view fed from a live
// interface or from a candump -L log, at a terminal or in line mode.
#pragma once

#include <csignal>
#include <string>

namespace zqndecode {

struct ListenOptions {
    std::string ifname;       // live from this interface, or
    std::string replay_path;  // a log played back ("-": standard input)
    long speed = 1;           // replay: times the recorded speed, 0 no waiting
    bool lines = false;       // line mode (also when output is no terminal)
    bool json = false;        // line mode as JSON objects
};

// Runs until a quit key, a stop signal (`stop` set) or, in line mode, the
// end of the replay. Returns the exit status.
int run_listen(const ListenOptions& o, volatile std::sig_atomic_t& stop);

}  // namespace zqndecode
