// The S.M.A.R.T. test list of older releases ("/usr/zova/etc/smarttasks.info", run from crontab
// lines of smartctl) becomes scheduled tasks of the task scheduler.
//
// A line is "SELECTION\tTYPE\tMASK\tH:M": the disks (up to 15 characters), the test type ("quick"
// or another word, up to 15 characters), the weekday mask in hexadecimal (bit 0 Sunday) and the
// time. Selection and type end up in the task's command, which the scheduler runs through the
// shell, and in its JSON arguments: a line whose selection or type holds anything but letters,
// digits and "_,:-", or whose other fields do not read as a mask and a time of day, is skipped.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "steps_internal.h"
#include "task_record.h"
#include "zovasched/zovasched.h"
#include "zovasdk/disk.h"
#include "zovasdk/schedule.h"

namespace {

using hmx::migration_steps::ErrFile;
using hmx::migration_steps::TaskPtr;
using hmx::migration_steps::WeekText;

constexpr const char kSrc[] = "updater_lib";

constexpr char kSmartTasks[] = "/usr/zova/etc/smarttasks.info";
constexpr char kSmartctl[] = "/usr/zova/bin/smartctl";
constexpr char kSmartTest[] = "/usr/zova/bin/zova_smart_test";
constexpr size_t kMaxLine = 4094;
constexpr size_t kMaxWord = 15;
constexpr int kAllDays = 0x7f;
constexpr int kMaxCrontabLines = 10000;

struct SmartTest {
  std::string selection;
  std::string type;
  int mask = 0;
  int hour = 0;
  int minute = 0;
};

bool IsSafeWord(std::string_view word) {
  if (word.empty() || word.size() > kMaxWord) return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ',' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "%s\t%s\t%x\t%d:%d", read strictly: false for a line that is not such a test.
bool ParseLine(std::string_view line, SmartTest &test) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string_view fields[4];
  int count = 0;
  size_t at = 0;
  while (count < 4) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", at);
    fields[count++] = line.substr(at, end == std::string_view::npos ? end : end - at);
    at = end;
    if (end == std::string_view::npos) break;
  }
  if (count != 4 ||
      (at != std::string_view::npos && line.find_first_not_of(" \t", at) != std::string_view::npos))
    return false;
  if (!IsSafeWord(fields[0]) || !IsSafeWord(fields[1])) return false;
  const std::string mask(fields[2]);
  const std::string time(fields[3]);
  unsigned hexMask = 0;
  int hour = -1, minute = -1, used = 0;
  if (std::sscanf(mask.c_str(), "%x%n", &hexMask, &used) != 1 ||
      used != static_cast<int>(mask.size()) || hexMask > kAllDays)
    return false;
  if (std::sscanf(time.c_str(), "%d:%d%n", &hour, &minute, &used) != 2 ||
      used != static_cast<int>(time.size()) || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return false;
  test.selection = fields[0];
  test.type = fields[1];
  test.mask = static_cast<int>(hexMask);
  test.hour = hour;
  test.minute = minute;
  return true;
}

std::string TaskName(const std::string &selection) {
  ZOVADISKID disk{};
  char name[128];
  if (ZOVADiskIdParse(selection.c_str(), &disk) < 0) {
    std::snprintf(name, sizeof(name), "Test on %s", selection.c_str());
  } else if (disk.kind == ZOVA_DISK_INTERNAL) {
    std::snprintf(name, sizeof(name), "Test on disk %d", disk.number);
  } else if (disk.kind == ZOVA_DISK_EXPANSION) {
    std::snprintf(name, sizeof(name), "Test on %s disk %d", disk.szUnitName, disk.number);
  } else {
    std::snprintf(name, sizeof(name), "Test on eSata");
  }
  return name;
}

// Fills the record (defaults loaded) with the test: 0, or -1 when a setter failed.
int FillTask(ZOVA_SCHED_TASK *task, const SmartTest &test) {
  char appArgs[256];
  std::snprintf(appArgs, sizeof(appArgs),
                "{\"selected_disks\":\"%s\",\"test_range\":\"sel\",\"test_style\":\"%s\"}",
                test.selection.c_str(), test.type.c_str());
  char cmd[256];
  std::snprintf(cmd, sizeof(cmd), "%s --type=%s --disk=sel %s", kSmartTest, test.type.c_str(),
                test.selection.c_str());
  const char *action = test.type == "quick" ? "\"#smart:smart_desc_quick_sel#\""
                                            : "\"#smart:smart_desc_extend_sel#\"";
  const bool daily = test.mask == kAllDays;
  const int results[] = {
      ZOVASchedTaskSetName(task, TaskName(test.selection).c_str()),
      daily ? ZOVASchedTaskSetTypeDaily(task) : ZOVASchedTaskSetTypeWeekly(task),
      ZOVASchedTaskSetWeek(task, WeekText(test.mask).c_str()),
      ZOVASchedTaskSetRunHour(task, static_cast<uint32_t>(test.hour)),
      ZOVASchedTaskSetLastWorkHour(task, static_cast<uint32_t>(test.hour)),
      ZOVASchedTaskSetRunMin(task, static_cast<uint32_t>(test.minute)),
      ZOVASchedTaskSetRepeatHour(task, 0),
      ZOVASchedTaskSetState(task, 1),
      ZOVASchedTaskSetOwner(task, 0),
      ZOVASchedTaskSetSimpleEditForm(task, 0),
      ZOVASchedTaskSetCanEditName(task, 1),
      ZOVASchedTaskSetCanEditOwner(task, 0),
      ZOVASchedTaskSetCanRunAppSameTime(task, 1),
      ZOVASchedTaskSetCanRunFromUi(task, 1),
      ZOVASchedTaskSetListable(task, 1),
      ZOVASchedTaskSetApp(task, "ZOVA.QWD.TaskScheduler.SMART"),
      ZOVASchedTaskSetAppName(task, "#smart:smart_toolbar_smart_test#"),
      ZOVASchedTaskSetAppArgs(task, appArgs),
      ZOVASchedTaskSetAction(task, action),
      ZOVASchedTaskSetCmd(task, cmd),
  };
  for (int rc : results)
    if (rc < 0) return -1;
  return 0;
}

// The crontab lines of the old test runner go once every test is a task.
void RemoveSmartctlLines() {
  ZOVASCHEDULE schedule{};
  for (int i = 0; i < kMaxCrontabLines && ZOVAScheduleGet(kSmartctl, &schedule) == 1; ++i)
    if (ZOVAScheduleRemoveNoHup(kSmartctl) < 0) break;
}

// Converts every test of the open list: 0, or -1 after logging why.
int ConvertTests(FILE *list) {
  TaskPtr task(ZOVASchedTaskAlloc());
  if (!task) {
    QLIBI_LOG("%s:%d Failed to new task. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  hmx::LineReader reader(list);
  std::string_view line;
  SmartTest test;
  while (reader.Next(line)) {
    if (ZOVASchedTaskLoad(-1, task.get()) < 0) {
      QLIBI_LOG("%s:%d Load default task failed. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
                QLIBCErrorLineGet());
      return -1;
    }
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    if (line.size() > kMaxLine + 1 || !ParseLine(line, test)) {
      QLIBI_LOG("%s:%d Skip a line of smarttasks.info that is no test: [%.*s]",
                static_cast<int>(std::min<size_t>(line.size(), 64)), line.data());
      continue;
    }
    if (FillTask(task.get(), test) < 0 || ZOVASchedTaskSave(task.get()) < 0) {
      QLIBI_LOG("%s:%d Save task failed. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
                QLIBCErrorLineGet());
      return -1;
    }
  }
  if (reader.Failed()) return -1;
  RemoveSmartctlLines();
  return 0;
}

}  // namespace

extern "C" int MigrateSmartTasks(void) {
  hmx::FilePtr list(hmx::OpenForReading(kSmartTasks));
  if (!list) {
    unlink(kSmartTasks);  // nothing to convert (or nothing that can be read)
    return 0;
  }
  int rc = hmx::Boundary(kSrc, __LINE__, [&] { return ConvertTests(list.get()); });
  list.reset();
  unlink(kSmartTasks);
  if (rc < 0) {
    QLIBI_LOG("%s:%d Failed to move smarttasks.info to task scheduler");
    return -1;
  }
  return 0;
}
