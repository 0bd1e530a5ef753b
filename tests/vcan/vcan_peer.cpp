// A bus node for the cross-process tests, plain SocketCAN only.
//   vcan_peer echo IFACE N    answers N frames: each with its id + 1, same data
//   vcan_peer ping IFACE N    sends N frames (id 0x100 + 2k, extended, data k)
//                             and checks each answer
//   vcan_peer send IFACE ID   sends one extended frame with no data
//   vcan_peer probe           creates a CAN socket and prints the outcome
// An IFACE that is a number is taken as the ifindex and bound to directly,
// without SIOCGIFINDEX.
// Prints "bound" on stdout once its socket is bound. Exit 0 on success, 1 with
// a line on stderr on any failure.
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int die(const char* what) {
    fprintf(stderr, "vcan_peer: %s: %s\n", what, strerror(errno));
    return 1;
}

// An open socket bound to `ifname` with a 10 s receive timeout, or -1 after
// printing why.
int open_bound(const char* ifname) {
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (s < 0) {
        return die("socket"), -1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    if (ifname[0] >= '0' && ifname[0] <= '9') {
        addr.can_ifindex = atoi(ifname);
    } else {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFINDEX, &ifr) != 0) {
            return die("SIOCGIFINDEX"), -1;
        }
        addr.can_ifindex = ifr.ifr_ifindex;
    }
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        return die("bind"), -1;
    }
    struct timeval tv = {10, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return die("setsockopt"), -1;
    }
    printf("bound\n");
    fflush(stdout);
    return s;
}

bool put(int s, const struct can_frame& f) {
    return write(s, &f, sizeof f) == ssize_t(sizeof f);
}

bool get(int s, struct can_frame* f) {
    return read(s, f, sizeof *f) == ssize_t(sizeof *f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "probe") == 0) {
        int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        printf("%s\n", s >= 0 ? "created" : strerror(errno));
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: vcan_peer echo|ping|send IFACE N|ID\n");
        return 2;
    }
    int s = open_bound(argv[2]);
    if (s < 0) {
        return 1;
    }
    unsigned long n = strtoul(argv[3], nullptr, 0);
    struct can_frame f;
    if (strcmp(argv[1], "send") == 0) {
        memset(&f, 0, sizeof f);
        f.can_id = CAN_EFF_FLAG | uint32_t(n);
        return put(s, f) ? 0 : die("write");
    }
    bool echo = strcmp(argv[1], "echo") == 0;
    for (unsigned long k = 0; k < n; k++) {
        if (echo) {
            if (!get(s, &f)) {
                return die("read");
            }
            f.can_id += 1;
            if (!put(s, f)) {
                return die("write");
            }
            continue;
        }
        struct can_frame req;
        memset(&req, 0, sizeof req);
        req.can_id = CAN_EFF_FLAG | uint32_t(0x100 + 2 * k);
        req.len = 1;
        req.data[0] = uint8_t(k);
        if (!put(s, req)) {
            return die("write");
        }
        if (!get(s, &f)) {
            return die("read");
        }
        if (f.can_id != req.can_id + 1 || f.len != 1 || f.data[0] != req.data[0]) {
            fprintf(stderr, "vcan_peer: answer %lu has id %x\n", k, f.can_id);
            return 1;
        }
    }
    return close(s) == 0 ? 0 : die("close");
}
