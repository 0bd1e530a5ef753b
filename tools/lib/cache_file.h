// The host's cache of the latest published record: a file holding exactly
// the record's 303-byte image, written atomically (a temporary file in the
// same directory, fsync, rename, fsync of the directory) so that a crash or a
// power loss leaves either the old cache or the new one, never a torn file.
// Functions are reentrant; callers that write the same path serialise.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zqntools {

// Writes `len` bytes at `data` to `path` atomically: a new temporary file
// beside it (`path` + ".XXXXXX", created exclusively), fsync, rename. True on success; on failure
// `error` names the failing call and the system's text, the temporary file is removed and `path` is
// unchanged.
bool write_cache_file(const std::string& path, const unsigned char* data, size_t len,
                      std::string& error);

enum class CacheRead {
    Ok,         // `out` holds exactly `expected` bytes
    Missing,    // no file at `path` (nothing cached yet)
    WrongSize,  // the file is shorter or longer than `expected`; `error` says
    Error,      // a system call failed; `error` names it
};

// Reads the cache at `path`, which must hold exactly `expected` bytes and be
// a regular file (anything else is an Error, never waited on). `out` is
// written only on Ok.
CacheRead read_cache_file(const std::string& path, size_t expected, std::vector<unsigned char>& out,
                          std::string& error);

// True when `path` is a regular file (or a symbolic link to one) or does not
// exist; else false with `error` saying what it is ("... is a FIFO, not a
// regular file").
bool cache_path_usable(const std::string& path, std::string& error);

// Removes the temporary files a crashed save left beside `path`: exactly
// `path` + "." + six letters or digits (write_cache_file's pattern), regular
// files owned by this user; nothing else is touched. Their names go into
// `removed`. False with `error` set when the folder cannot be read or a file
// not removed.
bool remove_stale_temps(const std::string& path, std::vector<std::string>& removed,
                        std::string& error);

// An exclusive lock on the cache, held while the object lives: a POSIX
// record lock on `path` + ".lock" (the cache itself is replaced by each save,
// so it cannot hold a lock). Released when the process ends, however.
class CacheLock {
  public:
    CacheLock() = default;
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    // False with `error` set when another process holds it (named by its
    // process id) or a system call failed.
    bool lock(const std::string& path, std::string& error);

  private:
    int fd_ = -1;
};

}  // namespace zqntools
