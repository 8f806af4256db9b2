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

#include "sandbox.h"

namespace {

using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using Lines = std::vector<std::string>;

const std::string kUpdater = HMX_BINARY_DIR "/bin/updater";
const std::string kFixture = HMX_SOURCE_DIR "/tests/fixtures/configmode/old-2100";
// Adds the fixture's zone files, record logs and volume contents inside the appliance.
const std::string kPrepare = HMX_SOURCE_DIR "/tests/fixtures/configmode/prepare-old-2100.sh";
constexpr char kVersionFile[] = "/.zova/patch/VERSION";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpgradeLog[] = "/var/log/zovaupdate.log";
// A fixed key for the string cipher, so that runs are comparable.
const std::string kKey = "fixture-key-0123456789abcdefghij";
// What the upgrade to the current release left in the upgrade log, which outlives reboots.
const std::string kEarlierLog =
    "2026/11/02 21:14:05\tStart of the update...\n"
    "2026/11/02 21:14:06\tUpgrade from version 2.1.0.2100 to version 4.2.0.3800\n"
    "2026/11/02 21:16:41\tCongratulation!! The update has been completed!!\n";
// The updater's first message in every run.
constexpr char kStart[] = "Start of the updater...";

void PreviousBuild(Sandbox &sb, int build) {
  sb.RootFile(kVersionFile, "majorversion=\"2\"\nbuildnumber=\"" + std::to_string(build) + "\"\n");
}

// The configuration of a box that ran build 2100 before the upgrade.
void OldRelease(Sandbox &sb) {
  std::filesystem::copy(
      kFixture, sb.RootPath("/"),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  sb.RootFile("/usr/zova/etc/.strcrypt.key", kKey, 0600);
  sb.RootFile(kUpgradeLog, kEarlierLog);
  PreviousBuild(sb, 2100);
}

// The old release prepared, then one configuration-mode run.
SandboxRun RunMode(const Sandbox &sb, const std::string &event,
                   const std::string &versionFile = kVersionFile) {
  return sb.Run({"/bin/sh", "-c", "sh \"$1\" && exec \"$2\" -c \"$3\" -p \"$4\"", "sh", kPrepare,
                 kUpdater, event, versionFile});
}

// What every run of the updater leaves, whatever its mode and outcome: the first progress
// record of the analysis stage (the configuration mode writes no other) and, after what the log
// held before, one time-stamped line "Start of the update..." per run.
void ExpectStartRecords(const SandboxRun &run, int runs = 1) {
  EXPECT_EQ(run.RootFile(kProgress), "A:0:      ");
  const std::string log = run.RootFile(kUpgradeLog);
  ASSERT_EQ(log.compare(0, kEarlierLog.size(), kEarlierLog), 0) << log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  static const std::regex kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\tStart of the update\.\.\.)");
  std::istringstream added(log.substr(kEarlierLog.size()));
  int lines = 0;
  for (std::string line; std::getline(added, line); ++lines)
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_EQ(lines, runs);
}

// The updater's messages, without their "source:line " prefix (when they have one).
Lines Messages(const SandboxRun &run) {
  static const std::regex kPrefix(R"(^[A-Za-z_]+:\d+ )");
  Lines texts;
  for (const auto &e : run.Syslog()) {
    if (e.tag != "updater" || e.severity != "err") continue;
    texts.push_back(
        std::regex_replace(e.message, kPrefix, "", std::regex_constants::format_first_only));
  }
  return texts;
}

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
std::string Version(int build) { return "update config for version: " + std::to_string(build); }
std::string Original(int build, const std::string &event) {
  return "Original info before upgrade, hmxversion: " + std::to_string(build) +
         ", smallfixnumber: -1, event: " + event;
}

// The value of a key="value" line of a text.
std::string Value(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "<absent>";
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

bool Has(const Lines &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What the schedule, backup and log migrations leave on the reference appliance after its first
// boot into the current release.
void ExpectScheduleBackupAndLogMigrations(const SandboxRun &run) {
  // Obsolete crontab lines gone; power-off and automatic update with their new commands.
  EXPECT_EQ(run.RootFile("/etc/crontab"),
            "SHELL=/bin/sh\n"
            "PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"
            "MAILTO=\"\"\n"
            "#minute\thour\tmday\tmonth\twday\twho\tcommand\n"
            "30\t3\t*\t*\t*\troot\t/usr/zova/bin/smartctl -t short /dev/sda\n"
            "5\t23\t*\t*\t1,5\troot\t/usr/zova/bin/smartctl -t long /dev/sdb\n"
            "0\t3\t*\t*\t1,3\troot\t/usr/zova/bin/zovalocalbkp -a \"daily\"\n"
            "30\t8-20/4\t*\t*\t*\troot\t/usr/zova/bin/zovanetbkp -a \"offsite\"\n"
            "15\t2\t*\t*\t6\troot\t/usr/zova/bin/zovanetbkps3 --s3add \"cloud\"\n"
            "0\t1\t*\t*\t0\troot\t/usr/zova/bin/zovalunbkp --eq \"lun-local\"\n"
            "17\t*\t*\t*\t*\troot\tcd / && run-parts --report /etc/cron.hourly\n"
            "0\t23\t*\t*\t1,2,3,4,5\troot\t/usr/zova/bin/zova_poweroff_feasible_check\n"
            "30\t4\t*\t*\t0\troot\t/usr/zova/sbin/zovaupgrade --fetch-all\n");
  // The zone applied: zone file, short text and clock file.
  EXPECT_EQ(run.RootFile("/etc/localtime"), run.RootFile("/usr/share/zoneinfo/Timezone/Amsterdam"));
  EXPECT_EQ(run.RootFile("/etc/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
  EXPECT_EQ(run.RootFile("/etc/sysconfig/clock"), "ZONE=Timezone/Amsterdam\nUTC=true\nARC=false\n");
  // Backup tasks name folders.
  for (const auto &[conf, folders] :
       std::map<std::string, Lines>{{"/etc/zovalocalbkp.conf", {"/music:/photo", ""}},
                                    {"/etc/zovanetbkp.conf", {"/docs"}},
                                    {"/etc/zovanetbkps3.conf", {"/music:/docs"}}}) {
    const std::string text = run.RootFile(conf);
    EXPECT_EQ(text.find("bkp_shares"), std::string::npos) << text;
    for (const auto &list : folders)
      EXPECT_NE(text.find("\tbkp_folders=\"" + list + "\"\n"), std::string::npos) << text;
  }
  // The start script of the installed package went, the other stays.
  const Lines deleted = run.Deleted();
  EXPECT_TRUE(Has(deleted, "/usr/local/etc/rc.d/pkg-mediaserver.sh"));
  EXPECT_FALSE(Has(deleted, "/usr/local/etc/rc.d/pkg-legacy.sh"));
  // The recycle bin of every share is on.
  const std::string smb = run.RootFile("/usr/zova/etc/smb.conf");
  EXPECT_NE(smb.find("\tvfs objects=catia recycle\n"), std::string::npos) << smb;
  for (const char *share : {"[music]", "[photo]", "[docs]", "[backup]"}) {
    const size_t at = smb.find(share);
    ASSERT_NE(at, std::string::npos) << smb;
    static const std::regex kRecycle("\tvfs objects=([^\n]* )?recycle\n");
    EXPECT_TRUE(std::regex_search(smb.substr(at, smb.find('[', at + 1) - at), kRecycle))
        << share << "\n"
        << smb;
  }
  // One preferred NTP server.
  EXPECT_EQ(run.RootFile("/etc/ntp.conf"),
            "# NTP configuration\nrestrict default nomodify notrap noquery\n"
            "restrict 127.0.0.1\nserver 0.pool.ntp.org iburst prefer\n");
  EXPECT_TRUE(Has(deleted, "/etc/ntp.conf.pool"));
  // Text logs in the appliance's zone, oldest first; the record logs are gone.
  EXPECT_EQ(run.RootFile("/var/log/zovalog/zovasys.log"),
            "info\t2023/11/14 23:13:20\tSYSTEM:\tSystem started.\n"
            "info\t2023/11/14 23:14:02\tadmin:\tShared folder music was created by admin.\n"
            "err\t2023/11/15 00:13:20\tSYSTEM:\tDisk sdb is failing (12 bad sectors).\n");
  EXPECT_EQ(run.RootFile("/var/log/zovalog/zovaconn.log"),
            "info\t2023/11/14 20:26:40\tadmin:\tUser admin logged in from 192.168.1.10.\n"
            "info\t2023/11/14 20:28:20\tguest:\tUser guest logged in from 192.168.1.11.\n"
            "warning\t2023/11/14 20:30:00\teve:\tUser eve logged in from @2.\n");
  EXPECT_EQ(run.RootFile("/var/log/zovalog/zovabackup.log"),
            "info\t2023/11/13 19:26:40\tSYSTEM:\tBackup task daily finished.\n"
            "err\t2023/11/14 19:26:40\tSYSTEM:\tBackup task offsite failed: host unreachable\n");
  for (const char *log : {"zovasys", "zovaconn", "zovabackup"})
    EXPECT_FALSE(run.RootHas(std::string("/var/log/") + log + ".log")) << log;
  // Marks in the backed-up folders of the folder backup, none elsewhere.
  for (const char *folder : {"music/albums/2020", "photo/2023/summer"})
    EXPECT_TRUE(std::filesystem::exists(
        run.VolumePath("volume1", std::string("backup/task1/") + folder + "/.MetaUpdate")))
        << folder;
  EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "backup/task1/docs/.MetaUpdate")));
  EXPECT_FALSE(run.RootHas("/etc/.MetaUpdate"));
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
