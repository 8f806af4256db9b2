// The updater's driver: command line, run modes and the upgrade run's order of steps.
#include "updater/driver.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "hmx/log.h"
#include "updater/boot_media.h"
#include "updater/partition.h"
#include "updater/report.h"
#include "updater/stop.h"

namespace {
constexpr const char kSrc[] = "updater";
// Option letters for getopt: each letter followed by a colon (v, r, c, p, d) takes a value, while
// h, g and x are flags.
constexpr const char kOptString[] = "hgxv:r:c:p:d:";
constexpr const char kBootLoaderStepName[] = "ZOVARedBootUpdCheckAndApply";
constexpr char kEventAll[] = "all";
// The code a run fails with when a stop signal arrives, and also when the package check returns a
// result that is not positive.
constexpr int kUpdErrUnknown = 14;  // "error_update_unknown"

constexpr const char *kUsage[] = {
    ("updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version "
     "file]] [-d vol]"),
    " -g: for group update",
    " -c: Do configuration upgrade",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to ZovaUpgrade.tar, default to mv hda1.tgz to ZovaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

// Copies the value of option `opt` into its buffer. A value that does not fit is refused, never
// cut: a cut volume path would name another folder. False after the refusal is logged and told
// on stderr.
template <size_t N>
bool CopyWhole(char (&dst)[N], const char *src, int opt) {
  // A value fits only when its length is below N, so the terminator has room. With N = 256, a
  // 255-character value is copied and a 256-character one is refused.
  const size_t len = strlen(src);
  if (len >= N) {
    QLIBI_LOG("%s:%d updater: value of option [%c] is longer than %d characters", opt,
              static_cast<int>(N - 1));
    fprintf(stderr, "updater: the value of -%c is longer than %d characters: %s\n", opt,
            static_cast<int>(N - 1), src);
    return false;
  }
  // Copying len + 1 bytes also copies the terminator, so dst is always a complete string on
  // success.
  memcpy(dst, src, len + 1);
  return true;
}

void PrintUsage() {
  printf("HMX system updater\n");
  for (const char *line : kUsage) printf("%s\n", line);
  fflush(stdout);
}

// The value is a percentage within the stage. End also passes a failure as a negative code.
void Progress(const UpdaterOps *ops, char stage, int32_t value) {
  ops->writeProgress(stage, value);
}

// Locks the boot partition again when it goes, whichever way the boot-media phase ends (or at
// Lock(), when the phase goes on without it).
class BootRelock {
 public:
  explicit BootRelock(const UpdaterOps *ops) : ops_(ops) {}
  // Every way out of the scope locks the partition, unless Lock already ran.
  ~BootRelock() { Lock(); }
  BootRelock(const BootRelock &) = delete;
  BootRelock &operator=(const BootRelock &) = delete;
  // Lock clears ops_ after locking, so an early Lock followed by the destructor locks only once.
  void Lock() {
    if (ops_ != nullptr) ops_->bootLock();
    ops_ = nullptr;
  }

 private:
  const UpdaterOps *ops_;
};

// Disk check mode: may the patch in settings->volumePath go over the system on the disk?
int RunDiskCheck(const UpdaterSettings &s, const UpdaterOps *ops) {
  // networkInstall is set in UpdaterMain when the initrd path is absent; the disk check is refused
  // otherwise.
  if (!s.networkInstall) {
    QLIBI_LOG("%s:%d Bad parameters: is network install: %d", 0);
    return -1;
  }
  int result = 0;
  char device[32] = {};
  if (ops->diskSysDevicePathGet(device, static_cast<int>(sizeof(device))) != 0 ||
      ops->mountRootPartition(device, kRootMountDir) != 0) {
    QLIBI_LOG("%s:%d fail to mount root partition at %s", kRootMountDir);
    result = kUpdErrMountRoot;
  } else {
    SystemVersionInfo sys{};
    PatchVersionInfo patch{};
    int err = 0;
    // A disk whose system version cannot be read counts as a pass, not an error.
    if (ops->getSystemVersionInfo(kRootMountDir, &sys, &err) != 0) {
      result = 0;  // no readable system on the disk: any patch may be installed
    } else if (err = 0; ops->getPatchVersionInfo(s.volumePath, &patch, &err) != 0) {
      result = err != 0 ? err : kUpdErrReadPatchVersion;
    } else if (err = 0; ops->checkUpgradeVersion(&sys, &patch, 1, 1, &err) < 0) {
      result = err != 0 ? err : kUpdErrVersion;
    }
  }
  // Unmounting happens on every path, including after a failed device lookup or mount.
  ops->umountRootPartition(kRootMountDir);
  return result;
}

// One upgrade run from the patch directory.
class UpgradeRun {
 public:
  UpgradeRun(const char *program, UpdaterSettings &s, const UpdaterOps *ops)
      : program_(program), s_(s), ops_(ops) {}

  int Run() {
    // Lives for the whole run; the phases poll UpdaterStopSignal at their checkpoints through
    // Stopped, and End checks it once more.
    UpdaterStopCatcher stopSignals;
    QLIBI_LOG("%s:%d This is X86 platform");
    ops_->fillPatchFiles();
    QLIBI_LOG("%s:%d The ZovaBoot partitions exist.");

    // The start directory is held open before the chdir into the patch directory, so End can
    // return to it with fchdir and then close it.
    startDir_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDir_ < 0) {
      int e = errno;
      QLIBI_LOG("%s:%d fail to open current directory. errno=%d, %s", e, strerror(e));
      Fail(kStageAnalysis, kUpdErrOpenStartDir);
      return End();
    }
    // Each phase returns false when the run must not go on; the code and stage are set then.
    (void)(EnterPatchDir() && Analyse() && BootMedia() && StageAndMigrate());
    // A failure from the verification on passes the rollback; the backup folder is removed
    // unless the rollback could not mount the boot partition.
    if (rollback_ && code_ != 0 && !s_.group && !Rollback()) return End();
    // Because StageAndMigrate sets rollback_, a successful run also removes the backup folder
    // here.
    if (rollback_) RemoveBackup();
    return End();
  }

 private:
  // Each call overwrites both fields, so the last failure recorded is the one End reports.
  void Fail(char stage, int code) {
    stage_ = stage;
    code_ = code;
  }
  // A failure that continues at the rollback of the boot images; others go to the end at once.
  bool FailToRollback(char stage, int code) {
    Fail(stage, code);
    rollback_ = true;
    return false;
  }

  // A stop signal received: the run fails here (logged once). `rollback`: the boot images may
  // have been replaced, so the old ones are put back.
  bool Stopped(char stage, bool rollback) {
    const int sig = UpdaterStopSignal();
    if (sig == 0) return false;
    QLIBI_LOG("%s:%d stopped by signal %d", sig);
    Fail(stage, kUpdErrUnknown);
    // Once set, rollback_ is never cleared; a stop with rollback false keeps an earlier request.
    rollback_ = rollback_ || rollback;
    return true;
  }

  bool EnterPatchDir() {
    // Derives the patch directory from the program path, or builds it on the volume when the
    // program path has no slash.
    if (UpdaterPatchDirFromProgram(program_, s_.volumePath, s_.patchDir) != 0) {
      Fail(kStageAnalysis, kUpdErrEnterPatchDir);
      return false;
    }
    if (chdir(s_.patchDir) != 0) {
      int e = errno;
      QLIBI_LOG("%s:%d fail to chdir, errno = %d, %s", e, strerror(e));
      Fail(kStageAnalysis, kUpdErrEnterPatchDir);
      return false;
    }
    // getcwd turns a relative patch directory into an absolute one, so configureBootMedia and
    // later steps do not depend on the working directory.
    if (getcwd(s_.patchDir, sizeof(s_.patchDir)) == nullptr) {
      int e = errno;
      QLIBI_LOG("%s:%d patch directory is longer than %d characters, errno = %d, %s", kPatchDirMax,
                e, strerror(e));
      s_.patchDir[0] = '\0';
      Fail(kStageAnalysis, kUpdErrEnterPatchDir);
      return false;
    }
    ops_->configureBootMedia(&s_);
    Progress(ops_, kStageAnalysis, 10);
    return true;
  }

  bool Analyse() {
    // Group and reinstall runs skip the package check; patch_ then stays zero-initialised for the
    // staging step.
    if (s_.group || s_.reinstall) return true;
    errno = 0;
    int ret = ops_->checkPackageSize(s_.networkInstall ? 1 : 0, &patch_);
    if (ret != 0) {
      int e = errno;
      QLIBI_LOG("%s:%d fail to analyze, error = %d, %s", ret, strerror(e));
      // A result outside the failure codes (a missing step) still refuses the patch.
      Fail(kStageAnalysis, ret > 0 ? ret : kUpdErrUnknown);
      return false;
    }
    if (Stopped(kStageAnalysis, false)) return false;
    Progress(ops_, kStageAnalysis, 100);
    return true;
  }

  bool BootLoaderScript() {
    // A missing bootloader script is not a failure; the step is skipped.
    if (access(kBootLoaderScript, F_OK) != 0) {
      QLIBI_LOG("%s:%d %s(%d): Skip bootloader update, no %s exists", kBootLoaderStepName, __LINE__,
                kBootLoaderScript);
      return true;
    }
    char cmd[1024];
    snprintf(cmd, sizeof(cmd), "/bin/sh %s", kBootLoaderScript);
    // Only a negative runShell result fails the step; any other result passes.
    if (ops_->system.runShell(cmd) < 0) {
      QLIBI_LOG("%s:%d %s(%d):Execute %s Error", kBootLoaderStepName, __LINE__, cmd);
      QLIBI_LOG("%s:%d fail to check if the uboot update is needed");
      return false;
    }
    return true;
  }

  bool BootMedia() {
    Progress(ops_, kStageBootMedia, 0);
    if (!BootLoaderScript()) {
      Fail(kStageBootMedia, kUpdErrBootMedia);
      return false;
    }
    if (Stopped(kStageBootMedia, false)) return false;
    // The relock guard is created only after a successful unlock, so a failed unlock is never
    // followed by a lock.
    if (ops_->bootUnlock() != 0) {
      QLIBI_LOG("%s:%d fail to unlock boot partition");
      Fail(kStageBootMedia, kUpdErrBootUnlockVerify);
      return false;
    }
    BootRelock relock(ops_);  // every way out of the boot-media work locks the partition again
    if (Stopped(kStageBootMedia, false)) return false;
    Progress(ops_, kStageBootMedia, 10);
    if (ops_->bootInitPatch() != 0) {
      QLIBI_LOG("%s:%d fail to initialize patch info");
      Fail(kStageBootMedia, kUpdErrBootMedia);
      return false;
    }
    if (Stopped(kStageBootMedia, false)) return false;
    Progress(ops_, kStageBootMedia, 30);
    if (!s_.group) {
      // Only non-group runs back up the images, which is why Run never rolls back a group run.
      if (ops_->bootBackup() != 0) {
        QLIBI_LOG("%s:%d failed to backup images");
        Fail(kStageBootMedia, kUpdErrBackupBootMedia);
        return false;
      }
      if (Stopped(kStageBootMedia, false)) return false;
      Progress(ops_, kStageBootMedia, 40);
    }
    // An install failure restores the images here, without setting rollback_. The guard then locks
    // the partition on return.
    if (ops_->bootInstall(s_.reinstall ? 1 : 0) != 0) {
      QLIBI_LOG("%s:%d failed to install images");
      ops_->bootRestore();
      Fail(kStageBootMedia, kUpdErrBootMediaSpace);
      return false;
    }
    // From the install on, the boot images may already be replaced, so a stop asks for the
    // rollback.
    if (Stopped(kStageBootMedia, true)) return false;
    Progress(ops_, kStageBootMedia, 60);
    if (!s_.reinstall && !s_.group) {
      if (ops_->bootVerifyPatch() != 0) {
        QLIBI_LOG("%s:%d failed to verify images");
        return FailToRollback(kStageBootMedia, kUpdErrBootUnlockVerify);
      }
      if (Stopped(kStageBootMedia, true)) return false;
      Progress(ops_, kStageBootMedia, 70);
    }
    // The partition is locked before the BIOS step; the guard's destructor then does nothing.
    relock.Lock();
    Progress(ops_, kStageBootMedia, 80);
    int bios = ops_->biosUpgrade();
    // -1 fails the run with a rollback. 1 adds the 90% mark and a pause. Any other result goes
    // straight to 100%.
    if (bios == -1) {
      QLIBI_LOG("%s:%d fail to upgrade BIOS");
      return FailToRollback(kStageBootMedia, kUpdErrBootUnlockVerify);
    }
    if (Stopped(kStageBootMedia, true)) return false;
    if (bios == 1) {
      Progress(ops_, kStageBootMedia, 90);
      ops_->system.sleepSeconds(kBiosFlashPauseSeconds);
    }
    Progress(ops_, kStageBootMedia, 100);
    return true;
  }

  bool StageAndMigrate() {
    // The flag is set before the first check, so even an immediate stop here passes the rollback
    // and the backup clean-up in Run.
    rollback_ = true;  // from here on every way out passes the rollback and the clean-up
    if (Stopped(kStageStaging, true)) return false;
    Progress(ops_, kStageStaging, 0);
    if (!s_.reinstall && !s_.group) {
      // A stop during staging ends the decompression, which fails the staging (cleaned up).
      if (ops_->stageUpgradeArchive(&s_, &patch_) != 0) {
        // A stop is checked first, so a staging failure caused by a stop is reported through
        // Stopped with kUpdErrUnknown rather than kUpdErrStaging.
        if (Stopped(kStageStaging, true)) return false;
        return FailToRollback(kStageStaging, kUpdErrStaging);
      }
    }
    if (!s_.networkInstall && !s_.group) {
      // Only the stage is set: a return at the next check reaches End with code_ still 0. End then
      // reports success at the staging stage, without the completion log line.
      stage_ = kStageStaging;
      int prevBuild = 0;
      if (ops_->readPreUpgradeBuild(kPreUpgradeVersionFile, kEventAll, &prevBuild) < 0)
        return false;  // the completion is skipped; the code stays as it is
      // A failed migration is only logged; the run still completes.
      if (ops_->runMainMigrationTable(prevBuild) < 0) QLIBI_LOG("%s:%d faile to do config update");
    }
    Progress(ops_, kStageStaging, 100);
    Progress(ops_, kStageCompleted, 0);
    QLIBI_LOG("%s:%d Congratulation!! The update has been completed!!");
    ops_->upgradeLogWrite(kLogCompletedText);
    // End reports progress 0 at this stage when the run succeeds.
    stage_ = kStageCompleted;
    return true;
  }

  // Puts the old boot images back. False when the boot partition could not be mounted: the
  // backup folder is then kept.
  bool Rollback() {
    // Only an unlock failure makes the rollback fail; restore and lock failures are logged and
    // still return true.
    if (ops_->bootUnlock() != 0) {
      QLIBI_LOG("%s:%d fail to rollback flash (mount)");
      return false;
    }
    if (ops_->bootRestore() != 0) QLIBI_LOG("%s:%d fail to rollback flash (restore)");
    if (ops_->bootLock() != 0) QLIBI_LOG("%s:%d fail to rollback flash (unmount)");
    return true;
  }

  void RemoveBackup() {
    char path[1024];
    // The backup folder sits on the volume; snprintf cuts a path longer than the buffer.
    snprintf(path, sizeof(path), "%s/%s", s_.volumePath, kBootBackupFolder);
    int status = ops_->system.removeTree(path);
    if (status != 0) QLIBI_LOG("%s:%d fail to remove %s [%d]", path, status);
  }

  int End() {
    if (startDir_ >= 0) {
      // Failing to return to the start directory fails even an otherwise successful run. The
      // descriptor is closed either way.
      if (fchdir(startDir_) != 0) code_ = kUpdErrReenterStartDir;
      close(startDir_);
      startDir_ = -1;
    }
    if (code_ == 0) {
      // A stop that arrives after the staging step is only logged; the update is already complete.
      if (const int sig = UpdaterStopSignal(); sig != 0)
        QLIBI_LOG("%s:%d signal %d came after the staging: the update was completed", sig);
      Progress(ops_, stage_, 0);
      return 0;
    }
    char text[128];
    snprintf(text, sizeof(text), kLogFailedFmt, code_);
    QLIBI_LOG("%s:%d %s", text);
    ops_->upgradeLogWrite(text);
    // The failure is sent as a negative progress value, so kUpdErrUnknown (14) is written as -14
    // at the stage where it happened.
    Progress(ops_, stage_, -code_);
    return code_;
  }

  const char *program_;
  UpdaterSettings &s_;
  const UpdaterOps *ops_;
  PatchVersionInfo patch_{};
  int startDir_ = -1;
  // The analysis stage is where failures before any phase is entered, such as the start directory,
  // are reported.
  char stage_ = kStageAnalysis;
  int code_ = 0;
  bool rollback_ = false;
};

}  // namespace

int UpdaterPatchDirFromProgram(const char *program, const char *volumePath, char *patchDir) {
  std::string_view prog = program ? program : "";
  size_t slash = prog.rfind('/');
  if (slash == std::string_view::npos) {
    // A result above kPatchDirMax means snprintf cut the path, so the directory is refused rather
    // than used.
    int n = snprintf(patchDir, kPatchDirMax + 1, kPatchDirOnVolumeFmt, volumePath);
    if (n < 0 || n > kPatchDirMax) {
      QLIBI_LOG("%s:%d patch directory is longer than %d characters", kPatchDirMax);
      patchDir[0] = '\0';
      return -1;
    }
    return 0;
  }
  // The directory part is the text before the last slash; for "/a/b/updater" it is "/a/b". It fits
  // when it is at most kPatchDirMax characters.
  if (slash > static_cast<size_t>(kPatchDirMax)) {
    QLIBI_LOG("%s:%d patch directory is longer than %d characters: %zu", kPatchDirMax, slash);
    patchDir[0] = '\0';
    return -1;
  }
  memcpy(patchDir, prog.data(), slash);
  patchDir[slash] = '\0';
  return 0;
}

int UpdaterParseOptions(int argc, char **argv, UpdaterSettings *s) {
  *s = UpdaterSettings{};
  snprintf(s->volumePath, sizeof(s->volumePath), "%s", kDefaultVolumePath);
  // Setting optind to 0 makes GNU getopt start a fresh scan.
  optind = 0;  // a fresh scan (GNU rules), also when called more than once in a process
  for (int opt; (opt = getopt(argc, argv, kOptString)) != -1;) {
    bool ok = true;
    switch (opt) {
      case 'h':
        PrintUsage();
        // Returning 0 makes UpdaterMain stop with success; options after -h are not read.
        return 0;
      case 'g':
        s->group = true;
        break;
      case 'x':
        s->decompress = true;
        break;
      case 'v':
        ok = CopyWhole(s->volumePath, optarg, opt);
        break;
      case 'r':
        // -v, -r and -d all write the volume path, so the last one given wins. The flags set by -r
        // and -d stay set.
        ok = CopyWhole(s->volumePath, optarg, opt);
        s->reinstall = true;
        break;
      case 'c':
        ok = CopyWhole(s->eventName, optarg, opt);
        s->config = true;
        break;
      case 'p':
        ok = CopyWhole(s->versionFile, optarg, opt);
        break;
      case 'd':
        ok = CopyWhole(s->volumePath, optarg, opt);
        s->diskCheck = true;
        break;
      default:
        // getopt returns '?' for an unknown letter or a missing value; the parse fails with -1.
        QLIBI_LOG("%s:%d updater: invalid option [%c]", opt);
        return -1;
    }
    if (!ok) return -1;
  }
  // 1 tells UpdaterMain to go on to a run mode.
  return 1;
}

const char *UpdaterOpsMissing(const UpdaterOps *ops) {
  // Returns the first missing entry in the table order below, "table" for a null table, or nullptr
  // when every entry is present.
  if (ops == nullptr) return "table";
  const UpdaterSystem &os = ops->system;
  const std::pair<const char *, bool> entries[] = {
      {"pathExists", os.pathExists != nullptr},
      {"runShell", os.runShell != nullptr},
      {"sleepSeconds", os.sleepSeconds != nullptr},
      {"removeTree", os.removeTree != nullptr},
      {"writeProgress", ops->writeProgress != nullptr},
      {"upgradeLogTrim", ops->upgradeLogTrim != nullptr},
      {"upgradeLogWrite", ops->upgradeLogWrite != nullptr},
      {"checkPackageSize", ops->checkPackageSize != nullptr},
      {"getSystemVersionInfo", ops->getSystemVersionInfo != nullptr},
      {"getPatchVersionInfo", ops->getPatchVersionInfo != nullptr},
      {"checkUpgradeVersion", ops->checkUpgradeVersion != nullptr},
      {"diskSysDevicePathGet", ops->diskSysDevicePathGet != nullptr},
      {"mountRootPartition", ops->mountRootPartition != nullptr},
      {"umountRootPartition", ops->umountRootPartition != nullptr},
      {"fillPatchFiles", ops->fillPatchFiles != nullptr},
      {"configureBootMedia", ops->configureBootMedia != nullptr},
      {"bootUnlock", ops->bootUnlock != nullptr},
      {"bootLock", ops->bootLock != nullptr},
      {"bootInitPatch", ops->bootInitPatch != nullptr},
      {"bootBackup", ops->bootBackup != nullptr},
      {"bootInstall", ops->bootInstall != nullptr},
      {"bootVerifyPatch", ops->bootVerifyPatch != nullptr},
      {"bootRestore", ops->bootRestore != nullptr},
      {"biosUpgrade", ops->biosUpgrade != nullptr},
      {"stageUpgradeArchive", ops->stageUpgradeArchive != nullptr},
      {"readPreUpgradeBuild", ops->readPreUpgradeBuild != nullptr},
      {"runMainMigrationTable", ops->runMainMigrationTable != nullptr},
      {"runConfigurationMode", ops->runConfigurationMode != nullptr},
  };
  for (const auto &[name, present] : entries) {
    if (!present) return name;
  }
  return nullptr;
}

int UpdaterMain(int argc, char **argv, const UpdaterOps *ops) {
  if (const char *missing = UpdaterOpsMissing(ops)) {
    QLIBI_LOG("%s:%d the operation table has no %s", missing);
    return -1;
  }
  QLIBI_LOG("%s:%d Start of the updater...");
  Progress(ops, kStageAnalysis, 0);
  ops->upgradeLogTrim();
  ops->upgradeLogWrite(kLogStartText);

  UpdaterSettings s;
  int parsed = UpdaterParseOptions(argc, argv, &s);
  // 0 (after -h) and -1 (a bad option) both end the program here with that value.
  if (parsed <= 0) return parsed;
  s.networkInstall = !ops->system.pathExists(kInitrdPath);

  // The modes are tried in a fixed order: with both -d and -c given, only the disk check runs.
  if (s.diskCheck) return RunDiskCheck(s, ops);
  if (s.config) return ops->runConfigurationMode(s.eventName, s.versionFile) < 0 ? -1 : 0;
  // The program path in argv[0] decides the patch directory; an empty one makes the patch
  // directory come from the volume.
  return UpgradeRun(argc > 0 ? argv[0] : "", s, ops).Run();
}
