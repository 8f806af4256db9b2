// Any bytes as a record log: the reader never reads outside the file and always ends, and the
// conversion writes one complete line per record with a message, leaving no temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_scratch.h"
#include "hmx/unique.h"
#include "migration_steps/record_log.h"

namespace {

using hmx::fuzz::ReadAll;
using hmx::fuzz::WriteAll;
using hmx::migration_steps::ConvertRecordLog;
using hmx::migration_steps::EventTexts;
using hmx::migration_steps::ForEachLogRecord;
using hmx::migration_steps::LogRecord;
using hmx::migration_steps::RecordLogStats;

// Events whose identifiers the fuzzer finds easily (small numbers, section 0).
constexpr char kEvents[] =
    "[0]\n"
    "1=one @1 @2 @3 @4\n"
    "2=@1@1@1@1@1@1@1@1\n"
    "3=@\n"
    "[100000]\n"
    "100001=high @4\n";

void CheckOnlyScratchFiles() {
  DIR *d = opendir(hmx::fuzz::ScratchPath().c_str());
  if (d == nullptr) abort();
  while (dirent *e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != "log" && name != "out" && name != "events") abort();
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char *>(bytes), size);
  const std::string &dir = hmx::fuzz::ScratchDir("record_log");
  const std::string log = dir + "/log";
  const std::string out = dir + "/out";
  const std::string events = dir + "/events";
  static bool eventsWritten = false;
  if (!eventsWritten) {
    WriteAll(events, kEvents);
    eventsWritten = true;
  }
  WriteAll(log, data);

  // The walk: records lie inside the file, their texts inside their payloads, and there can be
  // no more of them than the file has room for.
  hmx::UniqueFd fd(open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) abort();
  RecordLogStats stats;
  uint64_t visited = 0;
  const bool read = ForEachLogRecord(
      fd.get(),
      [&](const LogRecord &rec) {
        size_t texts = rec.text1.size() + rec.text2.size();
        for (const auto &arg : rec.args) texts += arg.size();
        if (texts + 24 > size) abort();
        ++visited;
      },
      &stats);
  if (!read || visited + stats.skipped != stats.records || stats.records > size / 2) abort();

  // The conversion: complete lines only, at most one per record.
  EventTexts texts(events);
  auto result = ConvertRecordLog(log.c_str(), out.c_str(), texts);
  if (!result.ok || result.lines > visited) abort();
  const std::string text = ReadAll(out);
  uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines != result.lines || (!text.empty() && text.back() != '\n')) abort();
  CheckOnlyScratchFiles();
  return 0;
}
