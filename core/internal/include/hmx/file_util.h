// Small file helpers the project's C++ code shares (not part of the C API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hmx {

// Whether something exists at `path`: Exists follows symbolic links (as access(F_OK)),
// ExistsNoFollow does not (a dangling link exists).
bool Exists(const char *path);
bool ExistsNoFollow(const char *path);
// Whether `path` is a regular file / a directory (links followed).
bool IsRegularFile(const char *path);
bool IsDirectory(const char *path);

// QLIBCFileTouch for the entry `name` of the folder open as `dirFd`, never through a symbolic
// link at `name`: a regular file there is left as it is, a missing one is created empty (mode
// 0666 less the umask). A descriptor of the file (read-only; fchmod works on it), or -1 with
// errno set after logging the failure as QLIBCFileTouch does, naming the file `path`. A dirFd
// of -1 is a folder that could not be opened: errno, as that open left it, is the failure.
int TouchAt(int dirFd, const char *name, const char *path);

// The whole content of a file into `out` (replaced). False with errno set when it cannot be
// opened or read, or (EFBIG) when it holds more than `maxBytes`.
bool ReadWholeFile(const char *path, std::string &out, size_t maxBytes = SIZE_MAX);
// Everything that can be read from fd from its current offset to its end (EINTR retried).
bool ReadAll(int fd, std::string &out, size_t maxBytes = SIZE_MAX);

// dir + "/" + name.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace hmx
