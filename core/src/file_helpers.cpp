// The small file helpers of hmx/file_util.h.
#include "hmx/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hmx/unique.h"

namespace hmx {

bool Exists(const char *path) { return path != nullptr && access(path, F_OK) == 0; }

// Uses lstat, so a symbolic link whose target is missing still counts as existing, unlike Exists,
// which follows the link.
bool ExistsNoFollow(const char *path) {
  struct stat st {};
  return path != nullptr && lstat(path, &st) == 0;
}

bool IsRegularFile(const char *path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char *path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads until end of file and retries reads cut short by a signal. On failure, out keeps the bytes
// read so far.
bool ReadAll(int fd, std::string &out, size_t maxBytes) {
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // The limit is checked before appending. Example with maxBytes 20000 and a 20001-byte file:
    // 16384 + 3617 = 20001 exceeds the limit, so it fails with EFBIG.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool ReadWholeFile(const char *path, std::string &out, size_t maxBytes) {
  out.clear();
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  return ReadAll(fd.get(), out, maxBytes);
}

// Always adds '/', so "a/" joined with "b" gives "a//b".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

}  // namespace hmx
