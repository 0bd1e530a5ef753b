// What zqn-host checks before anything starts: the cache path (a regular
// file or absent), its lock (one host per cache) and the temporary files a
// crashed save left; and that no other master polls the bus (the device's
// initialisation switches every module off). Both say on standard error
// what they found.
#pragma once

#include <string>

#include "cache_file.h"

namespace zqnhost {

// False when the host must not start: `status` is its exit status then (2
// for a path that is not a regular file, 1 for a cache in use). `lock`
// holds the cache's lock from now on.
bool take_cache(const std::string& path, zqntools::CacheLock& lock, int& status);

// Listens `seconds` on `ifname` (0: not at all). False when another master
// was heard (or listening failed) and `force` is not given.
bool no_other_master(const std::string& ifname, double seconds, bool force);

}  // namespace zqnhost
