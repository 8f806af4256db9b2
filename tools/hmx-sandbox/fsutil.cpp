/*
 * Holds the file-system helpers: errors thrown as SetupError, path joining and splitting, mkdir
 * -p, whole-file reads and writes, and tree removal, walking, copying and sizing. WalkTree is the
 * shared traversal: CopyTree calls CopyEntry for each entry it reports and sets directory
 * attributes afterwards, and TreeFootprint sums sizes over it. RemoveTree and WalkTree compare
 * each directory's st_dev with that of the top, so they never descend into a mount below it.
 * ReadFile, LStat, IsDir and RemoveTree report failure by their return value or not at all; the
 * other helpers throw.
 */
#include "fsutil.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace hmx::sandbox {

void FailErrno(const std::string &what) { throw SetupError(what + ": " + std::strerror(errno)); }

void Fail(const std::string &what) { throw SetupError(what); }

// Leading slashes of b are dropped, so b is always appended below a: JoinPath("/a", "/b/c") gives
// "/a/b/c", and an empty b returns a unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (b.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

// Empty components are dropped: "//a/b/" gives {"a", "b"}.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool LStat(const std::string &path, struct stat *st) { return lstat(path.c_str(), st) == 0; }

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeDirs(const std::string &path, mode_t mode) {
  std::string cur = path.front() == '/' ? "/" : "";
  for (const auto &part : SplitPath(path)) {
    cur = JoinPath(cur, part);
    if (mkdir(cur.c_str(), mode) == 0) continue;
    if (errno == EEXIST) {
      if (IsDir(cur)) continue;
      // An existing non-directory is reported as ENOTDIR rather than EEXIST. IsDir follows links,
      // so a link to a directory is accepted.
      errno = ENOTDIR;  // a file (or a link) is in the way
    }
    FailErrno("cannot create directory " + cur);
  }
}

void WriteFile(const std::string &path, std::string_view contents, mode_t mode) {
  // O_NOFOLLOW refuses a link at path; the loop handles short writes.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) FailErrno("cannot create " + path);
  while (!contents.empty()) {
    ssize_t n = write(fd.get(), contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailErrno("cannot write " + path);
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // open's mode is masked by the umask and ignored for an existing file, so the mode is set
  // explicitly.
  if (fchmod(fd.get(), mode) != 0) FailErrno("cannot chmod " + path);
}

bool ReadFile(const std::string &path, std::string *contents, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO from blocking the open. A whole 8 KiB chunk is appended per read, so
  // with limit 4096 the first read can reach 8192 bytes; the resize trims it back to 4096.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  contents->clear();
  char buf[8192];
  while (contents->size() < limit) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    contents->append(buf, static_cast<std::size_t>(n));
  }
  if (contents->size() > limit) contents->resize(limit);
  return true;
}

namespace {

void RemoveAt(int dirfd, const char *name, dev_t dev) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // A directory on another device is a mount point: it is neither entered nor removed. Errors are
  // ignored.
  if (S_ISDIR(st.st_mode) && st.st_dev == dev) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<DIR, int (*)(DIR *)> dir(fdopendir(fd), closedir);
      // fdopendir takes the fd only when it succeeds; otherwise it is closed here and the rmdir
      // below is still tried.
      if (!dir) close(fd);
      while (dir) {
        dirent *e = readdir(dir.get());
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Names resolve through the open directory's fd, not through a path rebuilt from the top.
        RemoveAt(::dirfd(dir.get()), e->d_name, dev);
      }
    }
    unlinkat(dirfd, name, AT_REMOVEDIR);
  } else if (!S_ISDIR(st.st_mode)) {
    unlinkat(dirfd, name, 0);
  }
}

}  // namespace

void RemoveTree(const std::string &path) {
  struct stat st;
  if (!LStat(path, &st)) return;
  // The device is that of path itself, so a path that is a mount point still has its own contents
  // removed.
  RemoveAt(AT_FDCWD, path.c_str(), st.st_dev);
}

void CopyAttributes(const std::string &path, const struct stat &st) {
  // chown clears set-user-id and set-group-id bits, so the mode is set after it. Links are skipped
  // because chmod would follow them. A failed utimensat is ignored.
  if (lchown(path.c_str(), st.st_uid, st.st_gid) != 0) FailErrno("cannot chown " + path);
  if (!S_ISLNK(st.st_mode) && chmod(path.c_str(), st.st_mode & 07777) != 0)
    FailErrno("cannot chmod " + path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

namespace {

void CopyFileData(const std::string &src, const std::string &dst, const struct stat &st) {
  Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) FailErrno("cannot open " + src);
  // Created 0600, so the data is private until CopyEntry sets the final mode.
  Fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) FailErrno("cannot create " + dst);
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n =
        copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
    // copy_file_range cannot cross some file systems; sendfile covers those cases.
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
      n = sendfile(out.get(), in.get(), nullptr, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno("cannot copy " + src + " to " + dst);
    if (n == 0) break;  // the file shrank meanwhile
    left -= n;
  }
}

}  // namespace

void CopyEntry(const std::string &src, const std::string &dst, const struct stat &st) {
  struct stat old;
  if (LStat(dst, &old)) {
    // Directories merge into an existing directory; anything else in the way is removed first.
    if (S_ISDIR(st.st_mode) && S_ISDIR(old.st_mode)) {
      CopyAttributes(dst, st);
      return;
    }
    RemoveTree(dst);
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(dst.c_str(), 0700) != 0) FailErrno("cannot create directory " + dst);
  } else if (S_ISREG(st.st_mode)) {
    CopyFileData(src, dst, st);
  } else if (S_ISLNK(st.st_mode)) {
    // One byte more than st_size fits the target; the string is then cut to the length readlink
    // returned.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(src.c_str(), target.data(), target.size());
    if (n < 0) FailErrno("cannot read link " + src);
    target.resize(static_cast<std::size_t>(n));
    if (symlink(target.c_str(), dst.c_str()) != 0) FailErrno("cannot create link " + dst);
  } else {
    // FIFOs, sockets and device nodes take their type bits from st; the rdev matters only for
    // devices.
    if (mknod(dst.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
      FailErrno("cannot create node " + dst);
  }
  CopyAttributes(dst, st);
}

void WalkTree(const std::string &root,
              const std::function<bool(const std::string &rel, const struct stat &st)> &visit) {
  struct stat top;
  if (!LStat(root, &top)) FailErrno("cannot examine " + root);
  // Directories are entered once their own entry was visited; an explicit stack keeps deep
  // trees off the call stack.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string dir_path = rel.empty() ? root : JoinPath(root, rel);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(dir_path.c_str()), closedir);
    if (!dir) FailErrno("cannot read directory " + dir_path);
    std::vector<std::string> names;
    while (dirent *e = readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    dir.reset();
    std::vector<std::string> subdirs;
    for (const auto &name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (!LStat(JoinPath(root, child), &st)) continue;  // vanished
      bool enter = visit(child, st);
      // A directory is entered only when visit returns true and it lies on the same device as
      // root; mount points are visited but not entered.
      if (enter && S_ISDIR(st.st_mode) && st.st_dev == top.st_dev) subdirs.push_back(child);
    }
    // Reverse so that the stack pops them in directory order.
    pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
  }
}

void CopyTree(const std::string &src, const std::string &dst) {
  struct stat st;
  if (!LStat(src, &st)) FailErrno("cannot examine " + src);
  MakeDirs(dst);
  std::vector<std::pair<std::string, struct stat>> dirs;
  WalkTree(src, [&](const std::string &rel, const struct stat &entry) {
    CopyEntry(JoinPath(src, rel), JoinPath(dst, rel), entry);
    if (S_ISDIR(entry.st_mode)) dirs.emplace_back(rel, entry);
    return true;
  });
  // Directory times change while their contents are copied: set them last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    CopyAttributes(JoinPath(dst, it->first), it->second);
}

std::uint64_t TreeFootprint(const std::string &root) {
  std::uint64_t bytes = 4096;
  WalkTree(root, [&](const std::string &, const struct stat &st) {
    std::uint64_t size =
        S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Example: a tree with one 5000-byte file gives 4096 + (8192 + 4096) = 16384 bytes.
    // Directories and special files add 4096 each, and each hard-linked name is counted again.
    bytes += (size + 4095) / 4096 * 4096 + 4096;  // data blocks plus one for the inode/entry
    return true;
  });
  return bytes;
}

}  // namespace hmx::sandbox
