// Shared folders.
//
// Stand-in of the system's share service, reduced to what the migration steps rely on: the
// shares are the sections of the file-sharing configuration "/usr/zova/etc/smb.conf" (except
// [global], [homes], [printers] and [print$]) with their folder in "path"; the recycle bin of a
// share is Samba's "recycle" module in the share's "vfs objects"; the volume of a share path is
// its first component ("/volume1" for "/volume1/music/albums").
#include "zovasdk/share.h"

#include <strings.h>
#include <sys/file.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_section.h"
#include "zovasdk/win.h"

namespace {

constexpr const char kSrc[] = "share";

constexpr char kSmbConf[] = ZOVA_SMB_CONF;
constexpr char kEntryFormat[] = "\t%s=%s\n";
constexpr char kVfsObjects[] = "vfs objects";
constexpr char kRecycleModule[] = "recycle";
constexpr char kVolumePrefix[] = "volume";
constexpr int kSmbLockTimeout = 5;
constexpr std::string_view kListSeparators = " \t,";

// Sections of the configuration that are not shares.
bool IsSpecialSection(const char *name) {
  for (const char *special : {"global", "homes", "printers", "print$"})
    if (strcasecmp(name, special) == 0) return true;
  return false;
}

// The share names in file order, each once: 0, or -1 with the error state set.
int ListShares(SzList **pList, int *pushed) {
  hmx::SzListOwner sections(512);
  if (!sections) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (QLIBCFileEnumSection(kSmbConf, sections.addr()) < 0) return -1;
  // The views point into the section list, which is declared first and so outlives the set; a name
  // is kept on first sight, so sections "music", "Music", "music" give two names, because the
  // comparison is case-sensitive.
  std::set<std::string_view> seen;
  *pushed = 0;
  for (int i = 0; i < sections.count(); ++i) {
    const char *name = QLIBCSzListGet(sections.get(), i);
    if (name == nullptr || name[0] == '\0' || IsSpecialSection(name)) continue;
    if (!seen.insert(name).second) continue;
    // A null list still counts the names in pushed without storing them.
    if (pList != nullptr) {
      if (QLIBCSzListPush(pList, name) < 0) return -1;
    }
    ++*pushed;
  }
  return 0;
}

// 1 when the share exists, 0 when not (ERR_NOT_FOUND), -1 on failure.
int ShareExists(const char *share) {
  // Special names count as missing even when such a section is present in the file.
  if (IsSpecialSection(share)) {
    QLIBI_ERR(ERR_NOT_FOUND);
    return 0;
  }
  hmx::SzListOwner sections(512);
  if (!sections) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (QLIBCFileEnumSection(kSmbConf, sections.addr()) < 0) return -1;
  // An exact, case-sensitive match, while special sections are matched without regard to case.
  for (int i = 0; i < sections.count(); ++i)
    if (std::strcmp(QLIBCSzListGet(sections.get(), i), share) == 0) return 1;
  QLIBI_ERR(ERR_NOT_FOUND);
  return 0;
}

// Whether a module list ("vfs objects") names the module.
bool ListHas(std::string_view list, std::string_view word) {
  // Words are split at any run of separators and compared whole: for "a, recycle" the first word
  // is "a", the ", " is skipped, and "recycle" then runs to the end (end is npos), so it matches;
  // "recycle2" never matches "recycle".
  while (!list.empty()) {
    size_t start = list.find_first_not_of(kListSeparators);
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    size_t end = list.find_first_of(kListSeparators);
    if (list.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end);
  }
  return false;
}

// The list without the module, its other words joined by single blanks.
std::string ListWithout(std::string_view list, std::string_view word) {
  std::string out;
  while (!list.empty()) {
    size_t start = list.find_first_not_of(kListSeparators);
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    size_t end = list.find_first_of(kListSeparators);
    std::string_view item = list.substr(0, end);
    if (item != word) {
      if (!out.empty()) out += ' ';
      out += item;
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end);
  }
  return out;
}

// A null buffer copies nothing and succeeds; otherwise the text and its terminator must fit, so
// "/volume1" (8 characters) needs cbBuf of at least 9.
int CopyOut(std::string_view text, char *buf, int cbBuf) {
  if (buf == nullptr) return 0;
  if (text.size() + 1 > static_cast<size_t>(cbBuf)) {
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return 0;
}

// Sets the recycle bin of an existing share, the configuration locked by the caller.
int SetRecycleBin(const char *share, bool enable) {
  // ShareExists returns 0 for a missing share and -1 on failure; both end here as -1.
  int exists = ShareExists(share);
  if (exists <= 0) return -1;
  hmx::SzHashOwner section(1024);
  if (!section) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (QLIBCFileGetSection(kSmbConf, share, section.addr()) < 0) return -1;
  const char *current = QLIBCSzHashGetValue(section.get(), kVfsObjects);
  std::string_view modules = current != nullptr ? current : "";
  // Nothing is written when the bin is already in the asked state.
  if (ListHas(modules, kRecycleModule) == enable) return 0;  // already so
  std::string updated = ListWithout(modules, kRecycleModule);
  // The module goes last: "catia,fruit" becomes "catia fruit recycle".
  if (enable) updated = updated.empty() ? kRecycleModule : updated + ' ' + kRecycleModule;
  // Disabling the only module removes the key instead of writing an empty value.
  if (updated.empty()) {
    QLIBCSzHashRemoveKey(section.get(), kVfsObjects);
  } else if (QLIBCSzHashSetValue(section.addr(), kVfsObjects, updated.c_str()) < 0) {
    return -1;
  }
  // Only a result of 1 counts as written; any other result is a failure.
  return QLIBCFileSetSection(kSmbConf, share, nullptr, section.get(), kEntryFormat) == 1 ? 0 : -1;
}

}  // namespace

extern "C" {

int ZOVAShareEnum(SzList **pList) {
  // The caller supplies an already created list; the result is the number of names pushed onto it.
  if (pList == nullptr || *pList == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pList", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    int pushed = 0;
    return ListShares(pList, &pushed) < 0 ? -1 : pushed;
  });
}

int ZOVAShareGetPath(const char *szShare, char *szPath, int cbPath) {
  if (szShare == nullptr || szPath == nullptr || cbPath <= 0) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szShare && ((void *)0) != szPath && 0 < cbPath", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    // A missing share or path gives 0, not -1; success gives the copied length plus its
    // terminator, so "/volume1/music" returns 15.
    if (IsSpecialSection(szShare)) {
      QLIBI_ERR(ERR_NOT_FOUND);
      return 0;
    }
    hmx::SzHashOwner section(1024);
    if (!section) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    if (QLIBCFileGetSection(kSmbConf, szShare, section.addr()) < 0) return -1;
    const char *path = QLIBCSzHashGetValue(section.get(), "path");
    if (path == nullptr || path[0] == '\0') {
      QLIBI_ERR(ERR_NOT_FOUND);
      return 0;
    }
    std::string_view text = path;
    if (CopyOut(text, szPath, cbPath) < 0) return -1;
    return static_cast<int>(text.size()) + 1;
  });
}

int ZOVAShareNamePathGet(const char *szPath, char *szShare, int cbShare, char *szVolume,
                         int cbVolume) {
  // Either output may be null only when its size is 0, which means that part is not wanted.
  if (szPath == nullptr || (szShare == nullptr && cbShare != 0) ||
      (szVolume == nullptr && cbVolume != 0) || cbShare < 0 || cbVolume < 0) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szPath", 0);
    return -1;
  }
  std::string_view path = szPath;
  // "/VOLUME/SHARE[/...]": every component non-empty and neither "." nor "..".
  if (path.size() < 2 || path.front() != '/') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::string_view rest = path.substr(1);
  std::string_view components[2];
  int count = 0;
  // For "/volume1/music/" the parts are "volume1" and "music"; then an empty last part with count
  // 2 ends the loop. "/volume1/" fails, because its empty part comes with count 1, and so does
  // "/volume1//x", whose empty part is followed by a slash. Parts after the share are checked but
  // not stored.
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A trailing "/" after the share ends the path.
    if (part.empty() && slash == std::string_view::npos && count == 2) break;
    if (part.empty() || part == "." || part == "..") {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return -1;
    }
    if (count < 2) components[count] = part;
    ++count;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The first component only has to start with "volume" (6 characters), so "/volumeUSB1/x" passes
  // and "/data/x" fails.
  if (count < 2 || components[0].substr(0, sizeof(kVolumePrefix) - 1) != kVolumePrefix) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // The volume keeps its leading slash: "/volume1".
  std::string_view volume = path.substr(0, components[0].size() + 1);
  if (cbShare > 0 && CopyOut(components[1], szShare, cbShare) < 0) return -1;
  if (cbVolume > 0 && CopyOut(volume, szVolume, cbVolume) < 0) return -1;
  return 0;
}

int ZOVAShareRecycleBinSet(const char *szShare, int fEnable) {
  if (szShare == nullptr || szShare[0] == '\0') {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szShare", 0);
    return -1;
  }
  // The exclusive lock is taken outside the boundary, so the unlock below runs whatever the update
  // returns; a failed lock returns -1 before the file is read.
  if (QLIBCFileLock(QLIBC_LOCK_SMB | LOCK_EX | LOCK_NB, kSmbLockTimeout) != 0) return -1;
  int rc = hmx::Boundary(kSrc, __LINE__, [&] { return SetRecycleBin(szShare, fEnable != 0); });
  QLIBCFileUnlock(QLIBC_LOCK_SMB);
  return rc;
}

int ZOVAShareRecycleBinGet(const char *szShare) {
  if (szShare == nullptr || szShare[0] == '\0') {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szShare", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    // Reading takes no configuration lock.
    if (ShareExists(szShare) <= 0) return -1;
    hmx::SzHashOwner section(1024);
    if (!section) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    if (QLIBCFileGetSection(kSmbConf, szShare, section.addr()) < 0) return -1;
    const char *modules = QLIBCSzHashGetValue(section.get(), kVfsObjects);
    // A share without "vfs objects" reports 0.
    return modules != nullptr && ListHas(modules, kRecycleModule) ? 1 : 0;
  });
}

}  // extern "C"
