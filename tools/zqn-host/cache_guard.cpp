#include "cache_guard.h"

#include <cstdio>
#include <vector>

#include "master_check.h"

namespace zqnhost {

using zqntools::CacheLock;

// Before anything starts: the cache path, its lock and the temporary files
// of a crashed save. False when the host must not start (`status` set).
bool take_cache(const std::string& path, CacheLock& lock, int& status) {
    std::string error;
    if (!zqntools::cache_path_usable(path, error)) {
        std::fprintf(stderr, "zqn-host: %s; not starting\n", error.c_str());
        status = 2;
        return false;
    }
    if (!lock.lock(path, error)) {
        std::fprintf(stderr, "zqn-host: %s; not starting\n", error.c_str());
        status = 1;
        return false;
    }
    std::vector<std::string> removed;
    bool ok = zqntools::remove_stale_temps(path, removed, error);
    for (const std::string& f : removed) {
        std::fprintf(stderr, "zqn-host: removed %s (left by a save that did not finish)\n",
                     f.c_str());
    }
    if (!ok) {
        std::fprintf(stderr, "zqn-host: %s\n", error.c_str());
    }
    return true;
}

// Listens for another master before the device's start switches every
// module off. False when the host must not start.
bool no_other_master(const std::string& ifname, double seconds, bool force) {
    if (seconds <= 0.0) {
        return true;
    }
    std::fprintf(stderr, "zqn-host: listening %g s on %s for another master\n", seconds,
                 ifname.c_str());
    MasterHeard heard;
    std::string error;
    std::string why;
    if (!listen_for_master(ifname, seconds, heard, error)) {
        why = "cannot listen for another master: " + error;
    } else if (heard.requests > 0) {
        why = master_text(ifname, seconds, heard);
    } else {
        return true;
    }
    std::fprintf(stderr, "zqn-host: %s; %s\n", why.c_str(),
                 force ? "starting anyway (--force)" : "not starting. --force starts anyway");
    return force;
}

}  // namespace zqnhost
