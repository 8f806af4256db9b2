// Line files: lines chosen by a pattern are found, inserted before or after, replaced or
// deleted. Every change goes through the rewrite of a temporary file, except the plain append.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "file_line_upper.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/file_line.h"
#include "qlibc/szlist.h"

namespace {
constexpr const char kSrc[] = "file_line";
constexpr size_t kReadLinesChunk = 1024;

// The text as C code sees it: up to its first NUL byte.
std::string_view CText(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

bool MatchPlain(std::string_view line, std::string_view pattern, int flags) {
  if ((flags & QLIBC_LINE_START) != 0) return line.substr(0, pattern.size()) == pattern;
  if ((flags & QLIBC_LINE_END) != 0) {
    size_t end = line.find('\n');
    if (end == std::string_view::npos) end = line.size();
    if (end < pattern.size()) return false;
    return line.substr(end - pattern.size(), pattern.size()) == pattern;
  }
  return line.find(pattern) != std::string_view::npos;
}

// The match rule on texts without NUL bytes; flags already checked.
int Match(std::string_view line, std::string_view pattern, int flags) {
  if (!line.empty() && (line[0] == '#' || line[0] == ';')) return 0;
  if ((flags & QLIBC_LINE_ICASE) == 0) return MatchPlain(line, pattern, flags) ? 1 : 0;
  try {
    std::string upperLine;
    std::string upperPattern;
    if (!qlibi::LineUpper(line, upperLine) || !qlibi::LineUpper(pattern, upperPattern)) return 0;
    return MatchPlain(upperLine, upperPattern, flags) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return 0;
  }
}

// Closes a stream it owns.
using hmx::FilePtr;

// Creates a file that does not exist yet with the given contents (default permissions).
int CreateWith(const char *path, std::string_view contents) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  bool ok = true;
  size_t done = 0;
  while (ok && done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    QLIBI_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  return 1;
}

// Status check of an open target: a regular file is needed.
bool CheckTarget(FILE *fp) {
  struct stat st {};
  if (fstat(fileno(fp), &st) != 0) {
    QLIBI_ERR(ERR_STAT_FAILED);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return false;
  }
  return true;
}

// Number (from 1) of the first matching line, or of the last with QLIBC_LINE_LAST; 0 when none
// matches, -1 on a read error (ERR_READ_FAILED).
long FindLine(FILE *fp, std::string_view pattern, int flags) {
  hmx::LineReader reader(fp);
  std::string_view line;
  long number = 0;
  long found = 0;
  while (reader.Next(line)) {
    ++number;
    if (Match(CText(line), pattern, flags) == 1) {
      found = number;
      if ((flags & QLIBC_LINE_LAST) == 0) break;
    }
  }
  if (reader.Failed()) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  return found;
}

// Rewrites the target (open on `in`), copying its lines; before line number `at` (or at the end
// when the file has fewer lines) `insert` is written; line number `drop` is left out.
int RewriteLines(FILE *in, const char *path, long at, std::string_view insert, long drop) {
  rewind(in);
  hmx::Rewrite rw(ERR_READ_FAILED);
  if (rw.AdoptTarget(in, path) != hmx::Rewrite::Open::kOk) return -1;
  if (rw.CreateTemp() < 0) return -1;
  std::string_view line;
  long number = 0;
  bool inserted = false;
  while (rw.NextLine(line)) {
    ++number;
    if (number == at) {
      if (!rw.Write(insert)) return -1;
      inserted = true;
    }
    if (number == drop) continue;
    if (!rw.Write(line)) return -1;
  }
  if (rw.ReadFailed()) return -1;
  if (!inserted && at > 0) {
    // At the end: a last line without its line feed gets one first, or the two would merge.
    if (rw.LastLineUnterminated() && !rw.Write("\n")) return -1;
    if (!rw.Write(insert)) return -1;
  }
  return rw.Commit() == 0 ? 1 : -1;
}

// Appends a line at the end of a stream opened for update, and syncs and closes it. A last
// line without its line feed gets one first, or the two would merge.
int AppendAndClose(FilePtr fp, std::string text) {
  struct stat st {};
  char last = '\n';
  if (fstat(fileno(fp.get()), &st) != 0 ||
      (st.st_size > 0 && pread(fileno(fp.get()), &last, 1, st.st_size - 1) != 1)) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  if (last != '\n') text.insert(0, 1, '\n');
  bool ok = fseek(fp.get(), 0, SEEK_END) == 0 &&
            fwrite(text.data(), 1, text.size(), fp.get()) == text.size() && fflush(fp.get()) == 0 &&
            fsync(fileno(fp.get())) == 0;
  if (fclose(fp.release()) != 0) ok = false;
  if (!ok) {
    QLIBI_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  return 1;
}
}  // namespace

extern "C" {

int QLIBCFileLineMatch(const char *line, const char *pattern, int flags) {
  if (line == nullptr || pattern == nullptr || flags < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return 0;
  }
  return Match(line, pattern, flags);
}

int QLIBCFileGetLine(const char *path, const char *pattern, char *buf, int cbBuf, int flags) {
  if (path == nullptr || pattern == nullptr || buf == nullptr || cbBuf < 1 || flags < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  FilePtr fp(hmx::OpenForReading(path));
  if (!fp) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  if (!CheckTarget(fp.get())) return -1;
  hmx::LineReader reader(fp.get());
  std::string_view line;
  size_t result = 0;
  // Every match clears the whole buffer; after the first, only the bytes the previous match
  // wrote can be non-zero.
  size_t dirty = static_cast<size_t>(cbBuf);
  while (reader.Next(line)) {
    std::string_view text = CText(line);
    if (Match(text, pattern, flags) != 1) continue;
    std::memset(buf, 0, dirty);
    dirty = 0;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    result = text.size() + 1;
    if (result <= static_cast<size_t>(cbBuf)) {
      std::memcpy(buf, text.data(), text.size());
      dirty = text.size();
    }
    if ((flags & QLIBC_LINE_LAST) == 0) break;
  }
  if (reader.Failed()) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  if (result > static_cast<size_t>(cbBuf)) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (result == 0) {
    QLIBI_ERR(ERR_NOT_FOUND);
    return 0;
  }
  return static_cast<int>(result);
}

int QLIBCFileAddLine(const char *path, const char *anchor, const char *newLine, int flags) {
  // One line: a line feed inside it would add a second.
  if (path == nullptr || newLine == nullptr || flags < 0 || std::strchr(newLine, '\n') != nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    std::string insert = std::string(newLine) + "\n";
    FilePtr fp(fopen(path, "r+e"));
    if (!fp) {
      // Only a file that does not exist is created; any other failure leaves it alone.
      if (errno == ENOENT) return CreateWith(path, insert);
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    if (!CheckTarget(fp.get())) return -1;
    if (anchor == nullptr && (flags & QLIBC_LINE_AFTER) != 0) {
      return AppendAndClose(std::move(fp), insert);
    }
    long at = 1;
    if (anchor != nullptr) {
      long found = FindLine(fp.get(), anchor, flags);
      if (found < 0) return -1;
      if (found == 0) {
        QLIBI_ERR(ERR_NOT_FOUND);
        return 0;
      }
      at = (flags & QLIBC_LINE_AFTER) != 0 ? found + 1 : found;
    }
    return RewriteLines(fp.release(), path, at, insert, 0);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileSetLine(const char *path, const char *pattern, const char *newLine, int flags) {
  // Exactly one line changes: a replacement with a line feed inside it would add another.
  if (path == nullptr || pattern == nullptr || flags < 0 ||
      (newLine != nullptr && std::strchr(newLine, '\n') != nullptr)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    std::string replacement = newLine != nullptr ? std::string(newLine) + "\n" : std::string();
    FilePtr fp(hmx::OpenForReading(path));
    if (!fp) {
      if (errno == ENOENT) return CreateWith(path, replacement);
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    if (!CheckTarget(fp.get())) return -1;
    long found = FindLine(fp.get(), pattern, flags);
    if (found < 0) return -1;
    if (found == 0) {
      QLIBI_ERR(ERR_NOT_FOUND);
      return 0;
    }
    // The matching line is dropped and, unless deleting, its replacement written in its place.
    return RewriteLines(fp.release(), path, newLine != nullptr ? found : 0, replacement, found);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileReadLines(const char *path, SzList **pList) {
  if (path == nullptr || pList == nullptr || *pList == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  FilePtr fp(hmx::OpenForReading(path));
  if (!fp) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  char chunk[kReadLinesChunk];
  while (fgets(chunk, sizeof(chunk), fp.get()) != nullptr) {
    if (QLIBCSzListPush(pList, chunk) < 0) return -1;
  }
  if (ferror(fp.get())) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
