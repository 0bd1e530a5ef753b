/*
 * Hands records over through a one-slot mailbox guarded by mu_: save() fills it, run() empties it
 * and writes the file with the mutex released.
 */
#include "cache_saver.h"
#include "thread_name.h"

#include "cache_file.h"

namespace zqnhost {

void CacheSaver::start() {
    thread_ = std::thread([this] { run(); });
}

void CacheSaver::save(const std::vector<unsigned char>& rec) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        pending_ = rec;
        have_pending_ = true;
    }
    cv_.notify_one();
}

void CacheSaver::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    // Not joinable when start() never ran or an earlier stop() already joined.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void CacheSaver::run() {
    name_this_thread("zqn-cache");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return have_pending_ || stopping_; });
        // Tested before stopping_, so a record queued ahead of stop() is still written before the
        // thread ends.
        if (have_pending_) {
            std::vector<unsigned char> rec;
            rec.swap(pending_);
            have_pending_ = false;
            lock.unlock();
            std::string error;
            if (zqntools::write_cache_file(path_, rec.data(), rec.size(), error)) {
                saved_.fetch_add(1);
                out_.note("zqn-host: record saved to cache " + path_);
            } else {
                out_.note("zqn-host: saving the cache failed: " + error);
            }
            // The flags need the mutex again; a record queued during the write makes the next wait
            // return at once.
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
    }
}

}  // namespace zqnhost
