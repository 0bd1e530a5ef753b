// The commands a person or a script types, carried out on the calling thread
// (DeviceIoControl may wait for a polling cycle to finish: the sampling
// thread never waits for a command, so this cannot deadlock). Results go to
// the host's output: "result: ..." lines, or JSON objects with --json.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "board.h"
#include "bus_watch.h"
#include "device_runner.h"
#include "output.h"

namespace zqnhost {

struct Host {
    Output& out;
    Board& board;
    DeviceRunner& runner;
    const Json::Value& settings;  // the device's settings (for "param2")
    BusWatch* watch = nullptr;    // the console's own view of the bus, when it has one
};

// Runs one input line. False when the host should stop (quit).
bool run_line(Host& h, const std::string& line);

// The modules that are switched on as far as the console knows: after a
// power broadcast seen on the bus, all of the device's modules (on) or none
// (off); else the device's own flags in the last record.
std::vector<unsigned> switched_on(Host& h);

// "modules 0-3 are still switched on", "module 2 is still switched on";
// empty for none.
std::string still_on_text(const std::vector<unsigned>& on);

// The line for a person while `running` (as typed) has waited `seconds` for
// the device: the round in progress and what keeps it (a silent module, how
// long still), or the command's own exchanges. Empty when there is nothing
// to say yet.
std::string busy_text(Host& h, const std::string& running, double seconds, unsigned long mark);

}  // namespace zqnhost
