#include "cache_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqntools {

namespace {

std::string sys_error(const std::string& call, const std::string& path) {
    return call + "(" + path + ") failed: " + std::strerror(errno);
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

}  // namespace

bool write_cache_file(const std::string& path, const unsigned char* data, size_t len,
                      std::string& error) {
    // A fresh temporary name beside the cache, created exclusively, so a
    // file or symlink planted under a fixed name is never followed.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        error = sys_error("mkostemp", tmp);
        return false;
    }
    if (::fchmod(fd, 0644) != 0) {
        error = sys_error("fchmod", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? sys_error("write", tmp) : "write(" + tmp + ") wrote nothing";
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0) {
        error = sys_error("fsync", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = sys_error("close", tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "rename(" + tmp + ", " + path + ") failed: " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const std::string dir = dir_of(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        error = sys_error("open", dir);
        return false;
    }
    if (::fsync(dfd) != 0) {
        error = sys_error("fsync", dir);
        ::close(dfd);
        return false;
    }
    if (::close(dfd) != 0) {
        error = sys_error("close", dir);
        return false;
    }
    return true;
}

CacheRead read_cache_file(const std::string& path, size_t expected, std::vector<unsigned char>& out,
                          std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return CacheRead::Missing;
        }
        error = sys_error("open", path);
        return CacheRead::Error;
    }
    // Read one byte more than expected, so a longer file shows as such.
    std::vector<unsigned char> buf(expected + 1);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = sys_error("read", path);
            ::close(fd);
            return CacheRead::Error;
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    if (::close(fd) != 0) {
        error = sys_error("close", path);
        return CacheRead::Error;
    }
    if (got != expected) {
        error = "cache " + path + " holds " + (got > expected ? "more than " : "") +
                std::to_string(got > expected ? expected : got) + " bytes, expected " +
                std::to_string(expected);
        return CacheRead::WrongSize;
    }
    buf.resize(expected);
    out.swap(buf);
    return CacheRead::Ok;
}

}  // namespace zqntools
