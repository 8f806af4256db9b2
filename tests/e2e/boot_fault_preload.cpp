// Faults and a trace for the upgrade scenarios, injected into the updater and into the programs it
// starts while it works on the boot media.
//
// The updater is started with this library in LD_PRELOAD. When it writes its progress record
// "P:0" (the boot-media phase begins) the library lists itself in "/etc/ld.so.preload", so every
// program started from then on (cp, grep, rm, ...) carries it too, whatever environment it gets;
// at the first record of another stage, or a failure record, the file goes again. The library
// does what "/etc/hmx-fault.conf" asks, one directive a line:
//
//   cut PATH           the first write into the file PATH (write, pwrite, copy_file_range,
//                      sendfile) writes only half of its bytes, and then the process dies with
//                      SIGKILL together with the updater and every process between the two: a
//                      crash, or a power cut, in the middle of copying a file.
//   plant PATH TARGET  right after a process removes PATH, a symbolic link PATH -> TARGET appears:
//                      another user of /tmp winning the race for a fixed name.
//   trace FILE         appends one line per event to FILE: "write PATH" for writes into files of
//                      the boot partition's mount point "/tmp/bootmnt", "unlink PATH" for names
//                      removed there, "fsync PATH" for fsync and fdatasync, "syncfs PATH",
//                      "sync", "umount PATH".
//
// Without the file the library only keeps "/etc/ld.so.preload" in step with the records.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kConfFile[] = "/etc/hmx-fault.conf";
constexpr char kPreloadList[] = "/etc/ld.so.preload";
constexpr char kProgressFile[] = "/tmp/update.progress";
constexpr char kBootMount[] = "/tmp/bootmnt";

struct Config {
  bool loaded = false;
  std::string cut;
  std::string plant, plantTarget;
  std::string trace;
};

Config &Conf() {
  static Config conf;
  if (conf.loaded) return conf;
  conf.loaded = true;
  FILE *f = fopen(kConfFile, "re");
  if (f == nullptr) return conf;
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    char *save = nullptr;
    const char *word = strtok_r(line, " ", &save);
    const char *a = strtok_r(nullptr, " ", &save);
    const char *b = strtok_r(nullptr, " ", &save);
    if (word == nullptr || a == nullptr) continue;
    if (strcmp(word, "cut") == 0) conf.cut = a;
    if (strcmp(word, "trace") == 0) conf.trace = a;
    if (strcmp(word, "plant") == 0 && b != nullptr) {
      conf.plant = a;
      conf.plantTarget = b;
    }
  }
  fclose(f);
  return conf;
}

template <typename Fn>
Fn Real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string FdPath(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

bool OnBootPartition(const std::string &path) {
  const size_t n = strlen(kBootMount);
  return path.compare(0, n, kBootMount) == 0 && (path.size() == n || path[n] == '/');
}

void Trace(const char *event, const std::string &path) {
  const std::string &file = Conf().trace;
  if (file.empty()) return;
  static auto realWrite = Real<ssize_t (*)(int, const void *, size_t)>("write");
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::string(event) + (path.empty() ? "" : " " + path) + "\n";
  if (realWrite(fd, line.data(), line.size()) < 0) {
    // Nothing to do: the scenario sees the event missing.
  }
  close(fd);
}

// The process's parent and name from /proc/PID/stat.
bool ParentAndName(pid_t pid, pid_t *parent, std::string *name) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) return false;
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  char *open = strchr(buf, '(');
  char *close = strrchr(buf, ')');
  if (open == nullptr || close == nullptr || close < open) return false;
  *name = std::string(open + 1, close);
  int ppid = 0;
  if (sscanf(close + 1, " %*c %d", &ppid) != 1) return false;
  *parent = ppid;
  return true;
}

// SIGKILL for the updater (this process or its nearest ancestor of that name) and every process
// from it down to this one, this one last.
[[noreturn]] void Crash() {
  std::vector<pid_t> chain;
  pid_t pid = getpid();
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    chain.push_back(pid);
    pid_t parent = 0;
    std::string name;
    if (!ParentAndName(pid, &parent, &name) || name == "updater") break;
    pid = parent;
  }
  std::string name;
  pid_t unused = 0;
  if (!ParentAndName(chain.back(), &unused, &name) || name != "updater")
    chain.resize(1);  // no updater above: only this process
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (*it != getpid()) kill(*it, SIGKILL);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

// Whether this write into fd is the one to cut (only the first, in the whole appliance run: the
// cut process dies, and the updater with it).
bool CutHere(int fd) {
  const std::string &cut = Conf().cut;
  return !cut.empty() && FdPath(fd) == cut;
}

void TraceWrite(int fd) {
  if (Conf().trace.empty()) return;
  std::string path = FdPath(fd);
  if (OnBootPartition(path)) Trace("write", path);
}

// Copies half of what a copy of up to `len` bytes from `in` (at `*offset`, or at its position)
// would move into `out`, by reading and writing: copy_file_range between two file systems may
// not work at all, and the cut must write something.
void CopyHalf(int in, loff_t *offset, int out, size_t len) {
  static auto realWrite = Real<ssize_t (*)(int, const void *, size_t)>("write");
  struct stat st {};
  if (fstat(in, &st) != 0) return;
  off_t at = offset != nullptr ? *offset : lseek(in, 0, SEEK_CUR);
  if (at < 0 || at >= st.st_size) return;
  size_t left = static_cast<size_t>(st.st_size - at);
  size_t half = (left < len ? left : len) / 2;
  char buf[65536];
  while (half > 0) {
    ssize_t n = pread(in, buf, half < sizeof(buf) ? half : sizeof(buf), at);
    if (n <= 0 || realWrite(out, buf, static_cast<size_t>(n)) != n) return;
    at += n;
    half -= static_cast<size_t>(n);
  }
}

// "/etc/ld.so.preload" follows the progress records of the updater.
void FollowRecord(const void *buf, size_t size) {
  const char *text = static_cast<const char *>(buf);
  if (size < 3 || text[1] != ':') return;
  const bool bootMedia = text[0] == 'P' && text[2] != '-';
  if (bootMedia && strncmp(text, "P:0:", 4) == 0) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&FollowRecord), &info) == 0 || info.dli_fname == nullptr)
      return;
    FILE *f = fopen(kPreloadList, "we");
    if (f == nullptr) return;
    fprintf(f, "%s\n", info.dli_fname);
    fclose(f);
  } else if (!bootMedia) {
    unlink(kPreloadList);
  }
}

using PwriteFn = ssize_t (*)(int, const void *, size_t, off_t);

ssize_t Pwrite(PwriteFn real, int fd, const void *buf, size_t size, off_t offset) {
  if (CutHere(fd)) {
    real(fd, buf, size / 2, offset);
    Crash();
  }
  TraceWrite(fd);
  ssize_t written = real(fd, buf, size, offset);
  if (written > 0 && offset == 0 && FdPath(fd) == kProgressFile)
    FollowRecord(buf, static_cast<size_t>(written));
  return written;
}

void AfterUnlink(const char *path) {
  if (path == nullptr) return;
  const Config &conf = Conf();
  if (!conf.plant.empty() && conf.plant == path) symlink(conf.plantTarget.c_str(), path);
  if (OnBootPartition(path)) Trace("unlink", path);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t size) {
  static auto real = Real<ssize_t (*)(int, const void *, size_t)>("write");
  if (CutHere(fd)) {
    real(fd, buf, size / 2);
    Crash();
  }
  TraceWrite(fd);
  return real(fd, buf, size);
}

ssize_t pwrite(int fd, const void *buf, size_t size, off_t offset) {
  static auto real = Real<PwriteFn>("pwrite");
  return Pwrite(real, fd, buf, size, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t size, off_t offset) {
  static auto real = Real<PwriteFn>("pwrite64");
  return Pwrite(real, fd, buf, size, offset);
}

ssize_t copy_file_range(int in, loff_t *inOffset, int out, loff_t *outOffset, size_t len,
                        unsigned flags) {
  static auto real =
      Real<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned)>("copy_file_range");
  if (CutHere(out)) {
    CopyHalf(in, inOffset, out, len);
    Crash();
  }
  TraceWrite(out);
  return real(in, inOffset, out, outOffset, len, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t len) {
  static auto real = Real<ssize_t (*)(int, int, off_t *, size_t)>("sendfile");
  if (CutHere(out)) {
    loff_t at = offset != nullptr ? *offset : 0;
    CopyHalf(in, offset != nullptr ? &at : nullptr, out, len);
    Crash();
  }
  TraceWrite(out);
  return real(out, in, offset, len);
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  int rc = real(fd);
  if (rc == 0) Trace("fsync", FdPath(fd));
  return rc;
}

int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  int rc = real(fd);
  if (rc == 0) Trace("fsync", FdPath(fd));
  return rc;
}

int syncfs(int fd) {
  static auto real = Real<int (*)(int)>("syncfs");
  int rc = real(fd);
  if (rc == 0) Trace("syncfs", FdPath(fd));
  return rc;
}

void sync(void) {
  static auto real = Real<void (*)(void)>("sync");
  real();
  Trace("sync", "");
}

int unlink(const char *path) {
  static auto real = Real<int (*)(const char *)>("unlink");
  int rc = real(path);
  AfterUnlink(path);
  return rc;
}

int unlinkat(int dirfd, const char *path, int flags) {
  static auto real = Real<int (*)(int, const char *, int)>("unlinkat");
  int rc = real(dirfd, path, flags);
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    std::string full = path;
    if (path[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd)) != nullptr) full = std::string(cwd) + "/" + path;
    }
    AfterUnlink(full.c_str());
  }
  return rc;
}

int umount(const char *target) {
  static auto real = Real<int (*)(const char *)>("umount");
  int rc = real(target);
  Trace("umount", target);
  return rc;
}

int umount2(const char *target, int flags) {
  static auto real = Real<int (*)(const char *, int)>("umount2");
  int rc = real(target, flags);
  Trace("umount", target);
  return rc;
}

}  // extern "C"
