// Before the device initialises (its initialisation broadcasts switch-off to
// every module), the host listens on the interface for another master: a
// frame from the monitor address is a request of another host polling or
// commanding these modules. The socket only reads; nothing is sent.
#pragma once

#include <string>
#include <vector>

namespace zqnhost {

struct MasterHeard {
    unsigned long requests = 0;      // frames from the monitor address
    std::vector<std::string> kinds;  // what they were, first ones ("module 0 read status")
    bool listened = false;           // false: no such interface (nothing to hear)
};

// What the request with the 29-bit identifier `id` asks ("module 3 read
// voltage/current", "all modules power on/off").
std::string request_text(unsigned id);

// Listens on `ifname` for `seconds`. False with `error` set when a system
// call failed; an interface that does not exist is not an error
// (`listened` stays false: the device's own start reports it).
bool listen_for_master(const std::string& ifname, double seconds, MasterHeard& out,
                       std::string& error);

// "another master polls can0: 12 requests from the monitor address in 2.5 s
// (module 0 read voltage/current, ...)".
std::string master_text(const std::string& ifname, double seconds, const MasterHeard& heard);

}  // namespace zqnhost
