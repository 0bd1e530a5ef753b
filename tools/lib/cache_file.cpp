/*
 * Stores a fixed-size record on disk so that a reader sees a whole file, and keeps a second
 * process from using the same cache. Writing fills a temporary file in the target's directory and
 * renames it over the target. Reading opens the target, checks the open descriptor and hands data
 * out only when the length matches. CacheLock works on a separate file. The cleanup function
 * recognises leftovers by name alone and cannot tell a crashed save from a running one, so it must
 * not overlap a save on the same path.
 */
#include "cache_file.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqntools {

namespace {

// Reads errno when called, so the failure paths below build the message before they call close or
// unlink, either of which may overwrite errno.
std::string sys_error(const std::string& call, const std::string& path) {
    return call + "(" + path + ") failed: " + std::strerror(errno);
}

// "/cache" gives "/", "run/cache" gives "run" and a bare "cache" gives ".", so the result can
// always be passed to open or opendir.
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

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    // not_regular compares against this exact text to avoid saying "not a regular file" twice, so
    // both places must change together.
    return "not a regular file";
}

std::string not_regular(const std::string& path, mode_t mode) {
    const std::string kind = kind_of(mode);
    return "cache " + path + " is " + kind +
           (kind == "not a regular file" ? std::string() : ", not a regular file");
}

// write_cache_file's temporary name: `base` + "." + six letters or digits.
bool is_temp_of(const std::string& name, const std::string& base) {
    // The 7 is the dot plus six characters: for base "rec", "rec.a1B2c3" has 3 + 7 = 10. The
    // length test comes first, which keeps the index of the dot in range. A lock file, base +
    // ".lock", is only five longer and never matches.
    if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.') {
        return false;
    }
    for (size_t i = base.size() + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool cache_path_usable(const std::string& path, std::string& error) {
    struct stat st;
    // stat follows symbolic links, so a link is judged by the file it points to.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = sys_error("stat", path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_regular(path, st.st_mode);
        return false;
    }
    return true;
}

bool remove_stale_temps(const std::string& path, std::vector<std::string>& removed,
                        std::string& error) {
    const std::string dir = dir_of(path);
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        error = sys_error("opendir", dir);
        return false;
    }
    const uid_t me = ::geteuid();
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                error = sys_error("readdir", dir);
                ok = false;
            }
            break;
        }
        const std::string name = e->d_name;
        if (!is_temp_of(name, base)) {
            continue;
        }
        struct stat st;
        // Looking the name up relative to the open directory keeps this check and the unlink below
        // in the same directory even if its path is renamed meanwhile. Without following links, a
        // symbolic link shows as a link and fails the regular-file test.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != me) {
            continue;
        }
        // A file that has already vanished is no failure. Any other failure is recorded but the
        // loop goes on, so one stubborn file does not keep the rest; `error` then holds the last
        // failure, and `removed` still lists what was deleted.
        if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) {
            if (errno != ENOENT) {
                error = sys_error("unlink", dir + "/" + name);
                ok = false;
            }
            continue;
        }
        removed.push_back(dir + "/" + name);
    }
    ::closedir(d);
    return ok;
}

CacheLock::~CacheLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Does not wait: the lock is either taken at once or refused. Nothing here deletes the lock file,
// because a process that then created a new one could lock it while the old file was still locked.
bool CacheLock::lock(const std::string& path, std::string& error) {
    const std::string lock_path = path + ".lock";
    // A write lock needs a descriptor open for writing, hence O_RDWR although nothing is written.
    // O_NOFOLLOW makes the open fail if the lock name is a symbolic link.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = sys_error("open", lock_path);
        return false;
    }
    struct flock fl;
    // Zero start and zero length make the lock cover the whole file, including the empty file
    // created here.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        // POSIX allows either of these two codes when another process holds the lock; other codes
        // are real failures.
        if (errno != EAGAIN && errno != EACCES) {
            error = sys_error("fcntl(F_SETLK)", lock_path);
            ::close(fd);
            return false;
        }
        struct flock who;
        std::memset(&who, 0, sizeof who);
        who.l_type = F_WRLCK;
        who.l_whence = SEEK_SET;
        std::string holder = "another process";
        // The holder may have let go since the failed attempt; F_GETLK then reports F_UNLCK and
        // the message keeps the general wording.
        if (::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid > 0) {
            holder = "process " + std::to_string(who.l_pid);
        }
        error = "cache " + path + " is in use by " + holder + " (lock " + lock_path + ")";
        ::close(fd);
        return false;
    }
    // The descriptor stays open because closing it gives up the lock. With POSIX record locks,
    // closing any other descriptor of the lock file in this process would drop it too.
    fd_ = fd;
    return true;
}

bool write_cache_file(const std::string& path, const unsigned char* data, size_t len,
                      std::string& error) {
    // A fresh temporary name beside the cache, created exclusively, so a
    // file or symlink planted under a fixed name is never followed.
    std::string tmp = path + ".XXXXXX";
    // mkostemp replaces the six X's in place, so from here on `tmp` is the real name that the
    // error paths unlink.
    int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        error = sys_error("mkostemp", tmp);
        return false;
    }
    // mkostemp creates the file readable by its owner alone; fchmod opens it to other readers and
    // is not narrowed by the umask.
    if (::fchmod(fd, 0644) != 0) {
        error = sys_error("fchmod", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    size_t done = 0;
    // write may take only part of the data, so the loop continues from `done`. A zero `len` skips
    // it and produces an empty file.
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of zero counts as failure, since retrying it could loop forever.
        if (n <= 0) {
            error = n < 0 ? sys_error("write", tmp) : "write(" + tmp + ") wrote nothing";
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += size_t(n);
    }
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on a file with missing contents.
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
    // Both names lie in the same directory, so rename can swap the file in one step; a reader that
    // already has the old file open keeps reading the old contents.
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
    // O_NONBLOCK: a FIFO planted as the cache never holds the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return CacheRead::Missing;
        }
        error = sys_error("open", path);
        return CacheRead::Error;
    }
    struct stat st;
    // Checks the descriptor rather than the path, so the file tested is the one read even if a
    // save replaces the path in between.
    if (::fstat(fd, &st) != 0) {
        error = sys_error("fstat", path);
        ::close(fd);
        return CacheRead::Error;
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_regular(path, st.st_mode);
        ::close(fd);
        return CacheRead::Error;
    }
    // Read one byte more than expected, so a longer file shows as such.
    std::vector<unsigned char> buf(expected + 1);
    size_t got = 0;
    // With `expected` 303 the buffer has 304 bytes. A 400-byte file stops the loop at 304, a
    // 200-byte file ends it at 200 with a zero read.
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
    // For a longer file the true size is unknown, as reading stopped one byte past `expected`, so
    // the message says "more than 303" instead of giving a count.
    if (got != expected) {
        error = "cache " + path + " holds " + (got > expected ? "more than " : "") +
                std::to_string(got > expected ? expected : got) + " bytes, expected " +
                std::to_string(expected);
        return CacheRead::WrongSize;
    }
    // Drops the spare byte, then swaps; the caller's vector is untouched on every earlier return.
    buf.resize(expected);
    out.swap(buf);
    return CacheRead::Ok;
}

}  // namespace zqntools
