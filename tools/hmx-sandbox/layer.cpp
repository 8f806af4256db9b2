/*
 * Builds the fixture layer by resolving each appliance path the way the merged overlay would see
 * it, then writing into the fixture layer, the /dev directory or the /proc/sys/kernel directory.
 * Resolve walks a path one component at a time and asks LinkTarget about each prefix. LinkTarget
 * looks in the fixture layer first and falls back to the host root unless a whiteout or an opaque
 * directory above hides it. Place turns a resolved path into a storage path and creates its
 * parents, through EnsureDir for the fixture layer. The public writers call Place, clear what is
 * there, then create their entry. Whiteouts are character devices 0:0, and opaque directories
 * carry trusted.overlay.opaque set to "y".
 */
#include "layer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fsutil.h"

namespace hmx::sandbox {
namespace {

// Bound on symbolic links followed in one Resolve call, so a link cycle ends in Fail instead of
// looping.
constexpr int kMaxLinks = 40;

// The overlay whiteout form: a character device whose device number is 0.
bool IsWhiteout(const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// Joins components with "/" and no leading slash, so {"usr","bin"} gives "usr/bin" and an empty
// list gives "", the appliance root.
std::string Join(const std::vector<std::string> &parts) {
  std::string out;
  for (const auto &p : parts) out = out.empty() ? p : out + "/" + p;
  return out;
}

// Only a one-byte value "y" counts; a missing attribute, an error or a longer value all give
// false.
bool IsOpaque(const std::string &dir) {
  char value[4];
  ssize_t n = lgetxattr(dir.c_str(), "trusted.overlay.opaque", value, sizeof value);
  return n == 1 && value[0] == 'y';
}

}  // namespace

FixtureLayer::FixtureLayer(std::string lower, std::string hostroot, std::string dev,
                           std::string kernel)
    : lower_(std::move(lower)),
      hostroot_(std::move(hostroot)),
      dev_(std::move(dev)),
      kernel_(std::move(kernel)) {}

// Returns true, with the link text in *target, only when the entry the merged view shows at rel is
// a symbolic link. An entry in the fixture layer decides alone, so a whiteout or a non-link there
// gives false even when the host has a link.
bool FixtureLayer::LinkTarget(const std::string &rel, std::string *target) const {
  auto read_link = [&](const std::string &path, const struct stat &st) {
    // The lstat size plus one leaves room for the text; the string is then cut to the byte count
    // readlink returns, since readlink adds no terminator.
    target->assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target->data(), target->size());
    if (n < 0) return false;
    target->resize(static_cast<std::size_t>(n));
    return true;
  };
  struct stat st;
  std::string mine = JoinPath(lower_, rel);
  if (LStat(mine, &st)) return !IsWhiteout(st) && S_ISLNK(st.st_mode) && read_link(mine, st);
  // The host's entry shows through unless a directory above it is opaque or whited out in the
  // fixture layer.
  auto parts = SplitPath(rel);
  std::string prefix;
  // Checks every proper ancestor of rel, shortest first; the last component needs no check because
  // it was just found absent in the fixture layer.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix = JoinPath(prefix, parts[i]);
    std::string dir = JoinPath(lower_, prefix);
    if (LStat(dir, &st) && (IsWhiteout(st) || (S_ISDIR(st.st_mode) && IsOpaque(dir)))) return false;
  }
  std::string host = JoinPath(hostroot_, rel);
  return LStat(host, &st) && S_ISLNK(st.st_mode) && read_link(host, st);
}

std::string FixtureLayer::Resolve(const std::string &rel, bool follow_last) const {
  std::vector<std::string> todo = SplitPath(rel);
  std::reverse(todo.begin(), todo.end());
  std::vector<std::string> done;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    // With follow_last false the final component is kept as it is, so a link there is itself the
    // entry being named.
    if (todo.empty() && !follow_last) break;
    std::string target;
    if (!LinkTarget(Join(done), &target)) continue;
    if (++links > kMaxLinks) Fail("too many levels of symbolic links in /" + rel);
    done.pop_back();
    // An absolute target restarts from the appliance root, never from the host's /.
    if (!target.empty() && target.front() == '/') done.clear();
    auto more = SplitPath(target);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return Join(done);
}

// Creates each component of canonical in the fixture layer, top down, and keeps directories that
// already exist. canonical must already be resolved, because components are not checked for links
// here.
void FixtureLayer::EnsureDir(const std::string &canonical) {
  std::string rel;
  for (const auto &part : SplitPath(canonical)) {
    rel = JoinPath(rel, part);
    std::string mine = JoinPath(lower_, rel);
    struct stat st;
    if (LStat(mine, &st)) {
      if (S_ISDIR(st.st_mode)) continue;
      RemoveTree(mine);  // a whiteout or a file of an earlier fixture
    }
    struct stat host;
    // The host is looked up before mkdir so that attributes come from the host directory at the
    // same path.
    bool host_dir = LStat(JoinPath(hostroot_, rel), &host) && S_ISDIR(host.st_mode);
    if (mkdir(mine.c_str(), 0755) != 0) FailErrno("cannot create " + mine);
    // A directory that merges with the host's keeps the host's attributes.
    if (host_dir) CopyAttributes(mine, host);
  }
}

// Resolves rel without following its last component, then routes it by its first component: "dev"
// to dev_, "proc/sys/kernel/..." to kernel_, and everything else to the fixture layer.
std::string FixtureLayer::Place(const std::string &rel) {
  std::string canonical = Resolve(rel, false);
  auto parts = SplitPath(canonical);
  if (parts.empty()) Fail("cannot place the appliance root itself");
  if (parts[0] == "dev") {
    std::string path = JoinPath(dev_, canonical.substr(3));
    std::string parent = path.substr(0, path.rfind('/'));
    MakeDirs(parent);
    return path;
  }
  if (parts[0] == "proc") {
    // E.g. "proc/sys/kernel/hostname" gives sub "hostname"; "proc/sys/kernel" alone has only three
    // parts and fails.
    if (parts.size() < 4 || parts[1] != "sys" || parts[2] != "kernel")
      Fail("/" + canonical + ": only files of /proc/sys/kernel can be given");
    std::string sub = Join(std::vector<std::string>(parts.begin() + 3, parts.end()));
    std::string path = JoinPath(kernel_, sub);
    MakeDirs(path.substr(0, path.rfind('/')));
    return path;
  }
  // Only the parent directories are made; the entry itself is left to the caller.
  EnsureDir(Join(std::vector<std::string>(parts.begin(), parts.end() - 1)));
  return JoinPath(lower_, canonical);
}

void FixtureLayer::MakeOpaqueDir(const std::string &rel, mode_t mode) {
  std::string path = Place(rel);
  // Anything already at the spot, an earlier whiteout included, goes first. The chmod after mkdir
  // sets the mode exactly, since mkdir's mode is reduced by the umask.
  RemoveTree(path);
  if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
    FailErrno("cannot create " + path);
  if (lsetxattr(path.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
    FailErrno("cannot mark " + path + " opaque");
}

// Unlike Place, this follows the last component too, so a link to a directory yields the directory
// it points to.
std::string FixtureLayer::MakeDir(const std::string &rel) {
  std::string canonical = Resolve(rel, true);
  EnsureDir(canonical);
  return canonical;
}

void FixtureLayer::WriteFile(const std::string &rel, std::string_view contents, mode_t mode) {
  std::string path = Place(rel);
  RemoveTree(path);
  sandbox::WriteFile(path, contents, mode);
}

void FixtureLayer::CopyFile(const std::string &host_path, const std::string &rel, mode_t mode) {
  struct stat st;
  // stat follows links, so a link at host_path copies what it points to. The host path is checked
  // before anything is placed.
  if (stat(host_path.c_str(), &st) != 0) FailErrno("cannot examine " + host_path);
  std::string path = Place(rel);
  CopyEntry(host_path, path, st);
  // Sets the requested mode whatever mode CopyEntry left on the copy.
  if (chmod(path.c_str(), mode) != 0) FailErrno("cannot chmod " + path);
}

// After clearing the spot, a whiteout is made only when the path lies in the fixture layer and the
// host has an entry there. For /dev, for /proc/sys/kernel and for paths the host lacks, removing
// is enough.
void FixtureLayer::MakeAbsent(const std::string &rel) {
  std::string path = Place(rel);
  RemoveTree(path);
  struct stat st;
  std::string canonical = Resolve(rel, false);
  if (path.rfind(lower_, 0) == 0 && LStat(JoinPath(hostroot_, canonical), &st)) {
    if (mknod(path.c_str(), S_IFCHR | 0, makedev(0, 0)) != 0)
      FailErrno("cannot hide /" + canonical);
  }
}

// Merges each entry of src into the appliance at its resolved path. A directory the host also has
// becomes a plain fixture-layer directory, so host content still shows through. Other directories
// are copied with CopyEntry, and non-directories go through Place.
void FixtureLayer::CopyTreeIn(const std::string &src) {
  if (!IsDir(src)) Fail("--root " + src + ": not a directory");
  WalkTree(src, [&](const std::string &rel, const struct stat &st) {
    if (S_ISDIR(st.st_mode)) {
      std::string canonical = Resolve(rel, true);
      auto parts = SplitPath(canonical);
      if (!parts.empty() && (parts[0] == "dev" || parts[0] == "proc")) {
        // Directories there are made on demand by Place.
        return true;
      }
      struct stat host;
      if (LStat(JoinPath(hostroot_, canonical), &host) && S_ISDIR(host.st_mode)) {
        EnsureDir(canonical);
        return true;
      }
      EnsureDir(Join(std::vector<std::string>(parts.begin(), parts.end() - 1)));
      CopyEntry(JoinPath(src, rel), JoinPath(lower_, canonical), st);
      return true;
    }
    CopyEntry(JoinPath(src, rel), Place(rel), st);
    return true;
  });
}

}  // namespace hmx::sandbox
