// updater: the appliance's system updater (upgrade, configuration and disk check modes).
#include "configupdate/configupdate.h"
#include "hmx/file_write.h"
#include "hmx/stop_signals.h"
#include "updater/bios.h"
#include "updater/boot_media.h"
#include "updater/driver.h"
#include "updater/partition.h"
#include "updater/report.h"
#include "updater/staging.h"
#include "updater/stop.h"
#include "updater/version.h"
#include "zovasdk/boot_lock.h"

namespace {

int ReadPreUpgradeBuild(const char *versionFile, const char *eventName, int *prevBuild) {
  PreUpgradeInfo info{};
  if (ReadPreUpgradeInfo(versionFile, eventName, &info) < 0) return -1;
  *prevBuild = info.hmxversion;
  return 0;
}

int RunMainTable(int prevBuild) {
  return RunMigrationTable(prevBuild, MIGRATION_EVENT_ALL, g_MainMigrationTable);
}

int Stage(const UpdaterSettings *s, const PatchVersionInfo *patch) {
  StagingSettings staging{s->volumePath, s->patchDir, s->decompress ? 1 : 0};
  return StageUpgradeArchive(&staging, patch);
}

void ConfigureBootMedia(const UpdaterSettings *s) {
  UPDTBootMediaConfigure(s->volumePath, s->patchDir, s->group ? 1 : 0);
}

UpdaterOps RealOps() {
  UpdaterOps ops{};
  ops.system = UpdaterRealSystem();
  ops.writeProgress = [](char stage, int32_t value) { return WriteProgress(stage, value); };
  ops.upgradeLogTrim = [] { UpgradeLogTrim(); };
  ops.upgradeLogWrite = [](const char *text) { UpgradeLogWrite(text); };
  ops.getSystemVersionInfo = GetSystemVersionInfo;
  ops.getPatchVersionInfo = GetPatchVersionInfo;
  ops.checkUpgradeVersion = CheckUpgradeVersion;
  ops.checkPackageSize = CheckPackageSize;
  ops.diskSysDevicePathGet = DiskSysDevicePathGet;
  ops.mountRootPartition = MountRootPartition;
  ops.umountRootPartition = UmountRootPartition;
  ops.fillPatchFiles = UPDTBootPatchFilesFill;
  ops.configureBootMedia = ConfigureBootMedia;
  ops.bootInitPatch = ZOVABootInitPatch;
  ops.bootBackup = UPDTBootBackup;
  ops.bootInstall = UPDTBootInstall;
  ops.bootVerifyPatch = ZOVABootVerifyPatch;
  ops.bootRestore = UPDTBootRestore;
  ops.biosUpgrade = UPDTBiosUpgrade;
  ops.stageUpgradeArchive = Stage;
  ops.bootUnlock = [] { return ZOVABootUnlock(); };
  ops.bootLock = [] { return ZOVABootLock(); };
  ops.readPreUpgradeBuild = ReadPreUpgradeBuild;
  ops.runMainMigrationTable = RunMainTable;
  ops.runConfigurationMode = RunConfigurationMode;
  return ops;
}

}  // namespace

int main(int argc, char **argv) {
  // A run stopped by the start-up scripts or an operator leaves no half-written file beside the
  // files it was replacing (a record log's conversion can take a while).
  hmx::RemoveTempFilesOnStop();
  UpdaterOps ops = RealOps();
  int status = UpdaterMain(argc, argv, &ops);
  // A run stopped by a signal ends by that signal, once the old images are back and the final
  // record is written.
  if (int sig = UpdaterStopSignal(); sig != 0 && status != 0) hmx::EndBySignal(sig);
  return status;
}
