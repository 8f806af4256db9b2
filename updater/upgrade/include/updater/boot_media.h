// The boot images of a patch on the boot partition: the table of patch files, their backup to
// the upgrade volume, the install, the verification against "checksum.zova" and the rollback.
//
// All operations run with the patch directory as the current directory and the boot partition
// mounted at "/tmp/bootmnt" (ZOVABootUnlock).
#pragma once

#include <cstdint>

inline constexpr char kBootMountDir[] = "/tmp/bootmnt";
inline constexpr char kBootBackupFolder[] = "zovab@ckup";
inline constexpr char kBootChecksumFile[] = "checksum.zova";
// In the backup folder: the names of the patch files that the boot partition did not have when
// it was backed up, one a line. Written when a backup has run to its end; a run that follows one
// cut short knows from it which files on the partition that run put there.
inline constexpr char kBootNewFilesRecord[] = ".new-files";
// The system's checksum program ("cksum -o 3": CRC-32, size).
inline constexpr char kSystemCksumProgram[] = "/usr/bin/cksum";

// Size of a file name in the patch-file table (terminating NUL included).
inline constexpr int kPatchFileNameSize = 32;
// Records of the table on boot-partition systems.
inline constexpr int kBootPatchFileCount = 8;

struct PatchFileRecord {
  char name[kPatchFileNameSize];  // name in the patch directory and on the boot partition
  uint32_t size;                  // allocated 512-byte blocks x 512
  int32_t present;                // 1 when the patch carries the file
  int32_t required;               // 1 when the patch must carry the file
};

// The process-wide patch-file table.
struct PatchFileTable {
  PatchFileRecord files[kBootPatchFileCount];
  int count;  // kBootPatchFileCount on boot-partition systems, else 0
};
PatchFileTable *UPDTPatchFileTable(void);

// Fills the table from the constant table of boot-partition systems (sizes and present flags 0).
void UPDTBootPatchFilesFill(void);
// Empties the table (systems without a boot partition).
void UPDTBootPatchFilesClear(void);

// What the boot-media operations need from the run settings: the upgrade volume (the backup
// folder lies directly under it), the patch directory (for messages) and group mode. A relative
// volume path is taken relative to the current directory at the time of the call.
void UPDTBootMediaConfigure(const char *volumePath, const char *patchDir, int group);

// Sizes and present flags of the table from the patch directory and the boot partition: 0, or
// -1 (a required file missing from the patch, or a status that cannot be read).
int ZOVABootInitPatch(void);
// Copies the boot partition's files that the patch replaces into "<volume>/zovab@ckup" and records
// there the patch files the partition does not have: 0 or -1. A copy that an earlier run left in
// the folder stays when the partition's file is the patch's, or is neither consistent with the
// partition's "checksum.zova" nor whole (a copy cut short).
int UPDTBootBackup(void);
// Copies the patch's files onto the boot partition and, in normal mode, replaces the partition's
// "checksum.zova" with the patch's lines for them. 0; -1; or the error of the version reader.
int UPDTBootInstall(int reinstall);
// Checks the boot partition against its "checksum.zova" (not strict); 0 at once in group mode.
// 0, or -1.
int ZOVABootVerifyPatch(void);
// Puts back the backed-up files and removes the files that are new with the patch; tries every
// file. 0, or -1 when any file could not be put back.
int UPDTBootRestore(void);
// Replaces the lines of `target` that contain `pattern` by the first line of `source` that
// contains it (the other lines kept in order, the new one last): 0, or -1.
int UPDTFileLineReplace(const char *source, const char *target, const char *pattern);

// Error codes of ZOVAChecksumVerify beyond those of the core library.
inline constexpr int kCksumErrBadPosition = 0x3200;
inline constexpr int kCksumErrSeek = 0x2600;
inline constexpr int kCksumErrMismatch = 0x3800;

// Verifies the files of directory `dir` against "<dir>/checksum.zova". Strict: a matching
// trailer line is required. 0, or an error code: 0x3100 no directory, 0x0900 a file cannot be
// opened, 0x2700 a status cannot be read, 0x3200 a bad position field, 0x2600 / 0x0A00 a failed
// seek / short read, 0x8100 the checksum cannot be computed, 0x3800 a mismatch or a bad line.
int ZOVAChecksumVerify(const char *dir, int strict);

namespace updt {

// What "cksum -o 3" and the sample rule give for one file (examined without following a link).
struct ChecksumFacts {
  char cksum[16];      // first word of "cksum -o 3" ("0" for devices, FIFOs and links)
  char cksumSize[24];  // its second word (the file size, or the link's length, or "0")
  int64_t size;        // the size value of the sample rule
  int64_t byteSum;     // the byte sum of the sample rule
};

// The facts of `path` for a data line whose position field is `positionField` (negative: a
// random position below the size). 0, or an error code as ZOVAChecksumVerify returns.
int ChecksumFactsGet(const char *path, int64_t positionField, ChecksumFacts *facts);

// ZOVAChecksumVerify, telling `observer` the result of every data line it checks (0 or an
// error code) with the line's file name. A line that is not a data line is reported with the
// name "" when it fails. With `keepGoing` the lines after a failed one are checked as well (the
// result is the first failure).
using ChecksumObserver = void (*)(const char *name, int result, void *context);
int ChecksumVerifyEach(const char *dir, int strict, ChecksumObserver observer, void *context,
                       bool keepGoing = false);

// What a result of ZOVAChecksumVerify means, in words, for the file `name` of a data line (or,
// with an empty name, for the checksum file itself): "does not match its line", ...
const char *ChecksumErrorText(int result, const char *name);

}  // namespace updt
