// Client side of the cross-process bus: requests to zqn-vcand and its links
// file (see vcand_proto.h).
#include "vcan_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace vcan {
namespace detail {

namespace {

// How long the daemon may take to answer.
constexpr int kAnswerTimeoutMs = 5000;
// The send buffer asked for on a connection to the daemon (the kernel
// doubles it for its bookkeeping).
constexpr int kSendBufferBytes = 1 << 20;

int fail(int err) {
    errno = err;
    return -1;
}

// Whether `dir` is a bus directory of ours that no one else can write to.
// Says why not on stderr, once per process: the program's own error
// (EACCES) cannot tell what to do about it.
bool dir_is_private(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        return true;  // gone: connecting fails as with no daemon
    }
    std::string problem = proto::private_dir_problem(dir, st, geteuid());
    if (problem.empty()) {
        return true;
    }
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::string line = "libzqnvcan: ZQN_VCAN_DIR refused: " + problem + "\n";
        ssize_t r = write(2, line.data(), line.size());
        (void)r;
    }
    return false;
}

// Connects to the daemon serving `dir` and checks it runs as us or as root.
// Returns the descriptor or -1 with errno.
int connect_daemon(const std::string& dir) {
    if (!dir_is_private(dir)) {
        return fail(EACCES);
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::string path = dir + "/" + proto::kSocketName;
    if (path.size() >= sizeof sa.sun_path) {
        return fail(ENODEV);
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    int fd = real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Frames the daemon has not taken yet wait in this socket's send
    // buffer. A kernel CAN socket on vcan hands each frame on at once and
    // stays writable, and programs rely on it (python-can checks that the
    // socket is writable, without waiting, before each send): room for
    // several hundred frames keeps a daemon that is a moment behind (a busy
    // machine) from showing. Beyond our own limit only as root; the
    // default stays where neither is allowed.
    const int room = kSendBufferBytes;
    if (real_setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
        (void)real_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    int err = 0;
    struct ucred cred;
    socklen_t credlen = sizeof cred;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        err = ENODEV;  // no socket there, or no daemon behind it
    } else if (real_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) != 0) {
        err = errno;
    } else if (cred.uid != geteuid() && cred.uid != 0) {
        err = EACCES;
    }
    if (err != 0) {
        real_close(fd);
        return fail(err);
    }
    return fd;
}

// Sends `len` bytes of request on `fd` and waits for a CtlMsg answer into
// *ans. Returns 0 for OP_ACK, -1 with errno otherwise (the answer's errno
// for OP_ERR).
int exchange(int fd, const void* req, size_t len, proto::CtlMsg* ans) {
    if (real_send(fd, req, len, MSG_NOSIGNAL) != ssize_t(len)) {
        return fail(ENODEV);
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int p;
    do {
        p = poll(&pfd, 1, kAnswerTimeoutMs);
    } while (p < 0 && errno == EINTR);
    if (p < 0) {
        return -1;
    }
    if (p == 0) {
        return fail(ETIMEDOUT);
    }
    if (real_recv(fd, ans, sizeof *ans, MSG_DONTWAIT) != ssize_t(sizeof *ans) ||
        ans->magic != proto::MAGIC) {
        return fail(ENODEV);  // hung up, or not a daemon of ours
    }
    if (ans->op == proto::OP_ERR) {
        return fail(ans->err > 0 ? ans->err : ENODEV);
    }
    return ans->op == proto::OP_ACK ? 0 : fail(ENODEV);
}

// One request on a connection of its own (the daemon serves OP_SETUP so).
// Returns 0 with the answer in *ans, or -1 with errno.
int one_shot(const std::string& dir, const void* req, size_t len, proto::CtlMsg* ans) {
    int fd = connect_daemon(dir);
    if (fd < 0) {
        return -1;
    }
    int r = exchange(fd, req, len, ans);
    int err = errno;
    real_close(fd);
    errno = err;
    return r;
}

// The daemon's links file, mapped read-only: the interfaces' states and
// names. Mapped again when a new daemon wrote a new one (looked for when a
// socket is made, and when a name or index is not found); never unmapped,
// so a reader never needs the lock.
struct Links {
    std::mutex mu;
    std::atomic<const uint32_t*> map{nullptr};
    // The daemon that wrote the file was gone when last looked (the file
    // unlocked): it knows no interface any more.
    std::atomic<bool> dead{false};
    dev_t dev = 0;
    ino_t ino = 0;
};
Links& links() {
    static Links* l = new Links;
    return *l;
}

// Maps DIR/links if it is not mapped or was replaced. Caller holds links().mu.
void map_links(const std::string& dir) {
    Links& l = links();
    std::string path = dir + "/" + proto::kLinksName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        st.st_size < off_t(proto::kLinksSize)) {
        real_close(fd);
        return;
    }
    // Its daemon's lock: none held, the daemon is gone (an error: taken as
    // alive, as before locks were looked at).
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    bool dead = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    if (l.map.load() == nullptr || st.st_dev != l.dev || st.st_ino != l.ino) {
        void* m = mmap(nullptr, proto::kLinksSize, PROT_READ, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            l.map.store(static_cast<const uint32_t*>(m), std::memory_order_release);
            l.dev = st.st_dev;
            l.ino = st.st_ino;
        }
    }
    l.dead.store(dead, std::memory_order_release);
    real_close(fd);
}

// The current mapping, mapped first if need be; with `fresh`, mapped again
// if the daemon wrote a new file.
const uint32_t* current_links(const std::string& dir, bool fresh) {
    const uint32_t* m = links().map.load(std::memory_order_acquire);
    if (m == nullptr || fresh) {
        std::lock_guard<std::mutex> lock(links().mu);
        map_links(dir);
        m = links().map.load(std::memory_order_acquire);
    }
    return links().dead.load(std::memory_order_acquire) ? nullptr : m;
}

const char* link_name(const uint32_t* m, int ifindex) {
    return reinterpret_cast<const char*>(m) + proto::kLinksWordsSize +
           size_t(ifindex) * proto::kLinkNameSize;
}

// The index of interface `name` in mapping `m`, 0 if none.
int find_ifindex(const uint32_t* m, const char* name, size_t len) {
    for (int k = 1; k < proto::kMaxIfindex; k++) {
        uint32_t word = __atomic_load_n(&m[k], __ATOMIC_ACQUIRE);
        if (proto::link_state(word) != proto::LINK_STATE_NONE &&
            strncmp(link_name(m, k), name, proto::kLinkNameSize) == 0 &&
            strnlen(link_name(m, k), proto::kLinkNameSize) == len) {
            return k;
        }
    }
    return 0;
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

int remote_open(const std::string& dir, uint64_t* token) {
    int fd = connect_daemon(dir);
    if (fd < 0) {
        return -1;
    }
    proto::CtlMsg msg = proto::ctl_msg(proto::OP_HELLO);
    proto::CtlMsg ans;
    if (exchange(fd, &msg, sizeof msg, &ans) != 0) {
        int err = errno;
        real_close(fd);
        return fail(err);
    }
    *token = ans.token;
    std::lock_guard<std::mutex> lock(links().mu);
    map_links(dir);  // a new daemon may have written a new file
    return fd;
}

int remote_ifindex(const std::string& dir, const char* name, bool fresh) {
    size_t len = strnlen(name, proto::MAX_IFNAME + 1);
    if (!proto::valid_ifname(name, len)) {
        return fail(ENODEV);
    }
    // Not found: perhaps a new daemon serves it, under a file of its own.
    for (bool again : {fresh, true}) {
        const uint32_t* m = current_links(dir, again);
        if (int k = m != nullptr ? find_ifindex(m, name, len) : 0) {
            return k;
        }
        if (again) {
            break;
        }
    }
    return fail(ENODEV);
}

bool remote_ifname(const std::string& dir, int ifindex, std::string* name, bool fresh) {
    if (ifindex <= 0 || ifindex >= proto::kMaxIfindex) {
        errno = ENODEV;
        return false;
    }
    for (bool again : {fresh, true}) {
        const uint32_t* m = current_links(dir, again);
        uint32_t word = m != nullptr ? __atomic_load_n(&m[ifindex], __ATOMIC_ACQUIRE)
                                     : uint32_t(proto::LINK_STATE_NONE);
        if (proto::link_state(word) != proto::LINK_STATE_NONE) {
            const char* n = link_name(m, ifindex);
            name->assign(n, strnlen(n, proto::kLinkNameSize));
            if (proto::valid_ifname(name->c_str(), name->size())) {
                return true;
            }
        }
        if (again) {
            break;
        }
    }
    errno = ENODEV;
    return false;
}

int remote_setup(const std::string& dir, uint64_t token, bool bound, int ifindex,
                 const RawOpts& opts) {
    proto::CtlMsg msg = proto::ctl_msg(proto::OP_SETUP);
    msg.token = token;
    proto::SetupBody body;
    memset(&body, 0, sizeof body);
    body.bound = bound ? 1 : 0;
    body.ifindex = ifindex;
    body.loopback = opts.loopback;
    body.recv_own = opts.recv_own;
    body.fd_frames = opts.fd_frames;
    body.join = opts.join;
    body.err_mask = opts.err_mask;
    body.nfilters = uint32_t(opts.filters.size());
    std::vector<char> buf(sizeof msg + sizeof body + opts.filters.size() * sizeof(can_filter));
    memcpy(buf.data(), &msg, sizeof msg);
    memcpy(buf.data() + sizeof msg, &body, sizeof body);
    if (!opts.filters.empty()) {
        memcpy(buf.data() + sizeof msg + sizeof body, opts.filters.data(),
               opts.filters.size() * sizeof(can_filter));
    }
    proto::CtlMsg ans;
    return one_shot(dir, buf.data(), buf.size(), &ans);
}

uint32_t remote_link(const std::string& dir, int ifindex) {
    if (ifindex <= 0 || ifindex >= proto::kMaxIfindex) {
        return proto::LINK_STATE_NONE;
    }
    const uint32_t* m = current_links(dir, false);
    if (m == nullptr) {
        return proto::LINK_STATE_NONE;
    }
    return __atomic_load_n(&m[ifindex], __ATOMIC_ACQUIRE);
}

}  // namespace detail
}  // namespace vcan
