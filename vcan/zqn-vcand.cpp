// zqn-vcand: the virtual CAN bus across processes.
//
// Serves each interface as an AF_UNIX SOCK_SEQPACKET listening socket
// DIR/<ifname>. Programs linked with libzqnvcan.so and started with
// ZQN_VCAN_DIR=DIR connect there when they bind a CAN socket; the daemon
// passes each frame a client writes to every other client bound to the same
// interface, in order, and drops it for a client whose queue is full (the
// writer never waits for a slow reader). Protocol: vcand_proto.h.
//
// Single-threaded: one poll loop over the listening sockets and the clients.
#include "vcand_proto.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: zqn-vcand --dir DIR [IFACE...]\n"
    "\n"
    "Serves the virtual CAN interfaces IFACE (default: can0) to programs linked\n"
    "with libzqnvcan.so and started with ZQN_VCAN_DIR=DIR. Each interface is the\n"
    "socket DIR/IFACE; DIR is created (mode 0700) if missing. Only processes of\n"
    "the same user (or root) are served. Runs until SIGINT or SIGTERM, then\n"
    "removes its sockets.\n"
    "\n"
    "  --dir DIR   bus directory (required)\n"
    "  -h, --help  this text\n";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct Iface {
    std::string name;
    std::string path;
    int ifindex;
    int listen_fd;
};

struct Client {
    int fd;
    size_t iface;  // index into the interface list
    bool attached;
};

// Creates the listening socket for `ifc`, replacing a socket left behind by a
// daemon that is gone. Returns false after printing why.
bool listen_on(Iface& ifc) {
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (ifc.path.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "zqn-vcand: %s: path too long for a socket\n", ifc.path.c_str());
        return false;
    }
    memcpy(sa.sun_path, ifc.path.c_str(), ifc.path.size());
    struct stat st;
    if (lstat(ifc.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "zqn-vcand: %s exists and is not a socket\n", ifc.path.c_str());
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            perror("zqn-vcand: socket");
            return false;
        }
        int r = connect(probe, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        close(probe);
        if (r == 0) {
            fprintf(stderr, "zqn-vcand: %s is served by another daemon\n", ifc.path.c_str());
            return false;
        }
        if (unlink(ifc.path.c_str()) != 0) {
            fprintf(stderr, "zqn-vcand: unlink %s: %s\n", ifc.path.c_str(), strerror(errno));
            return false;
        }
    }
    ifc.listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ifc.listen_fd < 0) {
        perror("zqn-vcand: socket");
        return false;
    }
    if (bind(ifc.listen_fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "zqn-vcand: bind %s: %s\n", ifc.path.c_str(), strerror(errno));
        return false;
    }
    if (chmod(ifc.path.c_str(), 0600) != 0) {
        fprintf(stderr, "zqn-vcand: chmod %s: %s\n", ifc.path.c_str(), strerror(errno));
        return false;
    }
    if (listen(ifc.listen_fd, 64) != 0) {
        fprintf(stderr, "zqn-vcand: listen %s: %s\n", ifc.path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Accepts every waiting connection on `ifc`; refuses peers of other users.
void accept_all(const Iface& ifc, size_t iface_no, std::vector<Client>& clients) {
    for (;;) {
        int fd = accept4(ifc.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                perror("zqn-vcand: accept4");
            }
            return;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            perror("zqn-vcand: getsockopt SO_PEERCRED");
            close(fd);
            continue;
        }
        if (cred.uid != geteuid() && cred.uid != 0) {
            fprintf(stderr, "zqn-vcand: %s: refused pid %d of uid %u\n", ifc.name.c_str(),
                    int(cred.pid), unsigned(cred.uid));
            close(fd);
            continue;
        }
        clients.push_back(Client{fd, iface_no, false});
    }
}

// Sends a control answer. Returns false if the client must be dropped.
bool answer(int fd, uint32_t op, int ifindex) {
    vcan::proto::CtlMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.magic = vcan::proto::MAGIC;
    msg.op = op;
    msg.ifindex = ifindex;
    return send(fd, &msg, sizeof msg, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof msg);
}

// Passes `frame` from client `from` to every other attached client on the
// same interface. A client whose queue is full loses the frame.
void fan_out(const std::vector<Client>& clients, size_t from, const struct can_frame& frame) {
    for (size_t k = 0; k < clients.size(); k++) {
        const Client& c = clients[k];
        if (k == from || !c.attached || c.fd < 0 || c.iface != clients[from].iface) {
            continue;
        }
        // EAGAIN: queue full, dropped as on a real bus. EPIPE and the like:
        // the client is going; its hangup is seen on the next poll.
        send(c.fd, &frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// Handles what client `k` sent. Sets its fd to -1 (after closing it) when it
// hung up or broke the protocol. Reads at most a bounded number of records
// so that one busy client cannot starve the others.
void serve(std::vector<Client>& clients, size_t k, const std::vector<Iface>& ifaces) {
    for (int budget = 64; budget > 0; budget--) {
        unsigned char buf[64];
        ssize_t n = recv(clients[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        bool drop = n <= 0;
        if (!drop && clients[k].attached) {
            if (n == ssize_t(sizeof(struct can_frame))) {
                struct can_frame frame;
                memcpy(&frame, buf, sizeof frame);
                fan_out(clients, k, frame);
            }
            // Anything else is not a frame; the client library never sends it.
        } else if (!drop) {
            vcan::proto::CtlMsg msg;
            memcpy(&msg, buf, std::min(sizeof msg, size_t(n)));
            const Iface& ifc = ifaces[clients[k].iface];
            if (n != ssize_t(sizeof msg) || msg.magic != vcan::proto::MAGIC) {
                drop = true;
            } else if (msg.op == vcan::proto::OP_QUERY) {
                drop = !answer(clients[k].fd, vcan::proto::OP_INFO, ifc.ifindex);
            } else if (msg.op == vcan::proto::OP_ATTACH) {
                // Attached before the answer goes out: no frame can be missed
                // by a client whose bind() returned.
                clients[k].attached = true;
                drop = !answer(clients[k].fd, vcan::proto::OP_ACK, ifc.ifindex);
            } else {
                drop = true;
            }
        }
        if (drop) {
            close(clients[k].fd);
            clients[k].fd = -1;
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::vector<Iface> ifaces;
    for (int k = 1; k < argc; k++) {
        std::string arg = argv[k];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--dir" && k + 1 < argc) {
            dir = argv[++k];
        } else if (arg.compare(0, 6, "--dir=") == 0) {
            dir = arg.substr(6);
        } else if (!arg.empty() && arg[0] == '-') {
            fprintf(stderr, "zqn-vcand: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (!vcan::proto::valid_ifname(arg.c_str(), arg.size())) {
            fprintf(stderr,
                    "zqn-vcand: bad interface name '%s' (1 to 15 characters, no '/', not "
                    "starting with '.')\n",
                    arg.c_str());
            return 2;
        } else {
            for (const Iface& i : ifaces) {
                if (i.name == arg) {
                    fprintf(stderr, "zqn-vcand: interface '%s' given twice\n", arg.c_str());
                    return 2;
                }
            }
            ifaces.push_back(Iface{arg, "", int(ifaces.size()) + 1, -1});
        }
    }
    if (dir.empty()) {
        fprintf(stderr, "zqn-vcand: --dir DIR is required\n%s", kUsage);
        return 2;
    }
    if (ifaces.empty()) {
        ifaces.push_back(Iface{"can0", "", 1, -1});
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "zqn-vcand: mkdir %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "zqn-vcand: %s is not a directory\n", dir.c_str());
        return 1;
    }

    // SIGINT and SIGTERM are blocked except inside ppoll, so a stop request
    // can never fall between the check and the wait.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &block, &wait_mask) != 0) {
        perror("zqn-vcand: sigprocmask");
        return 1;
    }
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        perror("zqn-vcand: sigaction");
        return 1;
    }
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
        perror("zqn-vcand: sigaction");
        return 1;
    }

    int rc = 0;
    size_t listening = 0;
    for (Iface& ifc : ifaces) {
        ifc.path = dir + "/" + ifc.name;
        if (!listen_on(ifc)) {
            rc = 1;
            break;
        }
        listening++;
        printf("zqn-vcand: serving %s (ifindex %d) at %s\n", ifc.name.c_str(), ifc.ifindex,
               ifc.path.c_str());
    }
    if (rc == 0) {
        printf("zqn-vcand: ready\n");
        fflush(stdout);
    }

    std::vector<Client> clients;
    std::vector<struct pollfd> pfds;
    while (rc == 0 && !g_stop) {
        pfds.clear();
        for (const Iface& ifc : ifaces) {
            pfds.push_back({ifc.listen_fd, POLLIN, 0});
        }
        for (const Client& c : clients) {
            pfds.push_back({c.fd, POLLIN, 0});
        }
        if (ppoll(pfds.data(), pfds.size(), nullptr, &wait_mask) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("zqn-vcand: ppoll");
            rc = 1;
            break;
        }
        // Clients first, in the order they came: frames already queued are
        // passed on before a new client joins.
        size_t known = clients.size();
        for (size_t k = 0; k < known; k++) {
            if (pfds[ifaces.size() + k].revents != 0) {
                serve(clients, k, ifaces);
            }
        }
        for (size_t i = 0; i < ifaces.size(); i++) {
            if (pfds[i].revents & POLLIN) {
                accept_all(ifaces[i], i, clients);
            }
        }
        size_t out = 0;
        for (size_t k = 0; k < clients.size(); k++) {
            if (clients[k].fd >= 0) {
                clients[out++] = clients[k];
            }
        }
        clients.resize(out);
    }

    for (const Client& c : clients) {
        close(c.fd);
    }
    for (size_t i = 0; i < listening; i++) {
        close(ifaces[i].listen_fd);
        if (unlink(ifaces[i].path.c_str()) != 0) {
            fprintf(stderr, "zqn-vcand: unlink %s: %s\n", ifaces[i].path.c_str(), strerror(errno));
            rc = 1;
        }
    }
    if (rc == 0) {
        printf("zqn-vcand: stopped\n");
    }
    return rc;
}
