// The reference appliance of an older release (tests/fixtures/configmode): how a scenario builds
// it, runs the updater on it and reads what the run left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace hmx::test::reference {

using Lines = std::vector<std::string>;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;

inline const std::string kUpdater = HMX_BINARY_DIR "/bin/updater";
inline const std::string kFixture = HMX_SOURCE_DIR "/tests/fixtures/configmode/old-2100";
// Adds the fixture's zone files, record logs and volume contents inside the appliance.
inline const std::string kPrepare = HMX_SOURCE_DIR "/tests/fixtures/configmode/prepare-old-2100.sh";
inline constexpr char kVersionFile[] = "/.zova/patch/VERSION";
inline constexpr char kProgress[] = "/tmp/update.progress";
inline constexpr char kUpgradeLog[] = "/var/log/zovaupdate.log";
// A fixed key for the string cipher, so that runs are comparable.
inline const std::string kKey = "fixture-key-0123456789abcdefghij";
// What the upgrade to the current release left in the upgrade log, which outlives reboots.
inline const std::string kEarlierLog =
    "2026/11/02 21:14:05\tStart of the update...\n"
    "2026/11/02 21:14:06\tUpgrade from version 2.1.0.2100 to version 4.2.0.3800\n"
    "2026/11/02 21:16:41\tCongratulation!! The update has been completed!!\n";
// The updater's first message in every run.
inline constexpr char kStart[] = "Start of the updater...";

inline void PreviousBuild(Sandbox &sb, int build) {
  sb.RootFile(kVersionFile, "majorversion=\"2\"\nbuildnumber=\"" + std::to_string(build) + "\"\n");
}

// The configuration of a box that ran build 2100 before the upgrade.
inline void OldRelease(Sandbox &sb) {
  std::filesystem::copy(kFixture, sb.RootPath("/"),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing |
                            std::filesystem::copy_options::copy_symlinks);
  sb.RootFile("/usr/zova/etc/.strcrypt.key", kKey, 0600);
  sb.RootFile(kUpgradeLog, kEarlierLog);
  PreviousBuild(sb, 2100);
  // The network interfaces of the box (its file sharing registers eth0, eth9 and lbr0).
  sb.NetIf("eth0");
  sb.NetIf("lbr0");
}

// The old release prepared, then one configuration-mode run.
inline SandboxRun RunMode(const Sandbox &sb, const std::string &event,
                          const std::string &versionFile = kVersionFile) {
  return sb.Run({"/bin/sh", "-c", "sh \"$1\" && exec \"$2\" -c \"$3\" -p \"$4\"", "sh", kPrepare,
                 kUpdater, event, versionFile});
}

// What every run of the updater leaves, whatever its mode and outcome: the first progress
// record of the analysis stage (the configuration mode writes no other) and, after what the log
// held before, one time-stamped line "Start of the update..." per run.
inline void ExpectStartRecords(const SandboxRun &run, int runs = 1) {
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

// A message without its "source:line " prefix (when it has one).
inline std::string WithoutSource(const std::string &message) {
  static const std::regex kPrefix(R"(^[A-Za-z_]+:\d+ )");
  return std::regex_replace(message, kPrefix, "", std::regex_constants::format_first_only);
}

// The updater's messages at error priority, in order, without their source prefix.
inline Lines Messages(const SandboxRun &run) {
  Lines texts;
  for (const auto &e : run.Syslog())
    if (e.tag == "updater" && e.severity == "err") texts.push_back(WithoutSource(e.message));
  return texts;
}

// The value of a key="value" line of a text.
// The driver's messages about the entries it runs.
inline std::string Version(int build) {
  return "update config for version: " + std::to_string(build);
}
inline std::string Original(int build, const std::string &event) {
  return "Original info before upgrade, hmxversion: " + std::to_string(build) +
         ", smallfixnumber: -1, event: " + event;
}

inline std::string Value(const std::string &text, const std::string &key) {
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

// An md5sum listing (sum, path per line) as path -> sum.
inline std::map<std::string, std::string> Sums(const std::string &listing) {
  std::map<std::string, std::string> sums;
  std::istringstream in(listing);
  for (std::string sum, path; in >> sum >> path;) sums[path] = sum;
  return sums;
}

// Paths whose contents differ between two md5sum listings, or that are in one only.
inline Lines Changed(const std::string &before, const std::string &after) {
  auto a = Sums(before), b = Sums(after);
  Lines changed;
  for (const auto &[path, sum] : b)
    if (a[path] != sum) changed.push_back(path);
  for (const auto &[path, sum] : a)
    if (!b.count(path)) changed.push_back(path);
  return changed;
}

inline bool Has(const Lines &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The lines of a [section] of a text, header included ("" when there is no such section).
inline std::string Section(const std::string &text, const std::string &name) {
  const std::string header = "[" + name + "]\n";
  size_t at = text.rfind(header, 0) == 0 ? 0 : text.find("\n" + header);
  if (at == std::string::npos) return {};
  if (text[at] == '\n') ++at;
  const size_t next = text.find("\n[", at);
  return text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

// Where a scenario keeps what `hmx-sched list` printed after its runs (a "/peer-" file, left out
// of the lists of changed files).
inline constexpr char kSchedList[] = "/peer-sched-list";
inline const std::string kListTasks =
    HMX_BINARY_DIR "/bin/hmx-sched list > " + std::string(kSchedList);

// The rows of `hmx-sched list` (columns apart by two blanks or more), without its heading and
// its column of next trigger times.
inline std::vector<Lines> SchedList(const std::string &out) {
  static const std::regex kGap("  +");
  std::vector<Lines> rows;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    Lines row(std::sregex_token_iterator(line.begin(), line.end(), kGap, -1),
              std::sregex_token_iterator());
    if (row.size() > 6) row.erase(row.begin() + 6);
    rows.push_back(row);
  }
  return rows;
}

// What the schedule, backup and log migrations leave on the reference appliance after its first
// boot into the current release.
inline void ExpectScheduleBackupAndLogMigrations(const SandboxRun &run) {
  // Obsolete crontab lines gone; power-off and automatic update with their new commands; the
  // S.M.A.R.T. tests and backup schedules run as scheduled tasks (the task lines follow the
  // other lines as the scheduler's rebuild writes them; the update's line came later).
  EXPECT_EQ(run.RootFile("/etc/crontab"),
            "SHELL=/bin/sh\n"
            "PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"
            "MAILTO=\"\"\n"
            "#minute\thour\tmday\tmonth\twday\twho\tcommand\n"
            "17\t*\t*\t*\t*\troot\tcd / && run-parts --report /etc/cron.hourly\n"
            "0\t23\t*\t*\t1,2,3,4,5\troot\t/usr/zova/bin/zova_poweroff_feasible_check\n"
            "30\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=1\n"
            "5\t23\t*\t*\t1,5\troot\t/tmp/zovaschedtask --run id=2\n"
            "0\t3\t*\t*\t1,3\troot\t/tmp/zovaschedtask --run id=3\n"
            "30\t8,12,16,20\t*\t*\t0,1,2,3,4,5,6\troot\t/tmp/zovaschedtask --run id=4\n"
            "15\t2\t*\t*\t6\troot\t/tmp/zovaschedtask --run id=5\n"
            "0\t1\t*\t*\t0\troot\t/tmp/zovaschedtask --run id=6\n"
            "30\t4\t*\t*\t0\troot\t/usr/zova/sbin/zovaupgrade --fetch-all\n");
  EXPECT_TRUE(Has(run.Deleted(), "/usr/zova/etc/smarttasks.info"));
  // The tasks as the scheduler's own tool lists them (next trigger times left out).
  if (run.RootHas(kSchedList)) {
    EXPECT_EQ(SchedList(run.RootFile(kSchedList)),
              (std::vector<Lines>{
                  {"1", "zovaschedule", "Test on disk 1", "daily", "enabled", "daily 03:30",
                   "/usr/zova/bin/zova_smart_test --type=quick --disk=sel sda"},
                  {"2", "zovaschedule", "Test on RX410 disk 2", "weekly", "enabled",
                   "weekly Mon,Fri 23:05",
                   "/usr/zova/bin/zova_smart_test --type=extended --disk=sel eu1-sdb"},
                  {"3", "zovaschedule", "daily", "weekly", "enabled", "weekly Mon,Wed 03:00",
                   "/usr/zova/bin/zovalocalbkp -a \"daily\""},
                  {"4", "zovaschedule", "offsite", "weekly", "enabled",
                   "weekly Sun,Mon,Tue,Wed,Thu,Fri,Sat 08:30 every 4h to 20",
                   "/usr/zova/bin/zovanetbkp -a \"offsite\""},
                  {"5", "zovaschedule", "cloud", "weekly", "enabled", "weekly Sat 02:15",
                   "/usr/zova/bin/zovanetbkps3 --s3add \"cloud\""},
                  {"6", "zovaschedule", "lun-local", "weekly", "enabled", "weekly Sun 01:00",
                   "/usr/zova/bin/zovalunbkp --eq \"lun-local\""}}));
  }
  // Backup sections linked to their tasks; those without a crontab line have none.
  for (const auto &[conf, links] : std::map<std::string, std::map<std::string, Lines>>{
           {"/etc/zovalocalbkp.conf",
            {{"daily", {"schedule_id=\"3\""}}, {"weekly-usb", {"schedule_id=\"-1\""}}}},
           {"/etc/zovanetbkp.conf", {{"offsite", {"schedule_id=\"4\""}}}},
           {"/etc/zovanetbkps3.conf", {{"cloud", {"schedule_id=\"5\""}}}},
           {"/usr/zova/etc/lunbkp/lunbkptask.conf",
            {{"lun-local", {"schedule_id=\"6\"", "dest_type=\"0\""}},
             {"lun-remote", {"schedule_id=\"-1\"", "dest_type=\"1\""}}}}}) {
    const std::string text = run.RootFile(conf);
    for (const auto &[section, lines] : links)
      for (const std::string &line : lines)
        EXPECT_NE(Section(text, section).find("\t" + line + "\n"), std::string::npos)
            << conf << " [" << section << "] " << line << "\n"
            << text;
  }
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

}  // namespace hmx::test::reference
