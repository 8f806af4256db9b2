// key=value configuration files: reading single keys, sets of keys and all pairs, and writing
// and removing keys by rewriting the file through a temporary file.
#include "qlibc/file_kv.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "kv_line.h"
#include "line_format.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"
#include "str_internal.h"

namespace {
constexpr const char kSrc[] = "file_kv";
constexpr const char kDefaultFormat[] = "%s=%s\n";
constexpr int kCheckValueSize = 512;

// A read-only stream on a file that may be read as key=value lines (not a directory).
class Reader {
 public:
  ~Reader() {
    if (fp_ != nullptr) fclose(fp_);
  }
  // 0, or -1 with ERR_OPEN_FAILED.
  int Open(const char *path) {
    fp_ = hmx::OpenForReading(path);
    if (fp_ == nullptr) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    struct stat st {};
    if (fstat(fileno(fp_), &st) != 0) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      errno = EISDIR;
      return -1;
    }
    lines_.emplace(fp_);
    return 0;
  }
  bool Next(std::string_view &line) { return lines_->Next(line); }
  bool NextBlock(std::string_view &block) { return lines_->NextBlock(block); }
  // After the last line: -1 with ERR_READ_FAILED when reading stopped before end of file.
  int Finish() {
    if (!lines_->Failed()) return 0;
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }

 private:
  FILE *fp_ = nullptr;
  std::optional<hmx::LineReader> lines_;
};

bool IsComment(std::string_view line) {
  return !line.empty() && (line[0] == '#' || line[0] == ';');
}

// The line holds `key` (not a comment; its key part trims to the key); `kl` gets the parse.
bool KeyMatches(std::string_view line, std::string_view key, qlibi::KeyLine &kl) {
  return qlibi::MayHaveKey(line, key) && qlibi::ParseKeyLine(line, kl) && kl.key == key;
}

// Calls onLine(parsed line) for each line of `block` that holds `key`, in order, and
// writeGap(text) for the bytes between those lines and after the last one (so that a writer
// copies everything else in large pieces). Returns false as soon as either returns false.
template <typename OnLine, typename WriteGap>
bool ForKeyLines(std::string_view block, std::string_view key, OnLine onLine, WriteGap writeGap) {
  size_t copied = 0;  // bytes of the block handed on so far
  size_t from = 0;
  qlibi::KeyLine kl;
  while (from < block.size()) {
    const void *hit = memmem(block.data() + from, block.size() - from, key.data(), key.size());
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char *>(hit) - block.data());
    size_t lineStart = block.rfind('\n', at);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    size_t lineEnd = block.find('\n', at);
    lineEnd = lineEnd == std::string_view::npos ? block.size() : lineEnd + 1;
    from = lineEnd;
    std::string_view line = block.substr(lineStart, lineEnd - lineStart);
    if (!KeyMatches(line, key, kl)) continue;
    if (!writeGap(block.substr(copied, lineStart - copied))) return false;
    copied = lineEnd;
    if (!onLine(kl)) return false;
  }
  return writeGap(block.substr(copied));
}

// Creates a file that did not exist with the one line `text` (mode from the umask, owner the
// process). A failure leaves no file behind.
int CreateWithLine(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    QLIBI_ERR(ERR_OPEN_FAILED);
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
    unlink(path);
    QLIBI_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  return 1;
}

int SetKeyValue(const char *path, std::string_view key, std::string_view value,
                std::string_view format) {
  hmx::Rewrite rw(ERR_WRITE_FAILED);
  switch (rw.OpenTarget(path)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing: {
      std::string line;
      qlibi::AppendLineFormat(line, format, key, value);
      return CreateWithLine(path, line);
    }
    case hmx::Rewrite::Open::kOpenFailed:
      // An existing file that cannot be read is never replaced by a one-line file.
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    case hmx::Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0) return -1;
  bool written = false;
  std::string out;
  std::string_view block;
  auto gap = [&](std::string_view text) { return rw.Write(text); };
  auto replace = [&](const qlibi::KeyLine &kl) {
    if (written) return true;  // later lines of the key are dropped
    written = true;
    out.clear();
    qlibi::AppendLineFormat(out, format, kl.keyPart, value);
    return rw.Write(out);
  };
  while (rw.NextBlock(block)) {
    if (!ForKeyLines(block, key, replace, gap)) return -1;
  }
  if (rw.ReadFailed()) return -1;
  if (!written) {
    out.clear();
    if (rw.LastLineUnterminated()) out.push_back('\n');
    qlibi::AppendLineFormat(out, format, key, value);
    if (!rw.Write(out)) return -1;
  }
  return rw.Commit() == 0 ? 1 : -1;
}

int RemoveKey(const char *path, std::string_view key) {
  hmx::Rewrite rw(ERR_WRITE_FAILED);
  switch (rw.OpenTarget(path)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing:
    case hmx::Rewrite::Open::kOpenFailed:
      return -1;  // nothing to remove from; the error state is left to the caller
    case hmx::Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0) return -1;
  int removed = 0;
  std::string_view block;
  auto gap = [&](std::string_view text) { return rw.Write(text); };
  auto drop = [&](const qlibi::KeyLine &) {
    ++removed;
    return true;
  };
  while (rw.NextBlock(block)) {
    if (!ForKeyLines(block, key, drop, gap)) return -1;
  }
  if (rw.ReadFailed()) return -1;
  if (removed == 0) {
    rw.Discard();
    QLIBI_ERR(ERR_NOT_FOUND);
    return 0;
  }
  return rw.Commit() == 0 ? removed : -1;
}

// One line of QLIBCFileSetKeys: dropped when its key is to be deleted, replaced when it is to be
// set, else copied. Keys handled are removed from their hash. 1 when the line counted, 0 when
// copied, -1 on failure.
int MoveHashLine(hmx::Rewrite &rw, std::string_view line, SzHash *set, SzHash *del,
                 std::string_view format, std::string &out) {
  std::string_view copy = qlibi::TrimView(line);
  std::string_view token;
  std::string_view rest;
  bool hasRest = false;
  if (copy.empty() || IsComment(copy) || !qlibi::NextTokenView(copy, "=", token, rest, hasRest)) {
    return rw.Write(line) ? 0 : -1;
  }
  std::string key(qlibi::TrimView(token));
  if (del != nullptr && QLIBCSzHashGetValue(del, key.c_str()) != nullptr) {
    if (QLIBCSzHashRemoveKey(del, key.c_str()) == nullptr) {
      QLIBI_LOG("%s:%d QLIBCSzHashRemoveKey() szKey=%s", key.c_str());
      return -1;
    }
    return 1;
  }
  const char *value = QLIBCSzHashGetValue(set, key.c_str());
  if (value == nullptr) return rw.Write(line) ? 0 : -1;
  out.clear();
  qlibi::AppendLineFormat(out, format, key, value);
  if (!rw.Write(out)) return -1;
  if (QLIBCSzHashRemoveKey(set, key.c_str()) == nullptr) {
    QLIBI_LOG("%s:%d QLIBCSzHashRemoveKey() szKey=%s", key.c_str());
    return -1;
  }
  return 1;
}

// Appends the keys left in the set-hash, in slot order, removing them from it.
int AppendHashKeys(hmx::Rewrite &rw, SzHash *set, std::string_view format) {
  // Owned, so that a failed allocation below does not leak it.
  hmx::SzListOwner keys(0);
  if (!keys || QLIBCSzHashEnumKey(set, keys.addr()) < 0) {
    QLIBI_LOG("%s:%d QLIBCSzHashEnumKey() failed!");
    return -1;
  }
  int appended = 0;
  std::string out;
  // A last line without its line feed would run into the first appended key.
  if (rw.LastLineUnterminated() && keys.count() > 0) out.push_back('\n');
  for (int i = 0; i < keys.count(); ++i) {
    const char *key = QLIBCSzListGet(keys.get(), i);
    if (key == nullptr || *key == '\0') continue;
    const char *value = QLIBCSzHashGetValue(set, key);
    if (value == nullptr) continue;
    qlibi::AppendLineFormat(out, format, key, value);
    if (!rw.Write(out)) return -1;
    out.clear();
    QLIBCSzHashRemoveKey(set, key);
    ++appended;
  }
  return appended;
}

int SetKeys(const char *path, SzHash **pSet, SzHash **pDelete, std::string_view format) {
  hmx::Rewrite rw(ERR_WRITE_FAILED);
  switch (rw.OpenTarget(path)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing:
      rw.SetNewFile(path, getuid(), getgid(), 0644);
      break;
    case hmx::Rewrite::Open::kOpenFailed:
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    case hmx::Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0) return -1;
  SzHash *del = pDelete != nullptr ? *pDelete : nullptr;
  int count = 0;
  std::string out;
  std::string_view line;
  while (rw.NextLine(line)) {
    int rc = MoveHashLine(rw, line, *pSet, del, format, out);
    if (rc < 0) {
      std::string shown(line.substr(0, line.find('\0')));
      QLIBI_LOG("%s:%d QLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", shown.c_str(),
                std::string(format).c_str());
      return -1;
    }
    count += rc;
  }
  if (rw.ReadFailed()) return -1;
  int appended = AppendHashKeys(rw, *pSet, format);
  if (appended < 0) return -1;
  count += appended;
  return rw.Commit() == 0 ? count : -1;
}

// The key of a QLIBCFileGetKeys line: split at the first delimiter (empty leading parts
// skipped), both sides trimmed. False for lines that carry no pair.
bool SplitAtDelimiter(std::string_view line, std::string_view delims, std::string_view &key,
                      std::string_view &value) {
  std::string_view token;
  std::string_view rest;
  bool hasRest = false;
  if (!qlibi::NextTokenView(line, delims, token, rest, hasRest) || !hasRest) return false;
  key = qlibi::TrimView(token);
  value = qlibi::TrimView(rest);
  return !key.empty();
}

// Index of `key` in the list (byte-wise, holes skipped), -1 when absent.
int FindWanted(const SzList *list, const std::string &key) {
  for (int i = 0; i < static_cast<int>(list->count); ++i) {
    const char *item = QLIBCSzListGet(list, i);
    if (item != nullptr && *item != '\0' && key == item) return i;
  }
  return -1;
}

int GetKeys(const char *path, const SzList *wanted, SzHash **pHash, std::string_view delims) {
  SzList *work = nullptr;
  struct WorkOwner {
    SzList *&list;
    ~WorkOwner() { QLIBCSzListFree(list); }
  } owner{work};
  if (wanted != nullptr && wanted->count > 0) {
    work = QLIBCSzListAlloc(0);
    if (work == nullptr) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    if (QLIBCSzListOr(&work, wanted, 0) == nullptr) {
      QLIBI_LOG("%s:%d QLIBCSzListOr() failed!! zovaerr=[0x%04X]", QLIBCErrorGet());
      return -1;
    }
  }
  Reader reader;
  if (reader.Open(path) < 0) return -1;
  if (*pHash == nullptr && (*pHash = QLIBCSzHashAlloc(0)) == nullptr) return -1;
  std::string_view line;
  std::string key;
  std::string value;
  while ((work == nullptr || work->count > 0) && reader.Next(line)) {
    if (IsComment(line)) continue;
    std::string_view k;
    std::string_view v;
    if (!SplitAtDelimiter(line, delims, k, v)) continue;
    key.assign(k);
    int index = -1;
    if (work != nullptr && (index = FindWanted(work, key)) < 0) continue;
    value.assign(v);
    if (QLIBCSzHashSetValue(pHash, key.c_str(), value.c_str()) < 0) return -1;
    if (index >= 0) QLIBCSzListRemove(work, index);
  }
  if (reader.Finish() < 0) return -1;
  return static_cast<int>((*pHash)->keyCount);
}

int GetPair(const char *path, SzHash **pHash) {
  Reader reader;
  if (reader.Open(path) < 0) return -1;
  if (*pHash == nullptr && (*pHash = QLIBCSzHashAlloc(0)) == nullptr) return -1;
  std::string_view line;
  std::string key;
  std::string value;
  while (reader.Next(line)) {
    if (IsComment(line)) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = qlibi::TrimView(line.substr(0, eq));
    if (k.empty()) continue;
    key.assign(k);
    value.assign(qlibi::TrimView(line.substr(eq + 1)));
    if (QLIBCSzHashSetValue(pHash, key.c_str(), value.c_str()) < 0) return -1;
  }
  if (reader.Finish() < 0) return -1;
  return static_cast<int>((*pHash)->keyCount);
}

int GetKeyValue(const char *path, std::string_view key, char *buf, int cbBuf, bool last) {
  Reader reader;
  if (reader.Open(path) < 0) return -1;
  int result = 0;
  bool tooLong = false;
  std::string_view block;
  auto take = [&](const qlibi::KeyLine &kl) {
    if (kl.hasValue) {
      if (kl.value.size() >= static_cast<size_t>(INT_MAX)) {
        tooLong = true;
        return false;
      }
      result = static_cast<int>(kl.value.size()) + 1;
      if (buf != nullptr && result <= cbBuf) {
        std::memcpy(buf, kl.value.data(), kl.value.size());
        buf[kl.value.size()] = '\0';
      }
    }
    return last;  // without the flag the first line with the key ends the search
  };
  auto skip = [](std::string_view) { return true; };
  // Every line with the key holds the key's text: search blocks of lines for it and parse only
  // the lines around the hits, in file order.
  while (reader.NextBlock(block)) {
    if (!ForKeyLines(block, key, take, skip)) break;
  }
  if (tooLong) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (reader.Finish() < 0) return -1;
  if (buf != nullptr && result > cbBuf) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  if (result == 0) QLIBI_ERR(ERR_NOT_FOUND);
  return result;
}

}  // namespace

extern "C" {

int QLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int cbBuf, int flags) {
  if (path == nullptr || key == nullptr || *key == '\0' || flags < 0 ||
      (buf == nullptr && cbBuf != 0)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return GetKeyValue(path, key, buf, cbBuf, (flags & QLIBC_KV_LAST) != 0);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
  // A line feed in the key or value would write a line of its own.
  if (path == nullptr || key == nullptr || *key == '\0' || value == nullptr ||
      !qlibi::FitsOnLine(key) || !qlibi::FitsOnLine(value)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (format == nullptr) format = kDefaultFormat;
  if (!qlibi::CheckLineFormat(format)) {
    QLIBI_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  try {
    return SetKeyValue(path, key, value, format);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileRemoveKey(const char *path, const char *key) {
  if (path == nullptr || key == nullptr || *key == '\0') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return RemoveKey(path, key);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileSetKeys(const char *path, SzHash **pSet, SzHash **pDelete, const char *format) {
  if (path == nullptr || pSet == nullptr || *pSet == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (format == nullptr) format = kDefaultFormat;
  if (!qlibi::CheckLineFormat(format)) {
    QLIBI_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  try {
    int fits = qlibi::HashFitsOnLines(*pSet);
    if (fits < 0) return -1;
    if (fits == 0) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return -1;
    }
    return SetKeys(path, pSet, pDelete, format);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileGetKeys(const char *path, const SzList *wanted, SzHash **pHash,
                     const char *delimiters) {
  if (path == nullptr || pHash == nullptr || delimiters == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return GetKeys(path, wanted, pHash, delimiters);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileGetPair(const char *path, SzHash **pHash) {
  if (path == nullptr || pHash == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return GetPair(path, pHash);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int ifAbsent) {
  if (path == nullptr || key == nullptr || expected == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return 0;
  }
  char value[kCheckValueSize] = "";
  int rc = QLIBCFileGetKeyValue(path, key, value, sizeof(value), 0);
  if (rc < 0) {
    const char *file = QLIBCErrorFileGet();
    QLIBILog(LOG_DEBUG, "%s:%d QLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", kSrc, __LINE__, key,
             QLIBCErrorGet(), file != nullptr ? file : "", QLIBCErrorLineGet());
    return 0;
  }
  if (rc == 0) return ifAbsent;
  return strcasecmp(value, expected) == 0 ? 1 : 0;
}

}  // extern "C"
