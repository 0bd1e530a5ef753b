/*
 * Turns a failed CAN socket call or interface lookup into advice, chosen by errno and, for a
 * missing interface, by whether ZQN_VCAN_DIR is set. bus_problem makes the two calls in order,
 * stops at the first failure and passes its errno to the matching hint builder.
 */
#include "bus_hint.h"

#include <errno.h>
#include <linux/can.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vcan {

namespace {

// Unset and empty variables both give an empty string, which interface_hint takes as no virtual
// bus in use.
std::string bus_dir() {
    const char* dir = getenv("ZQN_VCAN_DIR");
    return dir != nullptr ? dir : "";
}

}  // namespace

std::string socket_hint(int err) {
    std::string call = std::string("socket: ") + strerror(err);
    if (err == EAFNOSUPPORT || err == EPROTONOSUPPORT) {
        return "no CAN in this kernel (" + call +
               "): load it with 'modprobe can-raw vcan', or use the virtual bus: start "
               "'zqn-vcand -d DIR' and pass -d DIR";
    }
    if (err == EACCES) {
        return call + ": the bus folder is refused (the line above says why)";
    }
    return call;
}

std::string interface_hint(const std::string& ifname, int err) {
    std::string call = std::string("SIOCGIFINDEX: ") + strerror(err);
    // Only ENODEV means the name is unknown; after another error, advice to create the interface
    // would mislead.
    if (err != ENODEV) {
        return "cannot look up " + ifname + " (" + call + ")";
    }
    std::string dir = bus_dir();
    if (!dir.empty()) {
        return "no interface " + ifname + " on the virtual bus of " + dir + " (" + call +
               "): start the bus with it ('zqn-vcand -d " + dir + " " + ifname +
               "'), or give the one it serves with -i";
    }
    return "no interface " + ifname + " (" + call +
           "): plug in the adapter, or make a virtual one ('ip link add dev " + ifname +
           " type vcan; ip link set " + ifname +
           " up'), or use the virtual bus: start 'zqn-vcand -d DIR' and pass -d DIR";
}

std::string bus_problem(const std::string& ifname) {
    int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (s < 0) {
        return socket_hint(errno);
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // Copies at most 15 characters; the zeroed last byte keeps the name terminated, and a longer
    // name is looked up cut.
    strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    std::string hint;
    if (ioctl(s, SIOCGIFINDEX, &ifr) != 0) {
        // errno is read before close, which could overwrite it.
        hint = interface_hint(ifname, errno);
    }
    close(s);
    return hint;
}

}  // namespace vcan
