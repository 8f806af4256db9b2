// The system-settings steps on settings files that are huge, repeat keys, have keys without
// values or hold garbage: each step either converts its own keys and keeps every other line as
// it was, or leaves the file byte-identical. Run inside an appliance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "migration_steps/migrate_steps.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

constexpr char kInfo[] = "/etc/zovainfo.conf";

struct Step {
  const char *name;
  int (*run)();
  std::set<std::string> keys;  // the settings keys the step may change
};

const Step kSteps[] = {
    {"MigrateCheckInfoMaxLanPort", MigrateCheckInfoMaxLanPort, {"maxlanport"}},
    {"MigrateSetConfigureToNo", MigrateSetConfigureToNo, {"configured"}},
    {"MigrateCheckDomainConf", MigrateCheckDomainConf, {"domainjoined", "enableduserhome"}},
    {"MigrateCheckSataDeepSleep",
     MigrateCheckSataDeepSleep,
     {"sata_deep_sleep_en", "satadeepsleeptimer"}},
    {"UpdateUnlinkManUtil", UpdateUnlinkManUtil, {}},
    {"UpdateUnlinkOldPHPConf", UpdateUnlinkOldPHPConf, {}},
    {"UpdateEventPassCrypted", UpdateEventPassCrypted, {"eventpass", "eventpasscrypted"}},
    {"UpdateEventPassEncrypt", UpdateEventPassEncrypt, {"eventpasscrypted"}},
    {"UpdateNtpToNtpd", UpdateNtpToNtpd, {"run_ntpdate", "run_ntpd"}},
    {"UpdateSnmpdConf", UpdateSnmpdConf, {}},
    {"UpdateNtpdToNtpClient",
     UpdateNtpdToNtpClient,
     {"run_ntpd", "run_ntp_client", "run_ntp_server"}},
    {"MigrateDomainDns", MigrateDomainDns, {"domain_dns", "dns_mode"}},
    {"UpdateWarningPercent",
     UpdateWarningPercent,
     {"usb_disk_warning_percent", "sdcard_warning_percent", "esata_disk_warning_percent",
      "usb_partition_warning_percent", "sdcard_partition_warning_percent",
      "esata_partition_warning_percent"}},
    {"UpdateNfsV4Enable", UpdateNfsV4Enable, {}},
    {"MigrateTruncateDpkgStatus", MigrateTruncateDpkgStatus, {}},
};

const char *const kAllKeys[] = {
    "maxlanport",
    "configured",
    "domainjoined",
    "enableduserhome",
    "sata_deep_sleep_en",
    "satadeepsleeptimer",
    "eventpass",
    "eventpasscrypted",
    "run_ntpdate",
    "run_ntpd",
    "run_ntp_client",
    "run_ntp_server",
    "domain_dns",
    "dns_mode",
    "runsnmpd",
    "usb_disk_warning_percent",
    "sdcard_warning_percent",
    "esata_disk_warning_percent",
    "usb_partition_warning_percent",
    "sdcard_partition_warning_percent",
    "esata_partition_warning_percent",
};

// The key of a settings line as the key-value reader sees it: the text before the first "=" (the
// whole line when it has none), blanks and one pair of double quotes trimmed; empty for
// comments.
std::string KeyOf(std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == ';') return "";
  // A line that starts with "=" has the next non-empty stretch between "=" as its key part.
  line.remove_prefix(std::min(line.find_first_not_of('='), line.size()));
  std::string_view key = line.substr(0, line.find('='));
  while (!key.empty() && std::string_view(" \t\r\n").find(key.front()) != std::string_view::npos)
    key.remove_prefix(1);
  while (!key.empty() && std::string_view(" \t\r\n").find(key.back()) != std::string_view::npos)
    key.remove_suffix(1);
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
    key = key.substr(1, key.size() - 2);
  return std::string(key);
}

// The lines of a file that do not belong to any of the keys.
std::vector<std::string> OtherLines(const std::string &text, const std::set<std::string> &keys) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Without the line feed a last line is still the same line.
    if (!keys.count(KeyOf(line))) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Settings files an old or damaged system might hold.
std::vector<std::pair<std::string, std::string>> BadFiles() {
  std::vector<std::pair<std::string, std::string>> files;

  std::string duplicates = "# settings\n";
  for (const char *key : kAllKeys)
    duplicates += std::string(key) + "=\"1\"\n" + key + "=\"2\"\nother=x\n" + key + "=\"3\"\n";
  files.emplace_back("duplicate keys", duplicates);

  std::string noValues;
  for (const char *key : kAllKeys)
    noValues += std::string(key) + "=\n" + key + "\n  " + key + " =\n";
  files.emplace_back("keys without values", noValues);

  std::string garbage = "===\n=\n\"\"=\"\"\n\"\n=maxlanport=7\n==run_ntpdate==yes\n";
  garbage += std::string("bin\0ary=\x01\x02\xff\xfe", 13) + "\n";
  garbage += "crlf=\"yes\"\r\n";
  for (const char *key : kAllKeys)
    garbage += std::string("  \"") + key + "\"  =  \"\"yes\"\"  \r\n";
  garbage += std::string(300000, 'x') + "\n";
  garbage += "maxlanport=" + std::string(5000, '9') + "\n";
  garbage += "eventpass=\"" + std::string(10000, 'p') + "\"\n";
  garbage += "eventpasscrypted=\"" + std::string(5000, 'A') + "\"\n";
  garbage += "no final line feed";
  files.emplace_back("garbage lines", garbage);

  std::string longValues;
  for (const char *key : kAllKeys)
    longValues += std::string(key) + "=\"" + std::string(5000, 'v') + "\"\n";
  files.emplace_back("long values", longValues);

  // Some 8 MB of settings with the steps' keys among them.
  std::mt19937 random(42);
  std::string huge;
  huge.reserve(9 << 20);
  for (int i = 0; i < 250000; ++i) {
    huge += "key" + std::to_string(random()) + "=\"" + std::to_string(random()) + "\"\n";
    if (i % 50000 == 0)
      for (const char *key : kAllKeys)
        huge += std::string(key) + "=\"" + std::to_string(i) + "\"\n";
  }
  files.emplace_back("huge", huge);
  return files;
}

TEST(SystemSettingsBadInput, EachStepConvertsItsKeysOrLeavesTheFileAlone) {
  HMX_RUN_IN_SANDBOX();
  fs::create_directories("/usr/zova/etc");
  fs::create_directories("/etc/nfs");
  for (const auto &[kind, contents] : BadFiles()) {
    // The defaults are damaged the same way.
    WriteFile("/etc.defaults/zovainfo.conf", contents);
    for (const Step &step : kSteps) {
      SCOPED_TRACE(kind + " / " + step.name);
      WriteFile(kInfo, contents);
      WriteFile("/etc/nfs/zova_nfs_conf", contents);
      LogCapture log;
      step.run();
      const std::string after = ReadFile(kInfo);
      if (after != contents) {
        EXPECT_FALSE(step.keys.empty()) << "changed the settings without keys of its own";
        EXPECT_TRUE(OtherLines(after, step.keys) == OtherLines(contents, step.keys))
            << "lines of other keys changed";
      }
      const std::string nfs = ReadFile("/etc/nfs/zova_nfs_conf");
      if (nfs != contents) {
        EXPECT_STREQ(step.name, "UpdateNfsV4Enable");
        EXPECT_TRUE(OtherLines(nfs, {"nfsv4_enable"}) == OtherLines(contents, {"nfsv4_enable"}));
      }
      // No temporary copy is left behind.
      for (const auto &entry : fs::directory_iterator("/etc"))
        EXPECT_EQ(entry.path().filename().string().rfind("zovainfo.conf.", 0), std::string::npos)
            << entry.path();
    }
  }
}

}  // namespace
