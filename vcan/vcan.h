// Userspace virtual CAN bus.
//
// Linking libzqnvcan.so into a program (or preloading it with LD_PRELOAD)
// replaces the kernel's CAN stack for that program: the library defines
// socket, ioctl, bind, setsockopt, getsockopt, read, write, recv, recvfrom,
// recvmsg, send, sendto, sendmsg and close (and the _FORTIFY_SOURCE forms of
// the reads), and handles the calls made on PF_CAN raw sockets itself. Every
// other descriptor is passed straight to the C library. Code that uses the
// SocketCAN API (including code in a plug-in loaded later with dlopen, and
// unmodified tools such as can-utils or python-can) therefore runs unchanged
// on the bus.
//
// Which bus a new PF_CAN socket joins is decided when it is created:
//   1. the in-process bus, once the process called enable_inprocess() or
//      add_interface() (and not disable_inprocess() since);
//   2. else the cross-process bus served by zqn-vcand, if the environment
//      variable ZQN_VCAN_DIR names a directory;
//   3. else the real kernel, untouched.
//
// Behaviour on both virtual buses, as the kernel's raw CAN sockets on a vcan
// interface have it (checked against the kernel by tests/vcan with
// ZQN_TEST_BUS=kernel):
//   - a frame written on one socket reaches every other socket bound to the
//     interface (or to every interface, ifindex 0), in order, with
//     MSG_DONTROUTE in msg_flags; the sender itself only with
//     CAN_RAW_RECV_OWN_MSGS (then with MSG_CONFIRM too), no socket at all
//     with CAN_RAW_LOOPBACK off; a receiver whose queue is full loses it (the
//     writer never blocks); frames keep their bytes exactly as written;
//   - CAN_RAW_FILTER (inverted filters, the kernel's matching rule),
//     CAN_RAW_ERR_FILTER, CAN_RAW_JOIN_FILTERS, CAN_RAW_LOOPBACK,
//     CAN_RAW_RECV_OWN_MSGS and CAN_RAW_FD_FRAMES, set before or after bind;
//     SO_TIMESTAMP, SO_TIMESTAMPNS, SO_TIMESTAMPING (software receive stamps)
//     and SO_RXQ_OVFL as control messages; SIOCGSTAMP(NS); SIOCGIFINDEX,
//     SIOCGIFNAME, SIOCGIFMTU; if_nametoindex and if_indextoname; every
//     other SOL_SOCKET option (timeouts, O_NONBLOCK, buffer sizes) and
//     poll/select/epoll readiness are the descriptor's own;
//   - sendto/sendmsg name the interface in a sockaddr_can (ifindex 0: ENXIO);
//     recvfrom/recvmsg give the interface a frame came from;
//   - errors in the kernel's order: no such interface or unbound ENXIO, not
//     exactly one struct can_frame EINVAL, the socket's pending error, a
//     length code above 8 EINVAL, interface down ENETDOWN; bind to an
//     unknown index ENODEV;
//   - a socket bound to an interface that goes down holds the error
//     ENETDOWN (one that goes away: ENODEV, and the socket is unbound with
//     its filters dropped), which wakes poll and is taken once by the next
//     read, write or SO_ERROR, ahead of frames already queued; while down,
//     writes fail with ENETDOWN and reads just wait.
// Not offered: CAN FD frames (the interfaces have the classic MTU, CAN_MTU:
// a CANFD_MTU write fails with EINVAL, as on a classic controller), and the
// other CAN protocols (BCM, ISO-TP, J1939 ...: socket() fails with
// EPROTONOSUPPORT, the kernel's answer for a protocol it does not have).
//
// The functions below control the in-process bus. All are thread-safe and may
// be called from any thread at any time; none blocks on the bus.
#pragma once

#include <linux/can.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

namespace vcan {

// True when the real kernel offers PF_CAN raw sockets (probes with a socket
// that is closed again at once).
bool kernel_has_can();

// From now on PF_CAN sockets created anywhere in the process use the
// in-process bus. Idempotent. Sockets created before keep their bus.
void enable_inprocess();
// Undoes enable_inprocess(): PF_CAN sockets created from now on join the
// cross-process bus or the kernel's stack again. Sockets created before keep
// their bus. For test programs that run the same cases on both buses.
void disable_inprocess();

// Adds interface `name` (1 to 15 characters), up, and enables the in-process
// bus. Returns its ifindex (> 0); an existing name returns its ifindex again.
// Returns -1 for an invalid name.
int add_interface(const std::string& name);

// Removes the interface. Sockets bound to it become unbound (their writes fail
// with ENXIO) and their next read fails once with ENODEV, as when a kernel
// interface is deleted. Returns false if there was no such interface.
bool remove_interface(const std::string& name);

// Sets the interface up or down. While down, writes on it fail with ENETDOWN
// and inject() refuses; going down also makes each bound socket's next read
// fail once with ENETDOWN. Returns false if there is no such interface.
bool set_interface_up(const std::string& name, bool up);

// The next `count` writes by any socket bound to `ifname` fail with errno
// `err` and deliver nothing. count <= 0 clears the fault. No effect on an
// unknown interface.
void fail_next_writes(const std::string& ifname, int count, int err);

// The next `count` writes by any socket bound to `ifname` return fewer bytes
// than asked (half a frame) and deliver nothing. count <= 0 clears the fault.
// Consulted after fail_next_writes' counter is used up.
void short_next_writes(const std::string& ifname, int count);

// Delivers `frame` to every socket bound to `ifname`, as if another node had
// sent it (standard-id, remote and error frames pass unchanged). Returns false
// if the interface is unknown or down, or frame.len is above 8.
bool inject(const std::string& ifname, const struct can_frame& frame);

// Gives the wire of interface `ifname` a fault, as a real controller meets
// it (vcan_fault.h; the kernel's slcan driver showed the same,
// vcan/README.md): "unpowered" (nobody acknowledges: frames are held, 11 at
// most, then writes fail with ENOBUFS; ACK error frames, error-warning,
// error-passive), "busoff" (the next transmission ends in bus-off: every
// bound socket takes ENETDOWN once, later writes succeed and go nowhere
// until the interface goes down and up), "errors [crc|stuff|form] N" (the
// next N frames are destroyed once, with an error frame each, and sent
// again), "slow MS" (each frame passes MS ms late, one after the other) or
// "none" (held frames go out now, in order; a bus-off controller stays off
// until down and up). Any time, from any thread. False with `error` set
// for an unknown interface or fault.
bool set_fault(const std::string& ifname, const std::string& fault, std::string* error = nullptr);

// What `ip -details -statistics link show` tells of an interface.
struct LinkStatus {
    bool up = false;
    bool carrier = true;    // false while bus-off (NO-CARRIER)
    std::string can_state;  // "ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE", "BUS-OFF"
    std::string fault;      // as set_fault takes it
    int tx_errors = 0;      // the controller's error counters
    int rx_errors = 0;
    size_t held = 0;  // frames waiting to go out
};
// False for an unknown interface.
bool link_status(const std::string& ifname, LinkStatus* out);

// Write hook of interface `ifname` (in-process bus only): after every
// successful write by a socket on `ifname` has put its frame on the bus,
// `hook` is called with that frame, on the writing thread, before the write
// returns, with no lock of the bus held, so it may inject() (answers are then
// queued right after the request, deterministically) or write. One hook per
// interface name: a new one replaces the old, an empty function removes it;
// reset() removes them all. Injections do not call it; failed writes (down,
// injected faults) neither, nor writes while the wire has a fault or has not
// recovered from one (set_fault: the frame may be held or go nowhere).
void on_write(const std::string& ifname, std::function<void(const struct can_frame&)> hook);

// Descriptors of the sockets bound to `ifname`, ascending.
std::vector<int> bound_sockets(const std::string& ifname);

// Traffic record: every frame the bus carried (successful writes and
// injections), with the time it was sent.
struct Record {
    struct timeval ts;
    std::string ifname;
    struct can_frame frame;
};
void record(bool on);
std::vector<Record> recorded();
void clear_recorded();

// One line of candump's log format (-L), without a line end, as
// cantext::format_line writes it:
// "(1703260800.123456) can0 028905F0#" for an extended frame with no data,
// "(1703260800.123456) can0 123#11223344" for a standard one, "R" after the
// '#' for a remote frame (followed by its length code if not 0), error frames
// with their error flag in the 8-digit id. Hex digits are upper case.
std::string candump_line(const Record& rec);

// Removes every interface (as remove_interface does), fault and record and
// stops recording. The in-process bus stays enabled. For test fixtures.
void reset();

}  // namespace vcan
