// Records on a virtual CAN socket's descriptor and the wire protocol between
// libzqnvcan.so's cross-process mode and zqn-vcand.
//
// Every virtual CAN socket is an AF_UNIX SOCK_SEQPACKET descriptor. What it
// receives is a stream of RxRec (one frame, with the interface it came from,
// its flags and time stamp) and Event (an error the next read reports, such as
// ENETDOWN when the interface went down). The library turns these into what a
// kernel CAN socket gives.
//
// zqn-vcand listens on DIR/vcand.sock (and on DIR/IFACE for each interface,
// which scripts wait for). A client connects and sends one CtlMsg:
//   OP_HELLO:  the connection becomes a CAN socket (unbound, default options);
//              the answer OP_ACK carries its token (64 random bits: a token
//              names one socket to its own process, and no other client can
//              guess it). After it, the client
//              sends TxRec records and receives RxRec and Event records.
//   OP_QUERY:  the index of interface `name` (SIOCGIFINDEX).
//   OP_NAME:   the name of interface `ifindex` (SIOCGIFNAME).
//   OP_SETUP:  binding and CAN_RAW options of the socket `token`, followed by
//              a SetupBody and its filters. Answered once they apply: the
//              daemon first passes on what that socket sent before.
//   OP_LINK:   `arg` (LINK_*) on interface `name`, for zqn-vcand --link.
//   OP_FAULT:  the fault (vcan_fault.h's text, up to kFaultTextMax bytes
//              after the CtlMsg) for interface `name`'s wire, for zqn-vcand
//              --fault; no text: only the status. Answered by OP_ACK with
//              the interface's links word in `arg`, its error counters
//              (transmit << 16 | receive) in `err`, the frames held in
//              `reserved`, and the fault's text after the CtlMsg.
// Answers are OP_ACK or OP_ERR with an errno in `err`. Both sides accept a
// peer only if it runs as the same user or as root.
//
// DIR/links holds one 32-bit word per interface index: its state
// (LINK_STATE_*) in the low 4 bits, its controller's state (vcan::CanState)
// in the next 2, LINK_TX_FULL while its transmit queue is full (writes fail
// with ENOBUFS), LINK_NO_CARRIER while it is bus-off, and above the low
// byte how often it went down (bus-off counts: its sockets take ENETDOWN). A
// write can so fail at once with ENETDOWN or ENXIO as on the kernel, and a
// socket learns that its interface went down since it last looked (the error
// a kernel socket keeps for its next call). After the words, the name of each
// index (16 bytes, NUL-padded), written before its word leaves
// LINK_STATE_NONE and never changed after: clients answer SIOCGIFINDEX and
// SIOCGIFNAME from the file. Only the daemon writes it, and holds a write
// lock (F_OFD_SETLK) on it while it runs: unlocked, its daemon is gone. A daemon that finds
// the file of one that died sets every word to LINK_STATE_NONE before it
// replaces the file, so the old daemon's clients see their interfaces gone.
//
// DIR/next-ifindex (decimal text) is the next interface index to hand out.
// It outlives the daemon, so a restarted daemon gives its interfaces new
// indexes, as a re-plugged adapter gets one from the kernel.
//
// The bus directory must be owned by the user and writable by nobody else
// (private_dir): whoever can write to it can replace the daemon's sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/can.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace vcan {
namespace proto {

constexpr uint32_t MAGIC = 0x7a76636eu;  // "zvcn"

enum Op : uint32_t {
    OP_HELLO = 1,
    OP_QUERY = 2,
    OP_NAME = 3,
    OP_SETUP = 4,
    OP_LINK = 5,
    OP_ACK = 6,
    OP_ERR = 7,
    OP_EVENT = 8,
    OP_FAULT = 9,
};

enum LinkAction : uint32_t {
    LINK_DOWN = 1,
    LINK_UP = 2,
    LINK_REMOVE = 3,
    LINK_ADD = 4,
};

struct CtlMsg {
    uint32_t magic;
    uint32_t op;
    int32_t ifindex;
    int32_t err;
    uint64_t token;
    char name[16];  // interface name, NUL-padded
    uint32_t arg;
    uint32_t reserved;
};

// A control record of `op`, everything else zero.
inline CtlMsg ctl_msg(uint32_t op) {
    CtlMsg msg;
    std::memset(&msg, 0, sizeof msg);
    msg.magic = MAGIC;
    msg.op = op;
    return msg;
}

// OP_SETUP's body after the CtlMsg; `nfilters` struct can_filter follow.
struct SetupBody {
    int32_t bound;  // 0 unbound, 1 bound to `ifindex` (0: every interface)
    int32_t ifindex;
    uint8_t loopback, recv_own, fd_frames, join;
    uint32_t err_mask;
    uint32_t nfilters;
    uint32_t reserved;
};

// A frame a socket sends: on `ifindex`, or on its bound interface if 0.
struct TxRec {
    int32_t ifindex;
    uint32_t reserved;
    int64_t ts_ns;  // CLOCK_REALTIME when written
    struct can_frame frame;
};

// A frame a socket receives.
struct RxRec {
    int32_t ifindex;  // where it was received
    uint32_t flags;   // MSG_DONTROUTE (sent by a local socket), MSG_CONFIRM (by this one)
    uint32_t drops;   // frames this socket lost to a full queue so far
    uint32_t reserved;
    int64_t ts_ns;  // CLOCK_REALTIME when it was sent
    struct can_frame frame;
};

// The records differ in size, so a reader tells them apart by length.
static_assert(sizeof(CtlMsg) != sizeof(RxRec) && sizeof(CtlMsg) != sizeof(TxRec) &&
                  sizeof(TxRec) != sizeof(RxRec),
              "records must differ in size");

// The socket in the bus directory, the link-state file and the index file.
constexpr const char* kSocketName = "vcand.sock";
constexpr const char* kLinksName = "links";
constexpr const char* kNextIndexName = "next-ifindex";

// Interface indexes are below this; the links file holds a word and a name
// for each.
constexpr int kMaxIfindex = 4096;
constexpr size_t kLinkNameSize = 16;
constexpr size_t kLinksWordsSize = kMaxIfindex * sizeof(uint32_t);
constexpr size_t kLinksSize = kLinksWordsSize + kMaxIfindex * kLinkNameSize;
enum LinkState : uint8_t {
    LINK_STATE_NONE = 0,
    LINK_STATE_UP = 1,
    LINK_STATE_DOWN = 2,
};
constexpr uint32_t LINK_CAN_STATE_SHIFT = 4;
constexpr uint32_t LINK_CAN_STATE_MASK = 0x30;
constexpr uint32_t LINK_TX_FULL = 0x40;
constexpr uint32_t LINK_NO_CARRIER = 0x80;
inline uint8_t link_state(uint32_t word) {
    return uint8_t(word & 0x0f);
}
inline uint8_t link_can_state(uint32_t word) {
    return uint8_t((word & LINK_CAN_STATE_MASK) >> LINK_CAN_STATE_SHIFT);
}
inline bool link_tx_full(uint32_t word) {
    return (word & LINK_TX_FULL) != 0;
}
// Longest fault text of OP_FAULT.
constexpr size_t kFaultTextMax = 64;
inline uint32_t link_downs(uint32_t word) {
    return word >> 8;
}

// Longest interface name (IFNAMSIZ - 1).
constexpr size_t MAX_IFNAME = 15;

// True for an interface name: 1 to 15 characters, no '/', not starting with
// '.'.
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

// What makes directory `dir` (status `st`) unsafe as a bus directory for
// user `uid`, with what to do; empty if it is owned by `uid` and writable by
// no one else.
inline std::string private_dir_problem(const std::string& dir, const struct stat& st, uid_t uid) {
    const std::string fix =
        ": anyone who can write there can replace the bus's sockets; use a folder of your own, "
        "e.g. $XDG_RUNTIME_DIR/zqn-bus, or one made with mkdir -m 0700";
    if (st.st_uid != uid) {
        return dir + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
               std::to_string(uid) + ")" + fix;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return dir + " is writable by other users (mode " + mode + ")" + fix;
    }
    return std::string();
}

}  // namespace proto
}  // namespace vcan
