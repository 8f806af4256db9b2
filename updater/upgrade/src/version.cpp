// Version records of the installed system and of a patch, and the compatibility rule.
#include "updater/version.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hmx/log.h"
#include "qlibc/file_kv.h"
#include "updater/report.h"

namespace {
constexpr const char kSrc[] = "updater";

// Path buffers of the two readers: a longer path is not read.
constexpr size_t kSysPathSize = 128;
constexpr size_t kPatchPathSize = 512;

// The patch's "VERSION" must be a regular file with the owner-read bit.
constexpr mode_t kPatchFileModeMask = 0xF100;
// For example, mode 0100644 gives 0x8100 and passes; a directory, 040755, gives 0x4100 and fails.
constexpr mode_t kPatchFileModeWanted = 0x8100;

// Release numbers that must first be upgraded to an intermediate release.
constexpr int32_t kLastReleaseBefore22 = 200;
// Release numbers are major * 100 + minor % 100, so 399 is 3.99.
constexpr int32_t kLastReleaseBefore40 = 399;

// "%s/%s" of a directory and a name, and whether it fits a path buffer of `size` bytes (a path
// that does not fit is never read: cut short, it could name another file).
struct JoinedPath {
  std::string path;
  bool fits;
};
JoinedPath JoinPath(const char *dir, const char *name, size_t size) {
  std::string path = std::string(dir) + "/" + name;
  // The length must be strictly less than size to leave room for the terminator. For example, with
  // size 128 a path of 127 characters fits.
  bool fits = path.size() < size;
  return {std::move(path), fits};
}

// Reads a key's value into `buf`; true only when the key has a value that fits.
bool ReadKey(const JoinedPath &file, const char *key, char *buf, int size) {
  // A path too long for its buffer reads as a missing key. Otherwise only a positive result from
  // QLIBCFileGetKeyValue counts.
  return file.fits && QLIBCFileGetKeyValue(file.path.c_str(), key, buf, size, 0) > 0;
}

// strtol gives 0 for text with no digits. A zero build or major then fails VersionRecordValid.
int32_t ToInt32(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }
int64_t ToInt64(const char *text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }

// Copies an identity of at most 32 characters; the rest of the field is zero-filled.
void CopyUnique(char (&dst)[kUniqueSize], const char *src) {
  memset(dst, 0, sizeof(dst));
  // At most kUniqueSize - 1 bytes are copied, so the last byte always stays zero.
  memcpy(dst, src, strnlen(src, kUniqueSize - 1));
}

// The texts of the version keys both records share.
struct VersionTexts {
  char major[kVersionNumberSize] = {};
  char minor[kVersionNumberSize] = {};
  char buildPhase[kBuildPhaseSize] = {};
  char build[kBuildNumberSize] = {};
};

template <typename Record>
void FillVersion(Record *info, const VersionTexts &t) {
  info->major = ToInt32(t.major);
  info->minor = ToInt32(t.minor);
  info->buildPhase = ToInt32(t.buildPhase);
  info->build = ToInt32(t.build);
  // The release is derived only after major and minor are set.
  info->release = ReleaseNumber(info->major, info->minor);
}
}  // namespace

int32_t ReleaseNumber(int32_t major, int32_t minor) {
  // Wraps like the 32-bit field it is stored in, instead of overflowing.
  return static_cast<int32_t>(static_cast<int64_t>(major) * 100 + minor % 100);
}

// For example, 1.00 is release 100 and passes, while 0.99 is release 99 and fails.
bool VersionRecordValid(int32_t build, int32_t release) { return build != 0 && release > 99; }

int GetSystemVersionInfo(const char *root, SystemVersionInfo *info, int *pErr) {
  if (root == nullptr || info == nullptr || pErr == nullptr) {
    QLIBI_LOG("%s:%d bad parameters");
    return -1;
  }
  char unique[kUniqueSize] = {};
  JoinedPath file = JoinPath(root, kSysInfoDefaultsFile, kSysPathSize);
  // A missing model identity gets its own code, kUpdErrReadModel, separate from a version read
  // failure.
  if (!ReadKey(file, "unique", unique, sizeof(unique))) {
    QLIBI_LOG("%s:%d fail to read company in %s", file.path.c_str());
    *pErr = kUpdErrReadModel;
    return -1;
  }

  VersionTexts t;
  file = JoinPath(root, kSysVersionFile, kSysPathSize);
  const char *shown = file.path.c_str();
  bool ok = false;
  // The chain stops at the first missing key, and that key's message is logged.
  if (!ReadKey(file, "majorversion", t.major, sizeof(t.major))) {
    QLIBI_LOG("%s:%d fail to read major version in %s", shown);
  } else if (!ReadKey(file, "minorversion", t.minor, sizeof(t.minor))) {
    QLIBI_LOG("%s:%d fail to read minor version in %s", shown);
  } else if (!ReadKey(file, "buildphase", t.buildPhase, sizeof(t.buildPhase))) {
    QLIBI_LOG("%s:%d fail to read buildphase in %s", shown);
  } else if (!ReadKey(file, "buildnumber", t.build, sizeof(t.build))) {
    QLIBI_LOG("%s:%d fail to read buildnumber in %s", shown);
  } else {
    ok = true;
  }
  if (!ok) {
    *pErr = kUpdErrReadVersion;
    return -1;
  }

  FillVersion(info, t);
  // The record is already filled when validation runs, so a rejected record still holds the values
  // read.
  CopyUnique(info->unique, unique);
  if (!VersionRecordValid(info->build, info->release)) {
    QLIBI_LOG("%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", root, t.build,
              t.major, t.minor);
    *pErr = kUpdErrReadVersion;
    return -1;
  }
  return 0;
}

int GetPatchVersionInfo(const char *dir, PatchVersionInfo *info, int *pErr) {
  if (dir == nullptr || info == nullptr || pErr == nullptr) {
    QLIBI_LOG("%s:%d bad parameters");
    return -1;
  }
  JoinedPath path = JoinPath(dir, kPatchVersionFile, kPatchPathSize);
  struct stat st {};
  // A path too long for the buffer, a failed stat, a file that is not regular or not
  // owner-readable, or an empty file is refused before any key is read.
  if (!path.fits || stat(path.path.c_str(), &st) != 0 ||
      (st.st_mode & kPatchFileModeMask) != kPatchFileModeWanted || st.st_size <= 0) {
    QLIBI_LOG("%s:%d the file [%s]", path.path.c_str());
    *pErr = kUpdErrReadPatchVersion;
    return -1;
  }

  char unique[kUniqueSize] = {};
  if (!ReadKey(path, "unique", unique, sizeof(unique))) {
    *pErr = kUpdErrReadPatchModel;
    return -1;
  }

  VersionTexts t;
  char extract[kExtractSizeSize] = {};
  char packageExtract[kExtractSizeSize] = {};
  char indexdbExtract[kExtractSizeSize] = {};
  bool ok = false;
  if (!ReadKey(path, "majorversion", t.major, sizeof(t.major))) {
    QLIBI_LOG("%s:%d Fail to read new major version");
  } else if (!ReadKey(path, "minorversion", t.minor, sizeof(t.minor))) {
    QLIBI_LOG("%s:%d Fail to read new minor version");
  } else if (!ReadKey(path, "buildphase", t.buildPhase, sizeof(t.buildPhase))) {
    QLIBI_LOG("%s:%d Fail to read new build phase");
  } else if (!ReadKey(path, "buildnumber", t.build, sizeof(t.build))) {
    QLIBI_LOG("%s:%d Fail to read new build number");
  } else if (!ReadKey(path, "extractsize", extract, sizeof(extract))) {
    QLIBI_LOG("%s:%d Fail to get patch size");
  } else if (!ReadKey(path, "packageextractsize", packageExtract, sizeof(packageExtract))) {
    QLIBI_LOG("%s:%d Fail to get package size");
  } else if (!ReadKey(path, "indexdbextractsize", indexdbExtract, sizeof(indexdbExtract))) {
    QLIBI_LOG("%s:%d Fail to get indexdb size");
  } else {
    ok = true;
  }
  if (!ok) {
    *pErr = kUpdErrReadPatchVersion;
    return -1;
  }

  CopyUnique(info->unique, unique);
  FillVersion(info, t);
  // Sizes with no digits become 0, which StageArchive's ShouldDecompress treats as a bad total.
  info->extractSize = ToInt64(extract);
  info->packageExtractSize = ToInt64(packageExtract);
  info->indexdbExtractSize = ToInt64(indexdbExtract);
  if (!VersionRecordValid(info->build, info->release)) {
    QLIBI_LOG("%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", path.path.c_str(),
              t.build, t.major, t.minor);
    *pErr = kUpdErrReadPatchVersion;
    return -1;
  }
  return 0;
}

int CheckUpgradeVersion(const SystemVersionInfo *sys, const PatchVersionInfo *patch,
                        int networkInstall, int sameBuildAllowed, int *pErr) {
  if (sys == nullptr || patch == nullptr || pErr == nullptr) {
    QLIBI_LOG("%s:%d bad parameters");
    return -1;
  }
  // A major version of 0 or 1 on either side is refused.
  if (sys->major <= 1 || patch->major <= 1) {
    QLIBI_LOG("%s:%d orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
    *pErr = kUpdErrPatchMajor;
    return -1;
  }
  // A network install writes a fresh system: the installed release does not matter then.
  if (networkInstall == 0 && sys->release <= kLastReleaseBefore40) {
    QLIBI_LOG("%s:%d orgHMXVersion=%d", sys->release);
    // Release 200 or below is sent to the message for the first intermediate release; 201 to 399
    // to the second.
    WriteExtraMessage(sys->release <= kLastReleaseBefore22 ? kExtraMsgUpgradeTo22
                                                           : kExtraMsgUpgradeTo40);
    *pErr = kUpdErrTooOld;
    return -1;
  }
  // For example, system build 1000 and patch build 1000 are refused unless sameBuildAllowed is
  // set; a lower patch build is always refused.
  bool refused = sameBuildAllowed != 0 ? patch->build < sys->build : patch->build <= sys->build;
  QLIBI_LOG("%s:%d orgBuildNumber = %d, newBuildNumber=%d", sys->build, patch->build);
  if (refused) {
    *pErr = kUpdErrVersion;
    return -1;
  }
  char line[256];
  // The upgrade line is logged only once every check has passed.
  snprintf(line, sizeof(line), kLogUpgradeFromFmt, sys->major, sys->minor, sys->buildPhase,
           sys->build, patch->major, patch->minor, patch->buildPhase, patch->build);
  UpgradeLogWrite(line);
  return 0;
}

int CheckModelIdentity(const SystemVersionInfo *sys, const PatchVersionInfo *patch, int *pErr) {
  if (sys == nullptr || patch == nullptr || pErr == nullptr) {
    QLIBI_LOG("%s:%d bad parameters");
    return -1;
  }
  // Both identities are zero-terminated by CopyUnique, so comparing kUniqueSize - 1 characters
  // covers each whole identity.
  if (strncmp(sys->unique, patch->unique, kUniqueSize - 1) != 0) {
    QLIBI_LOG("%s:%d Org Unique = [%s], New Unique=[%s]", sys->unique, patch->unique);
    *pErr = kUpdErrCompany;
    return -1;
  }
  return 0;
}
