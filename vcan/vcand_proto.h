// Wire protocol between libzqnvcan.so's cross-process mode and zqn-vcand.
//
// zqn-vcand serves each interface as an AF_UNIX SOCK_SEQPACKET listening
// socket DIR/<ifname>. A client connects and sends one CtlMsg first:
//   OP_QUERY:  the daemon answers OP_INFO with the interface's ifindex; the
//              client then closes the connection (used by SIOCGIFINDEX).
//   OP_ATTACH: the daemon registers the connection as a socket bound to the
//              interface and answers OP_ACK. Only after the answer does the
//              daemon send frames, so a bind() that returned is registered.
// After OP_ACK every record in either direction is one struct can_frame
// (16 bytes); a CtlMsg is never 16 bytes long, so the two cannot be confused.
// Both sides accept a peer only if it runs as the same user or as root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

namespace vcan {
namespace proto {

constexpr uint32_t MAGIC = 0x7a76636eu;  // "zvcn"

enum Op : uint32_t {
    OP_QUERY = 1,
    OP_INFO = 2,
    OP_ATTACH = 3,
    OP_ACK = 4,
};

struct CtlMsg {
    uint32_t magic;
    uint32_t op;
    int32_t ifindex;  // in OP_INFO / OP_ACK
    uint32_t reserved[3];
};
static_assert(sizeof(CtlMsg) != sizeof(struct can_frame), "control records must differ in size");

// Longest interface name (IFNAMSIZ - 1).
constexpr size_t MAX_IFNAME = 15;

// True for a name that is safe as a file name in the bus directory: 1 to 15
// characters, no '/', not starting with '.'.
inline bool valid_ifname(const char* name, size_t len) {
    if (len == 0 || len > MAX_IFNAME || name[0] == '.') {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        if (name[i] == '/' || name[i] == '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace proto
}  // namespace vcan
