// Looks at the CAN interface the way the device will use it, to say in plain
// words why the modules cannot be reached. Reads only: makes a CAN socket,
// asks for the interface's index and closes it again, and on the kernel's CAN
// runs `ip -details -json link show IFACE` for its state and bit rate.
#pragma once

#include <string>

#include "diagnosis.h"

namespace zqnhost {

// The interface's index as if_nametoindex gives it, but asked through a CAN
// socket (SIOCGIFINDEX), so that the virtual bus answers it too. > 0: the
// index; 0: no such interface; -1: the question could not be asked (`err`
// then holds the errno and `result` says which step failed).
int interface_index(const std::string& ifname, zqntools::ProbeResult& result, int& err);
// The same through a socket kept in `fd` between calls, for a look every
// second: made when `fd` is -1, closed again (and `fd` set to -1) when the
// question fails other than for a missing interface. The caller closes it.
int interface_index_kept(int& fd, const std::string& ifname, zqntools::ProbeResult& result,
                         int& err);

// The link state from `ip -details -json link show IFACE`. False with `error`
// set when ip cannot be run or its answer not read.
bool read_ip_link(const std::string& ifname, zqntools::LinkState& out, std::string& error);

// One line about what keeps the device from the modules, or empty when the
// interface looks usable. `virtual_bus` is the bus directory when the host
// runs on the virtual bus (which has no link state to read).
std::string diagnose_interface(const std::string& ifname, const std::string& virtual_bus);

}  // namespace zqnhost
