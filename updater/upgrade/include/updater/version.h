// Version records of the installed system and of a patch, and the rule that decides whether the
// patch may be applied.
#pragma once

#include <cstdint>

// Paths of the installed system's files, relative to its root directory.
inline constexpr char kSysInfoDefaultsFile[] = "/etc.defaults/zovainfo.conf";
inline constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
// The version file in a patch directory.
inline constexpr char kPatchVersionFile[] = "VERSION";

// Size of the model identity field: at most 32 characters and the terminating NUL.
inline constexpr int kUniqueSize = 33;

// Buffers the version keys are read into, terminating NUL included: a longer value does not fit
// and fails the read.
inline constexpr int kVersionNumberSize = 5;  // "majorversion", "minorversion"
inline constexpr int kBuildPhaseSize = 17;    // "buildphase"
inline constexpr int kBuildNumberSize = 9;    // "buildnumber"
inline constexpr int kExtractSizeSize = 128;  // the three extract sizes

// The keys of a patch's "VERSION" that the updater reads, in the order it reads them, with the
// buffer each value is read into. `number`: converted as a base-10 integer that a valid record
// needs ("buildphase" also converts, but a value without digits is allowed there).
struct PatchVersionKey {
  const char *key;
  int size;
  bool number;
};
inline constexpr PatchVersionKey kPatchVersionKeys[] = {
    {"unique", kUniqueSize, false},
    {"majorversion", kVersionNumberSize, true},
    {"minorversion", kVersionNumberSize, true},
    {"buildphase", kBuildPhaseSize, false},
    {"buildnumber", kBuildNumberSize, true},
    {"extractsize", kExtractSizeSize, true},
    {"packageextractsize", kExtractSizeSize, true},
    {"indexdbextractsize", kExtractSizeSize, true},
};

struct SystemVersionInfo {
  char unique[kUniqueSize];  // model identity ("unique" of /etc.defaults/zovainfo.conf)
  int32_t major;             // "majorversion"
  int32_t minor;             // "minorversion"
  int32_t release;           // major * 100 + minor % 100
  int32_t build;             // "buildnumber"
  int32_t buildPhase;        // "buildphase"
};

struct PatchVersionInfo {
  char unique[kUniqueSize];  // model identity ("unique" of the patch's VERSION)
  int32_t major;
  int32_t minor;
  int32_t release;
  int32_t build;
  int32_t buildPhase;
  int64_t extractSize;         // "extractsize", KiB
  int64_t packageExtractSize;  // "packageextractsize", KiB
  int64_t indexdbExtractSize;  // "indexdbextractsize", KiB
};

// Reads the record of the system under `root` ("/" for the running system, "/tmpRoot" for one
// mounted from disk). 0; or -1 with *pErr set to 6 or 8 (not for a missing argument). The record
// is cleared by the caller; it is partly filled on failure.
int GetSystemVersionInfo(const char *root, SystemVersionInfo *info, int *pErr);

// Reads the record of the patch in `dir` from its "VERSION". 0; or -1 with *pErr set to 7 or 9
// (not for a missing argument).
int GetPatchVersionInfo(const char *dir, PatchVersionInfo *info, int *pErr);

// Whether the patch may go over the system: 0, or -1 with *pErr set to 10, 13 or 20 (not for a
// missing argument). An accepted check appends "Upgrade from version ..." to the upgrade log; a
// release too old for a direct upgrade sets "extramsg" in the message file.
int CheckUpgradeVersion(const SystemVersionInfo *sys, const PatchVersionInfo *patch,
                        int networkInstall, int sameBuildAllowed, int *pErr);

// Whether the two model identities agree (compared up to 32 characters, case-sensitively): 0, or
// -1 with *pErr set to 12.
int CheckModelIdentity(const SystemVersionInfo *sys, const PatchVersionInfo *patch, int *pErr);

// Whether a record is usable: a build number other than 0 and a release number above 99.
bool VersionRecordValid(int32_t build, int32_t release);

// major * 100 + (minor remainder 100, with the sign of minor).
int32_t ReleaseNumber(int32_t major, int32_t minor);
