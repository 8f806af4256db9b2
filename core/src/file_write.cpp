// The rewrite of a file through a temporary file, and the line reader the file writers share.
#include "hmx/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "rewrite";
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kTempNameMax = 4096;  // "<target>.XXXXXX" with its terminating zero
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

Rewrite::Open Rewrite::OpenTarget(const char *path) {
  FILE *in = OpenForReading(path);
  if (in == nullptr) {
    path_ = path;
    openErrno_ = errno;
    return errno == ENOENT ? Open::kMissing : Open::kOpenFailed;
  }
  return AdoptTarget(in, path);
}

Rewrite::Open Rewrite::AdoptTarget(FILE *in, const char *path) {
  CloseInput();
  path_ = path;
  in_ = in;
  if (fstat(fileno(in_), &st_) != 0) {
    QLIBCErrorSetAt(ERR_STAT_FAILED, kSrc, __LINE__);
    CloseInput();
    return Open::kFailed;
  }
  if (!S_ISREG(st_.st_mode)) {
    // A directory, a device or a FIFO would be replaced by a plain file: refuse.
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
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
  st_.st_mode = S_IFREG | mode;
}

int Rewrite::CreateTemp(const char *fixedPath) {
  if (path_.empty() || path_.size() + sizeof(".XXXXXX") > kTempNameMax) {
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
    return -1;
  }
  std::string name;
  int fd = -1;
  if (fixedPath != nullptr) {
    // A file left by an interrupted writer, or planted there, is not written through.
    name = fixedPath;
    if (unlink(fixedPath) != 0 && errno != ENOENT) {
      QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
      return -1;
    }
    fd = open(fixedPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    name = path_ + ".XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
    return -1;
  }
  out_ = fdopen(fd, "w");
  if (out_ == nullptr) {
    close(fd);
    unlink(name.c_str());
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
    return -1;
  }
  tempPath_ = std::move(name);
  writeFailed_ = false;
  return 0;
}

bool Rewrite::NextLine(std::string_view &line) {
  if (!reader_ || readFailed_) return false;
  if (reader_->Next(line)) return true;
  if (reader_->Failed()) {
    readFailed_ = true;
    QLIBCErrorSetAt(readErrorCode_, kSrc, __LINE__);
  }
  return false;
}

bool Rewrite::NextBlock(std::string_view &block) {
  if (!reader_ || readFailed_) return false;
  if (reader_->NextBlock(block)) return true;
  if (reader_->Failed()) {
    readFailed_ = true;
    QLIBCErrorSetAt(readErrorCode_, kSrc, __LINE__);
  }
  return false;
}

bool Rewrite::Write(std::string_view text) {
  if (out_ == nullptr || writeFailed_) {
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    return false;
  }
  if (text.empty()) return true;
  if (fwrite_unlocked(text.data(), 1, text.size(), out_) != text.size()) {
    writeFailed_ = true;
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    return false;
  }
  return true;
}

int Rewrite::Commit() {
  if (out_ == nullptr || writeFailed_ || readFailed_) {
    if (!readFailed_) QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    Discard();
    return -1;
  }
  int fd = fileno(out_);
  if (fflush(out_) != 0 || fsync(fd) != 0 || fchown(fd, st_.st_uid, st_.st_gid) != 0 ||
      fchmod(fd, st_.st_mode & 07777) != 0) {
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    Discard();
    return -1;
  }
  int rc = fclose(out_);
  out_ = nullptr;
  if (rc != 0) {
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    Discard();
    return -1;
  }
  CloseInput();
  if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
    QLIBCErrorSetAt(ERR_RENAME_FAILED, kSrc, __LINE__);
    Discard();
    return -1;
  }
  tempPath_.clear();
  return 0;
}

void Rewrite::Discard() {
  if (out_ != nullptr) fclose(out_);
  out_ = nullptr;
  if (!tempPath_.empty()) unlink(tempPath_.c_str());
  tempPath_.clear();
}

int ReplaceFile(const char *path, std::string_view content, const NewFile &created) {
  Rewrite rw(ERR_READ_FAILED);
  switch (rw.OpenTarget(path)) {
    case Rewrite::Open::kOk:
      break;
    case Rewrite::Open::kMissing:
      rw.SetNewFile(path, created.uid == static_cast<uid_t>(-1) ? geteuid() : created.uid,
                    created.gid == static_cast<gid_t>(-1) ? getegid() : created.gid, created.mode);
      break;
    case Rewrite::Open::kOpenFailed:
      QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
      return -1;
    case Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0 || !rw.Write(content)) return -1;
  return rw.Commit();
}

int AppendFile(const char *path, std::string_view text, const NewFile &created) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, created.mode);
  if (fd < 0) {
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
    return -1;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace hmx
