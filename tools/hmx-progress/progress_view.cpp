// Parsing and drawing of progress records for hmx-progress.
#include "progress_view.h"
#include "hmx/unique.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "hmx/one_line.h"
#include "qlibc/file_kv.h"
#include "updater/report.h"

namespace hmx::progress {

namespace {

// A progress record is at most 20 characters; anything after it is stale.
constexpr size_t kReadSize = 64;

using Fd = hmx::UniqueFd;

// Text from a file for the terminal: control characters (an escape sequence would recolour or
// rewrite the screen) written as escapes.
std::string Printable(std::string_view text) { return hmx::OneLine(text); }

}  // namespace

std::optional<Record> ParseRecord(std::string_view text) {
  if (text.size() < 4 || text[1] != ':') return std::nullopt;
  switch (text[0]) {
    case kStageAnalysis:
    case kStageBootMedia:
    case kStageStaging:
    case kStageCompleted:
      break;
    default:
      return std::nullopt;
  }
  Record r;
  r.stage = text[0];
  std::string_view rest = text.substr(2);
  const char *begin = rest.data();
  const char *end = begin + rest.size();
  auto [ptr, ec] = std::from_chars(begin, end, r.value);
  if (ec != std::errc() || ptr == end || *ptr != ':') return std::nullopt;
  return r;
}

std::string StageName(char stage) {
  switch (stage) {
    case kStageAnalysis:
      return "analysis";
    case kStageBootMedia:
      return "boot media";
    case kStageStaging:
      return "staging and configuration";
    case kStageCompleted:
      return "completed";
    default:
      return std::string("stage ") + stage;
  }
}

std::string RenderLine(const Record &record, int width) {
  if (width < 1) width = 1;
  int value = record.value;
  if (record.stage == kStageCompleted && value >= 0) value = 100;
  int filled = value < 0 ? 0 : (value > 100 ? 100 : value) * width / 100;
  std::string line = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  char number[48];
  if (record.value < 0)
    snprintf(number, sizeof(number), "failed (code %lld)", -static_cast<long long>(record.value));
  else
    snprintf(number, sizeof(number), "%3d%%", value > 100 ? 100 : value);
  return line + number + " " + StageName(record.stage);
}

Sample ReadSample(const std::string &path) {
  using State = Sample::State;
  Sample s;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    s.state = errno == ENOENT || errno == ENOTDIR ? State::kMissing : State::kUnreadable;
    s.error = errno;
    return s;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    s.state = State::kUnreadable;
    s.error = errno;
    return s;
  }
  if (S_ISDIR(st.st_mode)) {
    s.state = State::kDirectory;
    return s;
  }
  if (!S_ISREG(st.st_mode)) {
    s.state = State::kNotRegular;
    return s;
  }
  // A writer holds its lock for one short write: when it is busy, this poll is skipped rather
  // than waited for, so the writer never finds the lock taken for long.
  if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    s.state = State::kBusy;
    return s;
  }
  char buf[kReadSize];
  ssize_t n = pread(fd.get(), buf, sizeof(buf), 0);
  const int readError = errno;
  // The time of the record just read: taken while the lock still keeps writers out.
  if (fstat(fd.get(), &st) == 0) {
    s.mtime = st.st_mtim;
    s.inode = st.st_ino;
  }
  flock(fd.get(), LOCK_UN);
  if (n < 0) {
    s.state = State::kUnreadable;
    s.error = readError;
    return s;
  }
  std::optional<Record> r = ParseRecord(std::string_view(buf, static_cast<size_t>(n)));
  if (!r) {
    s.state = State::kNoRecord;
    return s;
  }
  s.state = State::kRecord;
  s.record = *r;
  return s;
}

std::string WaitReason(const Sample &sample) {
  using State = Sample::State;
  switch (sample.state) {
    case State::kRecord:
    case State::kBusy:
      return "";
    case State::kMissing:
      return "no such file yet";
    case State::kDirectory:
      return "it is a directory";
    case State::kNotRegular:
      return "it is not a regular file";
    case State::kNoRecord:
      return "it holds no progress record";
    case State::kUnreadable:
      return std::string("cannot read it: ") + std::strerror(sample.error);
  }
  return "";
}

bool SameWrite(const Sample &a, const Sample &b) {
  return a.state == Sample::State::kRecord && b.state == Sample::State::kRecord &&
         a.record == b.record && a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string FailureReport(char stage, long long code, const std::string &messageFile) {
  const UpdateErrorInfo *info =
      code >= 0 && code < kUpdateErrorCount ? UpdateErrorInfoGet(static_cast<int>(code)) : nullptr;
  std::string report = "code " + std::to_string(code) + ": ";
  if (info != nullptr)
    report += std::string(info->key) + " (" + info->meaning + ")";
  else
    report += "unknown failure code";
  if (stage != kStageAnalysis || (code != kUpdErrBootMediaSpace && code != kUpdErrTooOld))
    return report;
  char extra[1024];
  if (QLIBCFileGetKeyValue(messageFile.c_str(), kExtraMsgKey, extra, sizeof(extra), 0) > 0 &&
      extra[0] != '\0')
    report += std::string("\n") + kExtraMsgKey + ": " + Printable(extra);
  return report;
}

}  // namespace hmx::progress
