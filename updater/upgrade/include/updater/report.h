// What an upgrade run tells the user interface: the progress file, the message file, the upgrade
// log, and the table that names every failure code.
#pragma once

#include <cstdint>

// Files polled by the user interface.
inline constexpr char kProgressFile[] = "/tmp/update.progress";
inline constexpr char kMessageFile[] = "/tmp/update.message";
inline constexpr char kUpgradeLogFile[] = "/var/log/zovaupdate.log";

// The one key this program writes to the message file, and the texts it writes there.
inline constexpr char kExtraMsgKey[] = "extramsg";
inline constexpr char kExtraMsgUpgradeTo22[] = "Please upgrade to HMX 2.2 first.";
inline constexpr char kExtraMsgUpgradeTo40[] = "Please upgrade to HMX 4.0 first.";
inline constexpr char kExtraMsgSystemVolumeTooSmall[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
// printf format: the space needed, in MB.
inline constexpr char kExtraMsgInsufficientCapacityFmt[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

// The upgrade log is emptied at the start of a run when it is larger than this many bytes.
inline constexpr long kUpgradeLogMaxBytes = 10000;

// Upgrade-log texts.
inline constexpr char kLogStartText[] = "Start of the update...";
inline constexpr char kLogCompletedText[] = "Congratulation!! The update has been completed!!";
inline constexpr char kLogFailedFmt[] = "Failed to accomplish the update! (errno = %d)";
inline constexpr char kLogUpgradeFromFmt[] =
    "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d";

// Stage letters: the first field of a progress record.
enum UpdateStage : char {
  kStageAnalysis = 'A',
  kStageBootMedia = 'P',
  kStageStaging = 'C',
  kStageCompleted = 'R',
};

// Failure codes (`UpdateError`) that the updater sets; the exit status of an upgrade run and,
// negated, the value of its final progress record.
enum UpdateErrorCode : int {
  kUpdOk = 0,
  kUpdErrOpenStartDir = 1,
  kUpdErrReenterStartDir = 2,
  kUpdErrEnterPatchDir = 3,
  kUpdErrMountRoot = 5,
  kUpdErrReadVersion = 6,
  kUpdErrReadPatchVersion = 7,
  kUpdErrReadModel = 8,
  kUpdErrReadPatchModel = 9,
  kUpdErrVersion = 10,
  kUpdErrCompany = 12,
  kUpdErrPatchMajor = 13,
  kUpdErrBackupBootMedia = 15,
  kUpdErrBootMediaSpace = 16,
  kUpdErrBootMedia = 19,
  kUpdErrTooOld = 20,
  kUpdErrBootUnlockVerify = 21,
  kUpdErrStaging = 26,
};

// Number of entries of the failure-code table: codes 0 to 50.
inline constexpr int kUpdateErrorCount = 51;

struct UpdateErrorInfo {
  const char *key;      // the message key the user interface shows for the code
  const char *meaning;  // a plain-English explanation, for terminal tools
};

// The table entry of a failure code, or null when the code is outside 0 to 50.
const UpdateErrorInfo *UpdateErrorInfoGet(int code);
// The message key of a failure code, or null when the code is outside 0 to 50.
const char *UpdateErrorKey(int code);

// Writes `text` over the start of `path` under an exclusive flock, without truncating the file.
// Without `wait` a busy lock fails at once; with it, the lock is tried 21 times in about 7 ms.
// A symbolic link at `path` is never followed, and an existing file is written only when it is
// a regular file of this process's owner with no other name (logged otherwise).
// Returns 0 written; -1 the file could neither be opened nor created, or was refused; -2 the lock
// was not obtained; -3 the write failed.
int WriteFileLocked(const char *path, const char *text, int wait);

// Formats the progress record "%c:%d:      " into `buf` (size `cbBuf`); returns its length, or
// -1 when it does not fit.
int FormatProgressRecord(char stage, int32_t value, char *buf, int cbBuf);

// Writes the progress record (stage, value) to the progress file, waiting for the lock. Returns
// the result of WriteFileLocked.
int WriteProgress(char stage, int32_t value);

// Empties the upgrade log when it is larger than kUpgradeLogMaxBytes.
void UpgradeLogTrim(void);
// Appends "<local time>\t<text>" as a line to the upgrade log; a null text does nothing.
void UpgradeLogWrite(const char *text);

// Sets "extramsg" in the message file (key="value" line); 1 on success, -1 on failure (logged).
int WriteExtraMessage(const char *text);

// The same operations on a given file, for the fixed-path ones above.
namespace updt {
void LogFileTrim(const char *path, long maxBytes);
void LogFileWriteLine(const char *path, const char *text);
int MessageFileSet(const char *path, const char *text);
}  // namespace updt
