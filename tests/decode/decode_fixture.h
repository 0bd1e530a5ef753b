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

#include "programs.h"

namespace decodetest {

using namespace testprograms;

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
    std::vector<std::string> argv{ZQN_DECODE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r;
    const pid_t pid = start(argv, in, out, err);
    if (pid < 0) {
        return r;
    }
    r.status = wait_exit(pid, 60);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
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
