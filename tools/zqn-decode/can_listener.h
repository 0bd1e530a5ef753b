// A raw CAN socket that only listens, and outlives its interface: when the
// interface goes down, is removed, or comes back (under a new index after a
// re-plug), it notes the change and goes on reading. It never writes.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqndecode {

struct LinkNote {
    enum What { Down, Gone, Back } what;
    int64_t t_us = 0;
    int ifindex = 0;
};

class CanListener {
  public:
    explicit CanListener(std::string ifname) : ifname_(std::move(ifname)) {}
    ~CanListener();
    CanListener(const CanListener&) = delete;
    CanListener& operator=(const CanListener&) = delete;

    // Binds to the interface (receive stamps on, error frames asked for).
    // False with `error` naming the failed call.
    bool open(std::string& error);

    enum class Got { Frame, Nothing, Failed };
    // Waits up to 50 ms for a frame; `stamp_us` is its receive stamp (0
    // when the stack gave none). Link changes go to notes().
    Got read(struct can_frame& f, int64_t& stamp_us, std::string& error);

    // The link changes seen since the last call.
    std::vector<LinkNote> take_notes();
    int ifindex() const { return ifindex_; }

  private:
    bool bind_socket(int& fd, int& index, std::string& error);
    void probe(int64_t now_us);

    std::string ifname_;
    int fd_ = -1;
    int ifindex_ = 0;
    bool down_ = false, gone_ = false;
    int64_t next_probe_us_ = 0;
    std::vector<LinkNote> notes_;
};

}  // namespace zqndecode
