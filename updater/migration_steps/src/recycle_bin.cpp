// The global recycle-bin switch of older releases becomes one switch per share.
#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/info.h"
#include "steps_internal.h"
#include "zovasdk/share.h"

namespace {

using hmx::migration_steps::ErrFile;

constexpr const char kSrc[] = "updater_lib";
constexpr char kInfoFile[] = QLIBC_INFO_FILE;
constexpr char kGlobalSwitch[] = "cifs_recycle_bin_enabled";
constexpr char kHomeSwitch[] = "enable_homeshare_recyclebin";

// Switches the recycle bin on for the home folders and every share: 0 or -1.
int EnableEverywhere() {
  hmx::SzListOwner shares(512);
  if (!shares) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (ZOVAShareEnum(shares.addr()) < 0) return -1;
  if (QLIBCINFOSetKeyValue(kHomeSwitch, "yes") < 0) return -1;
  for (int i = 0; i < shares.count(); ++i)
    if (ZOVAShareRecycleBinSet(QLIBCSzListGet(shares.get(), i), 1) < 0) return -1;
  return 0;
}

int Convert() {
  if (QLIBCFileCheckKeyValue(kInfoFile, kGlobalSwitch, "yes", 0) == 1 && EnableEverywhere() < 0)
    return -1;
  // The old switch goes once its work is done; a file that cannot be rewritten keeps it, and
  // the next run tries again.
  if (QLIBCFileRemoveKey(kInfoFile, kGlobalSwitch) < 0) return -1;
  return 0;
}

}  // namespace

extern "C" int UpdateRecycleBinConf(void) {
  if (hmx::Boundary(kSrc, __LINE__, [] { return Convert(); }) < 0) {
    QLIBI_LOG("%s:%d Upgrade recycle bin conf failed. [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}
