// zqn-bare-poller: the driver's polling cycle with nothing but the bus
// calls, for the benchmark's figure 9: the least CPU any master pays on a
// bus for these exchanges.
//
//   zqn-bare-poller [-i IFACE] [-n MODULES] [-c CYCLES] [-p PAUSE_S]
//
// Per cycle, as the driver's sampling thread and bench/pycan_poller.py do:
// every module's voltage and current (command 0x09), then every module's
// status (0x04), module 0 to N-1, one exchange at a time, the requests and
// answer timeouts from the protocol core's command table. An exchange is
// one write and blocking reads until the module's answer or the timeout
// (SO_RCVTIMEO, set only when it changes). No drain before the request, no
// log line, no decoding, no record. After each cycle one line, "cycle K ok
// M/N", flushed. Exit status 0 when every module answered in every cycle.
//
// Plain SocketCAN calls: on the virtual bus with ZQN_VCAN_DIR and
// LD_PRELOAD=libzqnvcan.so, on a kernel's can0 as it is.

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "infy_protocol.h"

namespace {

void die(const char* call) {
    std::fprintf(stderr, "zqn-bare-poller: %s failed: %s\n", call, std::strerror(errno));
    std::exit(2);
}

void usage() {
    std::fprintf(stderr,
                 "usage: zqn-bare-poller [-i IFACE] [-n MODULES] [-c CYCLES] [-p PAUSE_S]\n"
                 "  -i IFACE    the CAN interface (can0)\n"
                 "  -n MODULES  modules 0 to MODULES-1 (16; 1..60)\n"
                 "  -c CYCLES   polling cycles (1)\n"
                 "  -p PAUSE_S  seconds between cycles (2)\n");
    std::exit(2);
}

class Poller {
  public:
    explicit Poller(const char* ifname) {
        fd_ = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
        if (fd_ < 0) {
            die("socket");
        }
        const unsigned index = ::if_nametoindex(ifname);
        if (index == 0) {
            die("if_nametoindex");
        }
        struct sockaddr_can addr = {};
        addr.can_family = AF_CAN;
        addr.can_ifindex = int(index);
        if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
            die("bind");
        }
    }
    ~Poller() { ::close(fd_); }

    // Whether module `addr` answered the request of `op`.
    bool exchange(InfyCAN::Op op, uint8_t addr) {
        using InfyCAN::MONITOR_ADDR;
        const InfyCAN::CommandInfo& row = InfyCAN::command_info(op);
        const uint8_t dev = InfyCAN::request_dev_id(op, addr);
        const uint8_t code = uint8_t(row.code);
        struct can_frame req = {};
        req.can_id = InfyCAN::build_can_id(dev, code, addr, MONITOR_ADDR) | CAN_EFF_FLAG;
        req.can_dlc = row.request_len;
        bool sent = false;
        for (int attempt = 0; attempt < row.retries && !sent; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            sent = ::write(fd_, &req, sizeof req) == ssize_t(sizeof req);
        }
        if (!sent) {
            return false;
        }
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(row.answer_timeout_ms);
        const long full_us = long(row.answer_timeout_ms) * 1000;
        for (bool first = true;; first = false) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now())
                    .count();
            if (left <= 0) {
                return false;
            }
            // The whole timeout on the first read (the value a cycle asks
            // for again and again), what is left after another frame.
            set_timeout(first ? full_us : long(left));
            struct can_frame f;
            const ssize_t n = ::read(fd_, &f, sizeof f);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return false;
                }
                die("read");
            }
            if (n == ssize_t(sizeof f) && InfyCAN::is_answer(f.can_id, dev, code, addr)) {
                return f.can_dlc >= row.answer_len;
            }
        }
    }

  private:
    void set_timeout(long us) {
        if (us == timeout_us_) {
            return;
        }
        struct timeval tv = {us / 1000000, us % 1000000};
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
            die("setsockopt(SO_RCVTIMEO)");
        }
        timeout_us_ = us;
    }

    int fd_ = -1;
    long timeout_us_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const char* ifname = "can0";
    int modules = 16;
    int cycles = 1;
    double pause_s = 2.0;
    int c;
    while ((c = ::getopt(argc, argv, "i:n:c:p:h")) != -1) {
        switch (c) {
            case 'i':
                ifname = optarg;
                break;
            case 'n':
                modules = std::atoi(optarg);
                break;
            case 'c':
                cycles = std::atoi(optarg);
                break;
            case 'p':
                pause_s = std::atof(optarg);
                break;
            default:
                usage();
        }
    }
    if (optind != argc || modules < 1 || modules > 60 || cycles < 1 || pause_s < 0) {
        usage();
    }
    Poller bus(ifname);
    bool all_ok = true;
    for (int k = 1; k <= cycles; ++k) {
        if (k > 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(long(pause_s * 1e6)));
        }
        bool answered[60] = {};
        for (int m = 0; m < modules; ++m) {
            answered[m] = bus.exchange(InfyCAN::Op::READ_MODULE_VOLT_CURR_FIX, uint8_t(m));
        }
        int ok = 0;
        for (int m = 0; m < modules; ++m) {
            if (bus.exchange(InfyCAN::Op::READ_MODULE_STATUS, uint8_t(m)) && answered[m]) {
                ++ok;
            }
        }
        all_ok = all_ok && ok == modules;
        std::printf("cycle %d ok %d/%d\n", k, ok, modules);
        std::fflush(stdout);
    }
    return all_ok ? 0 : 1;
}
