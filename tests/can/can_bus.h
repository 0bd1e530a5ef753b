// Bus helpers for the protocol tests: choosing the bus, plain SocketCAN peer
// sockets, and a scripted peer that answers requests from its own thread.
//
// By default every test runs on the in-process virtual bus with a fresh
// interface "can0". With ZQN_TEST_BUS=kernel the same tests run on the
// kernel's can0 (a vcan brought up beforehand); tests that need the virtual
// bus's fault injection skip there.
#pragma once

#include <linux/can.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cantest {

// True when ZQN_TEST_BUS=kernel.
bool kernel_bus();

// Prepares can0 for one test: a fresh in-process interface, or (kernel bus)
// checks that the kernel offers CAN. Returns false with a reason when the
// test cannot run.
bool bus_setup(std::string& why);
// Removes every in-process interface; nothing on the kernel bus.
void bus_teardown();

// A raw CAN socket bound to `ifname` with the given receive timeout, or -1
// (with the failing call in `why`).
int open_raw(const std::string& ifname, int timeout_ms, std::string& why);

can_frame make_frame(uint32_t id_word, const std::vector<uint8_t>& data);
// Writes one frame; false (with the reason recorded as a test failure) on a
// failed or short write.
bool write_frame(int fd, const can_frame& f);

// Answers every request it reads on can0 with the frames `script` returns.
// Keeps the requests it saw. The thread runs from construction to
// destruction (or stop()).
class Peer {
  public:
    using Script = std::function<std::vector<can_frame>(const can_frame& request)>;
    explicit Peer(Script script = nullptr);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Waits until the peer has read every frame written on can0 before this
    // call (a marker frame from a third socket, which also reaches the
    // channel under test and must be dropped by it), then returns the
    // requests seen so far.
    std::vector<can_frame> sync_requests();
    std::vector<can_frame> requests();
    void stop();

  private:
    void run();

    int fd_ = -1;
    Script script_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<can_frame> reqs_;
    uint32_t markers_seen_ = 0;
    std::thread th_;
};

// Writes `frame` every `period` until stopped, from its own socket and thread.
class Flood {
  public:
    Flood(const can_frame& frame, std::chrono::milliseconds period);
    ~Flood();
    void stop();

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// Marker frame used by Peer::sync_requests (never a protocol answer: its
// destination is not the monitor's address).
constexpr uint32_t MARKER_ID = CAN_EFF_FLAG | 0x1FFFFF7Eu;

}  // namespace cantest
