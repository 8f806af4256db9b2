// Space check of the analysis, staging of the upgrade archive on the upgrade volume, and the
// migration backup on the root partition.
#include "updater/staging.h"
#include "updater/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/file_util.h"
#include "hmx/log.h"
#include "hmx/process.h"
#include "hmx/szowner.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/proc.h"
#include "updater/partition.h"
#include "updater/report.h"
#include "updater/stop.h"

namespace {

// Source tag passed with __LINE__ to each hmx::Boundary and hmx::BoundaryVoid wrapper in this
// file.
constexpr const char kSrc[] = "updater";

// Each tool is named by absolute path, so the PATH of the run does not decide which binary moves,
// removes, extracts, copies or creates folders.
constexpr char kMvProgram[] = "/bin/mv";
constexpr char kRmProgram[] = "/bin/rm";
constexpr char kTarProgram[] = "/bin/tar";
constexpr char kCpProgram[] = "/bin/cp";
constexpr char kMkdirProgram[] = "/bin/mkdir";

// Each name sits in its own fixed slot of kSystemPatchFileSlot bytes. SystemPatchFileGet copies
// the table as a block, and BackupMigrationImagesFrom reads name i back at offset i *
// kSystemPatchFileSlot.
constexpr char kSystemPatchFiles[kSystemPatchFileCount][kSystemPatchFileSlot] = {
    "zImage",
    "rd.gz",
    "grub_cksum.zova",
    "updater",
    "VERSION",
    "bios.ROM",
    "afulnx_64",
    "amifldrv_mod64_2_6_32.o",
    "amifldrv_mod64_3_2_11.o",
    "amifldrv_mod64.o",
};

bool Exists(const std::string &path) { return hmx::Exists(path.c_str()); }

// The volume-capacity walk: true when one internal volume has more than needKiB free.
struct CapacityResult {
  // Set only when an internal volume with enough free space was found.
  bool room = false;
  // Number of entries in the enumerated list, set before the walk starts.
  int listed = 0;
  // Entries skipped: null, not parsed by VolumePathParse, or not of kind kVolumeInternal.
  int external = 0;
};

// Free space must be strictly greater than needKiB, so a volume with exactly needKiB free does not
// count. The walk stops at the first volume that fits, so external then counts only the entries
// before it.
CapacityResult WalkVolumes(const SzList *list, int64_t needKiB) {
  CapacityResult r;
  r.listed = static_cast<int>(list->count);
  for (int i = 0; i < r.listed; ++i) {
    const char *dir = QLIBCSzListGet(list, i);
    int number = 0, kind = 0;
    if (dir == nullptr || VolumePathParse(dir, &number, &kind) != 1 || kind != kVolumeInternal) {
      ++r.external;
      continue;
    }
    // The available size is divided by 1024 so it compares in the same unit as needKiB.
    auto freeKiB = static_cast<int64_t>(FSGetFsAvailSize(dir) / 1024);
    if (freeKiB > needKiB) {
      r.room = true;
      return r;
    }
  }
  return r;
}

// The space check of the volumes: one internal volume must have room for twice the packages
// (external volumes are not checked). 0, or 16.
int CheckVolumeCapacity(const PatchVersionInfo *patch) {
  // If the list cannot be made, room stays false and the check returns kUpdErrBootMediaSpace.
  hmx::SzListOwner list(1024);
  bool room = false;
  if (list) {
    if (FSPathEnum("/volume", 1, list.addr()) != 0) {
      QLIBI_LOG("%s:%d Failed to enumerate file system path, errno=%d \n", QLIBCErrorGet());
    } else {
      // Twice the package size, saturated instead of overflowing. For example, 3,000,000 KiB of
      // packages needs 6,000,000 KiB on one volume.
      int64_t need =
          patch->packageExtractSize > INT64_MAX / 2 ? INT64_MAX : 2 * patch->packageExtractSize;
      CapacityResult r = WalkVolumes(list.get(), need);
      room = r.room;
      // listed equal to external means no internal volume was seen, and then the check is skipped.
      if (r.listed != r.external) {
        QLIBI_LOG("%s:%d [%s] Find [%d] internal volume, external volume count= [%d]",
                  "CheckPackageSize", r.listed, r.external);
        if (!room) {
          char msg[256];
          // The shortage is shown as need / 1024 + 1, which always rounds up. For example,
          // 6,000,000 / 1024 = 5859, so the message says 5860.
          std::snprintf(msg, sizeof msg, kExtraMsgInsufficientCapacityFmt,
                        static_cast<double>(need / 1024 + 1));
          WriteExtraMessage(msg);
        }
      } else {
        room = true;  // only external volumes (or none): nothing to check
      }
    }
  }
  QLIBI_LOG("%s:%d %s, err=%d", "CheckPackageSize", room ? 0 : -1);
  return room ? 0 : kUpdErrBootMediaSpace;
}

// The space check: the patch's version file, the system partition's size, the versions and
// model of system and patch, the volumes' room, and on a network install the system on the
// disk. 0, or the failure code.
int AnalyzePatch(int networkInstall, PatchVersionInfo *patch) {
  int err = 0;
  // The patch's version file is read from the current directory, so the run must already be in the
  // patch folder.
  if (GetPatchVersionInfo(".", patch, &err) != 0) return err;
  // CheckSystemPartitionSize reports a fit with 1; any other value refuses the patch.
  if (CheckSystemPartitionSize(patch->extractSize) != 1) {
    WriteExtraMessage(kExtraMsgSystemVolumeTooSmall);
    return kUpdErrBootMediaSpace;
  }
  SystemVersionInfo sys{};
  if (GetSystemVersionInfo("/", &sys, &err) != 0) return err;
  // The installed system is checked first with sameBuildAllowed 0, so the patch must carry a
  // strictly newer build.
  if (CheckUpgradeVersion(&sys, patch, networkInstall, 0, &err) != 0) return err;
  if (CheckModelIdentity(&sys, patch, &err) != 0) return err;
  if (int ret = CheckVolumeCapacity(patch); ret != 0) return ret;
  // A local install ends here. Only a network install also checks the system already on the disk.
  if (!networkInstall) return 0;

  char dev[32];
  // The root partition stays mounted after this point; CheckPackageSize unmounts it for every
  // network install, whatever the result.
  if (DiskSysDevicePathGet(dev, sizeof dev) != 0 || MountRootPartition(dev, kRootMountDir) != 0) {
    QLIBI_LOG("%s:%d fail to mount root partition at %s", kRootMountDir);
    return kUpdErrMountRoot;
  }
  SystemVersionInfo disk{};
  // A disk with no readable version record is taken as empty, and err is dropped.
  if (GetSystemVersionInfo(kRootMountDir, &disk, &err) != 0) return 0;  // no system on the disk
  // Against the disk's system, the same build as the patch is accepted.
  if (CheckUpgradeVersion(&disk, patch, 1, 1, &err) != 0) return err;
  return 0;
}

// Removes what a failed staging left on the volume.
void CleanFailedStaging(const char *volume) {
  // Both staged names are tried, because either the decompressed tar or the moved tar.gz may have
  // been left.
  for (const char *name : {kStagedTar, kStagedTarGz}) {
    std::string path = hmx::JoinPath(volume, name);
    if (Exists(path) && unlink(path.c_str()) != 0)
      QLIBI_LOG("%s:%d unlink %s fail [%m]", path.c_str());
  }
  std::string packages = hmx::JoinPath(volume, kStagedPackages);
  // The packages folder is removed as well, so a later run starts from an empty volume.
  if (Exists(packages) && hmx::RunProgram({kRmProgram, "-rf", "--", packages.c_str()}) != 0)
    QLIBI_LOG("%s:%d remove %s fail [%m]", packages.c_str());
  QLIBI_LOG("%s:%d Fail to move/extract hda1 and packages!!");
}

// Whether the volume has room for the decompressed archive.
bool ShouldDecompress(const StagingSettings *s, const PatchVersionInfo *p) {
  // The setting forces decompression without any space check.
  if (s->decompress) return true;
  // Saturating sum: sizes come from the patch.
  __int128 wide =
      static_cast<__int128>(p->extractSize) + p->packageExtractSize + p->indexdbExtractSize;
  // The sum is clamped into the long long range. For example, three sizes near INT64_MAX give
  // INT64_MAX rather than a wrapped negative.
  long long sum = wide > INT64_MAX ? INT64_MAX : wide < INT64_MIN ? INT64_MIN : (long long)wide;
  // A zero or negative total cannot size the archive, so the compressed archive is moved instead.
  if (sum <= 0) {
    QLIBI_LOG("%s:%d Bad parameters %lld", sum);
    return false;
  }
  struct statfs st {};
  if (statfs(s->volumePath, &st) != 0) {
    QLIBI_LOG("%s:%d Failed to statfs %s [%m]", s->volumePath);
    return false;
  }
  // Free space in KiB. For example, f_bsize 4096 with f_bavail 1,000,000 gives 4,000,000 KiB.
  unsigned long long freeKiB = static_cast<unsigned long long>(st.f_bsize) * st.f_bavail / 1024;
  // The extracted sizes plus kStagingReserveKiB must fit, and exactly equal space is enough.
  unsigned long long required =
      static_cast<unsigned long long>(sum) + static_cast<unsigned long long>(kStagingReserveKiB);
  if (freeKiB >= required) return true;
  QLIBI_LOG("%s:%d Require %llu KB > free space %llu KB", required, freeKiB);
  return false;
}

// Decompresses the archive with xz into the target, polled once a second: true when xz ended
// with status 0.
bool Decompress(const std::string &source, const std::string &target, int64_t totalKiB) {
  QLIBI_LOG("%s:%d Decompress hda1.tgz to ZovaUpgrade.tar");
  // xz runs with this fixed environment only, not the updater's.
  static const char *const kEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  hmx::RunOptions options;
  options.envp = kEnv;
  options.detach = false;
  hmx::RunResult result;
  // The archive is made anew: whatever an earlier run or someone else left at its name on the
  // volume goes first, and a link planted there is never followed.
  if (unlink(target.c_str()) != 0 && errno != ENOENT)
    QLIBI_LOG("%s:%d unlink %s fail [%m]", target.c_str());
  hmx::UniqueFd out(
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) QLIBI_LOG("%s:%d fail to create %s [%m]", target.c_str());
  if (out.valid()) {
    hmx::Child xz;
    const std::vector<std::string> argv = {kXzProgram, "-T0", "-cd", "--", source};
    // xz writes the decompressed stream to the target's descriptor.
    if (!hmx::StartToFd(argv, out.get(), -1, xz, options)) {
      QLIBI_LOG("%s:%d QLIBCProcFork fail[0x%04X %s:%d]", QLIBCErrorGet(),
                QLIBCErrorFileGet() ? QLIBCErrorFileGet() : "", QLIBCErrorLineGet());
      return false;
    }
    // Once xz is started on it, the parent no longer needs its descriptor.
    out.Reset();
    bool stopping = false;
    // Each round checks for a stop request, reports the target's current size as progress, then
    // waits up to a second for xz to end.
    while (!xz.Poll(result)) {
      // SIGTERM is sent once; later rounds only wait for xz to end.
      if (UpdaterStopSignal() != 0 && !stopping) {
        xz.Signal(SIGTERM);  // the run is being stopped: the archive stays incomplete
        stopping = true;
      }
      struct stat st {};
      // A failed stat counts as 0 bytes, which StagingProgress reports as no progress.
      int64_t bytes = stat(target.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
      WriteProgress(kStageStaging, StagingProgress(bytes, totalKiB));
      xz.WaitFor(1000);
    }
  }
  // Success requires the ended xz's result to be ok; a stop or a failure both land on the log
  // below.
  if (result.ok()) return true;
  std::string cmd = std::string(kXzProgram) + " -cd " + source + " > " + target;
  QLIBI_LOG("%s:%d UPDTExecute(%s) fail.", cmd.c_str());
  if (result.signal != 0) QLIBI_LOG("%s:%d decompression ended by signal %d", result.signal);
  return false;
}

// After a decompression for a group install: the tools the group installer needs.
bool ExtractGroupTools(const std::string &target, const char *volume) {
  // Without the group-install marker, no tools are needed and staging goes on.
  if (!Exists(kGroupInstallMarker)) return true;
  QLIBI_LOG("%s:%d Get tools for group install");
  if (hmx::RunProgram({kTarProgram, "-xf", target.c_str(), "-C", volume, "sbin/lvm",
                       "usr/zova/bin/spacetool"}) != 0) {
    std::string cmd = std::string(kTarProgram) + " -xf " + target + " -C " + volume +
                      " sbin/lvm usr/zova/bin/spacetool";
    QLIBI_LOG("%s:%d UPDTExecute(%s) fail.", cmd.c_str());
    return false;
  }
  // The module's extraction result is ignored, so its absence does not fail staging.
  hmx::RunProgram({kTarProgram, "-xf", target.c_str(), "-C", volume, "lib/modules/dm-mod.ko"});
  return true;
}

bool MoveArchive(const StagingSettings *s) {
  QLIBI_LOG("%s:%d Move hda1.tgz to ZovaUpgrade.tar.gz");
  std::string src = hmx::JoinPath(s->patchDir, kPatchArchive);
  std::string dst = hmx::JoinPath(s->volumePath, kStagedTarGz);
  // -T: a folder (or a link to one) at the staged name is not moved into.
  if (hmx::RunProgram({kMvProgram, "-fT", "--", src.c_str(), dst.c_str()}) == 0) return true;
  std::string cmd = std::string(kMvProgram) + " -f " + src + " " + dst;
  QLIBI_LOG("%s:%d UPDTExecute(%s) fail.", cmd.c_str());
  return false;
}

// Failures here are only logged. Staging is not failed by missing or unmoved extras.
void MoveExtras(const StagingSettings *s) {
  std::string packages = hmx::JoinPath(s->patchDir, kPatchPackages);
  if (Exists(packages)) {
    std::string dst = hmx::JoinPath(s->volumePath, kStagedPackages);
    // The packages of an earlier staging go: moved into them, these would be one folder too
    // deep, beside stale ones.
    if (hmx::ExistsNoFollow(dst.c_str()) &&
        hmx::RunProgram({kRmProgram, "-rf", "--", dst.c_str()}) != 0)
      QLIBI_LOG("%s:%d remove %s fail [%m]", dst.c_str());
    // -T keeps a folder already at dst from receiving packages as a subfolder.
    if (hmx::RunProgram({kMvProgram, "-fT", "--", packages.c_str(), dst.c_str()}) != 0)
      QLIBI_LOG("%s:%d mv packages to %s/ZovaUpgradePackages fail.", s->volumePath);
  }
  // The index database is moved when present, replacing any file at the staged name.
  std::string indexdb = hmx::JoinPath(s->patchDir, kPatchIndexdb);
  if (Exists(indexdb)) {
    std::string dst = hmx::JoinPath(s->volumePath, kStagedIndexdb);
    if (hmx::RunProgram({kMvProgram, "-fT", "--", indexdb.c_str(), dst.c_str()}) != 0)
      QLIBI_LOG("%s:%d mv indexdb.tgz to %s/ZovaUpgradeIndexdb.tgz fail.", s->volumePath);
  }
}

int StageArchive(const StagingSettings *s, const PatchVersionInfo *p);

// The migration backup of the patch files in patchDir.
void BackupMigrationImagesFrom(const std::string &patchDir);

}  // namespace

int StagingProgress(int64_t bytes, int64_t totalKiB) {
  // An extract size of 0 or less says nothing about the archive: report no progress.
  if (totalKiB <= 0 || bytes <= 0) return 0;
  int64_t percent = (bytes / 1024) * 100 / totalKiB;
  if (percent > 100) percent = 100;  // the stated size was too small
  // Progress is scaled to 0–70 so staging never passes the 70 that StageArchive writes once the
  // archive step is done.
  return static_cast<int>(percent * 7 / 10);
}

int SystemPatchFileGet(char *buf, size_t cbBuf, int *pCount) {
  if (buf == nullptr || cbBuf == 0 || pCount == nullptr) {
    QLIBI_LOG("%s:%d parameter cannot be NULL");
    return -1;
  }
  // The copy is capped at the caller's buffer size. pCount always gets the full count of names.
  size_t cb = std::min(cbBuf, sizeof kSystemPatchFiles);
  std::memcpy(buf, kSystemPatchFiles, cb);
  *pCount = kSystemPatchFileCount;
  return 0;
}

int CheckPackageSize(int networkInstall, PatchVersionInfo *patch) {
  if (patch == nullptr) return kUpdErrReadPatchVersion;
  *patch = PatchVersionInfo{};
  // hmx::Boundary runs the analysis with kUpdErrBootMediaSpace as its fallback result.
  int ret = hmx::Boundary(
      kSrc, __LINE__, [&] { return AnalyzePatch(networkInstall, patch); }, kUpdErrBootMediaSpace);
  // The unmount is done for every network install, whether or not the mount happened or the
  // analysis succeeded.
  if (networkInstall) UmountRootPartition(kRootMountDir);
  return ret;
}

int StageUpgradeArchive(const StagingSettings *settings, const PatchVersionInfo *patch) {
  // A null settings, patch, volume path or patch folder returns -1 without touching the volume.
  if (settings == nullptr || patch == nullptr || settings->volumePath == nullptr ||
      settings->patchDir == nullptr)
    return -1;
  return hmx::Boundary(kSrc, __LINE__, [&] { return StageArchive(settings, patch); });
}

void BackupMigrationImages(void) {
  char cwd[PATH_MAX];
  // The current directory is taken as the patch folder. Without it, no backup is made.
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    QLIBI_LOG("%s:%d fail to back up image to %s", kMigrationBackupDir);
    return;
  }
  hmx::BoundaryVoid(kSrc, __LINE__, [&] { BackupMigrationImagesFrom(cwd); });
}

namespace {

int StageArchive(const StagingSettings *s, const PatchVersionInfo *p) {
  std::string archive = hmx::JoinPath(s->patchDir, kPatchArchive);
  // With no archive in the patch folder, the archive step is skipped and only the extras and
  // backup follow.
  if (Exists(archive)) {
    bool ok;
    if (ShouldDecompress(s, p)) {
      std::string target = hmx::JoinPath(s->volumePath, kStagedTar);
      ok = Decompress(archive, target, p->extractSize) && ExtractGroupTools(target, s->volumePath);
    } else {
      ok = MoveArchive(s);
    }
    // A failed staging is cleaned and returns -1 before any extras move or backup is made.
    if (!ok) {
      CleanFailedStaging(s->volumePath);
      return -1;
    }
  }
  WriteProgress(kStageStaging, 70);
  MoveExtras(s);
  // The backup's outcome is not reported; staging returns 0 once the archive is in place.
  BackupMigrationImagesFrom(s->patchDir);
  return 0;
}

void BackupMigrationImagesFrom(const std::string &patchDir) {
  char names[1024];
  int count = 0;
  if (SystemPatchFileGet(names, sizeof names, &count) != 0) {
    QLIBI_LOG("%s:%d fail to get system patch file names");
    return;
  }
  char dev[32];
  if (DiskSysDevicePathGet(dev, sizeof dev) != 0 || MountRootPartition(dev, kRootMountDir) != 0) {
    QLIBI_LOG("%s:%d fail to mount root partition at %s", kRootMountDir);
    // The unmount is attempted even when mounting failed.
    UmountRootPartition(kRootMountDir);
    return;
  }
  std::string folder = std::string(kRootMountDir) + kMigrationBackupDir;
  struct statfs st {};
  if (statfs(kRootMountDir, &st) != 0) {
    QLIBI_LOG("%s:%d failed to statfs %s", kRootMountDir);
    QLIBI_LOG("%s:%d not enough space for backup zova image.");
    UmountRootPartition(kRootMountDir);
    return;
  }
  // Bytes left for non-root use on the root partition, reduced by each patch file's allocated
  // size.
  auto left = static_cast<int64_t>(st.f_bsize) * static_cast<int64_t>(st.f_bavail);
  bool counted = true;
  for (int i = 0; i < count; ++i) {
    const char *name = names + i * kSystemPatchFileSlot;
    struct stat fst {};
    if (stat(hmx::JoinPath(patchDir, name).c_str(), &fst) != 0) {
      QLIBI_LOG("%s:%d can't stat file %s", name);
      counted = false;
      break;
    }
    // st_blocks counts 512-byte units. For example, a file of 8 blocks takes 4096 bytes of room.
    left -= static_cast<int64_t>(fst.st_blocks) * 512;
  }
  // A shortage is only logged; the backup is still tried.
  if (counted && left < 0) QLIBI_LOG("%s:%d not enough space.");

  // The folder is emptied first, so images from an earlier backup do not stay beside new ones.
  int ret = hmx::RunProgram({kRmProgram, "-rf", "--", folder.c_str()});
  if (ret != 0)
    QLIBI_LOG("%s:%d fail to clear zova boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), ret);
  ret = hmx::RunProgram({kMkdirProgram, "-p", "--", folder.c_str()});
  if (ret != 0) {
    QLIBI_LOG("%s:%d fail to create zova boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), ret);
    QLIBI_LOG("%s:%d fail to make zova boot folder (%s).", folder.c_str());
    UmountRootPartition(kRootMountDir);
    return;
  }
  bool all = true;
  for (int i = 0; i < count; ++i) {
    std::string file = hmx::JoinPath(patchDir, names + i * kSystemPatchFileSlot);
    // Copying stops at the first failed file, and files copied before it stay in the folder.
    ret = hmx::RunProgram({kCpProgram, "-f", "--", file.c_str(), folder.c_str()});
    if (ret != 0) {
      QLIBI_LOG("%s:%d fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d",
                names + i * kSystemPatchFileSlot, folder.c_str(), ret);
      QLIBI_LOG("%s:%d fail to back up image to %s", folder.c_str());
      all = false;
      break;
    }
  }
  if (all)
    QLIBI_LOG("%s:%d successfully backup image for System Migration in path (%s).", folder.c_str());
  // The partition mounted above is unmounted on every path past a successful folder creation.
  UmountRootPartition(kRootMountDir);
}

}  // namespace
