// File-system helpers of hmx-sandbox: an fd owner, errors with errno, tree copies that keep
// modes, owners, times, links and special files.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "hmx/unique.h"

namespace hmx::sandbox {

// Why the appliance could not be built (hmx-sandbox then exits with 125).
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SetupError with "what: strerror(errno)".
[[noreturn]] void FailErrno(const std::string &what);
[[noreturn]] void Fail(const std::string &what);

using Fd = hmx::UniqueFd;

std::string JoinPath(std::string_view a, std::string_view b);

// Splits a relative or absolute path into its non-empty components.
std::vector<std::string> SplitPath(std::string_view path);

// lstat that returns false when the path does not exist (or cannot be examined).
bool LStat(const std::string &path, struct stat *st);
bool IsDir(const std::string &path);

// mkdir -p with the given mode for directories it creates.
void MakeDirs(const std::string &path, mode_t mode = 0755);

// Writes a whole file (created or truncated) with the mode.
void WriteFile(const std::string &path, std::string_view contents, mode_t mode = 0644);
// Reads at most `limit` bytes of a file; false when it cannot be opened or read.
bool ReadFile(const std::string &path, std::string *contents, std::size_t limit = 1 << 20);

// Removes a file or a whole tree (without crossing into mounts); missing is fine.
void RemoveTree(const std::string &path);

// Copies one directory entry (file, link, device, FIFO, socket; a directory without its
// contents) from src to dst, keeping mode, owner and times. An existing non-directory dst is
// replaced; an existing directory dst is kept and gets src's attributes.
void CopyEntry(const std::string &src, const std::string &dst, const struct stat &st);

// Copies the attributes (owner, mode, times) of st onto path (without following a link).
void CopyAttributes(const std::string &path, const struct stat &st);

// Walks a tree below root (not crossing into other file systems); calls visit with the path
// relative to root and its lstat for every entry, parents before children. visit returns
// false to skip a directory's contents.
void WalkTree(const std::string &root,
              const std::function<bool(const std::string &rel, const struct stat &st)> &visit);

// Copies the contents of src below dst (created when missing).
void CopyTree(const std::string &src, const std::string &dst);

// Bytes a tree occupies on a fresh file system with 4 KiB blocks (for sizing images).
std::uint64_t TreeFootprint(const std::string &root);

}  // namespace hmx::sandbox
