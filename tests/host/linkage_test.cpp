// qxrchargerzqn.so's linkage, read from its dynamic section and symbol table
// with readelf: it may need only the system's runtime libraries, and it must
// export get_providers under that plain name, and nothing else.
//
// READELF in the environment overrides the readelf the build found (for
// cross builds, the target's).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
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
    std::istringstream in(dynamic);
    std::string line;
    const std::string tag = "Shared library: [";
    while (std::getline(in, line)) {
        const size_t at = line.find(tag);
        const size_t end = line.rfind(']');
        if (line.find("(NEEDED)") != std::string::npos && at != std::string::npos &&
            end != std::string::npos && end > at + tag.size()) {
            needed.push_back(line.substr(at + tag.size(), end - at - tag.size()));
        }
    }
    return needed;
}

// True when lib is <stem>.so, optionally followed by .<digits> parts, for one
// of the stems; a stem ending in '*' takes any further letters, digits, '-'
// and '_' before ".so".
bool is_library(const std::string& lib, const std::vector<std::string>& stems) {
    const size_t so = lib.find(".so");
    if (so == std::string::npos) {
        return false;
    }
    for (size_t i = so + 3; i < lib.size(); ++i) {
        if (!(std::isdigit(static_cast<unsigned char>(lib[i])) || lib[i] == '.')) {
            return false;
        }
    }
    const std::string stem = lib.substr(0, so);
    for (const std::string& s : stems) {
        if (!s.empty() && s.back() == '*') {
            const std::string prefix = s.substr(0, s.size() - 1);
            if (stem.compare(0, prefix.size(), prefix) == 0 &&
                stem.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_", prefix.size()) ==
                    std::string::npos) {
                return true;
            }
        } else if (stem == s) {
            return true;
        }
    }
    return false;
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
    const std::vector<std::string> runtime = {"libc", "libstdc++", "libm", "libgcc_s", "ld-linux*"};
    const std::vector<std::string> sanitizer = {"libasan", "libubsan", "libtsan", "liblsan"};
    for (const std::string& lib : needed) {
        if (ZQN_SANITIZER_BUILD && is_library(lib, sanitizer)) {
            continue;
        }
        EXPECT_TRUE(is_library(lib, runtime))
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
