// Advanced settings of the Windows file service ([global] of "/usr/zova/etc/smbinfo.conf").
//
// Stand-in of the system's reader and writer of those settings, reduced to the domain-related
// options that the migration steps pass: the values are kept as text, and the writer rewrites
// [global] through the fixed temporary file "smbinfo.conf.tmp" and a rename.
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/section_write.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_section.h"
#include "zovasdk/win.h"

namespace {
constexpr const char kSrc[] = "win_advanced";

constexpr char kSmbInfo[] = ZOVA_SMBINFO_CONF;
constexpr char kSmbInfoTmp[] = ZOVA_SMBINFO_CONF_TMP;
constexpr char kGlobal[] = "global";
constexpr char kEntryFormat[] = "    %s=%s\n";
constexpr int kHashSize = 2048;
constexpr int kSmbLockTimeout = 5;
constexpr char kRegisterNic[] = "register nic";

// The domain-related options and where each lives in the record.
struct Option {
  const char *key;
  std::size_t offset;
  std::size_t size;
};
constexpr Option kDomainOptions[] = {
    {"enable nt4 enum", offsetof(WINADVCONF, szEnableNt4Enum), sizeof(WINADVCONF::szEnableNt4Enum)},
    {"server signing", offsetof(WINADVCONF, szServerSigning), sizeof(WINADVCONF::szServerSigning)},
    {"advanced_domain_option", offsetof(WINADVCONF, szAdvancedDomainOption),
     sizeof(WINADVCONF::szAdvancedDomainOption)},
    {kRegisterNic, offsetof(WINADVCONF, szRegisterNic), sizeof(WINADVCONF::szRegisterNic)},
    {"winbind expand groups", offsetof(WINADVCONF, szWinbindExpandGroups),
     sizeof(WINADVCONF::szWinbindExpandGroups)},
};

char *Field(WINADVCONF &conf, const Option &o) {
  return reinterpret_cast<char *>(&conf) + o.offset;
}
const char *Field(const WINADVCONF &conf, const Option &o) {
  return reinterpret_cast<const char *>(&conf) + o.offset;
}

// Adds [global] of the file to the hash; a missing file has no keys. 0, or -1.
int ReadGlobal(SzHash **hash) {
  struct stat st {};
  if (stat(kSmbInfo, &st) != 0 && errno == ENOENT) return 0;
  return QLIBCFileGetSection(kSmbInfo, kGlobal, hash) < 0 ? -1 : 0;
}

// A value that stays one value on one line of the file.
bool ValueOk(const char *field, std::size_t size) {
  std::size_t len = strnlen(field, size);
  return len < size && std::string_view(field, len).find_first_of("\r\n") == std::string_view::npos;
}

int Get(WINADVCONF &out) {
  hmx::SzHashOwner hash(kHashSize);
  if (!hash) return -1;
  if (ReadGlobal(hash.addr()) < 0) return -1;
  WINADVCONF conf{};
  for (const Option &o : kDomainOptions) {
    const char *value = QLIBCSzHashGetValue(hash.get(), o.key);
    if (value == nullptr) continue;
    if (std::strlen(value) >= o.size) {
      QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    std::strcpy(Field(conf, o), value);
  }
  out = conf;
  return 0;
}

int Set(const WINADVCONF &conf) {
  hmx::SzHashOwner hash(kHashSize);
  if (!hash) return -1;
  if (ReadGlobal(hash.addr()) < 0) return -1;
  for (const Option &o : kDomainOptions) {
    const char *value = Field(conf, o);
    if (value[0] == '\0' && std::strcmp(o.key, kRegisterNic) != 0) continue;
    if (QLIBCSzHashSetValue(hash.addr(), o.key, value) < 0) return -1;
  }
  hmx::SectionWrite how;
  how.tempPath = kSmbInfoTmp;
  how.appendMissing = true;
  return hmx::SetSection(kSmbInfo, kGlobal, hash.get(), kEntryFormat, how) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int ZOVAWinAdvancedGet(WINADVCONF *pConf) {
  if (pConf == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pConf", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return Get(*pConf); });
}

int ZOVAWinAdvancedSet(const WINADVCONF *pConf, int mode) {
  if (pConf == nullptr || mode != WIN_ADV_DOMAIN_OPTIONS) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pConf && WIN_ADV_DOMAIN_OPTIONS == mode", mode);
    return -1;
  }
  for (const Option &o : kDomainOptions) {
    if (!ValueOk(Field(*pConf, o), o.size)) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return -1;
    }
  }
  if (QLIBCFileLock(QLIBC_LOCK_SMB | LOCK_EX | LOCK_NB, kSmbLockTimeout) != 0) return -1;
  const int rc = hmx::Boundary(kSrc, __LINE__, [&] { return Set(*pConf); });
  QLIBCFileUnlock(QLIBC_LOCK_SMB);
  return rc;
}

}  // extern "C"
