// Any bytes as a crontab line through the schedule reader: it never reads out of bounds, a line
// it accepts gives a schedule within the ranges it promises, and a schedule that the writer
// accepts is written as a line that reads back as the same schedule. The same bytes go through
// the reader of the cron daemon's pid file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crontab_schedule_internal.h"
#include "qlibc/log.h"

namespace {

void Quiet(int, const char *, void *) {}

bool Same(const ZOVASCHEDULE &a, const ZOVASCHEDULE &b) {
  return a.weekdays == b.weekdays && a.firstHour == b.firstHour && a.lastHour == b.lastHour &&
         a.hourStep == b.hourStep && a.minute == b.minute && a.runsPerDay == b.runsPerDay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  QLIBISetLogSink(Quiet, nullptr);
  std::string_view data(reinterpret_cast<const char *>(bytes), size);
  // The reader gets what QLIBCFileGetLine hands it: one line, up to its line feed or first NUL.
  std::string line(data.substr(0, data.find_first_of(std::string_view("\n\0", 2))));

  ZOVASCHEDULE s;
  std::memset(&s, 0x5a, sizeof s);
  if (zovasdk::ParseScheduleLine(line, &s, "fuzz")) {
    if (s.weekdays < 0 || s.weekdays > 127) abort();
    if (s.firstHour < 0 || s.firstHour > 23 || s.lastHour < 0 || s.lastHour > 23) abort();
    if (s.hourStep < 0 || s.hourStep > 23) abort();
    if (s.hourStep == 0 ? s.runsPerDay != 1
                        : s.runsPerDay != (s.lastHour - s.firstHour) / s.hourStep + 1) {
      abort();
    }
    if (memchr(s.command, '\0', sizeof s.command) == nullptr) abort();
    if (strpbrk(s.command, " \t\r\n\v\f") != nullptr) abort();
    if (line.find(s.command) == std::string::npos) abort();

    // Written again it reads back the same; without a step (or with one hour) only the first
    // hour is written: the schedule runs once a day.
    std::string again;
    if (s.lastHour == s.firstHour) s.hourStep = 0;
    if (s.hourStep == 0) s.lastHour = s.firstHour;
    if (s.command[0] != '\0' && zovasdk::BuildScheduleLine(s, "fuzz", again)) {
      ZOVASCHEDULE back;
      if (!zovasdk::ParseScheduleLine(again, &back, "fuzz")) abort();
      ZOVASCHEDULE want = s;
      want.runsPerDay = back.runsPerDay;
      if (!Same(back, want) || std::strcmp(back.command, s.command) != 0) abort();
    }
  }

  int pid = zovasdk::ParseCrondPid(data);
  if (pid < 0) abort();
  if (pid > 0 && data.find_first_not_of("0123456789 \t\r\n\v\f") != std::string_view::npos) {
    abort();
  }
  return 0;
}
