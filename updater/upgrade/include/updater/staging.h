// Space check before an upgrade and staging of the upgrade archive on the upgrade volume (the
// volumes and the mount table: updater/mounts.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlibc/szlist.h"
#include "updater/version.h"

// Patch files, relative to the patch directory (the current directory of an upgrade run).
inline constexpr char kPatchArchive[] = "hda1.tgz";
inline constexpr char kPatchPackages[] = "packages";
inline constexpr char kPatchIndexdb[] = "indexdb.tgz";
// Names on the upgrade volume.
inline constexpr char kStagedTar[] = "ZovaUpgrade.tar";
inline constexpr char kStagedTarGz[] = "ZovaUpgrade.tar.gz";
inline constexpr char kStagedPackages[] = "ZovaUpgradePackages";
inline constexpr char kStagedIndexdb[] = "ZovaUpgradeIndexdb.tgz";
inline constexpr char kGroupInstallMarker[] = "/tmp/lock.grinst";
// Migration backup folder on the root partition (below the mount point "/tmpRoot").
inline constexpr char kMigrationBackupDir[] = "/.zova/patch";
inline constexpr char kXzProgram[] = "/usr/bin/xz";

// Space the volume must have beyond the three extract sizes before the archive is decompressed.
inline constexpr int64_t kStagingReserveKiB = 10240;

// Slots of the system patch file list.
inline constexpr int kSystemPatchFileSlot = 64;
inline constexpr int kSystemPatchFileCount = 10;

// Space check of the analysis: 0, or the failure code (5, 6, 7, 8, 9, 10, 12, 13, 16, 20). Fills
// *patch from the patch directory (the current directory).
int CheckPackageSize(int networkInstall, PatchVersionInfo *patch);

struct StagingSettings {
  const char *volumePath;  // the upgrade volume
  const char *patchDir;    // absolute path of the patch directory
  int decompress;          // -x: decompress whatever the free space
};

// Places the patch's archive, packages and index database on the upgrade volume and makes the
// migration backup. 0, or -1 (nothing staged is left on the volume then).
int StageUpgradeArchive(const StagingSettings *settings, const PatchVersionInfo *patch);

// Copies the system patch files of the current directory to "/.zova/patch" on the root partition.
// Failures are logged only.
void BackupMigrationImages(void);

// The ten system patch file names, in 64-byte slots: 0 with *pCount = 10, or -1.
int SystemPatchFileGet(char *buf, size_t cbBuf, int *pCount);

// Progress value (stage C, 0 to 70) of a decompression whose target has `bytes` bytes out of
// `totalKiB` KiB. An extract size of 0 or less gives 0.
int StagingProgress(int64_t bytes, int64_t totalKiB);
