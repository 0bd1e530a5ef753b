// The in-process bus used from several threads at once, as the device's
// sampling thread, host threads and a simulator thread use it.
#include "vcan/vcan.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

int open_can(int ifindex) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_can addr;
    memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {5, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writers on their own sockets, a reader blocked in read() before the first
// frame, and sockets opened and closed all the while: the reader gets every
// writer's frames in that writer's order, none twice.
TEST(VcanThreaded, ConcurrentWritersReaderAndSocketChurn) {
    vcan::reset();
    int idx = vcan::add_interface("can0");
    ASSERT_GT(idx, 0);
    const int kWriters = 4, kEach = 50;  // well below one receive queue
    int rx = open_can(idx);
    ASSERT_GE(rx, 0) << strerror(errno);
    std::vector<int> tx(kWriters);
    for (int& fd : tx) {
        fd = open_can(idx);
        ASSERT_GE(fd, 0) << strerror(errno);
    }

    std::vector<int> next(kWriters, 0);
    int received = 0;
    bool in_order = true;
    std::thread reader([&] {
        struct can_frame f;
        while (received < kWriters * kEach && read(rx, &f, sizeof f) == ssize_t(sizeof f)) {
            int w = int(f.can_id & 0xff);
            if (w >= kWriters || f.data[0] != next[w]) {
                in_order = false;
                return;
            }
            next[w]++;
            received++;
        }
    });
    std::atomic<bool> stop{false};
    std::atomic<int> churn_errors{0};
    std::thread churn([&] {
        while (!stop.load()) {
            int fd = open_can(idx);
            if (fd < 0 || close(fd) != 0) {
                churn_errors++;
            }
            vcan::bound_sockets("can0");
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> write_errors{0};
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (int k = 0; k < kEach; k++) {
                struct can_frame f;
                memset(&f, 0, sizeof f);
                f.can_id = CAN_EFF_FLAG | uint32_t(w);
                f.len = 1;
                f.data[0] = uint8_t(k);
                if (write(tx[w], &f, sizeof f) != ssize_t(sizeof f)) {
                    write_errors++;
                }
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    reader.join();
    stop = true;
    churn.join();

    EXPECT_EQ(write_errors.load(), 0);
    EXPECT_EQ(churn_errors.load(), 0);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, kWriters * kEach);
    for (int fd : tx) {
        EXPECT_EQ(close(fd), 0);
    }
    EXPECT_EQ(close(rx), 0);
    EXPECT_TRUE(vcan::bound_sockets("can0").empty());
}

// A peer thread answering requests, the way a simulated module does, while
// the test thread changes faults and the interface state.
TEST(VcanThreaded, PeerThreadAnswersWhileControlsChange) {
    vcan::reset();
    int idx = vcan::add_interface("can0");
    ASSERT_GT(idx, 0);
    int me = open_can(idx), peer = open_can(idx);
    ASSERT_GE(me, 0);
    ASSERT_GE(peer, 0);
    std::atomic<bool> stop{false};
    std::thread answer([&] {
        struct timeval tv = {0, 50000};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct can_frame f;
        while (!stop.load()) {
            if (read(peer, &f, sizeof f) == ssize_t(sizeof f)) {
                f.can_id += 1;
                ssize_t n = write(peer, &f, sizeof f);  // may fail while the bus is down
                (void)n;
            }
        }
    });
    struct timeval tv = {0, 200000};
    ASSERT_EQ(setsockopt(me, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    vcan::record(true);
    int answered = 0;
    for (int k = 0; k < 40; k++) {
        vcan::set_interface_up("can0", k % 10 != 5);
        if (k % 7 == 3) {
            vcan::fail_next_writes("can0", 1, ENOBUFS);
        }
        struct can_frame f;
        memset(&f, 0, sizeof f);
        f.can_id = CAN_EFF_FLAG | uint32_t(2 * k);
        if (write(me, &f, sizeof f) != ssize_t(sizeof f)) {
            continue;
        }
        struct can_frame got;
        memset(&got, 0, sizeof got);
        // A lost answer (its write hit the fault) ends in the receive timeout.
        while (read(me, &got, sizeof got) == ssize_t(sizeof got) ||
               errno == ENETDOWN) {  // told once after the bus was down
            if (got.can_id == f.can_id + 1) {
                answered++;
                break;
            }
        }
    }
    stop = true;
    answer.join();
    EXPECT_GT(answered, 20);
    EXPECT_GE(vcan::recorded().size(), size_t(2 * answered));
    close(me);
    close(peer);
    vcan::reset();
}

}  // namespace
