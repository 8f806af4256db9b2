// The configuration mode (`updater -c EVENT -p FILE`) as a whole process on an appliance made
// from an old release's configuration: which steps run, seen in the system log, and what the
// run leaves in the files, the progress file and the upgrade log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reference_appliance.h"
#include "sandbox.h"

namespace {

using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using namespace hmx::test::reference;  // NOLINT: the reference appliance's helpers

std::string Pending(const std::string &step) { return step + ": not yet implemented"; }
// What the log conversion and the folder-backup step say on the reference appliance: three
// record logs (one record of an event whose section the texts lack) and one backup database
// with a row outside the share and an empty row.
const Lines kConvertLogs = {
    "Log Convert /var/log/zovasys.log to /var/log/zovalog/zovasys.log",
    "section 33300000 not found in /usr/zova/zovasdk/texts/enu/events",
    "Log Convert /var/log/zovaconn.log to /var/log/zovalog/zovaconn.log",
    "Log Convert /var/log/zovabackup.log to /var/log/zovalog/zovabackup.log"};
const Lines kFolderBackupMeta = {"Fail to invoke ZOVAShareNamePathGet()",
                                 "Fail to mark folder base backup", "Invalid parameter",
                                 "Fail to mark folder base backup"};
Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ConfigMode, PreviousBuild3790BeforeServiceStart) {
  Sandbox sb;
  OldRelease(sb);
  PreviousBuild(sb, 3790);
  SandboxRun run = RunMode(sb, "before_service_start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Messages(run),
            (Lines{kStart, Original(3790, "before_service_start"), "UpdateUnlinkManUtil, err: 0",
                   "UpdateUnlinkOldPHPConf, err: 0", "UpdateCrondConf", Version(3790),
                   Pending("UpdateOpenVPNClientConf"), Version(3792), Version(3798),
                   Pending("UpdateDDNSConfPasswd"),
                   // check table
                   Pending("UpdateSmbMaxProtocol"), Pending("MigrateCheckWinsInterfaces")}));
  EXPECT_FALSE(run.SyslogHas(Version(3768)));
  ExpectStartRecords(run);
  // Entry 38 ran; entries before 37 did not touch their keys.
  EXPECT_EQ(Value(run.RootFile("/etc/nfs/zova_nfs_conf"), "nfsv4_enable"), "yes");
  EXPECT_EQ(Value(run.RootFile("/etc/zovainfo.conf"), "usb_disk_warning_percent"), "10");
  EXPECT_EQ(Value(run.RootFile("/etc/zovainfo.conf"), "run_ntpdate"), "yes");
}

TEST(ConfigMode, PreviousBuild3199BeforeServiceStart) {
  Sandbox sb;
  OldRelease(sb);
  PreviousBuild(sb, 3199);
  SandboxRun run = RunMode(sb, "before_service_start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Messages(run),
            Join({{kStart, Original(3199, "before_service_start"), "UpdateUnlinkManUtil, err: 0",
                   "UpdateUnlinkOldPHPConf, err: 0", "UpdateCrondConf", Version(3199),
                   Version(3202), Pending("UpdateBackupSchedules"), Version(3716)},
                  kConvertLogs,
                  {Version(3736), Version(3744), Pending("UpdateDDNSConfDNSPod"), Version(3763),
                   Pending("UpdateSmsProvider"), Version(3763)},
                  kFolderBackupMeta,
                  {Version(3767),  // UpdateWarningPercent: silent on success
                   Version(3768), Pending("UpdateIPsecDirs"), Version(3790),
                   Pending("UpdateOpenVPNClientConf"), Version(3792), Version(3798),
                   Pending("UpdateDDNSConfPasswd"), Pending("UpdateSmbMaxProtocol"),
                   Pending("MigrateCheckWinsInterfaces")}}));
  for (int skipped : {2170, 2520, 2615, 3134, 3187, 3738})
    EXPECT_FALSE(run.SyslogHas(Version(skipped))) << skipped;
  const std::string info = run.RootFile("/etc/zovainfo.conf");
  EXPECT_EQ(Value(info, "usb_disk_warning_percent"), "20");
  EXPECT_EQ(Value(info, "eventpass"), "n0t1fy=Me");  // 2178 did not run
  EXPECT_EQ(Value(info, "run_ntpdate"), "yes");      // 2520 did not run
  ExpectStartRecords(run);
}

TEST(ConfigMode, BeforeNetworkStart) {
  Sandbox sb;
  OldRelease(sb);
  PreviousBuild(sb, 3199);
  sb.RootFile("/var/lib/dpkg/status", "Package: hmx-base\nStatus: install ok installed\n");
  SandboxRun run = RunMode(sb, "before_network_start");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Messages(run),
            (Lines{kStart, Original(3199, "before_network_start"), Version(3738),
                   Pending("UpdateHostname"), "[MigrateCheckInfoMaxLanPort] Success !",
                   Pending("MigrateCheckWirelessConf")}));
  EXPECT_EQ(run.RootFile("/var/lib/dpkg/status"), "");  // MigrateTruncateDpkgStatus
  EXPECT_EQ(Value(run.RootFile("/etc/zovainfo.conf"), "maxlanport"), "2");
  ExpectStartRecords(run);
}

TEST(ConfigMode, AllRunsBothTablesWhateverTheEvent) {
  Sandbox sb;
  OldRelease(sb);
  PreviousBuild(sb, 2100);
  SandboxRun run = RunMode(sb, "all");
  ASSERT_EQ(run.status, 0) << run.output;
  const Lines messages = Messages(run);
  // The placeholders show the order of the steps without messages of their own.
  Lines pending;
  for (const auto &m : messages)
    if (m.find(": not yet implemented") != std::string::npos) pending.push_back(m);
  Lines expected;
  for (const char *step :
       {"UpdateSSLInterCert", "UpdateApacheAltPortConf", "UpdateSmbPasswd", "UpdateSmsPassEncrypt",
        "BackupMailServerConf", "UpdateDDNSConfHeartbeat", "MigrateSmartTasks",
        "MigrateGuestNetConf", "UpdateNsswitchConf", "AddTftpFirewallService",
        "UpdateSmbMaxProtocol", "MigrateBackupSchedToTask", "UpdateBackupSchedules",
        "UpdateHostname", "UpdateDDNSConfDNSPod", "UpdateSmsProvider", "UpdateIPsecDirs",
        "UpdateOpenVPNClientConf", "UpdateDDNSConfPasswd",
        // check table
        "MigrateCheckWirelessConf", "UpdateSmbMaxProtocol", "MigrateCheckWinsInterfaces"})
    expected.push_back(Pending(step));
  EXPECT_EQ(pending, expected);
  int versions = 0;
  for (const auto &m : messages) versions += m.rfind("update config for version: ", 0) == 0;
  EXPECT_EQ(versions, 35);
  // Steps of every event ran: before_space_assemble's domain check left the ADS domain (the
  // model has no domain support), before_network_start's LAN ports and dpkg status.
  EXPECT_TRUE(run.SyslogHas("[MigrateCheckDomainConf] Success to removing config of domain"));
  EXPECT_TRUE(run.SyslogHas("[MigrateCheckInfoMaxLanPort] Success !"));
  const std::string info = run.RootFile("/etc/zovainfo.conf");
  EXPECT_EQ(Value(info, "domainjoined"), "no");
  EXPECT_EQ(Value(info, "enableduserhome"), "no");
  EXPECT_EQ(Value(info, "configured"), "yes");  // "/.WEBINST_OK" exists
  EXPECT_NE(run.RootFile("/usr/zova/etc/smb.conf").find("security=user"), std::string::npos);
  ExpectStartRecords(run);
}

TEST(ConfigMode, AFailingStepInTheMiddleFailsTheRunButNotTheRest) {
  Sandbox sb;
  OldRelease(sb);
  PreviousBuild(sb, 2532);
  // A build-0 step and a build step that cannot do their work: a folder where each expects a
  // file.
  for (const char *path : {"/usr/zova/etc/manutil.conf", "/usr/zova/etc/snmpd.conf"}) {
    std::filesystem::remove(sb.RootPath(path));
    sb.RootFile(std::string(path) + "/keep", "x");
  }
  SandboxRun run = RunMode(sb, "before_service_start");
  EXPECT_EQ(run.status, 255) << run.output;
  const Lines messages = Messages(run);
  // Index of the first message that starts with text.
  auto at = [&](const std::string &text) {
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i].rfind(text, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  const int manUtil = at("Failed to update [/usr/zova/etc/manutil.conf], errno=");
  ASSERT_GE(manUtil, 0);
  EXPECT_EQ(at("UpdateUnlinkManUtil, err: -1"), manUtil + 1);
  EXPECT_EQ(at("failed to update config for version: 2532"), manUtil + 2);
  EXPECT_EQ(at("UpdateUnlinkOldPHPConf, err: 0"), manUtil + 3);
  const int snmp = at(Version(2532));
  ASSERT_GE(snmp, 0);
  EXPECT_EQ(at("fail to open [/usr/zova/etc/snmpd.conf]! errno=21/"), snmp + 1);
  EXPECT_EQ(at("failed to exec 2532"), snmp + 2);
  EXPECT_EQ(at(Version(2534)), snmp + 3);
  // Everything after the failures still ran, the check table included.
  EXPECT_GT(at(Version(3798)), snmp);
  EXPECT_EQ(messages.back(), Pending("MigrateCheckWinsInterfaces"));
  EXPECT_EQ(Value(run.RootFile("/etc/zovainfo.conf"), "run_ntp_server"), "no");
  // A failed migration is no failed upgrade: no failure record, no failure line.
  ExpectStartRecords(run);
}

TEST(ConfigMode, OldReleaseToTheCurrentLayout) {
  Sandbox sb;
  OldRelease(sb);
  SandboxRun run = sb.Shell("sh " + kPrepare + " && " + kUpdater + " -c before_service_start -p " +
                            kVersionFile +
                            "; echo status=$?;"
                            " /bin/get_key_value /etc/zovainfo.conf eventpasscrypted |"
                            " base64 -d | wc -c");
  ASSERT_NE(run.output.find("status=0\n9\n"), std::string::npos) << run.output;

  const std::string info = run.RootFile("/etc/zovainfo.conf");
  const std::string crypted = Value(info, "eventpasscrypted");
  EXPECT_EQ(crypted.size(), 12u);  // nine bytes of cipher text
  EXPECT_EQ(info,
            "# HMX system settings\n"
            "hostname=\"NAS-2100\"\n"
            "maxlanport=\"1\"\n"
            "configured=\"yes\"\n"
            "runsnmpd=\"no\"\n"
            "eventmail1=\"admin@example.com\"\n"
            "ntpdate_server=\"pool.ntp.org\"\n"
            "usb_disk_warning_percent=\"20\"\n"
            "sdcard_warning_percent=\"30\"\n"
            "esata_disk_warning_percent=\"10\"\n"
            "usb_partition_warning_percent=\"21\"\n"
            "sdcard_partition_warning_percent=\"31\"\n"
            "esata_partition_warning_percent=\"11\"\n"
            "enableduserhome=\"yes\"\n"
            "timezone=\"Amsterdam\"\n"
            "eventpasscrypted=\"" +
                crypted +
                "\"\n"
                "enable_homeshare_recyclebin=\"yes\"\n"
                "run_ntp_client=\"yes\"\n"
                "run_ntp_server=\"no\"\n"
                "dns_mode=\"static\"\n");
  EXPECT_EQ(run.RootFile("/etc/nfs/zova_nfs_conf"),
            "nfs_enable=yes\nnfs_unix_pri_enable=1\nnfsv4_enable=yes\n");
  EXPECT_EQ(run.RootFile("/usr/zova/etc/snmpd.conf"), "rocommunity ptew localhost\n");
  // The resolver list holds the domain's DNS server.
  EXPECT_NE(run.RootFile("/etc/resolv.conf").find("nameserver\t192.168.1.53"), std::string::npos)
      << run.RootFile("/etc/resolv.conf");
  Lines deleted = run.Deleted();
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), "/usr/zova/etc/php.ini"), deleted.end());
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), "/usr/zova/etc/manutil.conf"), deleted.end());
  ExpectScheduleBackupAndLogMigrations(run);
  ExpectStartRecords(run);
}

TEST(ConfigMode, BadEventNamesAndVersionFilesChangeNothing) {
  struct Case {
    std::string event;
    const char *version;  // contents of the version file; null: none at the path given
    std::string message;
  };
  constexpr char kMissing[] = "/.zova/patch/VERSION.missing";
  const Case cases[] = {
      {"before_service_start ", "buildnumber=\"2100\"\n", "bad parameters: before_service_start "},
      {"Before_Service_Start", "buildnumber=\"2100\"\n", "bad parameters: Before_Service_Start"},
      {"before_service", "buildnumber=\"2100\"\n", "bad parameters: before_service"},
      {"before_service_start", nullptr, std::string("failed to get buildnumber from ") + kMissing},
      {"before_service_start", "majorversion=\"4\"\n",
       std::string("failed to get buildnumber from ") + kVersionFile},
      {"before_service_start", "buildnumber=\"0\"\n",
       "bad original version number: 0, event: before_service_start"},
      {"all", "buildnumber=\"v2100\"\n", "bad original version number: v2100, event: all"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Sandbox sb;
    OldRelease(sb);
    if (c.version != nullptr) sb.RootFile(kVersionFile, c.version);  // in place of build 2100
    SandboxRun run = RunMode(sb, c.event, c.version != nullptr ? kVersionFile : kMissing);
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_EQ(Messages(run), (Lines{kStart, c.message}));
    EXPECT_FALSE(run.RootHas("/etc/zovainfo.conf"));
    EXPECT_TRUE(run.Deleted().empty());
    ExpectStartRecords(run);
  }
  // Without -p the version-file path is empty.
  Sandbox sb;
  OldRelease(sb);
  SandboxRun run = sb.Run({kUpdater, "-c", "before_service_start"});
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_EQ(Messages(run), (Lines{kStart, "failed to get buildnumber from "}));
  ExpectStartRecords(run);
}

// md5sum listing of the configuration files the configuration mode may touch, path -> sum. The
// progress file ("/tmp") and the upgrade log ("/var/log") are left out: every run rewrites the
// one and appends to the other, converted configuration or not.
constexpr char kSnapshotScript[] =
    "snap() { find /etc /usr/zova /var/lib/dpkg -xdev -type f -exec md5sum {} + |"
    " sort -k2 > \"$1\"; }\n";

std::map<std::string, std::string> Sums(const std::string &listing) {
  std::map<std::string, std::string> sums;
  std::istringstream in(listing);
  for (std::string sum, path; in >> sum >> path;) sums[path] = sum;
  return sums;
}

// Paths whose contents differ between two listings.
Lines Changed(const std::string &before, const std::string &after) {
  auto a = Sums(before), b = Sums(after);
  Lines changed;
  for (const auto &[path, sum] : b)
    if (a[path] != sum) changed.push_back(path);
  for (const auto &[path, sum] : a)
    if (!b.count(path)) changed.push_back(path);
  return changed;
}

const char *const kEvents[] = {"before_network_start", "before_space_assemble",
                               "before_scemd_start", "before_service_start", "all"};

// Converts the old configuration once per event, then runs every event twice in a row and
// keeps a listing (and the settings file) before and after the second run of each: 15 runs.
constexpr int kRunTwiceRuns = 15;
SandboxRun RunTwice(const Sandbox &sb) {
  std::string script = kSnapshotScript;
  script += "sh " + kPrepare + "\n";
  script += "P=" + kUpdater + "; V=" + kVersionFile + "\n";
  script +=
      "for e in before_network_start before_space_assemble before_scemd_start"
      " before_service_start all; do\n"
      "  $P -c $e -p $V\n"
      "done\n"
      "for e in before_network_start before_space_assemble before_scemd_start"
      " before_service_start all; do\n"
      "  $P -c $e -p $V; snap /snap-$e-1; cp /etc/zovainfo.conf /info-$e-1\n"
      "  $P -c $e -p $V; snap /snap-$e-2; cp /etc/zovainfo.conf /info-$e-2\n"
      "done\n";
  return sb.Shell(script);
}

TEST(ConfigMode, SecondRunChangesOnlyWhatChangesEveryTime) {
  Sandbox sb;
  OldRelease(sb);
  SandboxRun run = RunTwice(sb);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const std::string event : kEvents) {
    SCOPED_TRACE(event);
    const Lines changed =
        Changed(run.RootFile("/snap-" + event + "-1"), run.RootFile("/snap-" + event + "-2"));
    if (event != "before_service_start" && event != "all") {
      EXPECT_EQ(changed, Lines{});
      continue;
    }
    // UpdateWarningPercent rotates its thresholds again; UpdateEventPassEncrypt writes the same
    // value again and UpdateSnmpdConf (the agent is off) the same one line.
    EXPECT_EQ(changed, Lines{"/etc/zovainfo.conf"});
    const std::string first = run.RootFile("/info-" + event + "-1");
    const std::string second = run.RootFile("/info-" + event + "-2");
    std::istringstream a(first), b(second);
    for (std::string la, lb; std::getline(a, la) && std::getline(b, lb);) {
      if (la != lb) {
        EXPECT_NE(la.find("_warning_percent="), std::string::npos) << la;
      }
    }
    EXPECT_EQ(Value(first, "eventpasscrypted"), Value(second, "eventpasscrypted"));
  }
  // What does change every time: the upgrade log has a line per run.
  ExpectStartRecords(run, kRunTwiceRuns);
}

TEST(ConfigMode, AConvertedConfigurationStaysByteIdentical) {
  // After an upgrade to the current build nothing is left to convert: every event, run again,
  // leaves every file as it was.
  Sandbox sb;
  OldRelease(sb);
  PreviousBuild(sb, 3800);
  SandboxRun run = RunTwice(sb);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const std::string event : kEvents)
    EXPECT_EQ(Changed(run.RootFile("/snap-" + event + "-1"), run.RootFile("/snap-" + event + "-2")),
              Lines{})
        << event;
  ExpectStartRecords(run, kRunTwiceRuns);
}

}  // namespace
