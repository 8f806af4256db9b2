// Migration steps whose conversions are not written yet.
//
// The migration tables are complete, so every entry needs a routine. Until a step's conversion
// is written, its entry points at the placeholder below: it logs that the step is not
// implemented and returns 0, so the tables run exactly as they will once the step exists and
// no configuration is touched in the meantime. This file is the only place with such
// placeholders: when a step is written, delete its line here.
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

#define HMX_PENDING_STEP(name) \
  extern "C" int name(void) { return PendingStep(#name); }

// Service configuration.
HMX_PENDING_STEP(UpdateSSLInterCert)
HMX_PENDING_STEP(UpdateApacheAltPortConf)
HMX_PENDING_STEP(UpdateSmbPasswd)
HMX_PENDING_STEP(UpdateSmsPassEncrypt)
HMX_PENDING_STEP(BackupMailServerConf)
HMX_PENDING_STEP(UpdateDDNSConfHeartbeat)
HMX_PENDING_STEP(MigrateGuestNetConf)
HMX_PENDING_STEP(UpdateNsswitchConf)
HMX_PENDING_STEP(AddTftpFirewallService)
HMX_PENDING_STEP(UpdateSmbMaxProtocol)
HMX_PENDING_STEP(UpdateHostname)
HMX_PENDING_STEP(UpdateDDNSConfDNSPod)
HMX_PENDING_STEP(UpdateSmsProvider)
HMX_PENDING_STEP(UpdateIPsecDirs)
HMX_PENDING_STEP(UpdateOpenVPNClientConf)
HMX_PENDING_STEP(UpdateDDNSConfPasswd)
HMX_PENDING_STEP(MigrateCheckWirelessConf)
HMX_PENDING_STEP(MigrateCheckWinsInterfaces)

// Schedules, backups and logs.
HMX_PENDING_STEP(MigrateSmartTasks)
HMX_PENDING_STEP(MigrateBackupSchedToTask)
HMX_PENDING_STEP(UpdateBackupSchedules)
