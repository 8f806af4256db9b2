// ZOVAChecksumVerify: a directory's files against its "checksum.zova".
//
// A data line holds five words: the CRC-32 and the size that "cksum -o 3" prints for the file,
// the file name, a position field and the sum of four bytes sampled at (position field - size).
// A trailer line "# Zovacksum SIZES POSITIONS BYTESUMS" closes the file.
//
// The CRC is computed in process with the same code as the system's "cksum" (tools/hmx-cksum):
// a file name read from the checksum file never reaches a shell, and no scratch file is written
// to a fixed name in /tmp.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cksum.h"
#include "hmx/error_text.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "updater/boot_media.h"

namespace {

// Sizes of the line and word buffers of the checksum file format.
constexpr int kLineSize = 512;
constexpr size_t kWordMax = 15;
constexpr size_t kNameMax = 255;
constexpr size_t kPathSize = 256;
constexpr const char kTrailerWord[] = "Zovacksum";

// Fixed byte sums of files that have no bytes to sample.
constexpr int64_t kSumBlockDevice = 2552;
constexpr int64_t kSumCharDevice = 1814;
constexpr int64_t kSumFifo = 1824;
constexpr int64_t kSumEmpty = 2767;
constexpr int64_t kSampleBytes = 4;

using hmx::FilePtr;

using Fd = hmx::UniqueFd;

// Reads the blank-separated words of a line as sscanf's "%Ns" does: a word longer than the
// width is cut, and its rest is the next word.
class WordReader {
 public:
  explicit WordReader(std::string_view line) : rest_(line) {}
  bool Next(size_t width, std::string_view *word) {
    size_t start = 0;
    while (start < rest_.size() && isspace(static_cast<unsigned char>(rest_[start]))) ++start;
    rest_.remove_prefix(start);
    if (rest_.empty()) return false;
    size_t len = 0;
    while (len < rest_.size() && len < width && !isspace(static_cast<unsigned char>(rest_[len])))
      ++len;
    *word = rest_.substr(0, len);
    rest_.remove_prefix(len);
    return true;
  }

 private:
  std::string_view rest_;
};

// A whole word as a decimal integer (an optional sign, then digits).
bool ParseInt(std::string_view word, int64_t *value) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  return ec == std::errc() && end == word.data() + word.size();
}

// A uniformly drawn number below `bound` (> 0) from the kernel's random source (getrandom(2),
// blocking only until the pool is initialised). A checksum file that asks for a random sample
// cannot be matched by a file forged for one known position.
bool RandomBelow(int64_t bound, int64_t *value) {
  const auto ubound = static_cast<uint64_t>(bound);
  const uint64_t limit = UINT64_MAX - UINT64_MAX % ubound;
  for (;;) {
    uint64_t r;
    if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r < limit) {
      *value = static_cast<int64_t>(r % ubound);
      return true;
    }
  }
}

// The sample position of a data line: position field - size, or a random one below the size for
// a negative field. 0, or an error code.
int SamplePosition(int64_t positionField, int64_t size, int64_t *pos) {
  if (positionField < 0) {
    if (size <= 0) {
      *pos = 0;
      return 0;
    }
    return RandomBelow(size, pos) ? 0 : ERR_SYSCALL_FAILED;
  }
  *pos = positionField - size;
  return *pos < 0 ? kCksumErrBadPosition : 0;
}

void SetCksumWords(updt::ChecksumFacts *facts, unsigned long crc, int64_t size) {
  snprintf(facts->cksum, sizeof(facts->cksum), "%lu", crc);
  snprintf(facts->cksumSize, sizeof(facts->cksumSize), "%" PRId64, size);
}

int RegularFileFacts(const char *path, int64_t positionField, updt::ChecksumFacts *facts) {
  Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return ERR_SYSCALL_FAILED;  // what "cksum" failing on the file means
  hmx::cksum::Sum sum;
  if (!hmx::cksum::SumFd(fd.get(), &sum)) return ERR_SYSCALL_FAILED;
  SetCksumWords(facts, sum.crc, sum.size);
  const int64_t size = st.st_size;
  facts->size = size;
  if (size == 0) {
    facts->byteSum = kSumEmpty;
    return 0;
  }
  int64_t pos;
  if (int err = SamplePosition(positionField, size, &pos); err != 0) return err;
  if (pos + kSampleBytes > size) pos = pos > 3 ? pos - 4 : (size > 3 ? size - 4 : 0);
  const int64_t want = size < kSampleBytes ? size : kSampleBytes;
  if (lseek(fd.get(), static_cast<off_t>(pos), SEEK_SET) < 0) return kCksumErrSeek;
  unsigned char bytes[kSampleBytes];
  ssize_t got;
  do {
    got = read(fd.get(), bytes, static_cast<size_t>(want));
  } while (got < 0 && errno == EINTR);
  if (got != want) return ERR_READ_FAILED;
  facts->byteSum = 0;
  for (int64_t i = 0; i < want; ++i) facts->byteSum += bytes[i];
  return 0;
}

int CheckDataLine(const char *dir, std::string_view line, int64_t totals[3], std::string *nameOut) {
  WordReader words(line);
  std::string_view cksum, sizeWord, name, posWord, sumWord;
  if (!words.Next(kWordMax, &cksum) || !words.Next(kWordMax, &sizeWord) ||
      !words.Next(kNameMax, &name) || !words.Next(kWordMax, &posWord) ||
      !words.Next(kWordMax, &sumWord))
    return kCksumErrMismatch;
  *nameOut = std::string(name);
  int64_t size, positionField, byteSum;
  if (!ParseInt(sizeWord, &size) || !ParseInt(posWord, &positionField) ||
      !ParseInt(sumWord, &byteSum))
    return kCksumErrMismatch;
  std::string path = std::string(dir) + "/" + *nameOut;
  // A path cut to the buffer could name another file: it is not examined at all.
  if (path.size() >= kPathSize) return ERR_STAT_FAILED;
  updt::ChecksumFacts facts;
  if (int err = updt::ChecksumFactsGet(path.c_str(), positionField, &facts); err != 0) return err;
  if (facts.byteSum != byteSum || facts.size != size || cksum != facts.cksum ||
      sizeWord != facts.cksumSize)
    return kCksumErrMismatch;
  totals[0] += facts.size;
  totals[1] += positionField;
  totals[2] += facts.byteSum;
  return 0;
}

// 0 when the trailer's three numbers equal the totals.
int CheckTrailer(std::string_view line, const int64_t totals[3]) {
  WordReader words(line.substr(1));
  std::string_view word;
  if (!words.Next(kWordMax, &word) || word != kTrailerWord) return kCksumErrMismatch;
  for (int i = 0; i < 3; ++i) {
    int64_t value;
    if (!words.Next(kWordMax, &word) || !ParseInt(word, &value) || value != totals[i])
      return kCksumErrMismatch;
  }
  return 0;
}

}  // namespace

namespace updt {

int ChecksumFactsGet(const char *path, int64_t positionField, ChecksumFacts *facts) {
  if (path == nullptr || facts == nullptr) return ERR_INVALID_ARGUMENT;
  *facts = ChecksumFacts{};
  struct stat st;
  if (lstat(path, &st) != 0) return ERR_STAT_FAILED;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    SetCksumWords(facts, 0, 0);
    facts->size = 0;
    facts->byteSum =
        S_ISBLK(st.st_mode) ? kSumBlockDevice : (S_ISCHR(st.st_mode) ? kSumCharDevice : kSumFifo);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    const int64_t len = st.st_size;
    SetCksumWords(facts, 0, len);
    facts->size = len;
    if (len == 0) {
      facts->byteSum = kSumEmpty;
      return 0;
    }
    return SamplePosition(positionField, len, &facts->byteSum);
  }
  return RegularFileFacts(path, positionField, facts);
}

int ChecksumVerifyEach(const char *dir, int strict, ChecksumObserver observer, void *context,
                       bool keepGoing) {
  if (dir == nullptr || dir[0] == '\0') return ERR_FORMAT_FAILED;
  std::string listPath = std::string(dir) + "/" + kBootChecksumFile;
  FilePtr file(fopen(listPath.c_str(), "re"));
  if (!file) return ERR_OPEN_FAILED;
  auto report = [&](const std::string &name, int result) {
    if (observer != nullptr) observer(name.c_str(), result, context);
    return result;
  };
  int64_t totals[3] = {0, 0, 0};
  int dataLines = 0;
  bool trailer = false;
  int first = 0;  // the first failure, when going on after one
  char buf[kLineSize];
  while (fgets(buf, sizeof(buf), file.get()) != nullptr) {
    std::string_view line(buf);
    const bool isTrailer = !line.empty() && line.front() == '#';
    int err = 0;
    std::string name;
    if (line.empty() || line.front() == '\n') {
      err = kCksumErrMismatch;
    } else if (isTrailer) {
      err = CheckTrailer(line, totals);
      trailer = err == 0;
      if (trailer) break;
    } else {
      err = CheckDataLine(dir, line, totals, &name);
      if (err == 0) ++dataLines;
    }
    report(name, err);
    if (err != 0 && !keepGoing) return err;
    if (first == 0) first = err;
    if (isTrailer) break;
  }
  if (first != 0) return first;
  if ((strict && !trailer) || dataLines == 0) return report("", kCksumErrMismatch);
  return 0;
}

const char *ChecksumErrorText(int result, const char *name) {
  const bool file = name != nullptr && name[0] != '\0';
  switch (result) {
    case 0:
      return "verified";
    case kCksumErrMismatch:
      return file ? "does not match its line"
                  : "a line is malformed, or the trailer does not match";
    case kCksumErrBadPosition:
      return "bad position field";
    case kCksumErrSeek:
      return "cannot seek to the sampled position";
    case ERR_READ_FAILED:
      return "shorter than its line says";
    case ERR_STAT_FAILED:
      return "missing, or its status cannot be read";
    case ERR_SYSCALL_FAILED:
      return "its checksum cannot be computed";
    case ERR_OPEN_FAILED:
      return file ? "cannot be opened" : "missing, or cannot be opened";
    case ERR_FORMAT_FAILED:
      return "no directory given";
    default: {
      const char *words = hmx::ErrorText(result);
      return words != nullptr ? words : "failed";
    }
  }
}

}  // namespace updt

int ZOVAChecksumVerify(const char *dir, int strict) {
  try {
    return updt::ChecksumVerifyEach(dir, strict, nullptr, nullptr);
  } catch (const std::bad_alloc &) {
    return ERR_OUT_OF_MEMORY;
  }
}
