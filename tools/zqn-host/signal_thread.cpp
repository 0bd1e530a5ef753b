#include "signal_thread.h"
#include "thread_name.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stop_request.h"

namespace zqnhost {

bool SignalThread::start(std::string& error) {
    if (!init_stop_pipe()) {
        error = std::string("pipe2 failed: ") + std::strerror(errno);
        return false;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
        error = std::string("sigaction(SIGPIPE) failed: ") + std::strerror(errno);
        return false;
    }
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A hang-up (the terminal or the ssh session gone) stops like SIGTERM:
    // the command in progress finishes, the cache is saved. Unless it is
    // ignored already (started under nohup).
    struct sigaction hup;
    if (::sigaction(SIGHUP, nullptr, &hup) != 0) {
        error = std::string("sigaction(SIGHUP) failed: ") + std::strerror(errno);
        return false;
    }
    if (hup.sa_handler != SIG_IGN) {
        sigaddset(&set_, SIGHUP);
    }
    int rc = ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    if (rc != 0) {
        error = std::string("pthread_sigmask failed: ") + std::strerror(rc);
        return false;
    }
    // SIGWINCH (a terminal resized) would interrupt the driver's system
    // calls; nothing here handles it (the live view polls the size).
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    rc = ::pthread_sigmask(SIG_BLOCK, &winch, nullptr);
    if (rc != 0) {
        error = std::string("pthread_sigmask failed: ") + std::strerror(rc);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void SignalThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    exiting_.store(true);
    int rc = ::pthread_kill(thread_.native_handle(), SIGTERM);
    if (rc != 0) {
        std::fprintf(stderr, "zqn-host: pthread_kill failed: %s\n", std::strerror(rc));
        thread_.detach();
        return;
    }
    thread_.join();
}

void SignalThread::run() {
    name_this_thread("zqn-signals");
    while (!exiting_.load()) {
        int sig = 0;
        int rc = ::sigwait(&set_, &sig);
        if (rc != 0) {
            std::fprintf(stderr, "zqn-host: sigwait failed: %s\n", std::strerror(rc));
            return;
        }
        if (!exiting_.load()) {
            request_stop();
        }
    }
}

}  // namespace zqnhost
