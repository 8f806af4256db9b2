// Runs one writer of the task scheduler for the fault-injection test (under strace), on the
// appliance's own files:
//   sched_fault_driver append    ZOVAScheduleSetNoHup(append) of a new line
//   sched_fault_driver replace   ZOVAScheduleSetNoHup(replace) of the "/usr/bin/other" line
//   sched_fault_driver remove    ZOVAScheduleRemoveNoHup("/usr/bin/other")
//   sched_fault_driver rebuild   the crontab rebuild of the ordinary backend
//   sched_fault_driver task      a new ordinary task (task file, working copy, crontab)
//   sched_fault_driver power     a new power-off time (power schedule file, crontab)
// Exit status 0 when the writer succeeded, 1 when it failed, 2 on a usage error.
#include <cstdio>
#include <cstring>

#include "zovasched/zovasched.h"
#include "zovasdk/schedule.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const char *mode = argv[1];
  ZOVASCHEDULE s{};
  s.weekdays = 127;
  s.firstHour = 4;
  s.lastHour = 4;
  s.minute = 5;
  if (std::strcmp(mode, "append") == 0) {
    std::snprintf(s.command, sizeof s.command, "/usr/bin/new");
    return ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND) == 0 ? 0 : 1;
  }
  if (std::strcmp(mode, "replace") == 0) {
    std::snprintf(s.command, sizeof s.command, "/usr/bin/other");
    return ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE) == 0 ? 0 : 1;
  }
  if (std::strcmp(mode, "remove") == 0)
    return ZOVAScheduleRemoveNoHup("/usr/bin/other") == 0 ? 0 : 1;
  if (std::strcmp(mode, "rebuild") == 0) {
    return ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE) == 0 ? 0 : 1;
  }
  ZOVA_SCHED_TASK *task = ZOVASchedTaskAlloc();
  if (task == nullptr) return 1;
  int rc = 2;
  if (std::strcmp(mode, "task") == 0) {
    ZOVASchedTaskSetCmd(task, "echo new");
    rc = ZOVASchedTaskSave(task) == 0 ? 0 : 1;
  } else if (std::strcmp(mode, "power") == 0) {
    task->backend = ZOVA_SCHED_BACKEND_AUTOPOWER;
    ZOVASchedTaskSetAppArgs(task, "poweroff");
    task->runHour = 23;
    // The power-on hardware step fails on a machine without "/dev/zovabios" whatever the
    // fault: only whether the files stay as they were is looked at.
    rc = ZOVASchedTaskSave(task) == 0 ? 0 : 1;
  }
  ZOVASchedTaskFree(task);
  return rc;
}
