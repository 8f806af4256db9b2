// The rewrite of a file through a temporary file, and the line reader the file writers share.
#include "hmx/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hmx/stop_signals.h"
#include "qlibc/error.h"

namespace {
constexpr const char *kSrc = hmx::kWriteSrc;
constexpr size_t kFirstChunk = 64 * 1024;
}  // namespace

namespace hmx {

LineReader::~LineReader() { std::free(buf_); }

bool LineReader::Fill() {
  if (eof_ || failed_) return false;
  // Move the unfinished line to the front, then make room; one byte always stays spare for the
  // NUL that follows a returned line.
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    end_ -= pos_;
    start_ = 0;
    pos_ = 0;
  }
  if (cap_ - end_ < kFirstChunk / 2 + 1) {
    size_t newCap = cap_ == 0 ? kFirstChunk : cap_ * 2;
    char *grown = static_cast<char *>(std::realloc(buf_, newCap));
    if (grown == nullptr) {
      failed_ = true;
      errno = ENOMEM;
      return false;
    }
    buf_ = grown;
    cap_ = newCap;
  }
  size_t want = cap_ - end_ - 1;
  size_t got = fread_unlocked(buf_ + end_, 1, want, fp_);
  end_ += got;
  totalRead_ += got;
  if (got < want) {
    if (ferror_unlocked(fp_)) {
      failed_ = true;
      return false;
    }
    eof_ = true;
  }
  return got > 0;
}

bool LineReader::Next(std::string_view &line) {
  if (restore_) {
    buf_[pos_] = saved_;
    restore_ = false;
  }
  if (failed_) return false;
  size_t scan = pos_;
  for (;;) {
    const void *nl = scan < end_ ? std::memchr(buf_ + scan, '\n', end_ - scan) : nullptr;
    size_t lineEnd;
    if (nl != nullptr) {
      lineEnd = static_cast<size_t>(static_cast<const char *>(nl) - buf_) + 1;
      lastHadNewline_ = true;
    } else if (eof_) {
      if (pos_ >= end_) return false;
      lineEnd = end_;
      lastHadNewline_ = false;
    } else {
      size_t scanned = end_ - pos_;  // bytes of the line searched so far
      Fill();
      if (failed_) return false;
      scan = pos_ + scanned;  // Fill moved the line to pos_ (0)
      continue;
    }
    start_ = pos_;
    pos_ = lineEnd;
    saved_ = buf_[pos_];  // pos_ < cap_: one byte is always spare
    buf_[pos_] = '\0';
    restore_ = true;
    line = std::string_view(buf_ + start_, lineEnd - start_);
    return true;
  }
}

bool LineReader::NextBlock(std::string_view &block) {
  if (restore_) {
    buf_[pos_] = saved_;
    restore_ = false;
  }
  if (failed_) return false;
  size_t searched = pos_;  // bytes after pos_ known to hold no line feed start here
  for (;;) {
    size_t blockEnd;
    const void *nl = searched < end_ ? memrchr(buf_ + searched, '\n', end_ - searched) : nullptr;
    if (nl != nullptr) {
      blockEnd = static_cast<size_t>(static_cast<const char *>(nl) - buf_) + 1;
      lastHadNewline_ = true;
    } else if (eof_) {
      if (pos_ >= end_) return false;
      blockEnd = end_;
      lastHadNewline_ = false;
    } else {
      size_t scanned = end_ - pos_;
      Fill();
      if (failed_) return false;
      searched = pos_ + scanned;
      continue;
    }
    start_ = pos_;
    pos_ = blockEnd;
    saved_ = buf_[pos_];
    buf_[pos_] = '\0';
    restore_ = true;
    block = std::string_view(buf_ + start_, blockEnd - start_);
    return true;
  }
}

FILE *OpenForReading(const char *path) {
  // O_NONBLOCK only for the open itself: a FIFO without a writer must not hang the caller.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  FILE *fp = fdopen(fd, "r");
  if (fp == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}

// ---- Failures ----------------------------------------------------------------------------------

namespace {

thread_local WriteFailure g_failure;

const char *StepText(WriteStep step) {
  switch (step) {
    case WriteStep::kWrite:
      return "cannot write the new content of";
    case WriteStep::kSync:
      return "cannot sync the new content of";
    case WriteStep::kOwner:
      return "cannot give the new file the owner of";
    case WriteStep::kMode:
      return "cannot give the new file the mode of";
    case WriteStep::kClose:
      return "cannot close the new content of";
    case WriteStep::kRename:
      return "cannot put the new content in place of";
    case WriteStep::kRead:
      return "cannot read";
    default:
      return "cannot open";
  }
}

// Records a failure: the error state (code, this module, line), the step, errno and a text.
// errno is left as it was.
void Fail(int code, int line, WriteStep step, std::string text) {
  const int err = errno;
  QLIBCErrorSetAt(code, kSrc, line);
  g_failure.step = step;
  g_failure.error = err;
  g_failure.text = std::move(text);
  errno = err;
}

void FailOn(int code, int line, WriteStep step, const std::string &path) {
  const int err = errno;
  Fail(code, line, step, std::string(StepText(step)) + " " + path + ": " + std::strerror(err));
}

std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The process's umask, read without changing it (the kernel shows it in the status file).
mode_t CurrentUmask() {
  UniqueFd fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    buf[n] = '\0';
    if (const char *at = std::strstr(buf, "\nUmask:")) {
      return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8)) & 0777;
    }
  }
  mode_t mask = umask(022);  // an old kernel: read it by setting it, and put it back
  umask(mask);
  return mask;
}

struct Attributes {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Attributes AttributesOf(const NewFile &created) {
  return {
      created.uid == static_cast<uid_t>(-1) ? geteuid() : created.uid,
      created.gid == static_cast<gid_t>(-1) ? getegid() : created.gid,
      static_cast<mode_t>((created.umask ? created.mode & ~CurrentUmask() : created.mode) & 07777)};
}

bool WriteAll(int fd, std::string_view text, off_t at, bool positioned) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = positioned ? pwrite(fd, text.data() + done, text.size() - done,
                                    at + static_cast<off_t>(done))
                           : write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- Symbolic links ------------------------------------------------------------------------

constexpr int kMaxLinkHops = 40;  // the kernel's limit on links followed in one path

enum class LinkResult { kNotLink, kResolved, kRefused };

// Whether the kernel's protected_symlinks rule lets the process follow the link `path` (its
// status `link`): in a sticky folder that others may write to, only links of the process's user
// or of the folder's owner are followed.
bool LinkTrusted(const std::string &path, const struct stat &link) {
  struct stat dir {};
  if (stat(FolderOf(path).c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// When `path` is a symbolic link: resolves it link by link into `real` (kResolved), or refuses
// it (kRefused, failure recorded, errno ENOENT, ELOOP or EACCES). kNotLink when `path` is not a
// link (or cannot be looked at: the caller's open says why).
LinkResult ResolveLink(const char *path, std::string &real) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      if (hop == 0) return LinkResult::kNotLink;
      const int err = errno;
      errno = err;
      Fail(ERR_OPEN_FAILED, __LINE__, WriteStep::kLink,
           err == ENOENT ? "cannot replace " + std::string(path) +
                               ": it is a symbolic link to a missing file (" + current + ")"
                         : "cannot resolve the symbolic link " + std::string(path) + ": " +
                               std::strerror(err));
      return LinkResult::kRefused;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (hop == 0) return LinkResult::kNotLink;
      real = std::move(current);
      return LinkResult::kResolved;
    }
    if (!LinkTrusted(current, st)) {
      errno = EACCES;
      Fail(ERR_OPEN_FAILED, __LINE__, WriteStep::kLink,
           "refusing to follow the symbolic link " + current +
               ": another user's link in a shared folder");
      return LinkResult::kRefused;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      if (n >= 0) errno = ENAMETOOLONG;
      Fail(ERR_OPEN_FAILED, __LINE__, WriteStep::kLink,
           "cannot read the symbolic link " + current + ": " + std::strerror(errno));
      return LinkResult::kRefused;
    }
    target.resize(static_cast<size_t>(n));
    current = target[0] == '/' ? target : FolderOf(current) + "/" + target;
  }
  errno = ELOOP;
  Fail(ERR_OPEN_FAILED, __LINE__, WriteStep::kLink,
       "cannot replace " + std::string(path) + ": a symbolic link loop");
  return LinkResult::kRefused;
}

// Opens a file for reading (as OpenForReading) without following a symbolic link at its last
// component (errno ELOOP for one).
FILE *OpenNoFollow(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  int fl = fcntl(fd, F_GETFL);
  FILE *fp = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
  if (fp == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}

// The temporary files this process is writing, for the handler of RemoveTempFilesOnStop: a slot
// is filled before its `used` flag is set and emptied after it is cleared, so the handler (the
// process has one thread) only reads whole names. The owner's pid keeps a forked child that has
// not executed its program yet from removing its parent's files.
constexpr int kPendingSlots = 8;
constexpr size_t kPendingNameMax = 4096;
struct PendingTemp {
  volatile sig_atomic_t used;
  pid_t owner;
  char name[kPendingNameMax];
};
PendingTemp g_pending[kPendingSlots];

// The slot that now holds `name`, or -1 (no free slot, or a name too long: the file is then left
// behind by a stop signal, as it would be without this record).
int AddPending(const std::string &name) {
  if (name.size() >= kPendingNameMax) return -1;
  for (int i = 0; i < kPendingSlots; ++i) {
    if (g_pending[i].used) continue;
    std::memcpy(g_pending[i].name, name.c_str(), name.size() + 1);
    g_pending[i].owner = getpid();
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the name is whole before it is used
    g_pending[i].used = 1;
    return i;
  }
  return -1;
}

void DropPending(int &slot) {
  if (slot >= 0) g_pending[slot].used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // no longer read before it is reused
  slot = -1;
}

void RemovePendingAndStop(int sig) {
  const int err = errno;
  const pid_t self = getpid();
  for (PendingTemp &p : g_pending)
    if (p.used && p.owner == self) unlink(p.name);
  errno = err;
  hmx::EndBySignal(sig);  // as the signal would have ended it
}

}  // namespace

void RemoveTempFilesOnStop() { CatchStopSignals(RemovePendingAndStop); }

// ---- The temporary file ----------------------------------------------------------------------

// A temporary file beside a target: created, written through a stream, finished (flush, fsync,
// owner, mode, close), and removed unless Keep() was called.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Remove(); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // "<target>.XXXXXX" (random), or the fixed name `fixed`, created exclusively and never
  // through a link. What lies under the fixed name first is removed when `removeAnything`;
  // otherwise only a regular file (left by an earlier run) is, and anything else there (a
  // planted link) stays and makes the creation fail. 0, or -1 with ERR_OPEN_FAILED.
  int Create(const std::string &target, const char *fixed = nullptr, bool removeAnything = false) {
    int fd = -1;
    if (fixed != nullptr) {
      name_ = fixed;
      struct stat st {};
      if (lstat(fixed, &st) == 0 && (removeAnything || S_ISREG(st.st_mode)) && unlink(fixed) != 0 &&
          errno != ENOENT) {
        // It stays; the exclusive creation below fails and says why.
      }
      fd = open(fixed, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else if (target.empty() || target.size() + sizeof(".XXXXXX") > kTempNameMax) {
      errno = ENAMETOOLONG;
      fd = -1;
    } else {
      name_ = target + ".XXXXXX";
      fd = mkostemp(name_.data(), O_CLOEXEC);
    }
    if (fd >= 0) {
      out_ = fdopen(fd, "w");
      if (out_ == nullptr) {
        int err = errno;
        close(fd);
        unlink(name_.c_str());
        errno = err;
      }
    }
    if (out_ == nullptr) {
      name_.clear();
      const int err = errno;
      const std::string folder = FolderOf(fixed != nullptr ? std::string(fixed) : target);
      Fail(ERR_OPEN_FAILED, __LINE__, WriteStep::kCreateTemp,
           "cannot create a temporary file in " + folder + ": " + std::strerror(err));
      errno = err;
      return -1;
    }
    failed_ = false;
    slot_ = AddPending(name_);
    return 0;
  }

  FILE *out() { return out_; }
  const std::string &name() const { return name_; }

  bool Write(std::string_view text, const std::string &target) {
    if (out_ == nullptr || failed_) {
      if (out_ == nullptr) errno = EBADF;
      FailOn(ERR_WRITE_FAILED, __LINE__, WriteStep::kWrite, target);
      return false;
    }
    if (text.empty()) return true;
    if (fwrite_unlocked(text.data(), 1, text.size(), out_) != text.size()) {
      failed_ = true;
      FailOn(ERR_WRITE_FAILED, __LINE__, WriteStep::kWrite, target);
      return false;
    }
    return true;
  }
  bool failed() const { return failed_; }

  // Flush, fsync, fchown, fchmod, close: 0, or -1 with ERR_WRITE_FAILED (the file removed).
  int Finish(const Attributes &a, const std::string &target) {
    if (out_ == nullptr || failed_) {
      if (out_ == nullptr) errno = EBADF;
      FailOn(ERR_WRITE_FAILED, __LINE__, WriteStep::kWrite, target);
      Remove();
      return -1;
    }
    const int fd = fileno(out_);
    WriteStep step = WriteStep::kNone;
    if (fflush(out_) != 0) {
      step = WriteStep::kWrite;
    } else if (fsync(fd) != 0) {
      step = WriteStep::kSync;
    } else if (fchown(fd, a.uid, a.gid) != 0) {
      step = WriteStep::kOwner;
    } else if (fchmod(fd, a.mode & 07777) != 0) {
      step = WriteStep::kMode;
    }
    if (step == WriteStep::kNone) {
      const int rc = fclose(out_);
      out_ = nullptr;
      if (rc != 0) step = WriteStep::kClose;
    }
    if (step != WriteStep::kNone) {
      FailOn(ERR_WRITE_FAILED, __LINE__, step, target);
      Remove();
      return -1;
    }
    return 0;
  }

  // The finished file takes the name `target` (rename). 0, or -1 with ERR_RENAME_FAILED.
  int RenameTo(const std::string &target) {
    if (rename(name_.c_str(), target.c_str()) != 0) {
      FailOn(ERR_RENAME_FAILED, __LINE__, WriteStep::kRename, target);
      Remove();
      return -1;
    }
    DropPending(slot_);
    name_.clear();
    return 0;
  }

  void Remove() {
    if (out_ != nullptr) fclose(out_);
    out_ = nullptr;
    DropPending(slot_);
    if (!name_.empty()) {
      const int err = errno;
      unlink(name_.c_str());
      errno = err;
    }
    name_.clear();
  }

 private:
  static constexpr size_t kTempNameMax = 4096;  // "<target>.XXXXXX" with its terminating zero
  std::string name_;
  FILE *out_ = nullptr;
  bool failed_ = false;
  int slot_ = -1;  // in g_pending while the file exists under name_
};

const WriteFailure &LastWriteFailure() { return g_failure; }

// ---- Rewrite -------------------------------------------------------------------------------

Rewrite::Rewrite(int readErrorCode) : readErrorCode_(readErrorCode) {}

Rewrite::~Rewrite() {
  Discard();
  CloseInput();
}

void Rewrite::CloseInput() {
  reader_.reset();
  if (in_ != nullptr) fclose(in_);
  in_ = nullptr;
}

Rewrite::Open Rewrite::OpenTarget(const char *path, Links links) {
  CloseInput();
  path_ = path;
  FILE *in = OpenNoFollow(path);
  if (in == nullptr && errno == ELOOP) {
    std::string real;
    if (links == Links::kReplace) {
      struct stat st {};
      if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        openErrno_ = ENOENT;  // the link is replaced as if nothing were there
        return Open::kMissing;
      }
      errno = ELOOP;
    } else {
      switch (ResolveLink(path, real)) {
        case LinkResult::kRefused:
          return Open::kFailed;
        case LinkResult::kResolved:
          path_ = std::move(real);
          in = OpenNoFollow(path_.c_str());
          break;
        case LinkResult::kNotLink:
          errno = ELOOP;
          break;
      }
    }
  }
  if (in == nullptr) {
    openErrno_ = errno;
    return errno == ENOENT ? Open::kMissing : Open::kOpenFailed;
  }
  return Adopt(in);
}

Rewrite::Open Rewrite::AdoptTarget(FILE *in, const char *path) {
  CloseInput();
  path_ = path;
  std::string real;
  switch (ResolveLink(path, real)) {
    case LinkResult::kRefused:
      fclose(in);
      return Open::kFailed;
    case LinkResult::kResolved:
      path_ = std::move(real);
      break;
    case LinkResult::kNotLink:
      break;
  }
  return Adopt(in);
}

Rewrite::Open Rewrite::Adopt(FILE *in) {
  in_ = in;
  if (fstat(fileno(in_), &st_) != 0) {
    FailOn(ERR_STAT_FAILED, __LINE__, WriteStep::kOpen, path_);
    CloseInput();
    return Open::kFailed;
  }
  if (!S_ISREG(st_.st_mode)) {
    // A directory, a device or a FIFO would be replaced by a plain file: refuse.
    errno = S_ISDIR(st_.st_mode) ? EISDIR : ENOTSUP;
    FailOn(ERR_OPEN_FAILED, __LINE__, WriteStep::kOpen, path_);
    CloseInput();
    errno = S_ISDIR(st_.st_mode) ? EISDIR : ENOTSUP;
    return Open::kFailed;
  }
  reader_ = std::make_unique<LineReader>(in_);
  return Open::kOk;
}

void Rewrite::SetNewFile(const char *path, uid_t uid, gid_t gid, mode_t mode) {
  CloseInput();
  path_ = path;
  st_ = {};
  st_.st_uid = uid;
  st_.st_gid = gid;
  st_.st_mode = S_IFREG | (mode & 07777);
}

void Rewrite::SetNewFile(const char *path, const NewFile &created) {
  const Attributes a = AttributesOf(created);
  SetNewFile(path, a.uid, a.gid, a.mode);
}

int Rewrite::CreateTemp(const char *fixedPath) { return MakeTemp(fixedPath, true); }

int Rewrite::MakeTemp(const char *fixed, bool removeAnything) {
  if (!temp_) temp_ = std::make_unique<TempFile>();
  temp_->Remove();
  if (temp_->Create(path_, fixed, removeAnything) < 0) return -1;
  tempPath_ = temp_->name();
  out_ = temp_->out();
  return 0;
}

bool Rewrite::NextLine(std::string_view &line) {
  if (!reader_ || readFailed_) return false;
  if (reader_->Next(line)) return true;
  if (reader_->Failed()) {
    readFailed_ = true;
    Fail(readErrorCode_, __LINE__, WriteStep::kRead,
         "cannot read " + path_ + ": " + std::strerror(errno));
  }
  return false;
}

bool Rewrite::NextBlock(std::string_view &block) {
  if (!reader_ || readFailed_) return false;
  if (reader_->NextBlock(block)) return true;
  if (reader_->Failed()) {
    readFailed_ = true;
    Fail(readErrorCode_, __LINE__, WriteStep::kRead,
         "cannot read " + path_ + ": " + std::strerror(errno));
  }
  return false;
}

bool Rewrite::Write(std::string_view text) {
  if (!temp_) {
    errno = EBADF;
    FailOn(ERR_WRITE_FAILED, __LINE__, WriteStep::kWrite, path_);
    return false;
  }
  return temp_->Write(text, path_);
}

int Rewrite::Commit() {
  if (!temp_ || temp_->out() == nullptr || temp_->failed() || readFailed_) {
    if (!readFailed_) {
      errno = EBADF;
      FailOn(ERR_WRITE_FAILED, __LINE__, WriteStep::kWrite, path_);
    }
    Discard();
    return -1;
  }
  out_ = nullptr;
  if (temp_->Finish({st_.st_uid, st_.st_gid, st_.st_mode}, path_) != 0) {
    Discard();
    return -1;
  }
  CloseInput();
  if (temp_->RenameTo(path_) != 0) {
    Discard();
    return -1;
  }
  tempPath_.clear();
  return 0;
}

void Rewrite::Discard() {
  out_ = nullptr;
  if (temp_) temp_->Remove();
  tempPath_.clear();
}

// ---- Whole files ---------------------------------------------------------------------------

int ReplaceFile(const char *path, std::string_view content, const NewFile &created, Links links) {
  Rewrite rw(ERR_READ_FAILED);
  switch (rw.OpenTarget(path, links)) {
    case Rewrite::Open::kOk:
      if (created.resetExisting) rw.SetNewFile(rw.TargetPath().c_str(), created);
      break;
    case Rewrite::Open::kMissing:
      rw.SetNewFile(path, created);
      break;
    case Rewrite::Open::kOpenFailed:
      errno = rw.OpenErrno();
      FailOn(ERR_OPEN_FAILED, __LINE__, WriteStep::kOpen, path);
      return -1;
    case Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0 || !rw.Write(content)) return -1;
  return rw.Commit();
}

int ReplaceFileVia(const char *path, const char *tempPath, std::string_view content,
                   const NewFile &created) {
  Rewrite rw(ERR_READ_FAILED);
  struct stat st {};
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
    FailOn(ERR_OPEN_FAILED, __LINE__, WriteStep::kOpen, path);
    return -1;
  }
  if (S_ISREG(st.st_mode) && !created.resetExisting) {
    rw.SetNewFile(path, st.st_uid, st.st_gid, st.st_mode);
  } else {
    rw.SetNewFile(path, created);
  }
  if (rw.MakeTemp(tempPath, false) < 0 || !rw.Write(content)) return -1;
  return rw.Commit();
}

int CreateFile(const char *path, std::string_view content, const NewFile &created) {
  const std::string target = path;
  struct stat st {};
  if (lstat(path, &st) == 0) return 0;
  TempFile temp;
  if (temp.Create(target) < 0) return -1;
  // Unbuffered: no copy of the content (a key, say) stays behind in a stream buffer.
  setvbuf(temp.out(), nullptr, _IONBF, 0);
  if (!temp.Write(content, target) || temp.Finish(AttributesOf(created), target) != 0) return -1;
  // link() never replaces: when another process made the file first, its file stays.
  if (link(temp.name().c_str(), path) != 0) {
    if (errno == EEXIST) return 0;
    FailOn(ERR_RENAME_FAILED, __LINE__, WriteStep::kRename, target);
    return -1;
  }
  temp.Remove();
  UniqueFd dir(open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());  // the new name survives a crash
  return 1;
}

namespace {

// Appends at the end of fd (regular file) and syncs; a failure takes the added bytes back off.
int AppendAt(int fd, std::string_view text, const std::string &what) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    FailOn(ERR_WRITE_FAILED, __LINE__, WriteStep::kWrite, what);
    return -1;
  }
  const off_t start = st.st_size;
  WriteStep step = WriteStep::kNone;
  if (!WriteAll(fd, text, start, true)) {
    step = WriteStep::kWrite;
  } else if (fsync(fd) != 0) {
    step = WriteStep::kSync;
  }
  if (step == WriteStep::kNone) return 0;
  const int err = errno;
  // Take back what was added, unless another writer appended meanwhile.
  struct stat now {};
  if (fstat(fd, &now) == 0 && now.st_size > start &&
      now.st_size <= start + static_cast<off_t>(text.size())) {
    if (ftruncate(fd, start) == 0) fsync(fd);
  }
  errno = err;
  FailOn(ERR_WRITE_FAILED, __LINE__, step, what);
  return -1;
}

}  // namespace

int AppendFile(const char *path, std::string_view text, const NewFile &created) {
  UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, created.mode));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd.valid()) errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
    FailOn(ERR_OPEN_FAILED, __LINE__, WriteStep::kOpen, path);
    return -1;
  }
  if (AppendAt(fd.get(), text, path) != 0) return -1;
  // The data is synced: a failing close cannot lose it.
  close(fd.release());
  return 0;
}

int AppendToFd(int fd, std::string_view text) {
  return AppendAt(fd, text, "descriptor " + std::to_string(fd));
}

// ---- The progress record -------------------------------------------------------------------

InPlaceRecord::Opened InPlaceRecord::Open(const char *path) {
  constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  fd_.Reset(open(path, O_RDWR | kNoFollow));
  if (!fd_.valid() && errno == ENOENT) {
    fd_.Reset(open(path, O_WRONLY | O_CREAT | O_EXCL | kNoFollow, 0666));
    created = fd_.valid();
    if (!created && errno == EEXIST) fd_.Reset(open(path, O_RDWR | kNoFollow));
  }
  bool cut = false;
  if (!fd_.valid() && errno == EACCES) {
    fd_.Reset(open(path, O_WRONLY | kNoFollow));  // cut once it is known to be ours
    cut = true;
  }
  if (!fd_.valid()) return errno == ELOOP ? Opened::kLink : Opened::kFailed;
  struct stat st {};
  if (!created && (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                   st.st_nlink != 1)) {
    fd_.Reset();
    return Opened::kRefused;
  }
  if (cut && ftruncate(fd_.get(), 0) != 0) {
    fd_.Reset();
    return Opened::kFailed;
  }
  return Opened::kOk;
}

bool InPlaceRecord::WriteAtStart(std::string_view text) {
  return fd_.valid() && WriteAll(fd_.get(), text, 0, true);
}

}  // namespace hmx
