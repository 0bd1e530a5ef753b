/*
 * An atomic flag, never cleared here, paired with a non-blocking pipe whose unread byte wakes a
 * poller.
 */
#include "stop_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace zqnhost {

namespace {
std::atomic<bool> g_stop{false};
int g_stop_pipe[2] = {-1, -1};
}  // namespace

bool init_stop_pipe() {
    return ::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void request_stop() {
    // Stored before the write, so a loop woken by the byte finds it set.
    g_stop.store(true);
    const char c = 's';
    ssize_t n = ::write(g_stop_pipe[1], &c, 1);
    (void)n;  // a full pipe already wakes the loop
}

bool stop_requested() {
    return g_stop.load();
}

int stop_fd() {
    return g_stop_pipe[0];
}

}  // namespace zqnhost
