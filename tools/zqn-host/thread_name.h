// A name for the calling thread, as top -H, ps -L and /proc/PID/task/*/comm
// show it (at most 15 characters). Failing to set it changes nothing else.
#pragma once

#include <pthread.h>

namespace zqnhost {

inline void name_this_thread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace zqnhost
