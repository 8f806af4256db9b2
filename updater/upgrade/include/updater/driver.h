// The updater's driver: the command line and the three run modes (upgrade, configuration, disk
// check), with their order of steps, failure codes, progress records and exit statuses.
//
// Every step that touches the system is reached through an UpdaterOps table (the operating
// system's primitives apart from the upgrade's steps), so the order of the steps can be exercised
// with stand-ins; the `updater` program passes the real operations.
#pragma once

#include <cstdint>

#include "updater/version.h"

// Limits of the run settings (characters, without the terminating NUL). A longer option value is
// refused.
inline constexpr int kVolumePathMax = 31;
inline constexpr int kVersionFilePathMax = 127;
inline constexpr int kEventNameMax = 63;
inline constexpr int kPatchDirMax = 255;

inline constexpr char kDefaultVolumePath[] = "/volume1";
inline constexpr char kInitrdPath[] = "/initrd";
inline constexpr char kPatchDirOnVolumeFmt[] = "%s/upd@te";
inline constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
inline constexpr char kPreUpgradeVersionFile[] = "/etc.defaults/VERSION";
inline constexpr unsigned kBiosFlashPauseSeconds = 5;

// The run settings, filled from the command line before any mode runs.
struct UpdaterSettings {
  char volumePath[kVolumePathMax + 1];        // -v, -r, -d; "/volume1"
  char versionFile[kVersionFilePathMax + 1];  // -p
  char eventName[kEventNameMax + 1];          // -c
  bool group;                                 // -g
  bool decompress;                            // -x
  bool reinstall;                             // -r
  bool config;                                // -c
  bool diskCheck;                             // -d
  bool networkInstall;                        // "/initrd" absent
  char patchDir[kPatchDirMax + 1];            // upgrade mode: absolute patch directory
};

// The operating system's primitives that the driver uses; UpdaterRealSystem() gives the real
// ones.
struct UpdaterSystem {
  // Whether a path exists ("/initrd" decides the network install).
  bool (*pathExists)(const char *path);
  // One command line through the shell (the boot-loader script): -1 when it could not be run,
  // else its exit status (128 + N when signal N ended it).
  int (*runShell)(const char *cmd);
  void (*sleepSeconds)(unsigned seconds);
  // "/bin/rm -rf PATH" without a shell (a relative path taken from the current directory): the
  // exit status.
  int (*removeTree)(const char *path);
};
UpdaterSystem UpdaterRealSystem();

// The operations the driver runs: the operating system's primitives and the upgrade's steps.
// Every entry is required: UpdaterMain refuses a table with an empty entry (logged, -1) before
// it does anything.
struct UpdaterOps {
  UpdaterSystem system;
  // Reporting (progress file, upgrade log).
  int (*writeProgress)(char stage, int32_t value);
  void (*upgradeLogTrim)();
  void (*upgradeLogWrite)(const char *text);
  // Analysis and version checks.
  int (*checkPackageSize)(int networkInstall, PatchVersionInfo *patch);
  int (*getSystemVersionInfo)(const char *root, SystemVersionInfo *info, int *pErr);
  int (*getPatchVersionInfo)(const char *dir, PatchVersionInfo *info, int *pErr);
  int (*checkUpgradeVersion)(const SystemVersionInfo *sys, const PatchVersionInfo *patch,
                             int networkInstall, int sameBuildAllowed, int *pErr);
  // The disk's system partition.
  int (*diskSysDevicePathGet)(char *buf, int cbBuf);
  int (*mountRootPartition)(const char *device, const char *dir);
  int (*umountRootPartition)(const char *dir);
  // Boot media.
  void (*fillPatchFiles)();
  // Tells the boot-media operations the settings once the patch directory is known.
  void (*configureBootMedia)(const UpdaterSettings *settings);
  int (*bootUnlock)();
  int (*bootLock)();
  int (*bootInitPatch)();
  int (*bootBackup)();
  int (*bootInstall)(int reinstall);
  int (*bootVerifyPatch)();
  int (*bootRestore)();
  int (*biosUpgrade)();  // -1 failed, 1 flashed, 0 nothing done
  // Staging: 0 staged, anything else failed.
  int (*stageUpgradeArchive)(const UpdaterSettings *settings, const PatchVersionInfo *patch);
  // Configuration migration at the end of an upgrade: reads the build before the upgrade from
  // the version file (negative on failure) and runs the main table for the event "all".
  int (*readPreUpgradeBuild)(const char *versionFile, const char *eventName, int *prevBuild);
  int (*runMainMigrationTable)(int prevBuild);
  // Configuration mode as a whole: 0 or -1.
  int (*runConfigurationMode)(const char *eventName, const char *versionFile);
};

// The name of the first empty entry of the table, or null when the table is complete.
const char *UpdaterOpsMissing(const UpdaterOps *ops);

// Runs the updater with its command line; returns the exit status (-1 reaches the parent as 255).
int UpdaterMain(int argc, char **argv, const UpdaterOps *ops);

// Parses the options into `settings` (defaults first). Returns 1 to go on, 0 after -h (usage
// printed), -1 after an invalid option or a value longer than its limit below (logged; a value
// too long is also told on stderr).
int UpdaterParseOptions(int argc, char **argv, UpdaterSettings *settings);

// The patch directory of a program path: the path up to its last "/", or "<volume>/upd@te" when
// it has none. 0, or -1 (logged) when the result is longer than kPatchDirMax.
int UpdaterPatchDirFromProgram(const char *program, const char *volumePath, char *patchDir);
