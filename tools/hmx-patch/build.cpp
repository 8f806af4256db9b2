// hmx-patch build: lays out an unpacked upgrade patch.
//
// Every input is copied by content (a symbolic link is followed; one that cannot be followed is
// an error) into a temporary folder beside the output, ".NAME.hmx-patch-XXXXXX". Only when the
// whole patch is there, synced and checked by the updater's own readers is the folder renamed
// into place; a build that fails or is killed never leaves a folder that looks like a patch. A
// build stopped with SIGINT, SIGTERM or SIGHUP also ends its helpers (tar, xz) and removes its
// temporary folder before it ends by that signal. An existing output folder must be empty, or is
// replaced as a whole with --force.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <getopt.h>

#include "hmx/file_write.h"
#include "hmx/process.h"
#include "hmx/stop_signals.h"
#include "hmx/unique.h"
#include "patch_tool.h"
#include "updater/boot_media.h"
#include "updater/version.h"

namespace fs = std::filesystem;

namespace hmxpatch {
namespace {

constexpr char kTarProgram[] = "/bin/tar";
constexpr char kXzProgram[] = "/usr/bin/xz";
// Blocks of the system archive: each is decompressed on a thread of its own (xz -T0), so a
// 256 MiB archive has about 32 of them; 8 MiB is also the dictionary of the default level.
constexpr char kXzBlockSize[] = "--block-size=8MiB";
constexpr int kDefaultXzLevel = 6;
constexpr size_t kVersionMax = 64u << 10;

const char *const kBuildUsage =
    "usage: hmx-patch build --out DIR --version FILE --image NAME=PATH...\n"
    "                       [--hda1 PATH | --system PATH [--xz-level N]] [--packages DIR]\n"
    "                       [--indexdb PATH] [--bios DIR] [--updater PATH] [--force]\n"
    "                       [--incomplete]\n"
    "Lays out an unpacked upgrade patch in DIR, which must be new or empty (--force replaces a\n"
    "folder that holds something). The patch is written into a temporary folder beside DIR and\n"
    "renamed into place when complete. Inputs are copied by content (links are followed; the\n"
    "holes of sparse files stay holes).\n"
    "  --version FILE     the patch's \"VERSION\"; it must hold every key the updater reads\n"
    "                     (unique, majorversion, minorversion, buildphase, buildnumber,\n"
    "                     extractsize, packageextractsize, indexdbextractsize)\n"
    "  --image NAME=PATH  a boot image; NAME is zImage, rd.gz, grub_cksum.zova (all three\n"
    "                     needed) or vender\n"
    "  --hda1 PATH        a ready-made system archive \"hda1.tgz\" (xz), used as it is\n"
    "  --system PATH      a system folder or tar archive, compressed into \"hda1.tgz\" with\n"
    "                     multi-threaded xz in 8 MiB blocks (decompressed on several threads)\n"
    "  --xz-level N       xz level for --system (0-9, default 6)\n"
    "  --packages DIR     copied as \"packages\"\n"
    "  --indexdb PATH     copied as \"indexdb.tgz\"\n"
    "  --bios DIR         every file of DIR (image, flash utility, kernel modules)\n"
    "  --updater PATH     the updater program, executable (default: the \"updater\" beside\n"
    "                     hmx-patch)\n"
    "  --incomplete       allow a patch without a required image, the updater or the BIOS\n"
    "                     files (to try the updater's refusals)\n"
    "Then writes \"checksum.zova\": a data line per boot file and the trailer.\n"
    "Stopped with SIGINT, SIGTERM or SIGHUP it ends tar and xz, removes the temporary folder\n"
    "and ends by that signal.\n"
    "Exit status: 0 built; 1 an input or the output is refused, or a file cannot be written;\n"
    "2 usage error.\n";

// A stop asked for with SIGINT, SIGTERM or SIGHUP: the build ends at its next step.
volatile sig_atomic_t gStopSignal = 0;
void OnStopSignal(int sig) { gStopSignal = sig; }
bool Stopped() { return gStopSignal != 0; }

void CatchStopSignals() { hmx::CatchStopSignals(OnStopSignal); }

int Usage(const char *fmt, const char *arg = "") {
  Error(fmt, arg);
  std::fputs(kBuildUsage, stderr);
  return kExitUsage;
}

struct Options {
  std::string out, version, hda1, system, packages, indexdb, bios, updater;
  std::map<std::string, std::string> images;
  int xzLevel = kDefaultXzLevel;
  bool force = false;
  bool incomplete = false;
};

// An input opened for reading, following links, with its status.
struct Input {
  hmx::UniqueFd fd;
  struct stat st {};
};

// Opens `path` without blocking on a FIFO. False with the reason printed.
bool OpenInput(const std::string &path, Input *in) {
  in->fd.Reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in->fd.valid()) {
    const int err = errno;
    struct stat lst {};
    if (err == ENOENT && lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      Error("%s: a symbolic link that cannot be followed", path.c_str());
    else if (err == ELOOP)
      Error("%s: a loop of symbolic links", path.c_str());
    else
      Error("%s: %s", path.c_str(), std::strerror(err));
    return false;
  }
  if (fstat(in->fd.get(), &in->st) != 0) {
    Error("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  int flags = fcntl(in->fd.get(), F_GETFL);
  if (flags >= 0) fcntl(in->fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool OpenFileInput(const std::string &path, Input *in) {
  if (!OpenInput(path, in)) return false;
  if (S_ISDIR(in->st.st_mode)) {
    Error("%s: is a folder, not a file", path.c_str());
    return false;
  }
  if (!S_ISREG(in->st.st_mode)) {
    Error("%s: is not a regular file (a FIFO, device or socket)", path.c_str());
    return false;
  }
  return true;
}

// Copies the open regular file to `dst`, a new file (mode: the source's permission bits, at
// least owner read and write).
bool CopyContent(const Input &in, const std::string &from, const std::string &dst) {
  const mode_t mode = (in.st.st_mode & 0777) | 0600;
  hmx::UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) {
    Error("%s: %s", dst.c_str(),
          errno == EEXIST ? "two inputs give the patch this name" : std::strerror(errno));
    return false;
  }
  if (fchmod(out.get(), mode) != 0) {
    Error("%s: %s", dst.c_str(), std::strerror(errno));
    return false;
  }
  // The holes of a sparse input stay holes: each piece of data is copied at its place, the holes
  // between are skipped in both files, and the size is set at the end. (A file system that
  // cannot tell holes has the whole file as one piece of data.)
  bool fallback = false;
  for (;;) {
    if (Stopped()) return false;
    size_t chunk = 64 << 20;
    if (const off_t at = lseek(in.fd.get(), 0, SEEK_CUR); at >= 0) {
      off_t data = lseek(in.fd.get(), at, SEEK_DATA);
      if (data < 0) data = errno == ENXIO ? std::max<off_t>(at, in.st.st_size) : at;
      const off_t hole = lseek(in.fd.get(), data, SEEK_HOLE);
      if (hole > data) chunk = static_cast<size_t>(std::min<off_t>(hole - data, chunk));
      if (lseek(in.fd.get(), data, SEEK_SET) != data || lseek(out.get(), data, SEEK_SET) != data) {
        Error("copy %s to %s: %s", from.c_str(), dst.c_str(), std::strerror(errno));
        return false;
      }
    }
    ssize_t n = fallback ? 0 : copy_file_range(in.fd.get(), nullptr, out.get(), nullptr, chunk, 0);
    if (!fallback && n < 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      fallback = true;  // file systems that cannot copy in the kernel: read and write
      continue;
    }
    if (fallback) {
      static thread_local std::vector<char> buf(1 << 20);
      n = read(in.fd.get(), buf.data(), std::min(buf.size(), chunk));
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            Error("%s: %s", dst.c_str(), std::strerror(errno));
            return false;
          }
          done += w;
        }
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error("copy %s to %s: %s", from.c_str(), dst.c_str(), std::strerror(errno));
      return false;
    }
    if (n == 0) break;
  }
  // Holes at the end: the size the input had.
  struct stat written {};
  if (const off_t end = lseek(in.fd.get(), 0, SEEK_CUR);
      end >= 0 && fstat(out.get(), &written) == 0 && written.st_size < end &&
      ftruncate(out.get(), end) != 0) {
    Error("%s: %s", dst.c_str(), std::strerror(errno));
    return false;
  }
  if (close(out.release()) != 0) {
    Error("%s: %s", dst.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool CopyFile(const std::string &from, const std::string &dst) {
  Input in;
  return OpenFileInput(from, &in) && CopyContent(in, from, dst);
}

using DirId = std::pair<dev_t, ino_t>;

// Copies a folder's content, following links; `open` holds the folders being copied (a link
// back to one of them is a loop), `output` the temporary folder (an input must not hold it).
bool CopyTree(const std::string &from, const std::string &dst, std::set<DirId> &open,
              const DirId &output) {
  if (Stopped()) return false;
  Input in;
  if (!OpenInput(from, &in)) return false;
  if (!S_ISDIR(in.st.st_mode)) {
    if (S_ISREG(in.st.st_mode)) return CopyContent(in, from, dst);
    Error("%s: is not a regular file (a FIFO, device or socket)", from.c_str());
    return false;
  }
  const DirId id{in.st.st_dev, in.st.st_ino};
  if (id == output) {
    Error("%s: leads to the output folder being built; an input must not hold the output",
          from.c_str());
    return false;
  }
  if (!open.insert(id).second) {
    Error("%s: a symbolic link loops back to a folder above it", from.c_str());
    return false;
  }
  if (mkdir(dst.c_str(), (in.st.st_mode & 0777) | 0700) != 0) {
    Error("%s: %s", dst.c_str(),
          errno == EEXIST ? "two inputs give the patch this name" : std::strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  {
    DIR *d = fdopendir(in.fd.release());
    if (d == nullptr) {
      Error("%s: %s", from.c_str(), std::strerror(errno));
      return false;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    while (dirent *e = readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto &n : names)
    if (!CopyTree(from + "/" + n, dst + "/" + n, open, output)) return false;
  open.erase(id);
  return true;
}

// The first block of a tar archive carries "ustar" at offset 257.
bool LooksLikeTar(int fd) {
  char header[512];
  ssize_t n = pread(fd, header, sizeof(header), 0);
  return n == static_cast<ssize_t>(sizeof(header)) && std::memcmp(header + 257, "ustar", 5) == 0;
}

bool LooksLikeXz(int fd) {
  unsigned char magic[6];
  static const unsigned char kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  return pread(fd, magic, sizeof(magic), 0) == static_cast<ssize_t>(sizeof(magic)) &&
         std::memcmp(magic, kXzMagic, sizeof(magic)) == 0;
}

bool Ran(const hmx::RunResult &r, const char *what) {
  if (r.ok()) return true;
  if (!r.started)
    Error("%s could not be started", what);
  else if (r.signal != 0)
    Error("%s was ended by signal %d", what, r.signal);
  else
    Error("%s failed (exit status %d)", what, r.exitCode);
  return false;
}

// Waits for a helper program. A stop request ends the wait; the Child then ends the helper's
// process group (tar with its xz) as it goes.
bool Finish(hmx::Child &child, const char *what) {
  hmx::RunResult r;
  while (!child.Poll(r)) {
    if (Stopped()) return false;
    child.WaitFor(200);
  }
  return Ran(r, what);
}

// Whether `path` is the folder `folder` or lies below it (links resolved).
bool FolderHolds(const struct stat &folder, const std::string &path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  for (;;) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino)
      return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

// "hda1.tgz" from a system folder or tar archive: xz with a thread per core, in blocks. The
// helpers run in a process group of their own (from "/", so with absolute paths), which a stop
// request ends as a whole.
bool MakeSystemArchive(const std::string &systemArg, const std::string &dstArg,
                       const std::string &output, int level) {
  const std::string system = fs::absolute(systemArg).string();
  const std::string dst = fs::absolute(dstArg).string();
  Input in;
  if (!OpenInput(systemArg, &in)) return false;
  const std::string xzLevel = "-" + std::to_string(level);
  if (S_ISREG(in.st.st_mode)) {
    if (LooksLikeXz(in.fd.get())) {
      Error("%s: is compressed already; give a ready-made archive with --hda1", system.c_str());
      return false;
    }
    if (!LooksLikeTar(in.fd.get())) {
      Error("%s: is neither a folder nor a tar archive", system.c_str());
      return false;
    }
    hmx::UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.valid()) {
      Error("%s: %s", dst.c_str(), std::strerror(errno));
      return false;
    }
    hmx::Child child;
    if (!hmx::StartToFd({kXzProgram, "-T0", kXzBlockSize, xzLevel, "-c", "--", system}, out.get(),
                        STDERR_FILENO, child))
      return Ran(hmx::RunResult{}, "xz");
    return Finish(child, "xz");
  }
  if (!S_ISDIR(in.st.st_mode)) {
    Error("%s: is neither a folder nor a tar archive", systemArg.c_str());
    return false;
  }
  // The archive would hold the patch being built (and the appliance unpack it onto its root).
  if (FolderHolds(in.st, output)) {
    Error("%s: holds the output folder being built; an input must not hold the output",
          systemArg.c_str());
    return false;
  }
  // The archive holds the folder's entries by their own names ("etc/...", not "./etc/...").
  std::vector<std::string> names;
  {
    DIR *d = fdopendir(in.fd.release());
    if (d == nullptr) {
      Error("%s: %s", system.c_str(), std::strerror(errno));
      return false;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    while (dirent *e = readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
  }
  if (names.empty()) {
    Error("%s: the system folder is empty", system.c_str());
    return false;
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> argv = {kTarProgram,
                                   "--create",
                                   "--file",
                                   dst,
                                   "--numeric-owner",
                                   "--sort=name",
                                   "--use-compress-program",
                                   std::string(kXzProgram) + " -T0 " + kXzBlockSize + " " + xzLevel,
                                   "--directory",
                                   system,
                                   "--"};
  argv.insert(argv.end(), names.begin(), names.end());
  hmx::Child child;
  if (!hmx::StartToFd(argv, -1, STDERR_FILENO, child)) return Ran(hmx::RunResult{}, "tar");
  return Finish(child, "tar");
}

// A sample offset below `size` from the kernel's random source (0 for an empty file).
int64_t RandomOffset(int64_t size) {
  if (size <= 0) return 0;
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) r = 0;
  return static_cast<int64_t>(r % static_cast<uint64_t>(size));
}

// "checksum.zova": a data line for every boot file of the patch, in the updater's order, and the
// trailer with the three totals.
bool WriteChecksumFile(const std::string &dir) {
  std::string text;
  int64_t totals[3] = {0, 0, 0};
  for (const BootFile &b : BootFiles()) {
    if (b.name == kBootChecksumFile) continue;
    const std::string path = dir + "/" + b.name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    const int64_t size = st.st_size;
    const int64_t field = size + RandomOffset(size);
    updt::ChecksumFacts facts;
    if (updt::ChecksumFactsGet(path.c_str(), field, &facts) != 0) {
      Error("%s: cannot be read for its checksum line", path.c_str());
      return false;
    }
    char line[512];
    std::snprintf(line, sizeof(line), "%s %s %s %" PRId64 " %" PRId64 "\n", facts.cksum,
                  facts.cksumSize, b.name.c_str(), field, facts.byteSum);
    text += line;
    totals[0] += facts.size;
    totals[1] += field;
    totals[2] += facts.byteSum;
  }
  char trailer[128];
  std::snprintf(trailer, sizeof(trailer), "# Zovacksum %" PRId64 " %" PRId64 " %" PRId64 "\n",
                totals[0], totals[1], totals[2]);
  text += trailer;
  const std::string list = dir + "/" + kBootChecksumFile;
  if (hmx::ReplaceFile(list.c_str(), text) != 0) {
    Error("%s: %s", list.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The output folder: new, empty, or (with --force) one whose content goes.
struct Output {
  std::string path;    // as given, without trailing slashes
  std::string parent;  // the folder that holds it
  bool exists = false;
  mode_t mode = 0;
};

bool CheckOutput(const std::string &given, bool force, Output *out) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const fs::path p(path);
  if (path == "/" || p.filename() == "." || p.filename() == "..") {
    Error("%s: not a usable output folder", given.c_str());
    return false;
  }
  out->path = path;
  out->parent = p.has_parent_path() ? p.parent_path().string() : ".";
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Error("%s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    std::error_code ec;
    fs::create_directories(out->parent, ec);
    if (ec) {
      Error("%s: %s", out->parent.c_str(), ec.message().c_str());
      return false;
    }
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    Error("%s: is a symbolic link; give the folder it names", path.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Error("%s: exists and is not a folder", path.c_str());
    return false;
  }
  std::error_code ec;
  const bool empty = fs::is_empty(path, ec);
  if (ec) {
    Error("%s: %s", path.c_str(), ec.message().c_str());
    return false;
  }
  if (!empty && !force) {
    Error("%s: is not empty; give --force to replace what it holds", path.c_str());
    return false;
  }
  out->exists = true;
  out->mode = st.st_mode & 07777;
  return true;
}

// The temporary folder; removed with everything in it unless committed.
class TempFolder {
 public:
  ~TempFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  bool Create(const Output &out) {
    std::string tmpl =
        out.parent + "/." + fs::path(out.path).filename().string() + ".hmx-patch-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      Error("%s: cannot create a temporary folder: %s", out.parent.c_str(), std::strerror(errno));
      return false;
    }
    path_ = tmpl;
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return false;
    id_ = {st.st_dev, st.st_ino};
    return true;
  }
  const std::string &path() const { return path_; }
  const DirId &id() const { return id_; }

  // Syncs the patch and renames it into place: over an empty output folder, or exchanged with
  // a full one (--force), whose old content is then removed.
  bool Commit(const Output &out) {
    mode_t mode = out.exists ? out.mode : 0777 & ~CurrentUmask();
    hmx::UniqueFd dir(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fchmod(dir.get(), mode) != 0 || syncfs(dir.get()) != 0) {
      Error("%s: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    std::string old;
    if (rename(path_.c_str(), out.path.c_str()) != 0) {
      if (!out.exists || (errno != ENOTEMPTY && errno != EEXIST)) {
        Error("%s: cannot be renamed to %s: %s", path_.c_str(), out.path.c_str(),
              std::strerror(errno));
        return false;
      }
      if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, out.path.c_str(), RENAME_EXCHANGE) != 0) {
        Error("%s: cannot replace %s: %s", path_.c_str(), out.path.c_str(), std::strerror(errno));
        return false;
      }
      old = path_;  // now holds the old content
    }
    path_.clear();
    hmx::UniqueFd parent(open(out.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) fsync(parent.get());
    if (!old.empty()) {
      std::error_code ec;
      fs::remove_all(old, ec);
      if (ec)
        Error("warning: %s (the old content) cannot be removed: %s", old.c_str(),
              ec.message().c_str());
    }
    return true;
  }

 private:
  static mode_t CurrentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
  }
  std::string path_;
  DirId id_{};
};

bool ParseOptions(int argc, char **argv, Options *o, int *status) {
  enum {
    kOut = 1,
    kVersion,
    kImage,
    kHda1,
    kSystem,
    kXzLevel,
    kPackages,
    kIndexdb,
    kBios,
    kUpdater,
    kForce,
    kIncomplete,
    kHelp
  };
  static const option kLong[] = {{"out", required_argument, nullptr, kOut},
                                 {"version", required_argument, nullptr, kVersion},
                                 {"image", required_argument, nullptr, kImage},
                                 {"hda1", required_argument, nullptr, kHda1},
                                 {"system", required_argument, nullptr, kSystem},
                                 {"xz-level", required_argument, nullptr, kXzLevel},
                                 {"packages", required_argument, nullptr, kPackages},
                                 {"indexdb", required_argument, nullptr, kIndexdb},
                                 {"bios", required_argument, nullptr, kBios},
                                 {"updater", required_argument, nullptr, kUpdater},
                                 {"force", no_argument, nullptr, kForce},
                                 {"incomplete", no_argument, nullptr, kIncomplete},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  static const char *const kImageNames[] = {"zImage", "rd.gz", "vender", "grub_cksum.zova"};
  optind = 1;
  opterr = 0;
  *status = kExitUsage;
  auto set = [&](std::string &field, const char *name) {
    if (TakeOptionValue(&field, optarg, "build", name)) return true;
    std::fputs(kBuildUsage, stderr);
    return false;
  };
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    bool ok = true;
    switch (c) {
      case kOut:
        ok = set(o->out, "--out");
        break;
      case kVersion:
        ok = set(o->version, "--version");
        break;
      case kHda1:
        ok = set(o->hda1, "--hda1");
        break;
      case kSystem:
        ok = set(o->system, "--system");
        break;
      case kPackages:
        ok = set(o->packages, "--packages");
        break;
      case kIndexdb:
        ok = set(o->indexdb, "--indexdb");
        break;
      case kBios:
        ok = set(o->bios, "--bios");
        break;
      case kUpdater:
        ok = set(o->updater, "--updater");
        break;
      case kForce:
        o->force = true;
        break;
      case kIncomplete:
        o->incomplete = true;
        break;
      case kXzLevel: {
        std::string_view v(optarg);
        if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
          Usage("build: --xz-level takes 0 to 9, not \"%s\"", optarg);
          return false;
        }
        o->xzLevel = v[0] - '0';
        break;
      }
      case kImage: {
        std::string_view arg(optarg);
        size_t eq = arg.find('=');
        if (eq == std::string_view::npos || eq + 1 == arg.size()) {
          Usage("build: --image wants NAME=PATH, not \"%s\"", optarg);
          return false;
        }
        std::string name(arg.substr(0, eq));
        if (std::find(std::begin(kImageNames), std::end(kImageNames), name) ==
            std::end(kImageNames)) {
          Usage("build: unknown image name \"%s\" (zImage, rd.gz, grub_cksum.zova, vender)",
                name.c_str());
          return false;
        }
        if (!o->images.emplace(name, std::string(arg.substr(eq + 1))).second) {
          Usage("build: --image %s given twice", name.c_str());
          return false;
        }
        break;
      }
      case kHelp:
        std::fputs(kBuildUsage, stdout);
        *status = kExitOk;
        return false;
      default:
        Usage("build: unknown option or missing value: %s", argv[optind - 1]);
        return false;
    }
    if (!ok) return false;
  }
  if (optind != argc) {
    Usage("build: unexpected argument \"%s\"", argv[optind]);
    return false;
  }
  if (o->out.empty() || o->version.empty()) {
    Usage("build needs --out and --version");
    return false;
  }
  if (!o->hda1.empty() && !o->system.empty()) {
    Usage("build takes --hda1 or --system, not both");
    return false;
  }
  return true;
}

// The updater beside this program.
std::string UpdaterBesideUs() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (self.parent_path() / kUpdaterFile).string();
}

int BuildPatch(int argc, char **argv) {
  Options o;
  int status = kExitUsage;
  if (!ParseOptions(argc, argv, &o, &status)) return status;

  // The version file first: nothing is written for a patch the updater would refuse.
  SmallFile version = ReadSmallFile(o.version, kVersionMax, true);
  if (version.status != SmallFile::Status::kOk) {
    Error("%s: %s", o.version.c_str(), Describe(version, kVersionMax).c_str());
    return kExitFailed;
  }
  VersionCheck check = CheckVersionText(version.content);
  for (const auto &p : check.problems) Error("%s: %s", o.version.c_str(), p.c_str());
  if (!check.problems.empty()) return kExitFailed;

  bool complete = true;
  for (const BootFile &b : BootFiles())
    if (b.required && o.images.find(b.name) == o.images.end()) {
      Error("%s --image %s=PATH: the updater refuses a patch without it",
            o.incomplete ? "warning: no" : "build needs", b.name.c_str());
      complete = false;
    }
  if (o.updater.empty()) {
    o.updater = UpdaterBesideUs();
    if (o.updater.empty() || access(o.updater.c_str(), F_OK) != 0) {
      Error("%s: no updater beside hmx-patch; give --updater PATH",
            o.incomplete ? "warning" : "build");
      o.updater.clear();
      complete = false;
    }
  }
  if (!complete && !o.incomplete) return kExitFailed;
  // The front end starts the patch's updater as a program; the copy keeps the input's mode.
  if (struct stat ust{}; !o.updater.empty() && stat(o.updater.c_str(), &ust) == 0 &&
                         S_ISREG(ust.st_mode) && (ust.st_mode & S_IXUSR) == 0) {
    Error("%s: is not executable; the front end starts the patch's updater as a program",
          o.updater.c_str());
    return kExitFailed;
  }

  Output out;
  if (!CheckOutput(o.out, o.force, &out)) return kExitFailed;
  TempFolder temp;
  if (!temp.Create(out)) return kExitFailed;
  const std::string dir = temp.path();
  std::set<DirId> open;

  bool ok = hmx::ReplaceFile((dir + "/" + kPatchVersionFile).c_str(), version.content) == 0;
  if (!ok) Error("%s/%s: %s", dir.c_str(), kPatchVersionFile, std::strerror(errno));
  for (const auto &[name, path] : o.images) ok = ok && CopyFile(path, dir + "/" + name);
  if (ok && !o.hda1.empty()) ok = CopyFile(o.hda1, dir + "/" + kSystemArchive);
  if (ok && !o.system.empty())
    ok = MakeSystemArchive(o.system, dir + "/" + kSystemArchive, dir, o.xzLevel);
  if (ok && !o.packages.empty()) {
    Input in;
    ok = OpenInput(o.packages, &in);
    if (ok && !S_ISDIR(in.st.st_mode)) {
      Error("%s: --packages wants a folder", o.packages.c_str());
      ok = false;
    }
    ok = ok && CopyTree(o.packages, dir + "/" + kPackagesDir, open, temp.id());
  }
  if (ok && !o.indexdb.empty()) ok = CopyFile(o.indexdb, dir + "/" + kIndexdbFile);
  if (ok && !o.updater.empty()) ok = CopyFile(o.updater, dir + "/" + kUpdaterFile);
  if (ok && !o.bios.empty()) {
    Input in;
    ok = OpenInput(o.bios, &in);
    if (ok && !S_ISDIR(in.st.st_mode)) {
      Error("%s: --bios wants a folder", o.bios.c_str());
      ok = false;
    }
    std::vector<std::string> names;
    if (ok) {
      std::error_code ec;
      for (const auto &e : fs::directory_iterator(o.bios, ec))
        names.push_back(e.path().filename().string());
      if (ec) {
        Error("%s: %s", o.bios.c_str(), ec.message().c_str());
        ok = false;
      }
    }
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
      if (!ok) break;
      if (n == kBootChecksumFile || n == kManifestFile || n == kSignatureFile) {
        Error("%s/%s: the patch writes a file of that name itself", o.bios.c_str(), n.c_str());
        ok = false;
        break;
      }
      ok = CopyTree(o.bios + "/" + n, dir + "/" + n, open, temp.id());
    }
  }
  if (!ok) return kExitFailed;
  for (const std::string &missing : MissingBiosFiles(dir)) {
    Error("%s: no %s: the updater's BIOS step fails without it; give --bios DIR",
          o.incomplete ? "warning" : "build", missing.c_str());
    ok = o.incomplete;
  }
  if (!ok || !WriteChecksumFile(dir)) return kExitFailed;

  // What the updater will read of it, read by the updater's own code.
  PatchVersionInfo info{};
  int err = 0;
  if (GetPatchVersionInfo(dir.c_str(), &info, &err) != 0) {
    Error("%s: the updater cannot read it (failure code %d)", o.version.c_str(), err);
    return kExitFailed;
  }
  if (ZOVAChecksumVerify(dir.c_str(), 1) != 0) {
    Error("%s: the updater does not accept the checksum file written", o.out.c_str());
    return kExitFailed;
  }
  if (Stopped() || !temp.Commit(out)) return kExitFailed;
  std::printf("%s: patch built (%s %d.%d build %d)\n", out.path.c_str(), info.unique, info.major,
              info.minor, info.build);
  return kExitOk;
}

}  // namespace

int Build(int argc, char **argv) {
  CatchStopSignals();
  const int rc = BuildPatch(argc, argv);  // the temporary folder is gone when it returns
  const int sig = gStopSignal;
  if (sig == 0 || rc == kExitOk) return rc;
  Error("build stopped by signal %d (%s); nothing was built", sig, strsignal(sig));
  hmx::EndBySignal(sig);
  return 128 + sig;
}

}  // namespace hmxpatch
