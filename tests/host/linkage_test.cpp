// qxrchargerzqn.so's linkage, read from its dynamic section and symbol table
// with readelf: it may need only the system's runtime libraries, and it must
// export get_providers under that plain name, and nothing else.
//
// READELF in the environment overrides the readelf the build found (for
// cross builds, the target's).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readelf_program() {
    const char* env = std::getenv("READELF");
    return env != nullptr && *env != '\0' ? env : ZQN_READELF;
}

// Runs readelf with args on the plug-in; fails the test unless it exits 0.
std::string readelf(const std::string& args) {
    const std::string cmd = "'" + readelf_program() + "' " + args + " '" + QXR_PLUGIN + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "popen " << cmd;
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << cmd << " failed:\n"
        << out;
    return out;
}

std::vector<std::string> needed_entries(const std::string& dynamic) {
    std::vector<std::string> needed;
    const std::regex re(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), re), end; it != end; ++it) {
        needed.push_back((*it)[1]);
    }
    return needed;
}

struct DynSym {
    std::string type, bind, vis, ndx, name;
};

std::vector<DynSym> dyn_syms(const std::string& table) {
    std::vector<DynSym> syms;
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, value, size;
        DynSym s;
        if (!(f >> num >> value >> size >> s.type >> s.bind >> s.vis >> s.ndx >> s.name) ||
            num.empty() || num.back() != ':' || num == "Num:") {
            continue;
        }
        syms.push_back(s);
    }
    return syms;
}

}  // namespace

TEST(PluginLinkage, NeedsOnlyTheRuntimeLibraries) {
    const std::vector<std::string> needed = needed_entries(readelf("-d -W"));
    ASSERT_FALSE(needed.empty()) << "no NEEDED entries read: is " << QXR_PLUGIN << " a library?";
    const std::regex runtime(
        R"((libc|libstdc\+\+|libm|libgcc_s)\.so(\.[0-9]+)*|ld-linux[-_a-z0-9]*\.so(\.[0-9]+)*)");
    const std::regex sanitizer(R"(lib(asan|ubsan|tsan|lsan)\.so(\.[0-9]+)*)");
    for (const std::string& lib : needed) {
        if (ZQN_SANITIZER_BUILD && std::regex_match(lib, sanitizer)) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(lib, runtime))
            << "NEEDED " << lib << ": the plug-in must take it from the host process instead";
    }
}

TEST(PluginLinkage, ExportsOnlyAnUndecoratedGetProviders) {
    const std::vector<DynSym> syms = dyn_syms(readelf("--dyn-syms -W"));
    ASSERT_FALSE(syms.empty());
    std::set<std::string> exported;
    bool entry = false;
    for (const DynSym& s : syms) {
        if (s.ndx == "UND" || s.bind == "LOCAL" || s.vis == "HIDDEN" || s.vis == "INTERNAL") {
            continue;
        }
        exported.insert(s.name);
        if (s.name == "get_providers") {
            entry = s.type == "FUNC" && s.bind == "GLOBAL" && s.vis == "DEFAULT";
        }
    }
    EXPECT_TRUE(entry) << "no exported function named get_providers";
    EXPECT_EQ(exported, std::set<std::string>{"get_providers"})
        << "only the entry may be exported (a decorated or versioned name does not count)";
    // The framework's symbols stay unresolved: a device base function is
    // imported, not carried along.
    bool imports_framework = false;
    for (const DynSym& s : syms) {
        imports_framework |= s.ndx == "UND" && s.name.find("TVXVDevice") != std::string::npos;
    }
    EXPECT_TRUE(imports_framework) << "the framework's classes must come from the host";
}
