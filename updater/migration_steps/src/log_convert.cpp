// The record logs of older releases become text logs under "/var/log/zovalog".
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "hmx/unique.h"
#include "migration_steps/migrate_steps.h"
#include "migration_steps/record_log.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"

namespace hmx::migration_steps {
namespace {

constexpr const char kSrc[] = "updater_lib";

constexpr char kTextLogDir[] = "/var/log/zovalog";
constexpr char kRecordLogFormat[] = "/var/log/%s.log";
constexpr char kTextLogFormat[] = "/var/log/zovalog/%s.log";
constexpr char kEventsFile[] = "/usr/zova/zovasdk/texts/enu/events";
// Each name is the base of a record log "/var/log/NAME.log" and of its text log
// "/var/log/zovalog/NAME.log"; ConvertLogFiles converts them in this order.
constexpr const char *kLogNames[] = {"zovasys",  "zovaconn",   "zovabackup",
                                     "zovacopy", "zovanetbkp", "zovaeye"};
// The longest path built here, "/var/log/zovalog/zovanetbkp.log", is far below this size; snprintf
// would cut a longer one.
constexpr size_t kPathSize = 128;  // 127 characters

// The record area begins here. The header's start and end offsets, read from bytes 8 to 15, point
// into it, and the second part of a wrapped walk resumes here.
constexpr int64_t kRecordAreaStart = 16;
// The bytes of a payload before its texts: level (2), time (4), two text lengths (2 each), event
// (4) and four argument lengths (2 each).
constexpr size_t kFixedPayload = 22;
constexpr size_t kWindow = 1 << 20;  // bytes read at a time; a record is at most 65535

// Little-endian, so the bytes 0x34 0x12 give 0x1234.
uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Byte ranges of a file through a window that is refilled as the walk moves on.
class RecordFile {
 public:
  // The window is never larger than the file and is at least one byte, so an empty file still has
  // a buffer; View refuses any range wider than the window.
  RecordFile(int fd, int64_t size)
      : fd_(fd), size_(size), buf_(static_cast<size_t>(std::clamp<int64_t>(size, 1, kWindow))) {}

  // The n bytes at off, or null when the file does not hold all of them. Valid until the next
  // call.
  const unsigned char *View(int64_t off, size_t n) {
    // Rejects ranges outside the size given to the constructor. The checks are written so that off
    // + n is never computed before it is known to fit.
    if (off < 0 || n > buf_.size() || off > size_ || static_cast<int64_t>(n) > size_ - off)
      return nullptr;
    // Only a range that is not wholly inside the bytes already held causes a refill. The refill
    // starts at off, so it holds the whole range whenever the file does.
    if (off < start_ || off + static_cast<int64_t>(n) > start_ + static_cast<int64_t>(filled_)) {
      if (!Fill(off)) return nullptr;
      if (filled_ < n) return nullptr;  // the file is shorter than its status said
    }
    return buf_.data() + (off - start_);
  }

 private:
  // Reads from off until the window is full or the file ends; a read error only ends the filling
  // and keeps whatever was read.
  bool Fill(int64_t off) {
    start_ = off;
    filled_ = 0;
    while (filled_ < buf_.size()) {
      ssize_t got = pread(fd_, buf_.data() + filled_, buf_.size() - filled_,
                          static_cast<off_t>(off + static_cast<int64_t>(filled_)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled_ += static_cast<size_t>(got);
    }
    // False only when nothing at all could be read at off.
    return filled_ > 0;
  }

  int fd_;
  int64_t size_;
  std::vector<unsigned char> buf_;
  // The file offset of buf_[0]; together with filled_, the window holds the bytes [start_, start_
  // + filled_).
  int64_t start_ = 0;
  size_t filled_ = 0;
};

// The texts of a payload, or false when they do not fit into it.
bool ParsePayload(const unsigned char *p, size_t n, LogRecord &rec) {
  if (n < kFixedPayload) return false;
  rec.level = Le16(p);
  rec.time = Le32(p + 2);
  rec.event = Le32(p + 10);
  // The lengths are listed in the order the texts follow each other: text1, text2, then the four
  // arguments.
  const size_t lengths[6] = {Le16(p + 6),  Le16(p + 8),  Le16(p + 14),
                             Le16(p + 16), Le16(p + 18), Le16(p + 20)};
  size_t total = 0;
  for (size_t length : lengths) total += length;
  // n is at least 22 here, so the subtraction cannot wrap. Texts that reach past the payload
  // reject the whole record.
  if (total > n - kFixedPayload) return false;
  const char *text = reinterpret_cast<const char *>(p + kFixedPayload);
  std::string_view *fields[6] = {&rec.text1,   &rec.text2,   &rec.args[0],
                                 &rec.args[1], &rec.args[2], &rec.args[3]};
  for (int i = 0; i < 6; ++i) {
    *fields[i] = std::string_view(text, lengths[i]);
    text += lengths[i];
  }
  return true;
}

// kWholeLog means the first part of a wrapped log stopped at a length-1 mark, so the part from the
// record area start is not walked.
enum class ChainEnd { kEnd, kWholeLog };

constexpr int64_t kNoBound = INT64_MAX;

// Records from `from` on, while below `until`.
ChainEnd WalkChain(RecordFile &file, int64_t from, int64_t until, bool firstPartOfWrapped,
                   const std::function<void(const LogRecord &)> &visit, RecordLogStats &stats) {
  LogRecord rec;
  // Each record begins with its total length, these two bytes included, and pos moves on by it. A
  // length of 2 is a record with an empty payload, which ParsePayload rejects and which is counted
  // as skipped.
  for (int64_t pos = from; pos < until;) {
    const unsigned char *head = file.View(pos, 2);
    if (head == nullptr) return ChainEnd::kEnd;
    const uint16_t length = Le16(head);
    if (length == 0) return ChainEnd::kEnd;
    if (length == 1) return firstPartOfWrapped ? ChainEnd::kWholeLog : ChainEnd::kEnd;
    const size_t payload = length - 2u;
    const unsigned char *body = file.View(pos + 2, payload);
    if (body == nullptr) return ChainEnd::kEnd;
    // Counted before parsing, so records includes both the visited and the skipped ones.
    ++stats.records;
    if (ParsePayload(body, payload, rec)) {
      visit(rec);
    } else {
      ++stats.skipped;
    }
    pos += length;
  }
  return ChainEnd::kEnd;
}

// Uses the same "%lX" form that ParseHexId reads back, so 0x12300000 becomes "12300000".
std::string HexId(unsigned long value) {
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%lX", value);
  return buf;
}

// "%lX" text back to its number, for keys written that way only (no leading zeros, capitals).
bool ParseHexId(const char *key, uint32_t &value) {
  size_t len = std::strlen(key);
  // At most eight digits fit in 32 bits, so v * 16 cannot overflow. "0" itself passes, but "012"
  // does not.
  if (len == 0 || len > 8 || (len > 1 && key[0] == '0')) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = key[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + digit;
  }
  value = v;
  return true;
}

const char *LevelWord(uint16_t level) {
  switch (level) {
    case 3:
      return "err";
    case 2:
      return "warning";
    default:
      return "info";
  }
}

// Appends a text of a record to a line: a line feed, carriage return or zero byte inside it
// would break the one-line-per-record layout and becomes a blank.
void AppendField(std::string &line, std::string_view text) {
  // Most texts hold no control character at all: one pass that the compiler vectorises.
  bool low = false;
  // Any byte up to '\r' (13) sets low, including tabs and other control bytes, which the second
  // pass leaves as they are.
  for (char c : text) low |= static_cast<unsigned char>(c) <= '\r';
  // Only the appended part is scanned, so the separators already in the line, such as its tabs,
  // stay.
  const size_t at = line.size();
  line.append(text);
  if (!low) return;
  for (size_t i = at; i < line.size(); ++i) {
    char &c = line[i];
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
}

// fsync of a folder, so that a rename inside it lasts.
bool SyncDir(std::string_view file) {
  // Takes the folder of the path: "/var/log/zovalog/a.log" gives "/var/log/zovalog", "a.log" gives
  // "." and "/a.log" gives "/".
  const size_t slash = file.find_last_of('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view(".")
                        : slash == 0                    ? std::string_view("/")
                                                        : file.substr(0, slash));
  hmx::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

}  // namespace

bool ForEachLogRecord(int fd, const std::function<void(const LogRecord &)> &visit,
                      RecordLogStats *stats) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  RecordLogStats local;
  // Counts go to the caller's stats when given, otherwise to a local that is then dropped.
  RecordLogStats &counts = stats != nullptr ? *stats : local;
  RecordFile file(fd, st.st_size);
  const unsigned char *header = file.View(8, 8);
  if (header == nullptr) return true;  // shorter than its header: no records
  // Both offsets are read as signed 32-bit numbers. A value with the top bit set becomes negative,
  // and View rejects it.
  const int64_t start = static_cast<int32_t>(Le32(header));
  const int64_t end = static_cast<int32_t>(Le32(header + 4));
  // When start <= end, the records lie in one run. Otherwise the log has wrapped: the run from
  // start goes to the end of the file, and the run from the record area start up to end follows.
  // That second run is skipped when end sits at the area start or when the first run ended on a
  // length-1 mark.
  if (start <= end) {
    WalkChain(file, start, end, false, visit, counts);
  } else if (WalkChain(file, start, kNoBound, true, visit, counts) != ChainEnd::kWholeLog &&
             end != kRecordAreaStart) {
    WalkChain(file, kRecordAreaStart, end, false, visit, counts);
  }
  return true;
}

EventTexts::EventTexts(std::string path) : path_(std::move(path)) {}

// Texts are loaded one section at a time. The first lookup of an event reads its section from the
// events file and keeps every key that parses as an event of that same section.
std::string_view EventTexts::Lookup(uint32_t event) {
  auto it = texts_.find(event);
  if (it != texts_.end()) return it->second;
  // The section is the event with its low 20 bits cleared: event 0x12345678 lies in section
  // 0x12300000, named "12300000".
  const uint32_t section = event & ~uint32_t{0xFFFFF};
  const std::string sectionName = HexId(section);
  // sections_ records each section already tried, and whether it was found, so a section is read
  // from the file at most once, even when it is missing.
  auto [known, first] = sections_.emplace(section, false);
  if (first) {
    hmx::SzHashOwner keys(1024);
    // An allocation failure throws std::bad_alloc instead of returning an empty text.
    if (!keys) throw std::bad_alloc();
    if (QLIBCFileGetSection(path_.c_str(), sectionName.c_str(), keys.addr()) <= 0) {
      QLIBILog(LOG_ERR, "section %s not found in %s", sectionName.c_str(), path_.c_str());
    } else {
      known->second = true;
      hmx::SzListOwner names(512);
      if (!names || QLIBCSzHashEnumKey(keys.get(), names.addr()) < 0) throw std::bad_alloc();
      for (int i = 0; i < names.count(); ++i) {
        const char *key = QLIBCSzListGet(names.get(), i);
        uint32_t id = 0;
        if (ParseHexId(key, id) && (id & ~uint32_t{0xFFFFF}) == section)
          texts_.emplace(id, QLIBCSzHashGetValue(keys.get(), key));
      }
      it = texts_.find(event);
      if (it != texts_.end()) return it->second;
    }
  }
  // Entered empty, so that later lookups end here. The events of a missing section were
  // reported with their section.
  if (known->second)
    QLIBILog(LOG_ERR, "event %s not found in %s", HexId(event).c_str(), sectionName.c_str());
  return texts_[event];
}

// Caches the "YYYY/MM/DD HH:MM:" prefix of the last minute it formatted. A later time within the
// same 60 seconds writes only its two second digits: minuteStart_ + 7 gives the prefix followed by
// "07".
bool LocalTimeFormatter::Format(time_t t, char out[20]) {
  if (!valid_ || t < minuteStart_ || t - minuteStart_ >= 60) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return false;
    char full[64];
    // Any length other than 19, such as a year with more than four digits, fails the record.
    if (std::strftime(full, sizeof(full), "%Y/%m/%d %H:%M:%S", &tm) != 19) return false;
    // Only zones whose offset is a whole number of minutes keep a minute's seconds in step.
    valid_ = tm.tm_gmtoff % 60 == 0 && tm.tm_sec < 60;
    if (valid_) {
      // minuteStart_ is t minus its seconds, so for 12:30:45 it is the time of 12:30:00.
      minuteStart_ = t - tm.tm_sec;
      std::memcpy(minute_, full, 17);
    }
    std::memcpy(out, full, 20);
    return true;
  }
  const int sec = static_cast<int>(t - minuteStart_);
  std::memcpy(out, minute_, 17);
  out[17] = static_cast<char>('0' + sec / 10);
  out[18] = static_cast<char>('0' + sec % 10);
  out[19] = '\0';
  return true;
}

void FormatEventMessage(std::string_view text, const std::string_view (&args)[4],
                        std::string &out) {
  // The output never grows past the length of the text plus the lengths of all arguments: the loop
  // stops once it reaches that, and the last line trims any excess.
  size_t limit = text.size();
  for (const auto &arg : args) limit += arg.size();
  out.clear();
  size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    const size_t at = text.find('@', i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at + 1 - i));  // up to and with the "@"
    i = at + 1;
    if (i < text.size() && text[i] >= '1' && text[i] <= '4' && !args[text[i] - '1'].empty()) {
      // Drops the "@" just appended, so the argument replaces the whole marker.
      out.pop_back();
      out.append(args[text[i] - '1']);
      ++i;
    }
  }
  if (out.size() > limit) out.resize(limit);
}

// result.ok becomes true only after every write, Commit and the folder sync have succeeded; every
// earlier return leaves it as it was constructed.
ConvertResult ConvertRecordLog(const char *input, const char *output, EventTexts &texts) {
  ConvertResult result;
  hmx::Rewrite rw(ERR_READ_FAILED);
  const hmx::Rewrite::Open opened = rw.OpenTarget(output);
  if (opened == hmx::Rewrite::Open::kMissing) {
    // A missing output file gets the owner and group of the running process and mode 0644.
    rw.SetNewFile(output, geteuid(), getegid(), 0644);
  } else if (opened != hmx::Rewrite::Open::kOk) {
    QLIBI_LOG("%s:%d output log file open failed [%d]",
              opened == hmx::Rewrite::Open::kOpenFailed ? rw.OpenErrno() : errno);
    return result;
  }
  // Not blocking on a FIFO that has no writer; anything but a regular file is refused below.
  hmx::UniqueFd in(open(input, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // This is errno from open, or EISDIR or EINVAL when the input opened but is a folder or
    // another file that is not regular.
    const int err = !in.valid() ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    QLIBI_LOG("%s:%d input log file open failed [%d]", err);
    return result;
  }
  if (rw.CreateTemp() < 0) {
    QLIBI_LOG("%s:%d output log file open failed [%d]", errno);
    return result;
  }

  LocalTimeFormatter clock;
  std::string batch;
  std::string message;
  bool writeFailed = false;
  // Lines are collected and written in blocks of at least 64 KiB; the reserve below leaves room
  // for one more line past that size.
  constexpr size_t kBatch = 64 * 1024;
  auto visit = [&](const LogRecord &rec) {
    std::string_view text = texts.Lookup(rec.event);
    // Events without a text, and times that cannot be formatted, produce no line and are not
    // counted in result.lines.
    if (text.empty()) return;
    char when[20];
    if (!clock.Format(static_cast<time_t>(rec.time), when)) return;
    FormatEventMessage(text, rec.args, message);
    // The line layout is the level, a tab, the time, a tab, text2, ":", a tab and the message,
    // then a line feed.
    batch.append(LevelWord(rec.level));
    batch.push_back('\t');
    batch.append(when, 19);
    batch.push_back('\t');
    AppendField(batch, rec.text2);
    batch.append(":\t");
    AppendField(batch, message);
    batch.push_back('\n');
    ++result.lines;
    if (batch.size() >= kBatch) {
      // After one failed write, no further block is written; the failure is reported only once all
      // records have been walked.
      writeFailed = writeFailed || !rw.Write(batch);
      batch.clear();
    }
  };
  batch.reserve(kBatch + 4096);
  ForEachLogRecord(in.get(), visit, &result.stats);
  if (!batch.empty()) writeFailed = writeFailed || !rw.Write(batch);
  if (writeFailed || rw.Commit() != 0 || !SyncDir(output)) {
    QLIBI_LOG("%s:%d output log file write failed [%d]", errno);
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace hmx::migration_steps

extern "C" int ConvertLogFiles(void) {
  using namespace hmx::migration_steps;
  // Mode 0700 applies only when the folder is created; an existing folder keeps its mode.
  if (mkdir(kTextLogDir, 0700) != 0 && errno != EEXIST) return -1;
  return hmx::Boundary(kSrc, __LINE__, [] {
    // One EventTexts serves every log, so each section of the events file is read at most once per
    // run.
    EventTexts texts(kEventsFile);
    for (const char *name : kLogNames) {
      char input[kPathSize];
      char output[kPathSize];
      std::snprintf(input, sizeof(input), kRecordLogFormat, name);
      std::snprintf(output, sizeof(output), kTextLogFormat, name);
      struct stat st {};
      // Only a missing record log is skipped. Any other lstat error still goes to the conversion,
      // which then reports the failed open.
      if (lstat(input, &st) != 0 && errno == ENOENT) continue;
      QLIBI_LOG("%s:%d Log Convert %s to %s", input, output);
      if (!ConvertRecordLog(input, output, texts).ok) continue;  // the record log stays
      // A failed removal is only logged, and the record log then stays beside its text log.
      if (unlink(input) != 0) QLIBI_LOG("%s:%d failed to remove %s [%d]", input, errno);
    }
    return 0;
  });
}
