// Parsing and drawing of progress records for hmx-progress.
#include "progress_view.h"
#include "hmx/unique.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "qlibc/file_kv.h"
#include "updater/report.h"

namespace hmx::progress {

namespace {

// A progress record is at most 20 characters; anything after it is stale.
constexpr size_t kReadSize = 64;

using Fd = hmx::UniqueFd;

}  // namespace

std::optional<Record> ParseRecord(std::string_view text) {
  if (text.size() < 4 || text[1] != ':') return std::nullopt;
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
    snprintf(number, sizeof(number), "failed (code %d)", -record.value);
  else
    snprintf(number, sizeof(number), "%3d%%", value > 100 ? 100 : value);
  return line + number + " " + StageName(record.stage);
}

std::optional<Record> ReadRecord(const std::string &path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // A writer holds its lock for one short write: when it is busy, this poll is skipped rather
  // than waited for, so the writer never finds the lock taken for long.
  if (flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return std::nullopt;
  char buf[kReadSize];
  ssize_t n = pread(fd.get(), buf, sizeof(buf), 0);
  flock(fd.get(), LOCK_UN);
  if (n <= 0) return std::nullopt;
  return ParseRecord(std::string_view(buf, static_cast<size_t>(n)));
}

std::string FailureReport(int code, const std::string &messageFile) {
  const UpdateErrorInfo *info = UpdateErrorInfoGet(code);
  std::string report = "code " + std::to_string(code) + ": ";
  if (info != nullptr)
    report += std::string(info->key) + " (" + info->meaning + ")";
  else
    report += "unknown failure code";
  char extra[1024];
  if (QLIBCFileGetKeyValue(messageFile.c_str(), kExtraMsgKey, extra, sizeof(extra), 0) > 0 &&
      extra[0] != '\0')
    report += std::string("\n") + kExtraMsgKey + ": " + extra;
  return report;
}

}  // namespace hmx::progress
