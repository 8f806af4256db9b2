// updater: the appliance's system updater (upgrade, configuration and disk check modes).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "configupdate/configupdate.h"
#include "hmx/process.h"
#include "qlibc/proc.h"
#include "updater/bios.h"
#include "updater/boot_media.h"
#include "updater/driver.h"
#include "updater/partition.h"
#include "updater/report.h"
#include "updater/staging.h"
#include "updater/version.h"
#include "zovasdk/boot_lock.h"

namespace {

bool PathExists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The boot-loader script through the shell: -1 when it could not be run, else its exit status
// (128 + N for a script ended by signal N).
int RunShell(const char *cmd) {
  const hmx::RunResult r = hmx::RunShell(cmd);
  if (!r.started) return -1;
  return r.signal != 0 ? 128 + r.signal : r.exitCode;
}

void SleepSeconds(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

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

// The removal runs in "/": a relative path (a relative -v volume) is taken from the current
// directory, as the rest of the run takes it.
int RemoveTree(const char *path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return -1;
    full = std::string(cwd) + "/" + full;
  }
  return QLIBCProcExec("/bin/rm", "-rf", full.c_str(), nullptr, nullptr);
}

UpdaterOps RealOps() {
  UpdaterOps ops{};
  ops.writeProgress = [](char stage, int32_t value) { return WriteProgress(stage, value); };
  ops.upgradeLogTrim = [] { UpgradeLogTrim(); };
  ops.upgradeLogWrite = [](const char *text) { UpgradeLogWrite(text); };
  ops.pathExists = PathExists;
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
  ops.runShell = RunShell;
  ops.bootUnlock = [] { return ZOVABootUnlock(); };
  ops.bootLock = [] { return ZOVABootLock(); };
  ops.sleepSeconds = SleepSeconds;
  ops.readPreUpgradeBuild = ReadPreUpgradeBuild;
  ops.runMainMigrationTable = RunMainTable;
  ops.runConfigurationMode = RunConfigurationMode;
  ops.removeTree = RemoveTree;
  return ops;
}

}  // namespace

int main(int argc, char **argv) {
  UpdaterOps ops = RealOps();
  return UpdaterMain(argc, argv, &ops);
}
