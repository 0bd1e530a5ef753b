// SIGINT, SIGTERM and SIGHUP become a stop request. They are blocked in every thread
// (threads inherit the mask: start() runs before any other is created) and
// taken by one thread with sigwait, so no system call of the driver is ever
// interrupted by them. SIGPIPE is ignored (a failed write reports EPIPE).
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

namespace zqnhost {

class SignalThread {
  public:
    ~SignalThread() { stop(); }
    bool start(std::string& error);
    // Ends the thread (it waits in sigwait: woken with a signal).
    void stop();

  private:
    void run();

    sigset_t set_;
    std::thread thread_;
    std::atomic<bool> exiting_{false};
};

}  // namespace zqnhost
