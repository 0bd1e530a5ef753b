// Internals of libzqnvcan.so shared by its two sources (vcan.cpp: interposer
// and in-process bus; vcan_remote.cpp: client side of the cross-process bus).
#pragma once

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

// Interface index of `name` on the daemon serving `dir`. Returns > 0, or -1
// with errno ENODEV (no such interface, unsafe name, no daemon), EACCES (the
// daemon runs as another user) or ETIMEDOUT (no answer). Blocks for at most a
// few seconds; call without holding any lock of the library.
int remote_ifindex(const std::string& dir, const char* name);

// Name of interface `ifindex` on the daemon serving `dir`. Returns false if
// the daemon serves no such interface. Same blocking rules as above.
bool remote_ifname(const std::string& dir, int ifindex, std::string* name);

// Connects a new SOCK_SEQPACKET socket (close-on-exec) to interface `name`
// and registers it as bound there. Returns the descriptor once the daemon
// acknowledged, or -1 with errno as remote_ifindex() gives. Same blocking
// rules as above.
int remote_attach(const std::string& dir, const char* name);

}  // namespace detail
}  // namespace vcan
