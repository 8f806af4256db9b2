/* Compiled as C: the scheduler's public headers (records, generated accessors, crontab
 * schedules) stay usable from C programs, and a C program links the libraries. */
#include <stdio.h>
#include <string.h>

#include "zovasched/zovasched.h"
#include "zovasdk/schedule.h"

int main(void) {
  ZOVA_SCHED_TASK task;
  ZOVASCHEDULE schedule;
  char name[16];
  int32_t id = 0;
  memset(&task, 0, sizeof task);
  memset(&schedule, 0, sizeof schedule);
  if (sizeof task.szCmd != 16384 || sizeof schedule.command != ZOVA_SCHEDULE_CMD_SIZE) {
    fprintf(stderr, "record sizes\n");
    return 1;
  }
  if (ZOVASchedTaskSetName(&task, "c task") != 0 || ZOVASchedTaskSetId(&task, 7) != 0 ||
      ZOVASchedTaskSetTypeWeekly(&task) != 0 || ZOVASchedTaskIsTypeWeekly(&task) != 1 ||
      ZOVASchedTaskGetName(name, sizeof name, &task) != 0 || strcmp(name, "c task") != 0 ||
      ZOVASchedTaskGetId(&id, &task) != 0 || id != 7 || ZOVASchedTaskIsNew(&task) != 0) {
    fprintf(stderr, "accessors\n");
    return 1;
  }
  if (strcmp(ZOVASchedEnumName(ZOVASchedTaskStateTable, ZOVA_SCHED_STATE_NOT_EXISTED),
             "NotExisted") != 0 ||
      ZOVASchedEnumValue(ZOVASchedTaskTypeTable, "yearly") != ZOVA_SCHED_TYPE_YEARLY) {
    fprintf(stderr, "enumerations\n");
    return 1;
  }
  puts("sched_c_api: ok");
  return 0;
}
