// The configuration mode (`updater -c EVENT -p FILE`) as a whole process on an appliance made
// from an old release's configuration: which steps run, seen in the system log, and what the
// run leaves in the files, the progress file and the upgrade log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
                   "UpdateUnlinkOldPHPConf, err: 0", "UpdateCrondConf",
                   Version(3790),                    // UpdateOpenVPNClientConf: silent
                   Version(3792), Version(3798)}));  // UpdateDDNSConfPasswd and the check table
                                                     // steps: silent on success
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
                   Version(3202), Version(3716)},
                  kConvertLogs,
                  {Version(3736), Version(3744),  // UpdateDDNSConfDNSPod: at information
                   Version(3763),                 // priority
                   Version(3763)},
                  kFolderBackupMeta,
                  {Version(3767),  // UpdateWarningPercent: silent on success
                   Version(3768), Version(3790), Version(3792), Version(3798)}}));
  EXPECT_TRUE(run.SyslogHas("UpdateDDNSConfDNSPod for DNSPod.cn Success"));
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
  EXPECT_EQ(Messages(run), (Lines{kStart, Original(3199, "before_network_start"), Version(3738),
                                  "[MigrateCheckInfoMaxLanPort] Success !"}));
  EXPECT_EQ(run.RootFile("/etc/hostname"), "NAS-2100\n");  // UpdateHostname
  EXPECT_EQ(run.RootFile("/var/lib/dpkg/status"), "");     // MigrateTruncateDpkgStatus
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
  // Every entry of build 2100 and later ran, of every event, each a real step.
  for (const auto &m : messages) EXPECT_EQ(m.find("not yet implemented"), std::string::npos) << m;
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
  // The service steps of both events: the host name, the guest network, the interfaces.
  EXPECT_EQ(run.RootFile("/etc/hostname"), "NAS-2100\n");
  EXPECT_TRUE(run.RootHas("/etc/sysconfig/network-scripts/ifcfg-gbr"));
  EXPECT_NE(run.RootFile("/usr/zova/etc/smbinfo.conf").find("register nic=eth0,lbr0\n"),
            std::string::npos);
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
  EXPECT_EQ(messages.back(), Version(3798));
  EXPECT_NE(run.RootFile("/usr/zova/etc/smbinfo.conf").find("register nic=eth0,lbr0\n"),
            std::string::npos);  // MigrateCheckWinsInterfaces, of the check table
  EXPECT_EQ(Value(run.RootFile("/etc/zovainfo.conf"), "run_ntp_server"), "no");
  // A failed migration is no failed upgrade: no failure record, no failure line.
  ExpectStartRecords(run);
}

TEST(ConfigMode, OldReleaseToTheCurrentLayout) {
  Sandbox sb;
  OldRelease(sb);
  SandboxRun run = sb.Shell("sh " + kPrepare + " && " + kUpdater + " -c before_service_start -p " +
                            kVersionFile + "; echo status=$?; " + kListTasks +
                            ";"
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
            "ldapbinded=\"yes\"\n"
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
  // What the steps of other events do is not done: the domain stays (before_space_assemble),
  // the host name file is not written (before_network_start).
  const std::string smb = run.RootFile("/usr/zova/etc/smb.conf");
  EXPECT_NE(smb.find("\tsecurity=ads\n"), std::string::npos) << smb;
  EXPECT_EQ(smb.find("max protocol"), std::string::npos) << smb;
  EXPECT_FALSE(run.RootHas("/etc/hostname"));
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
    // UpdateDDNSConfPasswd encrypts the DDNS passwords again and UpdateApacheAltPortConf adds
    // its line again; UpdateSmsPassEncrypt, UpdateOpenVPNClientConf, UpdateSmbPasswd,
    // BackupMailServerConf (and, for "all", UpdateHostname) write the same contents again.
    EXPECT_EQ(changed, (Lines{"/etc/ddns.conf", "/etc/zovainfo.conf",
                              "/usr/zova/etc/sites-available/zova-alt-port.alt_port.conf"}));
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

// The messages of the updater at error and information priority, in order, without their
// "source:line " prefix; information messages are marked "(info) ".
Lines MessagesWithInfo(const SandboxRun &run) {
  Lines texts;
  for (const auto &e : run.Syslog()) {
    if (e.tag != "updater" || (e.severity != "err" && e.severity != "info")) continue;
    texts.push_back((e.severity == "info" ? "(info) " : "") + WithoutSource(e.message));
  }
  return texts;
}

std::string ReadFixture(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Files below the appliance root that a run created or changed, sorted (its own scratch files
// and the lock files left out).
Lines ChangedFiles(const SandboxRun &run) {
  Lines files;
  const std::string root = run.out_dir + "/root";
  for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    std::string path = e.path().string().substr(root.size());
    if (path.rfind("/tmp/", 0) == 0 || path.rfind("/peer-", 0) == 0) continue;
    files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ServiceMigrations, Build2100BothEventsEndStateAndLog) {
  Sandbox sb;
  OldRelease(sb);
  const std::string conf = HMX_BINARY_DIR "/bin/hmx-conf";
  SandboxRun run = sb.Shell(
      "sh " + kPrepare + " && " + kUpdater + " -c before_network_start -p " + kVersionFile +
      " && " + kUpdater + " -c before_service_start -p " + kVersionFile + " && " + kListTasks +
      " && echo converted && hostname"
      // The programs that read these files.
      " && testparm -s /usr/zova/etc/smb.conf >/peer-testparm 2>&1 && echo testparm ok"
      " && dnsmasq --test --conf-file=/etc/dhcpd/dhcpd-gbr-gbr.conf 2>&1"
      " && (. /etc/sysconfig/network-scripts/ifcfg-gbr; echo \"$DEVICE $IPADDR $NETMASK\")"
      " && getent passwd root | cut -d: -f1-4 && getent hosts localhost | cut -d' ' -f1"
      " && " +
      conf + " section-get /usr/zova/etc/services.d/zova_tftpsys.sc TFTP dst.ports");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "converted\nNAS-2100\ntestparm ok\ndnsmasq: syntax check OK.\n"
            "gbr 192.168.2.1 255.255.255.0\nroot:x:0:0\n127.0.0.1\n69/udp\n");

  // The system log in table order: the service steps are silent on success but for the DNSPod
  // rename (information priority); every entry of build 2100 and later runs.
  Lines expected = {kStart,
                    Original(2100, "before_network_start"),
                    Version(3738),
                    "[MigrateCheckInfoMaxLanPort] Success !",
                    kStart,
                    Original(2100, "before_service_start"),
                    "UpdateUnlinkManUtil, err: 0",
                    "UpdateUnlinkOldPHPConf, err: 0",
                    "UpdateCrondConf"};
  struct Entry {
    int build;
    Lines messages;
  };
  const Entry entries[] = {
      {2170, {}},  // UpdateSSLInterCert
      {2173, {}},  // UpdateBkpShareToFolder
      {2177, {}},  // UpdateApacheAltPortConf
      {2178, {}},
      {2198, {}},  // UpdateSmbPasswd
      {2201, {}},  // UpdateRemovePackageRcScripts
      {2205, {}},
      {2205, {}},  // UpdateSmsPassEncrypt
      {2520, {"updater: UpdateNtpToNtpd, err=0"}},
      {2532, {}},
      {2534, {}},  // UpdateRecycleBinConf
      {2558, {}},  // BackupMailServerConf
      {2615, {}},
      {2615,
       {"(info) dynamic DNS daemon: action 4 requested (no daemon to control)",
        "(info) network services: event 0x40000 with argument 4 (no service to notify)"}},
      {2636, {}},  // UpdateDDNSConfHeartbeat
      {3199, {}},  // UpdateNtpConf
      {3134, {}},  // MigrateSmartTasks
      {3142, {}},  // MigrateGuestNetConf
      {3157, {}},  // UpdateNsswitchConf
      {3174, {}},  // UpdatePoweroffSchedule
      {3174, {}},  // AddTftpFirewallService
      {3186, {}},  // UpdateSmbMaxProtocol
      {3187, {}},  // MigrateBackupSchedToTask
      {3202, {}},  // UpdateBackupSchedules
      {3716, kConvertLogs},
      {3736, {}},  // UpdateAutoUpdateSchedule
      {3744, {"(info) UpdateDDNSConfDNSPod for DNSPod.cn Success"}},
      {3763, {}},  // UpdateSmsProvider
      {3763, kFolderBackupMeta},
      {3767, {}},
      {3768, {}},  // UpdateIPsecDirs
      {3790, {}},  // UpdateOpenVPNClientConf
      {3792, {}},
      {3798, {}},  // UpdateDDNSConfPasswd; then the check table, silent
  };
  for (const Entry &e : entries) {
    expected.push_back(Version(e.build));
    expected.insert(expected.end(), e.messages.begin(), e.messages.end());
  }
  EXPECT_EQ(MessagesWithInfo(run), expected);

  // Every file the two runs touched, and what they hold now.
  EXPECT_EQ(run.Deleted(),
            (Lines{"/etc/ntp.conf.pool", "/usr/local/etc/rc.d/pkg-mediaserver.sh",
                   "/usr/local/lib/ipsec", "/usr/local/libexec/ipsec", "/usr/local/sbin/ipsec",
                   "/usr/zova/apache/conf/server-ca.crt", "/usr/zova/etc/manutil.conf",
                   "/usr/zova/etc/php.ini", "/usr/zova/etc/smarttasks.info"}));
  // (The zone files are the prepare script's; the record logs it wrote are gone again.)
  EXPECT_EQ(ChangedFiles(run), (Lines{"/etc/TZ",
                                      "/etc/crontab",
                                      "/etc/ddns.conf",
                                      "/etc/dhcpd/dhcpd-gbr-gbr.conf",
                                      "/etc/dhcpd/dhcpd-gbr-gbr.info",
                                      "/etc/hostname",
                                      "/etc/localtime",
                                      "/etc/nfs/zova_nfs_conf",
                                      "/etc/nsswitch.conf",
                                      "/etc/ntp.conf",
                                      "/etc/resolv.conf",
                                      "/etc/sysconfig/clock",
                                      "/etc/sysconfig/network-scripts/ifcfg-gbr",
                                      "/etc/zovainfo.conf",
                                      "/etc/zovalocalbkp.conf",
                                      "/etc/zovanetbkp.conf",
                                      "/etc/zovanetbkps3.conf",
                                      "/usr/sbin/ipsec",
                                      "/usr/share/zoneinfo/Timezone/Amsterdam",
                                      "/usr/share/zoneinfo/Timezone/London",
                                      "/usr/zova/etc/lunbkp/lunbkptask.conf",
                                      "/usr/zova/etc/packages/MailServer/OldConf/aliases",
                                      "/usr/zova/etc/packages/MailServer/OldConf/dovecot.conf",
                                      "/usr/zova/etc/packages/MailServer/OldConf/main.cf",
                                      "/usr/zova/etc/packages/MailServer/OldConf/master.cf",
                                      "/usr/zova/etc/private/smbpasswd",
                                      "/usr/zova/etc/scheduled_tasks",
                                      "/usr/zova/etc/services.d/zova_tftpsys.sc",
                                      "/usr/zova/etc/sites-available/zova-alt-port.alt_port.conf",
                                      "/usr/zova/etc/smb.conf",
                                      "/usr/zova/etc/smbinfo.conf",
                                      "/usr/zova/etc/snmpd.conf",
                                      "/usr/zova/etc/ssl/ssl.intercrt/server-ca.crt",
                                      "/usr/zova/etc/zovasms.conf",
                                      "/usr/zova/etc/zovavpnclient/openvpn/client_o1469",
                                      "/usr/zova/etc/zovavpnclient/openvpn/ovpn_1469.conf",
                                      "/usr/zova/ipsec/lib/libipsec.so",
                                      "/usr/zova/ipsec/libexec/pluto",
                                      "/var/lib/dpkg/status",
                                      "/var/log/zovalog/zovabackup.log",
                                      "/var/log/zovalog/zovaconn.log",
                                      "/var/log/zovalog/zovasys.log",
                                      "/var/log/zovaupdate.log"}));
  // Files moved or copied keep their contents.
  const std::string fixture = kFixture;
  for (const auto &[to, from] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/sbin/ipsec", "/usr/local/sbin/ipsec"},
           {"/usr/zova/ipsec/lib/libipsec.so", "/usr/local/lib/ipsec/libipsec.so"},
           {"/usr/zova/ipsec/libexec/pluto", "/usr/local/libexec/ipsec/pluto"},
           {"/usr/zova/etc/ssl/ssl.intercrt/server-ca.crt", "/usr/zova/apache/conf/server-ca.crt"},
           {"/usr/zova/etc/packages/MailServer/OldConf/aliases", "/usr/zova/mailvane/etc/aliases"},
           {"/usr/zova/etc/packages/MailServer/OldConf/main.cf", "/usr/zova/mailvane/etc/main.cf"},
           {"/usr/zova/etc/packages/MailServer/OldConf/master.cf",
            "/usr/zova/mailvane/etc/master.cf"},
           {"/usr/zova/etc/packages/MailServer/OldConf/dovecot.conf",
            "/usr/zova/mailvane/etc/dovecot.conf"}})
    EXPECT_EQ(run.RootFile(to), ReadFixture(fixture + from)) << to;
  const std::string down =
      "/lib/openvpn/openvpn-down-root.so /usr/zova/etc.defaults/zovavpnclient/scripts/ip-down";
  const std::map<std::string, std::string> files = {
      {"/etc/ddns.conf",
       "[Zovatech]\n\thostname=nas2100.zovaddns.net\n\tpasswd=hIHhcD9ALYLe\n"
       "\tusername=admin@example.com\n\tenable_heartbeat=yes\n\tprovider=Zovatech\n"
       "[NoIP]\n\thostname=nas.no-ip.org\n\tpasswd=jtWlcw==\n\tusername=noipuser\n"
       "\tprovider=NoIP\n"
       "[DNSPod.cn]\n\thostname=home.example.cn\n\tpasswd=kIqoLipCLJQ=\n"
       "\tusername=user@example.cn\n\tprovider=DNSPod.cn\n"},
      {"/etc/dhcpd/dhcpd-gbr-gbr.conf",
       "interface=gbr\ndhcp-range=set:gbr,192.168.2.2,192.168.2.254,255.255.255.0,86400\n"
       "dhcp-option=tag:gbr,option:router,192.168.2.1\n"
       "dhcp-option=tag:gbr,option:dns-server,192.168.2.1\n"},
      {"/etc/dhcpd/dhcpd-gbr-gbr.info", "enable=\"no\"\n"},
      {"/etc/hostname", "NAS-2100\n"},
      {"/etc/nsswitch.conf",
       "# /etc/nsswitch.conf of HMX 2.1\n\npasswd:         files ldap winbind\n"
       "group:          files ldap winbind\nshadow:         files ldap winbind\n"
       "gshadow:        files\n\nhosts:          files dns\nnetworks:       files\n\n"
       "protocols:      db files\nservices:       db files\nethers:         db files\n"
       "rpc:            db files\n\nnetgroup:       nis\n"},
      {"/etc/sysconfig/network-scripts/ifcfg-gbr",
       "DEVICE=gbr\nPRIMARY=gwlan\nTYPE=bridge\nLOCAL_LAN=yes\nIPADDR=192.168.2.1\n"
       "BOOTPROTO=static\nNETMASK=255.255.255.0\nONBOOT=no\n"},
      {"/usr/zova/etc/private/smbpasswd",
       "#\n# SMB password file.\n#\n"
       "admin:1024:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:8846F7EAEE8FB117AD06BDD830B7586C:"
       "[U          ]:LCT-5F8A1B2C:\n"
       "alice:1026:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:64F12CDDAA88057E06A81B54E73B949B:"
       "[U          ]:LCT-5F8A1B2C:\n"},
      {"/usr/zova/etc/services.d/zova_tftpsys.sc",
       "[TFTP]\ntitle=\"TFTP\"\ndst.ports=\"69/udp\"\n"
       "desc_key=\"firewall:firewall_service_desc_tftp\"\nport_forward=\"yes\"\n"
       "title_key=\"firewall:firewall_service_opt_tftp\"\ndesc=\"TFTP\"\n"},
      {"/usr/zova/etc/sites-available/zova-alt-port.alt_port.conf",
       "<VirtualHost *:8080>\n    DocumentRoot /var/services/web\n    RewriteEngine on\n"
       "RewriteOptions Inherit\n    RewriteCond %{HTTPS} off\n"
       "    RewriteRule ^/(.*)$ https://%{HTTP_HOST}/$1 [R,L]\n</VirtualHost>\n"},
      {"/usr/zova/etc/smb.conf",
       "[global]\n\tsecurity=ads\n\trealm=CORP.EXAMPLE.COM\n\tworkgroup=CORP\n"
       "[homes]\n\tbrowseable=no\n"
       "[music]\n\tcomment=Music\n\tvfs objects=recycle\n\tpath=/volume1/music\n"
       "[photo]\n\tvfs objects=recycle\n\tpath=/volume1/photo\n"
       "[docs]\n\tvfs objects=catia recycle\n\tpath=/volume1/docs\n"
       "[backup]\n\tvfs objects=recycle\n\tpath=/volume1/backup\n"},
      {"/usr/zova/etc/smbinfo.conf",
       "[global]\n    server signing=auto\n    advanced_domain_option=no\n"
       "    winbind expand groups=2\n    register nic=eth0,lbr0\n    enable wins=no\n"
       "    enable nt4 enum=no\n"},
      {"/usr/zova/etc/zovasms.conf",
       "[zovasms]\npasswd=\"s4i/LgpCatI=\"\nphone1=\"+31600000000\"\nsms_enable=\"yes\"\n"
       "server=\"clickatell\"\nuser=\"smsuser\"\n"
       "[clickatell]\n\turl=\"https://api.clickatell.example/http/sendmsg\"\n"},
      {"/usr/zova/etc/zovavpnclient/openvpn/client_o1469",
       "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nca ca_o1469.crt\nplugin " + down +
           "\nverb 3\n"},
      {"/usr/zova/etc/zovavpnclient/openvpn/ovpn_1469.conf",
       "conf_id=o1469\nconf_name=office\nuser=vpnuser\nplugin=" + down + "\n"},
  };
  for (const auto &[path, contents] : files) EXPECT_EQ(run.RootFile(path), contents) << path;
  // The password file stays its owner's; the site link stays a link; the sub-folder of the
  // profiles and the profile backup are left as they were.
  EXPECT_EQ(std::filesystem::status(run.RootPath("/usr/zova/etc/private/smbpasswd")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(run.RootHas("/usr/zova/etc/sites-enabled/zova-alt-port.alt_port.conf"));
  EXPECT_FALSE(run.RootHas("/usr/zova/etc/zovavpnclient/openvpn/ovpn_1469.conf.bak"));
  ExpectScheduleBackupAndLogMigrations(run);
  ExpectStartRecords(run, 2);
}

}  // namespace
