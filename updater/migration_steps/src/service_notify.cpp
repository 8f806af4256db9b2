// Migration steps of the notification and dynamic-DNS services: the SMS provider file
// "/usr/zova/etc/zovasms.conf" and the DDNS provider file "/etc/ddns.conf".
#include <syslog.h>

#include <array>
#include <cstring>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"
#include "steps_internal.h"
#include "zovasdk/ddns.h"
#include "zovasdk/strcrypt.h"

namespace {

using hmx::migration_steps::ErrFile;

constexpr const char kSrc[] = "updater_lib";

constexpr char kSmsConf[] = "/usr/zova/etc/zovasms.conf";
constexpr char kSmsSection[] = "zovasms";
constexpr char kDdnsConf[] = ZOVA_DDNS_CONF;
constexpr char kDdnsEntryFormat[] = "\t%s=%s\n";
constexpr int kHashSize = 1024;
constexpr int kListSize = 1024;

}  // namespace

extern "C" {

// Re-encrypts the SMS password. The stored value is base64-decoded, decrypted with ZOVAStrCrypt,
// encrypted again with QLIBCryptSzEncrypt and written back in quotes. A missing passwd key ends
// the step with 0 and changes nothing. Any later failure gives -1, and because the write comes
// last, the stored value is left as it was.
int UpdateSmsPassEncrypt(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    constexpr std::size_t kSize = 4095;
    std::array<char, kSize> stored{};
    if (QLIBCFileGetSectionValue(kSmsConf, kSmsSection, "passwd", stored.data(), kSize) != 0)
      return 0;
    // Zero-filled and as long as the text: the decoded bytes are fewer.
    std::vector<char> cipher(std::strlen(stored.data()) + 1, '\0');
    // A negative result means the text does not decode. The returned length, not a terminator,
    // tells ZOVAStrCrypt how many decoded bytes to read.
    const int cipherLength =
        ZOVAEncodingBase64Decode(stored.data(), cipher.data(), static_cast<int>(cipher.size()));
    if (cipherLength < 0) {
      QLIBI_LOG("%s:%d ZOVAEncodingBase64Decode failed");
      return -1;
    }
    std::array<char, kSize> plain{};
    std::array<char, kSize> encrypted{};
    if (ZOVAStrCrypt(cipher.data(), cipherLength, plain.data(), kSize) < 0 ||
        QLIBCryptSzEncrypt(plain.data(), encrypted.data(), kSize) < 0) {
      QLIBI_LOG("%s:%d QLIBCryptSzEncrypt failed");
      return -1;
    }
    if (QLIBCFileSetSectionValue(kSmsConf, kSmsSection, "passwd", encrypted.data(),
                                 "%s=\"%s\"\n") != 0) {
      QLIBI_LOG("%s:%d QLIBCFileSetKeyValue failed");
      return -1;
    }
    return 0;
  });
}

// Retires the "Orange" SMS provider. Its section is dropped first. Then, only when [zovasms] still
// names Orange as server, SMS is turned off and the server becomes clickatell with an empty user
// and password. Any other server leaves the settings untouched.
int UpdateSmsProvider(void) {
  static constexpr char kOrange[] = "Orange";
  if (QLIBCFileRemoveSection(kSmsConf, kOrange) < 0) {
    QLIBI_LOG("%s:%d Failed to remove section [%s] from %s[0x%04X %s:%d]", kOrange, kSmsConf,
              QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  std::array<char, 64> server{};
  if (QLIBCFileGetSectionValue(kSmsConf, kSmsSection, "server", server.data(),
                               static_cast<int>(server.size())) != 0) {
    QLIBI_LOG("%s:%d Failed to get section value [%s] from %s in %s[0x%04X %s:%d]", "server",
              kSmsSection, kSmsConf, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
    return -1;
  }
  if (std::strcmp(server.data(), kOrange) != 0) return 0;
  struct Setting {
    const char *key;
    const char *value;
  };
  // Keys are written one at a time. A failure returns -1 with the earlier keys already written. A
  // rerun repeats the writes as long as server still reads Orange.
  for (const Setting &s : {Setting{"sms_enable", "no"}, Setting{"server", "clickatell"},
                           Setting{"user", ""}, Setting{"passwd", ""}}) {
    if (QLIBCFileSetSectionValue(kSmsConf, kSmsSection, s.key, s.value, "\t%s=\"%s\"\n") != 0) {
      QLIBI_LOG("%s:%d Failed to set section value [%s] from %s in %s[0x%04X %s:%d]", s.key,
                kSmsSection, kSmsConf, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
      return -1;
    }
  }
  return 0;
}

// Turns the heartbeat on in [Zovatech] only when that section exists with at least one entry. A
// failed allocation or a missing section still returns 0, so the update goes on.
int UpdateDDNSConfHeartbeat(void) {
  static constexpr char kZovatech[] = "Zovatech";
  hmx::SzHashOwner hash(kHashSize);
  if (!hash) {
    QLIBI_LOG("%s:%d Out of memory");
    return 0;
  }
  if (QLIBCFileGetSection(kDdnsConf, kZovatech, hash.addr()) > 0)
    QLIBCFileSetSectionValue(kDdnsConf, kZovatech, "enable_heartbeat", "yes", kDdnsEntryFormat);
  return 0;
}

// Moves the DNSPod.com section to DNSPod.cn and sets its provider to DNSPod.cn. The new section is
// added first, and the old one is removed only once the add succeeded, so a failed add keeps the
// .com settings. Every path returns 0.
int UpdateDDNSConfDNSPod(void) {
  static constexpr char kStep[] = "UpdateDDNSConfDNSPod";
  static constexpr char kCn[] = "DNSPod.cn";
  static constexpr char kCom[] = "DNSPod.com";
  // An existing [DNSPod.cn], even an empty one, is the step's own earlier work or the user's.
  hmx::SzListOwner sections(kListSize);
  hmx::SzHashOwner hash(kHashSize);
  if (!sections || !hash) {
    QLIBI_LOG("%s:%d Out of memory");
    return 0;
  }
  if (QLIBCFileEnumSection(kDdnsConf, sections.addr()) < 0) return 0;
  for (int i = 0; i < sections.count(); ++i)
    if (std::strcmp(QLIBCSzListGet(sections.get(), i), kCn) == 0) return 0;
  // A missing or empty [DNSPod.com] leaves nothing to copy.
  if (QLIBCFileGetSection(kDdnsConf, kCom, hash.addr()) <= 0) return 0;
  if (QLIBCSzHashSetValue(hash.addr(), "provider", kCn) < 0) {
    QLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to set hash for name %s\n", kStep, kSrc, __LINE__,
             "provider");
    return 0;
  }
  if (QLIBCFileAddSection(kDdnsConf, kCn, hash.get(), kDdnsEntryFormat) >= 0) {
    QLIBCFileRemoveSection(kDdnsConf, kCom);
    QLIBILog(LOG_INFO, "%s:%d UpdateDDNSConfDNSPod for DNSPod.cn Success\n", kSrc, __LINE__);
  } else {
    QLIBILog(LOG_INFO, "%s:%d UpdateDDNSConfDNSPod for DNSPod.cn Failed\n", kSrc, __LINE__);
  }
  return 0;
}

// Encrypts in place the passwd of each section that ZOVADDNSEnumSection lists. A section without a
// passwd, or whose encryption fails, is skipped, and the result of the write is not checked. Every
// path returns 0.
int UpdateDDNSConfPasswd(void) {
  constexpr int kPasswdSize = 173;
  hmx::SzListOwner names(kListSize);
  if (!names || ZOVADDNSEnumSection(names.addr()) <= 0) return 0;
  for (int i = 0; i < names.count(); ++i) {
    const char *name = QLIBCSzListGet(names.get(), i);
    std::array<char, kPasswdSize> plain{};
    std::array<char, kPasswdSize> encrypted{};
    if (QLIBCFileGetSectionValue(kDdnsConf, name, "passwd", plain.data(), kPasswdSize) != 0)
      continue;
    if (QLIBCryptSzEncrypt(plain.data(), encrypted.data(), kPasswdSize) != 0) continue;
    QLIBCFileSetSectionValue(kDdnsConf, name, "passwd", encrypted.data(), kDdnsEntryFormat);
  }
  return 0;
}

}  // extern "C"
