// Helpers for tests that run the project's programs as separate processes
// and read what they wrote: start one (under $ZQN_EMULATOR on a cross
// build), wait for it, read its files, split its lines and its JSON lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

namespace testprograms {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// One JSON object per line; a line that is not one fails the test.
inline std::vector<Json::Value> json_lines(const std::string& text) {
    std::vector<Json::Value> out;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> rd(b.newCharReader());
    for (const std::string& line : lines_of(text)) {
        Json::Value v;
        std::string errs;
        EXPECT_TRUE(rd->parse(line.data(), line.data() + line.size(), &v, &errs))
            << "not one JSON object per line: " << line;
        out.push_back(v);
    }
    return out;
}

// Forks and, in the child, runs `redirect` (which sets up standard input,
// output and error; false when it could not: exit status 126), adds the
// environment additions `env` ("K=V") and executes argv (under
// $ZQN_EMULATOR on a cross build; exit status 127 when execv fails). Returns
// the pid, or -1 after a test failure.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::function<bool()>& redirect) {
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (!redirect()) {
            _exit(126);
        }
        for (const std::string& kv : env) {
            putenv(const_cast<char*>(kv.c_str()));
        }
        std::vector<char*> args;
        const char* emulator = std::getenv("ZQN_EMULATOR");
        if (emulator != nullptr && *emulator != '\0') {
            args.push_back(const_cast<char*>(emulator));
        }
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        _exit(127);
    }
    return pid;
}

// Starts argv with standard input from `in` (or /dev/null) and standard
// output and error into files, plus the environment additions `env`.
inline pid_t start(const std::vector<std::string>& argv, const std::string& in,
                   const std::string& out, const std::string& err,
                   const std::vector<std::string>& env = {}) {
    return spawn(argv, env, [&] {
        int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return i >= 0 && o >= 0 && e >= 0 && dup2(i, 0) >= 0 && dup2(o, 1) >= 0 && dup2(e, 2) >= 0;
    });
}

// Starts argv with standard input and output on the descriptors `in` and
// `out` and standard error into the file `err`.
inline pid_t start_on_fds(const std::vector<std::string>& argv, int in, int out,
                          const std::string& err, const std::vector<std::string>& env = {}) {
    return spawn(argv, env, [&] {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return e >= 0 && dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(e, 2) >= 0;
    });
}

// Waits up to `seconds` for the child to end; returns its exit status, or
// -1 (after killing it) when it did not end in time or was killed.
inline int wait_exit(pid_t pid, double seconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (r < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testprograms
