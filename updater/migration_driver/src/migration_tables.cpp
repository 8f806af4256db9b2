// The two migration tables. Entries run in table order, which is not sorted by build.
#include <cstddef>

#include "configupdate/configupdate.h"
#include "migration_steps/migrate_steps.h"

namespace {

// Short aliases for the three events that the rows of both tables use; nearly every row of the
// main table runs before service start.
constexpr uint32_t kNetwork = MIGRATION_EVENT_BEFORE_NETWORK_START;
constexpr uint32_t kSpace = MIGRATION_EVENT_BEFORE_SPACE_ASSEMBLE;
constexpr uint32_t kService = MIGRATION_EVENT_BEFORE_SERVICE_START;

}  // namespace

// X(build, routine, event), in table order.
#define HMX_MAIN_MIGRATION_TABLE(X)               \
  X(0, UpdateUnlinkManUtil, kService)             \
  X(0, UpdateUnlinkOldPHPConf, kService)          \
  X(0, UpdateCrondConf, kService)                 \
  X(0, UpdateTimeZone, kService)                  \
  X(2170, UpdateSSLInterCert, kService)           \
  X(2173, UpdateBkpShareToFolder, kService)       \
  X(2177, UpdateApacheAltPortConf, kService)      \
  X(2178, UpdateEventPassCrypted, kService)       \
  X(2198, UpdateSmbPasswd, kService)              \
  X(2201, UpdateRemovePackageRcScripts, kService) \
  X(2205, UpdateEventPassEncrypt, kService)       \
  X(2205, UpdateSmsPassEncrypt, kService)         \
  X(2520, UpdateNtpToNtpd, kService)              \
  X(2532, UpdateSnmpdConf, kService)              \
  X(2534, UpdateRecycleBinConf, kService)         \
  X(2558, BackupMailServerConf, kService)         \
  X(2615, UpdateNtpdToNtpClient, kService)        \
  X(2615, MigrateDomainDns, kService)             \
  X(2636, UpdateDDNSConfHeartbeat, kService)      \
  X(3199, UpdateNtpConf, kService)                \
  X(3134, MigrateSmartTasks, kService)            \
  X(3142, MigrateGuestNetConf, kService)          \
  X(3157, UpdateNsswitchConf, kService)           \
  X(3174, UpdatePoweroffSchedule, kService)       \
  X(3174, AddTftpFirewallService, kService)       \
  X(3186, UpdateSmbMaxProtocol, kService)         \
  X(3187, MigrateBackupSchedToTask, kService)     \
  X(3202, UpdateBackupSchedules, kService)        \
  X(3716, ConvertLogFiles, kService)              \
  X(3738, UpdateHostname, kNetwork)               \
  X(3736, UpdateAutoUpdateSchedule, kService)     \
  X(3744, UpdateDDNSConfDNSPod, kService)         \
  X(3763, UpdateSmsProvider, kService)            \
  X(3763, UpdateFolderBackupMeta, kService)       \
  X(3767, UpdateWarningPercent, kService)         \
  X(3768, UpdateIPsecDirs, kService)              \
  X(3790, UpdateOpenVPNClientConf, kService)      \
  X(3792, UpdateNfsV4Enable, kService)            \
  X(3798, UpdateDDNSConfPasswd, kService)

// Every check entry has build 0. UpdateSmbMaxProtocol is also in the main table at build 3186, so
// it is listed in both tables and appears twice in kRoutineNames.
#define HMX_CHECK_MIGRATION_TABLE(X)         \
  X(0, MigrateSetConfigureToNo, kSpace)      \
  X(0, MigrateNoop, kService)                \
  X(0, MigrateCheckInfoMaxLanPort, kNetwork) \
  X(0, MigrateCheckDomainConf, kSpace)       \
  X(0, MigrateCheckWirelessConf, kNetwork)   \
  X(0, MigrateCheckSataDeepSleep, kService)  \
  X(0, UpdateSmbMaxProtocol, kService)       \
  X(0, MigrateCheckWinsInterfaces, kService) \
  X(0, MigrateTruncateDpkgStatus, kNetwork)

// X-macro expanders, each row becoming one braced element with its trailing comma: X(0,
// UpdateTimeZone, kService) yields {0, UpdateTimeZone, kService} here and {UpdateTimeZone,
// "UpdateTimeZone"} from the name expander.
#define HMX_TABLE_ENTRY(build, routine, event) {build, routine, event},
#define HMX_TABLE_NAME(build, routine, event) {routine, #routine},

extern "C" {

// Rows keep their listed order, so UpdateNtpConf (3199) stays ahead of MigrateSmartTasks (3134).
// The last entry, with routine nullptr and MIGRATION_EVENT_ALL, ends the table.
const MigrationEntry g_MainMigrationTable[] = {
    HMX_MAIN_MIGRATION_TABLE(HMX_TABLE_ENTRY){0, nullptr, MIGRATION_EVENT_ALL}};

// Same layout and terminator as the main table.
const MigrationEntry g_CheckMigrationTable[] = {
    HMX_CHECK_MIGRATION_TABLE(HMX_TABLE_ENTRY){0, nullptr, MIGRATION_EVENT_ALL}};

}  // extern "C"

namespace {

struct RoutineName {
  MigrationRoutine routine;
  const char *name;
};

// Names for both tables in one array, main rows first: 39 + 9 = 48 pairs. It has no terminator, so
// the range-for uses the array's own size.
constexpr RoutineName kRoutineNames[] = {HMX_MAIN_MIGRATION_TABLE(HMX_TABLE_NAME)
                                             HMX_CHECK_MIGRATION_TABLE(HMX_TABLE_NAME)};

// Pins the row counts, each plus its terminator. Adding or removing a row fails to compile until
// the count here changes.
static_assert(sizeof(g_MainMigrationTable) / sizeof(g_MainMigrationTable[0]) == 39 + 1);
static_assert(sizeof(g_CheckMigrationTable) / sizeof(g_CheckMigrationTable[0]) == 9 + 1);

}  // namespace

// Searches the 48 pairs in order and returns the first match, a string literal that lives for the
// whole program. It returns nullptr for a null routine before searching, and for a routine found
// in neither table.
extern "C" const char *MigrationRoutineName(MigrationRoutine routine) {
  if (routine == nullptr) return nullptr;
  for (const RoutineName &entry : kRoutineNames)
    if (entry.routine == routine) return entry.name;
  return nullptr;
}
