// Internals of libzqnvcan.so shared by its two sources (vcan.cpp: interposer
// and in-process bus; vcan_remote.cpp: client side of the cross-process bus).
#pragma once

#include "vcan_raw.h"
#include "vcand_proto.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace vcan {
namespace detail {

// The next definitions (normally the C library's) of the calls this library
// interposes. Safe from any thread, at any time, also before the library's
// constructors ran; they never return null (the process aborts if the C
// library lacks one).
int real_socket(int domain, int type, int protocol);
int real_getsockopt(int fd, int level, int name, void* val, socklen_t* len);
int real_setsockopt(int fd, int level, int name, const void* val, socklen_t len);
ssize_t real_recv(int fd, void* buf, size_t n, int flags);
ssize_t real_send(int fd, const void* buf, size_t n, int flags);
int real_close(int fd);

// The bus directory from ZQN_VCAN_DIR if it names a directory, else empty.
std::string remote_dir();

// The calls below talk to the daemon serving `dir`. Each blocks for at most a
// few seconds; call them without holding any lock of the library. Failures
// give -1 (or false) with errno ENODEV (no such interface, no daemon), EACCES
// (the daemon runs as another user) or ETIMEDOUT (no answer).

// A new SOCK_SEQPACKET connection (close-on-exec) registered as an unbound
// CAN socket; its token in *token.
int remote_open(const std::string& dir, uint64_t* token);

// Interface index of `name`, answered from the daemon's links file (no
// system call while it is mapped and knows the name). With `fresh`, the file
// is first checked for having been replaced by a new daemon's.
int remote_ifindex(const std::string& dir, const char* name, bool fresh);

// Name of interface `ifindex`; the same way.
bool remote_ifname(const std::string& dir, int ifindex, std::string* name, bool fresh);

// Binds socket `token` (bound: to `ifindex`, 0 every interface; else
// unbound) and sets its CAN_RAW options. Returns 0 once they apply, or -1
// with errno (ENODEV for an interface that does not exist).
int remote_setup(const std::string& dir, uint64_t token, bool bound, int ifindex,
                 const RawOpts& opts);

// The word of interface `ifindex` in the daemon's links file (state and
// down count, see vcand_proto.h); LINK_STATE_NONE if there is no daemon or no
// such interface.
uint32_t remote_link(const std::string& dir, int ifindex);

}  // namespace detail
}  // namespace vcan
