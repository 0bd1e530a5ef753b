// Test-only door into InfyCANComm's private channel layer (the vocabulary is
// public: free functions in namespace InfyCAN).
// The class names this struct its friend; every member just forwards.
#pragma once

#include "infy_can_comm.h"

#include <cstdint>
#include <vector>

struct InfyCANCommTestAccess {
    using Frame = InfyCANComm::CANFrame;

    static InfyCAN::ErrorCode send(InfyCANComm& c, uint32_t id, const std::vector<uint8_t>& data,
                                   uint8_t len, int retry_cnt) {
        Frame f;
        f.id = id;
        f.len = len;
        for (int i = 0; i < 8; ++i) {
            f.data[i] = i < static_cast<int>(data.size()) ? data[i] : 0;
        }
        return c.send_can_frame(f, retry_cnt);
    }
    static InfyCAN::ErrorCode recv(InfyCANComm& c, Frame& f, uint32_t timeout_ms) {
        return c.recv_can_frame(f, timeout_ms);
    }
    static InfyCAN::ErrorCode wait(InfyCANComm& c, uint8_t dev, uint8_t cmd, uint8_t src, Frame& f,
                                   uint32_t timeout_ms) {
        return c.wait_response(dev, cmd, src, f, timeout_ms);
    }
    static int socket_fd(const InfyCANComm& c) { return c.can_socket_; }
    // Makes `c` an open channel on `fd`, which it then owns and closes. For
    // feeding the receive records no CAN bus can carry (a length code above
    // 8, half a record).
    static void adopt_socket(InfyCANComm& c, int fd) {
        c.can_socket_ = fd;
        c.is_initialized_ = true;
        c.rcv_timeout_us_ = -1;
    }
    static bool initialized(const InfyCANComm& c) { return c.is_initialized_; }
};
