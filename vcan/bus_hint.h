// What a bus tool tells a person when it cannot get at its CAN interface:
// the failing call and its reason, then what to do about it.
#pragma once

#include <string>

namespace vcan {

// For a failed socket(PF_CAN, SOCK_RAW, CAN_RAW) with errno `err`.
std::string socket_hint(int err);

// For interface `ifname` that could not be looked up (SIOCGIFINDEX) with
// errno `err`; names the virtual bus's directory where one is in use.
std::string interface_hint(const std::string& ifname, int err);

// Opens a CAN socket and looks `ifname` up, as a tool about to use it
// would. Returns the hint for what failed, or an empty string.
std::string bus_problem(const std::string& ifname);

}  // namespace vcan
