// Crontab schedules whose commands changed: the power-off schedule now runs the check that
// decides whether the box may power off, the automatic update the upgrade program's fetch.
//
// The new line is written before the old one is removed, so a schedule is never lost: when the
// write fails, the old line stays for the next run; when the removal fails, the next run finds
// the old line again and replaces the new one instead of adding a second.
#include <cstdio>

#include "hmx/log.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "steps_internal.h"
#include "zovasdk/schedule.h"

namespace {

using hmx::migration_steps::ErrFile;

constexpr const char kSrc[] = "updater_lib";

constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kPoweroffCheck[] = "/usr/zova/bin/zova_poweroff_feasible_check";
constexpr char kAutoUpdate[] = "/usr/zova/bin/autoupdate.php";
constexpr char kFetchAll[] = "/usr/zova/sbin/zovaupgrade --fetch-all";
// Every pass removes one line; a crontab has far fewer power-off lines than this.
constexpr int kMaxPoweroffLines = 10000;

void SetCommand(ZOVASCHEDULE &schedule, const char *command) {
  std::snprintf(schedule.command, sizeof(schedule.command), "%s", command);
}

}  // namespace

extern "C" {

int UpdatePoweroffSchedule(void) {
  ZOVASCHEDULE schedule{};
  int found = 0;
  for (int moved = 0; moved < kMaxPoweroffLines; ++moved) {
    found = ZOVAScheduleGet(kPoweroff, &schedule);
    if (found != 1) break;
    SetCommand(schedule, kPoweroffCheck);
    if (ZOVAScheduleSetNoHup(&schedule, ZOVA_SCHEDULE_APPEND) < 0 ||
        ZOVAScheduleRemoveNoHup(kPoweroff) < 0) {
      QLIBI_LOG("%s:%d Failed to move poweroff task [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
                QLIBCErrorLineGet());
      return -1;
    }
  }
  if (found < 0) {
    QLIBI_LOG("%s:%d Failed to get poweroff task");
    return -1;
  }
  return 0;
}

int UpdateAutoUpdateSchedule(void) {
  ZOVASCHEDULE schedule{};
  if (ZOVAScheduleGet(kAutoUpdate, &schedule) != 1) return 0;
  SetCommand(schedule, kFetchAll);
  if (ZOVAScheduleSet(&schedule, ZOVA_SCHEDULE_REPLACE) < 0) {
    QLIBI_LOG("%s:%d Fail to set autoupdate schedule. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  if (ZOVAScheduleRemove(kAutoUpdate) < 0) {
    QLIBI_LOG("%s:%d Fail to remove autoupdate schedule. [0x%04X %s:%d]", QLIBCErrorGet(),
              ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}

}  // extern "C"
