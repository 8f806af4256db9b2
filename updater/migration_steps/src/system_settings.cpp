// Migration steps for the system settings file "/etc/zovainfo.conf" and the small files next
// to it. Most compare the live settings with the model's defaults "/etc.defaults/zovainfo.conf".
#include <arpa/inet.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_util.h"
#include "qlibc/info.h"
#include "steps_internal.h"
#include "zovasdk/net.h"
#include "zovasdk/strcrypt.h"
#include "zovasdk/win.h"

namespace {

using hmx::migration_steps::ErrFile;
using hmx::migration_steps::ReadKey;

constexpr const char kSrc[] = "updater_lib";

constexpr char kInfoFile[] = QLIBC_INFO_FILE;
constexpr char kDefaultsFile[] = QLIBC_INFO_DEFAULTS_FILE;
constexpr char kQuotedFormat[] = "%s=\"%s\"\n";

constexpr char kDpkgStatusFile[] = "/var/lib/dpkg/status";
constexpr char kManUtilFile[] = "/usr/zova/etc/manutil.conf";
constexpr char kPhpIniFile[] = "/usr/zova/etc/php.ini";
constexpr char kSnmpdConfFile[] = "/usr/zova/etc/snmpd.conf";
constexpr char kNfsConfFile[] = "/etc/nfs/zova_nfs_conf";
constexpr char kWebInstalledMarker[] = "/.WEBINST_OK";
constexpr char kGroupInstalledMarker[] = "/.GRINST_OK";
constexpr char kSnmpLocalCommunity[] = "rocommunity ptew localhost";
constexpr char kLeaveDomainWorkgroup[] = "WorkGroup";
constexpr int kSettingsLockSeconds = 5;

// Renames a key of the settings file to a new name (the value kept). Returns 0, or -1 when the
// new key could not be written or the old one not removed. The old key is removed only once
// its value is safely under the new name, so a failed write loses nothing and the next run
// tries again.
struct KeyRename {
  const char *from;
  const char *to;
  const char *missingFmt;     // "%s:%d ... [0x%04X %s:%d]"
  const char *setFailedFmt;   // the same
  const char *removeFailFmt;  // the same
};

int RenameInfoKey(const KeyRename &rename) {
  std::array<char, 32> value{};
  if (ReadKey(kInfoFile, rename.from, value.data(), value.size()) <= 0) {
    QLIBILog(LOG_ERR, rename.missingFmt, kSrc, __LINE__, QLIBCErrorGet(), ErrFile(),
             QLIBCErrorLineGet());
    return 0;
  }
  if (QLIBCFileSetKeyValue(kInfoFile, rename.to, value.data(), kQuotedFormat) < 0) {
    QLIBILog(LOG_ERR, rename.setFailedFmt, kSrc, __LINE__, QLIBCErrorGet(), ErrFile(),
             QLIBCErrorLineGet());
    return -1;
  }
  if (QLIBCFileRemoveKey(kInfoFile, rename.from) < 0) {
    QLIBILog(LOG_ERR, rename.removeFailFmt, kSrc, __LINE__, QLIBCErrorGet(), ErrFile(),
             QLIBCErrorLineGet());
    return -1;
  }
  return 0;
}

// Deletes an obsolete file; a file that is already gone is success. 0 or -1.
int UnlinkObsolete(const char *path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }

// A configuration file these steps create is made as fopen(3) makes one.
constexpr hmx::NewFile kNewConfFile{0666, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true};

// Whether the last failed write could not open its file (rather than write it).
bool OpenFailed() {
  const hmx::WriteStep step = hmx::LastWriteFailure().step;
  return step == hmx::WriteStep::kOpen || step == hmx::WriteStep::kLink ||
         step == hmx::WriteStep::kCreateTemp;
}

bool IsDomainSupported() {
  return QLIBCFileCheckKeyValue(kDefaultsFile, "supportdomain", "yes", 0) == 1;
}

// The system is a member of a Windows domain when file sharing uses domain or ADS security.
bool IsDomainEnabled() {
  WINIINFO1 info{};
  if (WINIQuery1(&info) < 0) {
    QLIBI_LOG("%s:%d Failed to WINIQuery1.[0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return false;
  }
  return strcasecmp(info.szSecurity, "domain") == 0 || strcasecmp(info.szSecurity, "ads") == 0;
}

// An address that the DNS setter can take (IPv4 or IPv6).
bool IsIpAddress(const char *text) {
  unsigned char addr[16];
  return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

}  // namespace

extern "C" {

int MigrateTruncateDpkgStatus(void) {
  const int rc = hmx::Boundary(kSrc, __LINE__,
                               [] { return hmx::ReplaceFile(kDpkgStatusFile, "", kNewConfFile); });
  if (rc != 0) {
    QLIBI_LOG("%s:%d Failed to truncate the file [%s] [%m]", kDpkgStatusFile);
    return -1;
  }
  return 0;
}

int MigrateCheckInfoMaxLanPort(void) {
  static constexpr char kStep[] = "MigrateCheckInfoMaxLanPort";
  std::array<char, 32> value{};
  const char *outcome = "Success";
  if (ReadKey(kDefaultsFile, "maxlanport", value.data(), value.size()) <= 0) {
    QLIBI_LOG(
        "%s:%d [%s] failed to get maxlanport from /etc.defaults/zovainfo.conf "
        "errno=[0x%04X %s:%d]",
        kStep, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    outcome = "Failed";
  } else if (QLIBCFileSetKeyValue(kInfoFile, "maxlanport", value.data(), kQuotedFormat) < 0) {
    QLIBI_LOG(
        "%s:%d [%s] failed to set maxlanport(%s) into /etc/zovainfo.conf errno=[0x%04X %s:%d]",
        kStep, value.data(), QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    outcome = "Failed";
  }
  QLIBI_LOG("%s:%d [%s] %s !", kStep, outcome);
  return std::strcmp(outcome, "Failed") == 0 ? -1 : 0;
}

int MigrateSetConfigureToNo(void) {
  static constexpr char kStep[] = "MigrateSetConfigureToNo";
  if (QLIBCFileExist(kWebInstalledMarker) || QLIBCFileExist(kGroupInstalledMarker)) return 0;
  if (QLIBCINFOSetKeyValue("configured", "no") < 0) {
    QLIBI_LOG("%s:%d [%s] Failed to set 'configured' of /etc/zovainfo.conf to no", kStep);
    return -1;
  }
  QLIBI_LOG("%s:%d [%s] Success to set 'configured' of /etc/zovainfo.conf to no", kStep);
  return 0;
}

int MigrateCheckDomainConf(void) {
  static constexpr char kStep[] = "MigrateCheckDomainConf";
  if (IsDomainSupported() || !IsDomainEnabled()) {
    const int supported = IsDomainSupported();
    const int enabled = IsDomainEnabled();
    QLIBI_LOG("%s:%d [%s] Skip removing domain config (is_support: %d, is_enabled: %d)", kStep,
              supported, enabled);
    return 0;
  }

  // The model cannot serve a domain: leave it for the default workgroup.
  WINJOIN1 join{};
  std::strcpy(join.szWorkgroup, kLeaveDomainWorkgroup);
  int ret = 0;
  if (ZOVAWinJoin1(&join) < 0) {
    QLIBI_LOG("%s:%d Failed to clear domain info, errno=[0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    ret = -1;
  } else {
    if (ZOVAWinDomainJoinedSet(join.fJoined) < 0)
      QLIBI_LOG("%s:%d set domain config fail, errno=[0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
                QLIBCErrorLineGet());
    if (QLIBCFileLock(QLIBC_LOCK_ZOVAINFO | LOCK_EX | LOCK_NB, kSettingsLockSeconds) == 0) {
      if (QLIBCFileSetKeyValue(kInfoFile, "enableduserhome", "no", kQuotedFormat) < 0)
        QLIBI_LOG("%s:%d Failed to set enableduserhome in /etc/zovainfo.conf [0x%04X %s:%d]",
                  QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
      QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO);
    }
  }
  QLIBI_LOG("%s:%d [%s] %s to removing config of domain", kStep, ret < 0 ? "Failed" : "Success");
  return ret;
}

int MigrateCheckSataDeepSleep(void) {
  std::array<char, 8> value{};
  if (ReadKey(kDefaultsFile, "sata_deep_sleep_en", value.data(), value.size()) != 0) return 0;
  // The model has no deep sleep: drop the settings that would switch it on.
  if (QLIBCFileRemoveKey(kInfoFile, "sata_deep_sleep_en") < 0)
    QLIBI_LOG("%s:%d Failed to QLIBCFiIleRemoveKey: %s", "sata_deep_sleep_en");
  if (QLIBCFileRemoveKey(kInfoFile, "satadeepsleeptimer") < 0)
    QLIBI_LOG("%s:%d Failed to QLIBCFileRemoveKey: %s", "satadeepsleeptimer");
  return 0;
}

int UpdateUnlinkManUtil(void) {
  int err = UnlinkObsolete(kManUtilFile);
  if (err < 0) QLIBI_LOG("%s:%d Failed to update [%s], errno=%m", kManUtilFile);
  QLIBI_LOG("%s:%d %s, err: %d", "UpdateUnlinkManUtil", err);
  return err;
}

int UpdateUnlinkOldPHPConf(void) {
  int err = UnlinkObsolete(kPhpIniFile);
  if (err < 0) QLIBI_LOG("%s:%d Failed to remove /usr/zova/etc/php.ini, errno=(%m)");
  QLIBI_LOG("%s:%d %s, err: %d", "UpdateUnlinkOldPHPConf", err);
  return err;
}

int UpdateEventPassCrypted(void) {
  constexpr std::size_t kPassSize = 4095;
  constexpr std::size_t kEncodedSize = 3072;  // at most 3071 characters
  std::array<char, kPassSize> plain{};
  const int found = ReadKey(kInfoFile, "eventpass", plain.data(), plain.size());
  if (found <= 0) return 0;
  const int length = found - 1;

  std::array<char, kPassSize> cipher{};
  if (ZOVAStrCrypt(plain.data(), length, cipher.data(), cipher.size()) < 0) {
    QLIBI_LOG("%s:%d ZOVAStrCrypt failed [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  // The whole cipher text is encoded: it may hold zero bytes. An encoding too long for the
  // stored form is refused rather than cut, which would lose the password; the plain key
  // stays until it can be converted.
  std::array<char, kEncodedSize> encoded{};
  if (ZOVAEncodingBase64Encode(cipher.data(), length, encoded.data(), encoded.size()) < 0) {
    QLIBI_LOG("%s:%d ZOVAEncodingBase64Encode failed [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  if (QLIBCFileSetKeyValue(kInfoFile, "eventpasscrypted", encoded.data(), kQuotedFormat) < 0) {
    QLIBI_LOG("%s:%d QLIBCFileSetKeyValue failed");
    return -1;
  }
  if (QLIBCFileRemoveKey(kInfoFile, "eventpass") < 0) {
    QLIBI_LOG("%s:%d QLIBCFileRemoveKey failed");
    return -1;
  }
  return 0;
}

int UpdateEventPassEncrypt(void) {
  constexpr std::size_t kSize = 4096;
  std::array<char, kSize> stored{};
  const int found = ReadKey(kInfoFile, "eventpasscrypted", stored.data(), stored.size());
  if (found <= 0) return 0;

  std::array<char, kSize> cipher{};  // zero-filled, at least as long as the text
  const int cipherLength = ZOVAEncodingBase64Decode(stored.data(), cipher.data(), found);
  if (cipherLength < 0) {
    QLIBI_LOG("%s:%d ZOVAEncodingBase64Decode failed");
    return -1;
  }
  std::array<char, kSize> plain{};
  if (ZOVAStrCrypt(cipher.data(), cipherLength, plain.data(), plain.size()) < 0) {
    QLIBI_LOG("%s:%d ZOVAStrCrypt failed [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
    return -1;
  }
  std::array<char, kSize> encrypted{};
  if (QLIBCryptSzEncrypt(plain.data(), encrypted.data(), encrypted.size()) < 0) {
    QLIBI_LOG("%s:%d QLIBCryptSzEncrypt failed");
    return -1;
  }
  if (QLIBCFileSetKeyValue(kInfoFile, "eventpasscrypted", encrypted.data(), kQuotedFormat) < 0) {
    QLIBI_LOG("%s:%d QLIBCFileSetKeyValue failed");
    return -1;
  }
  return 0;
}

int UpdateNtpToNtpd(void) {
  int err = RenameInfoKey({
      "run_ntpdate",
      "run_ntpd",
      "%s:%d Failed to get run_ntpdate in /etc/zovainfo.conf.[0x%04X %s:%d]",
      "%s:%d Failed to add run_ntpd in /etc/zovainfo.conf.[0x%04X %s:%d]",
      "%s:%d Failed to remove run_ntpdate in /etc/zovainfo.conf.[0x%04X %s:%d]",
  });
  QLIBI_LOG("%s:%d updater: %s, err=%d", "UpdateNtpToNtpd", err);
  return err;
}

int UpdateNtpdToNtpClient(void) {
  int err = RenameInfoKey({
      "run_ntpd",
      "run_ntp_client",
      "%s:%d Failed to get run_ntpd in /etc/zovainfo.conf. [0x%04X %s:%d]",
      "%s:%d Failed to add run_ntp_client in /etc/zovainfo.conf. [0x%04X %s:%d]",
      "%s:%d Failed to remove run_ntpd in /etc/zovainfo.conf. [0x%04X %s:%d]",
  });
  // The NTP server is off after the change, whatever the old settings said.
  if (QLIBCFileSetKeyValue(kInfoFile, "run_ntp_server", "no", kQuotedFormat) < 0) {
    QLIBI_LOG("%s:%d Failed to add run_ntp_server in /etc/zovainfo.conf. [0x%04X %s:%d]",
              QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  return err;
}

int UpdateSnmpdConf(void) {
  // With the agent on, the local community is added to the user's configuration; otherwise
  // the configuration becomes the local community alone.
  const bool running = QLIBCFileCheckKeyValue(kInfoFile, "runsnmpd", "yes", 0) == 1;
  const int rc = hmx::Boundary(kSrc, __LINE__, [running] {
    const std::string line = std::string(kSnmpLocalCommunity) + "\n";
    return running ? hmx::AppendFile(kSnmpdConfFile, "\n" + line, kNewConfFile)
                   : hmx::ReplaceFile(kSnmpdConfFile, line, kNewConfFile);
  });
  if (rc == 0) return 0;
  if (OpenFailed()) {
    QLIBI_LOG("%s:%d fail to open [%s]! errno=%d/%m", kSnmpdConfFile, errno);
  } else {
    QLIBI_LOG("%s:%d fail to write [%s]! errno=%d/%m", kSnmpdConfFile, errno);
  }
  return -1;
}

int MigrateDomainDns(void) {
  // Room for any IPv6 address in text form.
  std::array<char, 64> server{};
  const int found = ReadKey(kInfoFile, "domain_dns", server.data(), server.size());
  if (found == 0) return 0;
  if (found < 0) {
    // Not present as far as this step is concerned: nothing to convert, and the boot goes on.
    QLIBI_LOG("%s:%d Failed to get domain_dns in /etc/zovainfo.conf [0x%04X %s:%d]",
              QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    // A value too long for any address holds nothing to convert; otherwise the file could not
    // be read and is left as it is.
    if (QLIBCErrorGet() == ERR_BUFFER_TOO_SMALL) QLIBCFileRemoveKey(kInfoFile, "domain_dns");
    return 0;
  }
  const int ret = net_dns_set(server.data());
  // The key goes once its server is in the resolver list, or when it holds no address at all.
  // A server that could not be stored for another reason is kept for the next run.
  if (ret == 0) {
    QLIBCFileRemoveKey(kInfoFile, "domain_dns");
  } else if (!IsIpAddress(server.data())) {
    QLIBI_LOG("%s:%d domain_dns [%s] in /etc/zovainfo.conf is no IPv4 or IPv6 address, removed",
              server.data());
    QLIBCFileRemoveKey(kInfoFile, "domain_dns");
  } else {
    QLIBI_LOG("%s:%d Failed to set DNS server [%s], domain_dns kept [0x%04X %s:%d]", server.data(),
              QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
  }
  return ret;
}

int UpdateWarningPercent(void) {
  // For disks and partitions alike: new usb = old sdcard, new sdcard = old esata, new esata =
  // old usb. A and B are the two value buffers.
  enum Kind { kRead, kWrite };
  struct Op {
    Kind kind;
    const char *key;
    int buffer;  // 0: A, 1: B
  };
  static constexpr Op kOps[] = {
      {kRead, "usb_disk_warning_percent", 0},
      {kRead, "sdcard_warning_percent", 1},
      {kWrite, "usb_disk_warning_percent", 1},
      {kRead, "esata_disk_warning_percent", 1},
      {kWrite, "sdcard_warning_percent", 1},
      {kWrite, "esata_disk_warning_percent", 0},
      {kRead, "usb_partition_warning_percent", 0},
      {kRead, "sdcard_partition_warning_percent", 1},
      {kWrite, "usb_partition_warning_percent", 1},
      {kRead, "esata_partition_warning_percent", 1},
      {kWrite, "sdcard_partition_warning_percent", 1},
      {kWrite, "esata_partition_warning_percent", 0},
  };
  constexpr int kValueSize = 32;
  std::array<std::array<char, kValueSize>, 2> buffers{};
  for (auto &buffer : buffers) std::strcpy(buffer.data(), "0.01");

  for (const Op &op : kOps) {
    char *buffer = buffers[op.buffer].data();
    if (op.kind == kRead) {
      if (QLIBCFileGetKeyValue(kInfoFile, op.key, buffer, kValueSize, 0) <= 0) {
        QLIBI_LOG("%s:%d Failed to get key %s from file %s.", op.key, kInfoFile);
        return -1;
      }
    } else if (QLIBCFileSetKeyValue(kInfoFile, op.key, buffer, kQuotedFormat) < 0) {
      QLIBI_LOG("%s:%d Failed to Set key %s to file %s.", op.key, kInfoFile);
      return -1;
    }
  }
  return 0;
}

int UpdateNfsV4Enable(void) {
  if (!QLIBCFileExist(kNfsConfFile)) return 0;
  std::array<char, 4> value{};
  if (ReadKey(kNfsConfFile, "nfsv4_enable", value.data(), value.size()) != 0) return 0;
  if (QLIBCFileSetKeyValue(kNfsConfFile, "nfsv4_enable", "yes", nullptr) < 0)
    QLIBI_LOG("%s:%d QLIBCFileSetKeyValue fail szFile=[%s], szKey=[%s], zovaerr=[0x%04X]",
              kNfsConfFile, "nfsv4_enable", QLIBCErrorGet());
  return 0;
}

}  // extern "C"
