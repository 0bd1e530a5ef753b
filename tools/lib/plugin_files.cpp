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

namespace {

const std::string kVersionMarker = "qxrchargerzqn version ";
// The longest version text taken after the marker.
const size_t kVersionMax = 64;

}  // namespace

std::string version_text_in(const std::string& bytes) {
    const std::string& marker = kVersionMarker;
    size_t p = bytes.find(marker);
    if (p == std::string::npos) {
        return "";
    }
    p += marker.size();
    size_t e = p;
    while (e < bytes.size() && e - p < kVersionMax && bytes[e] > 0x20 && bytes[e] < 0x7F) {
        ++e;
    }
    return bytes.substr(p, e - p);
}

std::string version_text_in_stream(const std::function<size_t(char*, size_t)>& read, size_t chunk) {
    const size_t m = kVersionMarker.size();
    std::string buf;
    size_t from = 0;  // where the marker may start in `buf`
    for (;;) {
        const size_t had = buf.size();
        buf.resize(had + chunk);
        const size_t n = read(&buf[had], chunk);
        buf.resize(had + n);
        const bool end = n == 0;
        const size_t p = buf.find(kVersionMarker, from);
        if (p != std::string::npos) {
            // The text after it is whole once kVersionMax bytes follow.
            if (end || buf.size() >= p + m + kVersionMax) {
                return version_text_in(buf.substr(p));
            }
            from = p;
            continue;
        }
        if (end) {
            return "";
        }
        // Only the tail that may hold the marker's beginning is kept.
        if (buf.size() >= m) {
            buf.erase(0, buf.size() - (m - 1));
        }
        from = 0;
    }
}

}  // namespace zqntools
