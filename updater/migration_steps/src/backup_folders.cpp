// Backup tasks that named whole shares ("bkp_shares", comma-separated share names) now name
// folders ("bkp_folders", colon-separated folder paths): one conversion per backup
// configuration file, section by section.
#include <string>
#include <string_view>

#include "backup_kinds.h"
#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/file_section.h"
#include "qlibc/file_util.h"

namespace {

using hmx::migration_steps::kLocalBkpConf;
using hmx::migration_steps::kNetBkpConf;
using hmx::migration_steps::kS3BkpConf;
using hmx::migration_steps::kTaskEntryFormat;

constexpr const char kSrc[] = "updater_lib";

constexpr char kBkpShares[] = "bkp_shares";
constexpr char kBkpFolders[] = "bkp_folders";
constexpr size_t kMaxFolders = 4093;

// "a,b,c" -> "/a:/b:/c"; an empty list stays empty. False when longer than kMaxFolders.
bool SharesToFolders(std::string_view shares, std::string &folders) {
  folders.clear();
  if (shares.empty()) return true;
  folders += '/';
  for (char c : shares) {
    if (c == ',') {
      folders += ":/";
    } else {
      folders += c;
    }
    if (folders.size() > kMaxFolders) return false;
  }
  return true;
}

int ConvertFile(const char *path) {
  if (!QLIBCFileExist(path)) return 0;
  hmx::SzHashOwner section(1024);
  hmx::SzListOwner names(512);
  if (!section || !names) {
    QLIBI_LOG("%s:%d Out of memory");
    return -1;
  }
  if (QLIBCFileEnumSection(path, names.addr()) < 0) {
    QLIBI_LOG("%s:%d Fail to convert bkp_share to bkp_folder in %s", path);
    return -1;
  }
  std::string folders;
  for (int i = 0; i < names.count(); ++i) {
    const char *name = QLIBCSzListGet(names.get(), i);
    QLIBCSzHashRemoveAll(section.get());
    if (QLIBCFileGetSection(path, name, section.addr()) < 0) {
      QLIBI_LOG("%s:%d Fail to convert bkp_share to bkp_folder in %s", path);
      return -1;
    }
    if (QLIBCSzHashGetValue(section.get(), kBkpFolders) != nullptr) {
      // Converted before: only a leftover share list goes (left alone, the section is not
      // rewritten, so a converted file stays byte for byte as it is).
      if (QLIBCSzHashRemoveKey(section.get(), kBkpShares) == nullptr) continue;
    } else {
      const char *shares = QLIBCSzHashGetValue(section.get(), kBkpShares);
      if (shares == nullptr || !SharesToFolders(shares, folders)) {
        QLIBI_LOG("%s:%d Fail to convert bkp_share to bkp_folder in %s", path);
        return -1;
      }
      QLIBCSzHashRemoveKey(section.get(), kBkpShares);
      if (QLIBCSzHashSetValue(section.addr(), kBkpFolders, folders.c_str()) < 0) {
        QLIBI_LOG("%s:%d Out of memory");
        return -1;
      }
    }
    if (QLIBCFileSetSection(path, name, nullptr, section.get(), kTaskEntryFormat) != 1) {
      QLIBI_LOG("%s:%d Fail to convert bkp_share to bkp_folder in %s", path);
      return -1;
    }
  }
  return 0;
}

int ConvertOrFail(const char *path) {
  return hmx::Boundary(kSrc, __LINE__, [&] { return ConvertFile(path); });
}

}  // namespace

extern "C" {

int UpdateLocalBkpConf(void) { return ConvertOrFail(kLocalBkpConf); }
int UpdateNetBkpConf(void) { return ConvertOrFail(kNetBkpConf); }
int UpdateS3BkpConf(void) { return ConvertOrFail(kS3BkpConf); }

int UpdateBkpShareToFolder(void) {
  if (UpdateLocalBkpConf() < 0) {
    QLIBI_LOG("%s:%d Failed to UpdateLocalBkpConf");
    return -1;
  }
  if (UpdateNetBkpConf() < 0) {
    QLIBI_LOG("%s:%d Failed to UpdateNetBkpConf");
    return -1;
  }
  if (UpdateS3BkpConf() < 0) {
    QLIBI_LOG("%s:%d Failed to UpdateS3BkpConf");
    return -1;
  }
  return 0;
}

}  // extern "C"
