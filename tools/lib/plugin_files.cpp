/*
 * Derives a plug-in path by cutting folders off the program's own path, and cuts a version text
 * out of raw file bytes. The caller's exists callback is asked only about the build tree's
 * candidate.
 */
#include "plugin_files.h"

namespace zqntools {

namespace {

// The folder part of `path` ("a/b/c" -> "a/b", "c" -> ".").
std::string folder_of(const std::string& path) {
    size_t p = path.rfind('/');
    if (p == std::string::npos) {
        return ".";
    }
    return p == 0 ? "/" : path.substr(0, p);
}

}  // namespace

std::string default_plugin_path(const std::string& program, const std::string& built_rel,
                                const std::string& installed_rel,
                                const std::function<bool(const std::string&)>& exists) {
    const std::string dir = folder_of(program);
    const bool installed =
        dir == "bin" || (dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/bin") == 0);
    if (!installed && !built_rel.empty()) {
        const std::string built = dir + "/" + built_rel;
        if (exists(built)) {
            return built;
        }
    }
    // <prefix>/bin/zqn-host -> <prefix>
    std::string prefix = folder_of(dir);
    // For /bin/zqn-host the prefix is the root; clearing it avoids a double slash in the result.
    if (prefix == "/") {
        prefix.clear();
    }
    return prefix + "/" + installed_rel;
}

std::string version_text_in(const std::string& bytes) {
    static const std::string marker = "qxrchargerzqn version ";
    size_t p = bytes.find(marker);
    if (p == std::string::npos) {
        return "";
    }
    p += marker.size();
    size_t e = p;
    // A space, a control byte or a non-ASCII byte ends the text, and so does the 64-byte limit if
    // no such byte comes.
    while (e < bytes.size() && e - p < 64 && bytes[e] > 0x20 && bytes[e] < 0x7F) {
        ++e;
    }
    return bytes.substr(p, e - p);
}

}  // namespace zqntools
