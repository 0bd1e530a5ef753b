// Test-only door into InfyCANComm's private vocabulary and channel layer.
// The class names this struct its friend; every member just forwards.
#pragma once

#include "infy_can_comm.h"

#include <cstdint>
#include <vector>

struct InfyCANCommTestAccess {
    using Frame = InfyCANComm::CANFrame;

    static uint32_t build_can_id(InfyCANComm& c, uint8_t dev, uint8_t cmd, uint8_t dst,
                                 uint8_t src) {
        return c.build_can_id(dev, cmd, dst, src);
    }
    static bool parse_can_id(InfyCANComm& c, uint32_t id, uint8_t& dev, uint8_t& cmd, uint8_t& dst,
                             uint8_t& src) {
        return c.parse_can_id(id, dev, cmd, dst, src);
    }
    static std::vector<uint8_t> float_to_can_bytes(InfyCANComm& c, float v) {
        return c.float_to_can_bytes(v);
    }
    static float can_bytes_to_float(InfyCANComm& c, const uint8_t* b) {
        return c.can_bytes_to_float(b);
    }
    static std::vector<uint8_t> uint32_to_big_endian(InfyCANComm& c, uint32_t v) {
        return c.uint32_to_big_endian(v);
    }
    static uint32_t big_endian_to_uint32(InfyCANComm& c, const uint8_t* b) {
        return c.big_endian_to_uint32(b);
    }
    static bool is_valid_module_addr(InfyCANComm& c, uint8_t a) {
        return c.is_valid_module_addr(a);
    }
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
    }
    static bool initialized(const InfyCANComm& c) { return c.is_initialized_; }
};
