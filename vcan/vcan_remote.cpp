// Client side of the cross-process bus: finding zqn-vcand's interfaces in the
// bus directory and registering a socket with it (see vcand_proto.h).
#include "vcan_internal.h"
#include "vcand_proto.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace vcan {
namespace detail {

namespace {

// How long the daemon may take to answer a query or an attach.
constexpr int kAnswerTimeoutMs = 5000;

// Interfaces learnt from the daemon, by name, so that bind() can turn an
// ifindex back into the socket to connect to. Never destroyed.
struct NameCache {
    std::mutex mu;
    std::map<std::string, int> by_name;
};
NameCache& cache() {
    static NameCache* c = new NameCache;
    return *c;
}

int fail(int err) {
    errno = err;
    return -1;
}

// Connects to DIR/name, checks the peer runs as us or as root, sends `op`
// and waits for the answer. Returns the connected descriptor with the
// answer's ifindex in *ifindex, or -1 with errno (see vcan_internal.h).
int request(const std::string& dir, const char* name, uint32_t op, uint32_t want, int* ifindex) {
    if (!proto::valid_ifname(name, strnlen(name, proto::MAX_IFNAME + 1))) {
        return fail(ENODEV);
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof sa.sun_path) {
        return fail(ENODEV);
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int err = 0;
    struct ucred cred;
    socklen_t credlen = sizeof cred;
    proto::CtlMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = proto::MAGIC;
    msg.op = op;
    struct pollfd pfd = {fd, POLLIN, 0};
    ssize_t n = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        err = ENODEV;  // no socket there, or no daemon behind it
    } else if (real_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) != 0) {
        err = errno;
    } else if (cred.uid != geteuid() && cred.uid != 0) {
        err = EACCES;
    } else if (real_send(fd, &msg, sizeof msg, MSG_NOSIGNAL) != ssize_t(sizeof msg)) {
        err = ENODEV;
    } else {
        int p;
        do {
            p = poll(&pfd, 1, kAnswerTimeoutMs);
        } while (p < 0 && errno == EINTR);
        if (p < 0) {
            err = errno;
        } else if (p == 0) {
            err = ETIMEDOUT;
        } else if ((n = real_recv(fd, &msg, sizeof msg, MSG_DONTWAIT)) != ssize_t(sizeof msg) ||
                   msg.magic != proto::MAGIC || msg.op != want || msg.ifindex <= 0) {
            err = ENODEV;  // hung up, or not a daemon of ours
        }
    }
    if (err != 0) {
        real_close(fd);
        return fail(err);
    }
    *ifindex = msg.ifindex;
    std::lock_guard<std::mutex> lock(cache().mu);
    cache().by_name[name] = msg.ifindex;
    return fd;
}

// Name of `ifindex` in the cache. Caller holds cache().mu.
bool cached_name(int ifindex, std::string* name) {
    for (const auto& [n, idx] : cache().by_name) {
        if (idx == ifindex) {
            *name = n;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string remote_dir() {
    const char* dir = getenv("ZQN_VCAN_DIR");
    struct stat st;
    if (dir == nullptr || *dir == '\0' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::string();
    }
    return dir;
}

int remote_ifindex(const std::string& dir, const char* name) {
    int ifindex = 0;
    int fd = request(dir, name, proto::OP_QUERY, proto::OP_INFO, &ifindex);
    if (fd < 0) {
        return -1;
    }
    real_close(fd);
    return ifindex;
}

bool remote_ifname(const std::string& dir, int ifindex, std::string* name) {
    {
        std::lock_guard<std::mutex> lock(cache().mu);
        if (cached_name(ifindex, name)) {
            return true;
        }
    }
    // Not learnt through SIOCGIFINDEX: ask every socket in the directory.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        if ((e->d_type == DT_SOCK || e->d_type == DT_UNKNOWN) &&
            proto::valid_ifname(e->d_name, strlen(e->d_name))) {
            remote_ifindex(dir, e->d_name);
        }
    }
    closedir(d);
    std::lock_guard<std::mutex> lock(cache().mu);
    return cached_name(ifindex, name);
}

int remote_attach(const std::string& dir, const char* name) {
    int ifindex = 0;
    return request(dir, name, proto::OP_ATTACH, proto::OP_ACK, &ifindex);
}

}  // namespace detail
}  // namespace vcan
