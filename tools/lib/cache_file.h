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

// Reads the cache at `path`, which must hold exactly `expected` bytes.
// `out` is written only on Ok.
CacheRead read_cache_file(const std::string& path, size_t expected, std::vector<unsigned char>& out,
                          std::string& error);

}  // namespace zqntools
