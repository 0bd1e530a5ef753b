/*
 * Sets up the CAN bus for a test and runs helper threads that talk on it. Each Peer or Flood opens
 * its own raw socket on can0, so bus_setup must have succeeded first. A Peer's thread reads
 * frames, stores them under a mutex and writes back the script's answers, while the test thread
 * reads the stored list. Both classes end their thread through an atomic flag followed by a join.
 */
#include "can_bus.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "testbus.h"
#include "vcan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cantest {

bool kernel_bus() {
    return vcan::test_on_kernel_bus();
}

bool bus_setup(std::string& why) {
    if (kernel_bus()) {
        if (!vcan::kernel_has_can()) {
            why = "ZQN_TEST_BUS=kernel but the kernel offers no CAN sockets";
            return false;
        }
        return true;
    }
    vcan::test_bus_setup("can0");
    if (vcan::add_interface("can0") <= 0) {  // already there: its index again
        why = "no fresh in-process interface can0";
        return false;
    }
    return true;
}

void bus_teardown() {
    if (!kernel_bus()) {
        vcan::reset();
    }
}

int open_raw(const std::string& ifname, int timeout_ms, std::string& why) {
    int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    // The zeroed struct and the IFNAMSIZ - 1 limit keep the name terminated; a longer one is cut
    // to 15 characters.
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        why = std::string("ioctl(SIOCGIFINDEX): ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
        why = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    struct timeval tv;
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Zero would mean
    // no timeout, so reads would block indefinitely.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        why = std::string("setsockopt(SO_RCVTIMEO): ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

can_frame make_frame(uint32_t id_word, const std::vector<uint8_t>& data) {
    can_frame f;
    std::memset(&f, 0, sizeof(f));
    f.can_id = id_word;
    f.can_dlc = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i) {
        f.data[i] = data[i];
    }
    return f;
}

bool write_frame(int fd, const can_frame& f) {
    ssize_t n = write(fd, &f, sizeof(f));
    if (n != static_cast<ssize_t>(sizeof(f))) {
        ADD_FAILURE() << "peer write: " << (n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

Peer::Peer(Script script) : script_(std::move(script)) {
    std::string why;
    // The short receive timeout lets run() look at stop_ about every 20 ms on a silent bus;
    // without it the join in stop() could hang.
    fd_ = open_raw("can0", 20, why);
    if (fd_ < 0) {
        ADD_FAILURE() << "peer socket: " << why;
        return;
    }
    th_ = std::thread([this] { run(); });
}

Peer::~Peer() {
    // Joins before closing, so the thread cannot read from a closed or reused descriptor.
    stop();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Peer::stop() {
    stop_ = true;
    // False after an earlier stop() or when the socket never opened, so repeated calls are
    // harmless.
    if (th_.joinable()) {
        th_.join();
    }
}

void Peer::run() {
    while (!stop_) {
        can_frame req;
        ssize_t n = read(fd_, &req, sizeof(req));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof(req))) {
            // A downed or removed interface makes one read fail; go on.
            continue;
        }
        if (req.can_id == MARKER_ID) {
            std::lock_guard<std::mutex> lock(mu_);
            ++markers_seen_;
            continue;
        }
        {
            // The request is stored before its answer goes out, so a test holding the answer also
            // finds the request. The lock ends before the script runs, leaving requests() free
            // meanwhile.
            std::lock_guard<std::mutex> lock(mu_);
            reqs_.push_back(req);
        }
        if (script_) {
            for (const can_frame& answer : script_(req)) {
                write_frame(fd_, answer);
            }
        }
    }
}

std::vector<can_frame> Peer::requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return reqs_;
}

std::vector<can_frame> Peer::sync_requests() {
    std::string why;
    int fd = open_raw("can0", 20, why);
    if (fd < 0) {
        ADD_FAILURE() << "marker socket: " << why;
        return requests();
    }
    uint32_t want;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Taken before the marker is written; afterwards the peer might already have counted it,
        // and the wait would be for one marker too many.
        want = markers_seen_ + 1;
    }
    write_frame(fd, make_frame(MARKER_ID, {}));
    close(fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The peer reads its socket in order, so once this marker is counted, the frames
            // queued ahead of it are in reqs_ and their answers have been written.
            if (markers_seen_ >= want) {
                return reqs_;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "peer never saw the marker frame";
    return requests();
}

Flood::Flood(const can_frame& frame, std::chrono::milliseconds period) {
    std::string why;
    fd_ = open_raw("can0", 20, why);
    if (fd_ < 0) {
        ADD_FAILURE() << "flood socket: " << why;
        return;
    }
    // The frame and period are captured by value because the thread outlives the constructor's
    // arguments.
    th_ = std::thread([this, frame, period] {
        while (!stop_) {
            write_frame(fd_, frame);
            std::this_thread::sleep_for(period);
        }
    });
}

Flood::~Flood() {
    stop();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Flood::stop() {
    // The flag is seen only after the current sleep, so the join can take up to one period.
    stop_ = true;
    if (th_.joinable()) {
        th_.join();
    }
}

}  // namespace cantest
