// vcan_bench: prints what the interposer costs. Figures only, no pass/fail.
//   - write+read of 1 byte on a pipe through the interposed calls versus raw
//     system calls (the price every non-CAN descriptor pays);
//   - one frame written on the in-process bus and read by one other socket.
#include "vcan.h"

#include <errno.h>
#include <linux/can/raw.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr int kRounds = 200000;

template <typename F>
double ns_per_round(F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; k++) {
        if (!f()) {
            return -1;
        }
    }
    std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
    return d.count() / kRounds;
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

int main() {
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
