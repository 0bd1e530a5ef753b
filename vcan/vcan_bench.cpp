// vcan_bench: prints what the interposer costs. Figures only, no pass/fail.
//   - write+read of 1 byte on a pipe through the interposed calls versus raw
//     system calls (the price every non-CAN descriptor pays);
//   - one frame written on the in-process bus and read by one other socket.
// With ZQN_VCAN_DIR naming a running zqn-vcand's directory:
//   vcan_bench [ROUNDS]
// instead measures a frame written and read on that bus's can0 across the
// daemon, each read followed by SIOCGIFNAME on the receiving socket (what
// python-can asks for every frame it receives). Run it under strace -c -f to
// count the system calls per exchange.
#include "vcan.h"

#include <errno.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace {

int g_rounds = 200000;

template <typename F>
double ns_per_round(F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < g_rounds; k++) {
        if (!f()) {
            return -1;
        }
    }
    std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
    return d.count() / g_rounds;
}

int open_bound(int ifindex) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        perror("bind");
        return -1;
    }
    return fd;
}

}  // namespace

// A frame across the daemon on can0, then the receiver's SIOCGIFNAME.
int remote_bench() {
    int idx = int(if_nametoindex("can0"));
    int tx = open_bound(idx), rx = open_bound(idx);
    if (idx <= 0 || tx < 0 || rx < 0) {
        fprintf(stderr, "vcan_bench: no can0 on the bus of ZQN_VCAN_DIR\n");
        return 1;
    }
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = CAN_EFF_FLAG | 0x028905F0;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    double frame = ns_per_round([&] {
        ifr.ifr_ifindex = idx;
        return write(tx, &f, sizeof f) == ssize_t(sizeof f) &&
               read(rx, &f, sizeof f) == ssize_t(sizeof f) && ioctl(rx, SIOCGIFNAME, &ifr) == 0;
    });
    if (frame < 0) {
        fprintf(stderr, "vcan_bench: a call failed: %s\n", strerror(errno));
        return 1;
    }
    printf("bus across processes, frame write+read+SIOCGIFNAME: %8.1f ns (%d rounds)\n", frame,
           g_rounds);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1) {
        g_rounds = atoi(argv[1]);
    }
    const char* dir = getenv("ZQN_VCAN_DIR");
    if (dir != nullptr && *dir != '\0') {
        return remote_bench();
    }
    int p[2];
    if (pipe(p) != 0) {
        perror("pipe");
        return 1;
    }
    char c = 'x';
    double raw = ns_per_round([&] {
        return syscall(SYS_write, p[1], &c, 1) == 1 && syscall(SYS_read, p[0], &c, 1) == 1;
    });
    double wrapped =
        ns_per_round([&] { return write(p[1], &c, 1) == 1 && read(p[0], &c, 1) == 1; });

    int idx = vcan::add_interface("can0");
    int tx = open_bound(idx), rx = open_bound(idx);
    if (idx <= 0 || tx < 0 || rx < 0) {
        return 1;
    }
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = CAN_EFF_FLAG | 0x028905F0;
    double frame = ns_per_round([&] {
        return write(tx, &f, sizeof f) == ssize_t(sizeof f) &&
               read(rx, &f, sizeof f) == ssize_t(sizeof f);
    });
    if (raw < 0 || wrapped < 0 || frame < 0) {
        fprintf(stderr, "vcan_bench: a call failed: %s\n", strerror(errno));
        return 1;
    }
    printf("pipe write+read, raw system calls:   %8.1f ns\n", raw);
    printf("pipe write+read, interposed calls:   %8.1f ns (%+.1f ns)\n", wrapped, wrapped - raw);
    printf("in-process bus, frame write+read:    %8.1f ns\n", frame);
    return 0;
}
