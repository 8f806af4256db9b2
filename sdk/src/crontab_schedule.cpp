// Crontab schedules: reading, writing and removing schedule lines of "/etc/crontab", and the
// signal that makes the cron daemon read it again.
#include "zovasdk/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/crontab_line.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/file_line.h"
#include "qlibc/file_util.h"

namespace {
constexpr const char kSrc[] = "crontab_schedule";

constexpr char kCrontab[] = ZOVA_CRONTAB_FILE;
constexpr char kCrondPidFile[] = ZOVA_CROND_PID_FILE;
constexpr mode_t kCrontabMode = 0644;
// Buffers of the line readers: a schedule line (ZOVAScheduleGet) and the line that the editor
// looks for before replacing it (CrontabUpdate); a longer matching line is a read error.
constexpr int kScheduleLineSize = 1024;
constexpr int kUpdateLineSize = 128;
constexpr size_t kMaxFieldLength = 19;  // hour and weekday fields
constexpr size_t kMaxLineLength = 1023;
constexpr int kMaxHour = 23;
constexpr int kMaxMinute = 59;
constexpr int kDaysInWeek = 7;
constexpr size_t kPidFileMax = 64;  // a pid file holding more is not a pid file

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A reader of one line in the manner of the scanf directives of the line format
// "%d\t%s\t*\t*\t%s\troot\t%s": white space in the format matches any run of white space
// (none included), "%d" a decimal number after white space, "%s" a run of non-blank
// characters after white space, other characters themselves.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool Literal(std::string_view text) {
    SkipSpace();
    if (s_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }
  // A decimal number that fits an int; false (nothing read) otherwise.
  bool Number(int &value) {
    SkipSpace();
    size_t i = pos_;
    bool negative = false;
    if (i < s_.size() && (s_[i] == '-' || s_[i] == '+')) negative = s_[i++] == '-';
    size_t digits = i;
    long long v = 0;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') {
      v = v * 10 + (s_[i++] - '0');
      if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == digits) return false;
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    pos_ = i;
    return true;
  }
  // A run of non-blank characters; false when none is left.
  bool Word(std::string_view &word) {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < s_.size() && !IsSpace(s_[pos_])) ++pos_;
    word = s_.substr(start, pos_ - start);
    return !word.empty();
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The whole text is a decimal number (digits only) that fits an int.
bool WholeNumber(std::string_view text, int &value) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// A weekday field: "*" is every day; otherwise each ","-separated number 0-6 selects its day,
// 7 (Sunday again) is ignored and anything else is logged and ignored.
int ParseWeekdays(std::string_view field, const char *op) {
  if (field == "*") return ZOVA_SCHEDULE_ALL_DAYS;
  int mask = 0;
  while (true) {
    size_t comma = field.find(',');
    std::string_view part = field.substr(0, comma);
    int day = 0;
    if (!WholeNumber(part, day)) {
      QLIBILog(LOG_ERR, "%s(%d): wday field is not a day number. : %.*s", op, __LINE__,
               static_cast<int>(part.size()), part.data());
    } else if (day < kDaysInWeek) {
      mask |= 1 << day;
    } else if (day != kDaysInWeek) {
      QLIBILog(LOG_ERR, "%s(%d): wday field exceeded. : %d", op, __LINE__, day);
    }
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return mask;
}

// An hour field: "first-last/step", or one hour of one or two digits.
bool ParseHours(std::string_view field, ZOVASCHEDULE *schedule, const char *op) {
  int first = 0;
  int last = 0;
  int step = 0;
  size_t dash = field.find('-');
  size_t slash = field.find('/');
  if (dash != std::string_view::npos && slash != std::string_view::npos) {
    if (slash < dash || !WholeNumber(field.substr(0, dash), first) ||
        !WholeNumber(field.substr(dash + 1, slash - dash - 1), last) ||
        !WholeNumber(field.substr(slash + 1), step)) {
      QLIBILog(LOG_ERR, "%s(%d): hour field format error. : %.*s", op, __LINE__,
               static_cast<int>(field.size()), field.data());
      return false;
    }
  } else if (field.size() > 2 || !WholeNumber(field, first)) {
    QLIBILog(LOG_ERR, "%s(%d): hour field format error. : %.*s", op, __LINE__,
             static_cast<int>(field.size()), field.data());
    return false;
  } else {
    last = first;
  }
  if (first > kMaxHour || last > kMaxHour || step > kMaxHour) {
    QLIBILog(LOG_ERR, "%s(%d): hour field exceeded. : ", op, __LINE__);
    return false;
  }
  schedule->firstHour = first;
  schedule->lastHour = last;
  schedule->hourStep = step;
  return true;
}

// The file's mode after a change; a failure is logged only (the change itself is done).
void SetCrontabMode() {
  if (chmod(kCrontab, kCrontabMode) != 0) {
    QLIBI_LOG("%s:%d chmod %s failed. %m", kCrontab);
  }
}

// Appends the line to the crontab by replacing the file whole (a missing crontab is created), so
// that a failure leaves the file as it was. A last line without a line feed gets one first.
int AppendCrontabLine(const std::string &line) {
  hmx::Rewrite rw(ERR_READ_FAILED);
  switch (rw.OpenTarget(kCrontab)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing:
      return hmx::ReplaceFile(kCrontab, line + "\n", hmx::NewFile{kCrontabMode}) == 0 ? 1 : -1;
    case hmx::Rewrite::Open::kOpenFailed:
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    case hmx::Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0) return -1;
  std::string_view block;
  while (rw.NextBlock(block)) {
    if (!rw.Write(block)) return -1;
  }
  if (rw.ReadFailed()) return -1;
  if (rw.LastLineUnterminated() && !rw.Write("\n")) return -1;
  if (!rw.Write(line) || !rw.Write("\n")) return -1;
  return rw.Commit() == 0 ? 1 : -1;
}

// The checks and the line of ZOVAScheduleSet and ZOVAScheduleSetNoHup; false after logging.
bool ScheduleLine(const ZOVASCHEDULE *schedule, const char *op, std::string &line) {
  if (schedule == nullptr) {
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSrc, __LINE__);
    QLIBILog(LOG_ERR, "%s(%d): PZOVASCHEDULE is NULL", op, __LINE__);
    return false;
  }
  return zovasdk::BuildScheduleLine(*schedule, op, line);
}

int SetNoHup(const ZOVASCHEDULE *schedule, int mode, const char *op) {
  std::string line;
  if (!ScheduleLine(schedule, op, line)) return -1;
  if (mode != ZOVA_SCHEDULE_REPLACE) {
    if (AppendCrontabLine(line) <= 0) {
      QLIBILog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", kSrc, __LINE__,
               QLIBCErrorGet());
      return -1;
    }
    return 0;
  }
  if (CrontabUpdate(schedule->command, line.c_str(), 0) != 0) {
    QLIBILog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", op, __LINE__);
    return -1;
  }
  return 0;
}

// Signals the cron daemon, when its pid file exists, for a change that is already written: a
// failure is logged only.
void HupAfterChange() {
  if (QLIBCFileExist(kCrondPidFile) == 1 && ZOVACrondHup() != 0) {
    QLIBILog(LOG_ERR, "%s (%d) Failed to hup crond", kSrc, __LINE__);
  }
}

int Remove(const char *command, int hup, const char *op) {
  if (command == nullptr || *command == '\0') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (CrontabUpdate(command, nullptr, hup) != 0) {
    QLIBILog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", op, __LINE__);
    return -1;
  }
  return 0;
}

bool HasLineBreak(const char *text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

namespace zovasdk {

bool ParseScheduleLine(std::string_view line, ZOVASCHEDULE *schedule, const char *op) {
  // The fields in the order of the line format; a directive that does not match ends the
  // reading and leaves the later fields empty.
  LineScanner scan(line);
  int minute = 0;
  std::string_view hours;
  std::string_view weekdays;
  std::string_view command;
  if (scan.Number(minute) && scan.Word(hours) && scan.Literal("*") && scan.Literal("*") &&
      scan.Word(weekdays) && scan.Literal("root")) {
    scan.Word(command);
  }
  if (hours.empty() || weekdays.empty()) {
    QLIBILog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ", op, __LINE__);
    return false;
  }
  if (hours.size() > kMaxFieldLength || weekdays.size() > kMaxFieldLength) {
    QLIBILog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is too long", op, __LINE__);
    return false;
  }
  ZOVASCHEDULE read{};
  read.minute = minute;
  read.weekdays = ParseWeekdays(weekdays, op);
  if (!ParseHours(hours, &read, op)) return false;
  read.runsPerDay = read.hourStep == 0 ? 1 : (read.lastHour - read.firstHour) / read.hourStep + 1;
  size_t n = std::min(command.size(), sizeof(read.command) - 1);
  if (n > 0) std::memcpy(read.command, command.data(), n);
  read.command[n] = '\0';
  *schedule = read;
  return true;
}

bool BuildScheduleLine(const ZOVASCHEDULE &s, const char *op, std::string &line) {
  const size_t cmdLength = strnlen(s.command, sizeof(s.command));
  const bool valid = (s.weekdays & ZOVA_SCHEDULE_ALL_DAYS) != 0 && s.firstHour >= 0 &&
                     s.firstHour <= kMaxHour && s.lastHour >= s.firstHour &&
                     s.lastHour <= kMaxHour && s.hourStep >= 0 && s.hourStep <= kMaxHour &&
                     s.minute >= 0 && s.minute <= kMaxMinute && cmdLength > 0 &&
                     cmdLength < sizeof(s.command) && !HasLineBreak(s.command);
  if (!valid) {
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSrc, __LINE__);
    QLIBILog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%.*s", op, __LINE__, s.firstHour,
             s.minute, s.hourStep, s.lastHour, static_cast<int>(cmdLength), s.command);
    return false;
  }
  std::string weekdays;
  if ((s.weekdays & ZOVA_SCHEDULE_ALL_DAYS) == ZOVA_SCHEDULE_ALL_DAYS) {
    weekdays = "*";
  } else {
    for (int day = 0; day < kDaysInWeek; ++day) {
      if ((s.weekdays & (1 << day)) == 0) continue;
      if (!weekdays.empty()) weekdays += ',';
      weekdays += std::to_string(day);
    }
  }
  char hours[32];
  if (s.hourStep != 0 && s.firstHour != s.lastHour) {
    snprintf(hours, sizeof hours, "%d-%d/%d", s.firstHour, s.lastHour, s.hourStep);
  } else {
    snprintf(hours, sizeof hours, "%d", s.firstHour);
  }
  line = std::to_string(s.minute) + "\t" + hours + "\t*\t*\t" + weekdays + "\troot\t" + s.command;
  if (line.size() > kMaxLineLength) {
    QLIBCErrorSetAt(ERR_BUFFER_TOO_SMALL, kSrc, __LINE__);
    QLIBILog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%s", op, __LINE__, s.firstHour,
             s.minute, s.hourStep, s.lastHour, s.command);
    return false;
  }
  return true;
}

int ParseCrondPid(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  long long pid = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (digits == 0 || i != text.size() || pid <= 0) return 0;
  return static_cast<int>(pid);
}

}  // namespace zovasdk

extern "C" {

int ZOVAScheduleGet(const char *szCommand, PZOVASCHEDULE pSchedule) {
  constexpr const char kOp[] = "ZOVAScheduleGet";
  if (szCommand == nullptr || pSchedule == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  char line[kScheduleLineSize];
  int found = QLIBCFileGetLine(kCrontab, szCommand, line, sizeof line, 0);
  if (found < 0) {
    QLIBILog(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", kOp, __LINE__);
    return -1;
  }
  if (found == 0) return 0;
  if (!zovasdk::ParseScheduleLine(line, pSchedule, kOp)) {
    QLIBI_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  return 1;
}

int ZOVAScheduleSetNoHup(const ZOVASCHEDULE *pSchedule, int mode) {
  return hmx::Boundary(kSrc, __LINE__,
                       [&] { return SetNoHup(pSchedule, mode, "ZOVAScheduleSetNoHup"); });
}

int ZOVAScheduleSet(const ZOVASCHEDULE *pSchedule, int mode) {
  return hmx::Boundary(kSrc, __LINE__, [&] {
    std::string line;
    if (!ScheduleLine(pSchedule, "ZOVAScheduleSet", line)) return -1;
    // The write reports its failures as ZOVAScheduleSetNoHup does.
    if (SetNoHup(pSchedule, mode, "ZOVAScheduleSetNoHup") != 0) return -1;
    HupAfterChange();
    return 0;
  });
}

int ZOVAScheduleRemove(const char *szCommand) { return Remove(szCommand, 1, __func__); }

int ZOVAScheduleRemoveNoHup(const char *szCommand) { return Remove(szCommand, 0, __func__); }

int CrontabUpdate(const char *szMatch, const char *szNewLine, int fHup) {
  if (szMatch == nullptr || *szMatch == '\0' ||
      (szNewLine != nullptr && (HasLineBreak(szNewLine) || *szNewLine == '\0'))) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    bool changed = false;
    if (szNewLine != nullptr) {
      char line[kUpdateLineSize];
      int found = QLIBCFileGetLine(kCrontab, szMatch, line, sizeof line, 0);
      if (found < 0) {
        QLIBILog(LOG_ERR, "%s (%d) Failed to get line in crontab (0x%x)", kSrc, __LINE__,
                 QLIBCErrorGet());
        return -1;
      }
      if (found > 0) {
        if (QLIBCFileSetLine(kCrontab, szMatch, szNewLine, 0) <= 0) {
          QLIBILog(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", kSrc, __LINE__,
                   QLIBCErrorGet());
          return -1;
        }
      } else if (AppendCrontabLine(szNewLine) <= 0) {
        QLIBILog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", kSrc, __LINE__,
                 QLIBCErrorGet());
        return -1;
      }
      changed = true;
    } else {
      int removed = QLIBCFileSetLine(kCrontab, szMatch, nullptr, 0);
      if (removed < 0) {
        QLIBILog(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", kSrc, __LINE__,
                 QLIBCErrorGet());
        return -1;
      }
      changed = removed > 0;
    }
    if (changed) SetCrontabMode();
    if (fHup == 1) HupAfterChange();
    return 0;
  });
}

int ZOVACrondHup(void) {
  hmx::UniqueFd fd(open(kCrondPidFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  char text[kPidFileMax + 1];
  ssize_t n;
  do {
    n = read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  const int pid = static_cast<size_t>(n) > kPidFileMax
                      ? 0
                      : zovasdk::ParseCrondPid(std::string_view(text, static_cast<size_t>(n)));
  if (pid <= 0) {
    QLIBI_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  if (kill(pid, SIGHUP) != 0) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
