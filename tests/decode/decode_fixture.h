// Runs zqn-decode as a program and reads what it wrote: the decoder's
// tests look at its output as a person or a script would.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

namespace decodetest {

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

// A fresh temporary folder, removed again when the test passed.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zqn-decode-test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = tmpl;
    }
    ~TempDir() {
        if (!::testing::Test::HasFailure() &&
            std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << path_;
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct Outcome {
    int status = -1;
    std::string out, err;
};

// zqn-decode with `args`, standard input from `in` (or /dev/null); waits
// for it to end.
inline Outcome run_decode(const std::vector<std::string>& args, const std::string& in = "") {
    TempDir dir;
    const std::string out = dir.path() + "/out", err = dir.path() + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(126);
        }
        std::vector<char*> argv;
        const char* emulator = std::getenv("ZQN_EMULATOR");
        if (emulator != nullptr && *emulator != '\0') {
            argv.push_back(const_cast<char*>(emulator));
        }
        argv.push_back(const_cast<char*>(ZQN_DECODE_BIN));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome r;
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        ADD_FAILURE() << "could not run " << ZQN_DECODE_BIN;
        return r;
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// One JSON object per line.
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

inline std::vector<Json::Value> of_type(const std::vector<Json::Value>& all, const char* type) {
    std::vector<Json::Value> out;
    for (const Json::Value& v : all) {
        if (v["type"].asString() == type) {
            out.push_back(v);
        }
    }
    return out;
}

inline bool has_mark(const Json::Value& frame, const std::string& mark) {
    for (const Json::Value& m : frame["marks"]) {
        if (m.asString() == mark) {
            return true;
        }
    }
    return false;
}

inline std::string marks_of(const Json::Value& frame) {
    std::string s;
    for (const Json::Value& m : frame["marks"]) {
        s += (s.empty() ? "" : ",") + m.asString();
    }
    return s;
}

}  // namespace decodetest
