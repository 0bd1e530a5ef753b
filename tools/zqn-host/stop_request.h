// The host's one stop request: set from any thread (a signal, 'quit', a
// limit, a failed output), seen by the main loop through a pipe it polls.
#pragma once

namespace zqnhost {

// Makes the pipe; false with errno set when pipe2 fails.
bool init_stop_pipe();
// Sets the flag and wakes the main loop; callable from any thread.
void request_stop();
bool stop_requested();
// The pipe's read end, readable once a stop was requested.
int stop_fd();

}  // namespace zqnhost
