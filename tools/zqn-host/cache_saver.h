// Writes records to the cache file on its own thread, so disk latency never
// lengthens a polling cycle. save() only queues the newest record (an older
// one not yet written is replaced).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output.h"

namespace zqnhost {

class CacheSaver {
  public:
    CacheSaver(std::string path, Output& out) : path_(std::move(path)), out_(out) {}
    void start();
    // Called on the sampling thread; never blocks on disk.
    void save(const std::vector<unsigned char>& rec);
    // Writes what is still queued, then ends the thread.
    void stop();
    unsigned long saved() const { return saved_.load(); }

  private:
    void run();

    const std::string path_;
    Output& out_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<unsigned char> pending_;
    bool have_pending_ = false;
    bool stopping_ = false;
    std::atomic<unsigned long> saved_{0};
};

}  // namespace zqnhost
