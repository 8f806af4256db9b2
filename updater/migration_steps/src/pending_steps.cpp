// Migration steps whose conversions are not written yet.
//
// The migration tables are complete, so every entry needs a routine. Until a step's conversion
// is written, its entry points at the placeholder below: it logs that the step is not
// implemented and returns 0, so the tables run exactly as they will once the step exists and
// no configuration is touched in the meantime. This file is the only place with such
// placeholders: when a step is written, delete its line here. Tools that show the tables ask
// MigrationStepIsPending, so that no one takes a placeholder for a conversion.
#include <syslog.h>

#include "hmx/log.h"
#include "migration_steps/migrate_steps.h"

namespace {

constexpr const char kSrc[] = "updater_lib";

int PendingStep(const char *name) {
  QLIBI_LOG("%s:%d %s: not yet implemented", name);
  return 0;
}

}  // namespace

// X(name) for every placeholder.
#define HMX_PENDING_STEPS(X)         \
  /* Schedules, backups and logs. */ \
  X(MigrateSmartTasks)               \
  X(MigrateBackupSchedToTask)        \
  X(UpdateBackupSchedules)

#define HMX_PENDING_STEP(name) \
  extern "C" int name(void) { return PendingStep(#name); }
HMX_PENDING_STEPS(HMX_PENDING_STEP)

#define HMX_PENDING_ROUTINE(name) name,
extern "C" int MigrationStepIsPending(int (*routine)(void)) {
  static int (*const kPending[])(void) = {HMX_PENDING_STEPS(HMX_PENDING_ROUTINE) nullptr};
  for (int (*const *p)(void) = kPending; *p != nullptr; ++p)
    if (*p == routine) return 1;
  return 0;
}
