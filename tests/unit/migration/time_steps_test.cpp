// The time migrations on an appliance: the configured zone applied again (zone files of this
// machine's tz database), and old NTP configurations (and this machine's ntpsec one) reduced to
// one preferred server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "migration_steps/migrate_steps.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::Reset;
using hmx::test::StepTexts;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;

constexpr char kZoneDir[] = "/usr/share/zoneinfo/Timezone/";
constexpr char kInfo[] = "/etc/zovainfo.conf";
constexpr char kClock[] = "/etc/sysconfig/clock";
constexpr char kNtpConf[] = "/etc/ntp.conf";
constexpr char kCrontab[] = "/etc/crontab";

// Copies this machine's Amsterdam and Fiji zone files under kZoneDir and writes tzlist, which maps
// each name to the POSIX TZ string that UpdateTimeZone is expected to write to /etc/TZ.
void Zones(hmx::test::Sandbox &sb) {
  sb.RootFile(std::string(kZoneDir) + "Amsterdam",
              ReadFile("/usr/share/zoneinfo/Europe/Amsterdam"));
  sb.RootFile(std::string(kZoneDir) + "Fiji", ReadFile("/usr/share/zoneinfo/Pacific/Fiji"));
  sb.RootFile(std::string(kZoneDir) + "tzlist",
              "Amsterdam=CET-1CEST,M3.5.0,M10.5.0/3\nFiji=<+12>-12\n");
}

TEST(UpdateTimeZone, TheConfiguredZoneIsAppliedAgain) {
  hmx::test::Sandbox sb;
  Zones(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    const char *zone;
    const char *clock;  // null: no clock file
    const char *installed;
    const char *utc;
  };
  // The fourth case configures Kwajalein, which has no file in kZoneDir. The expected result is
  // Fiji in localtime, in the clock file and in zovainfo, with the UTC flag kept.
  const Case cases[] = {
      {"Amsterdam", "ZONE=Timezone/Amsterdam\nUTC=true\nARC=false\n", "Amsterdam", "true"},
      {"Amsterdam", "ZONE=Timezone/Amsterdam\nUTC=false\nARC=false\n", "Amsterdam", "false"},
      {"Amsterdam", nullptr, "Amsterdam", "false"},  // no flag to read: the clock keeps local
      {"Kwajalein", "UTC=true\n", "Fiji", "true"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    Reset(kInfo, std::string("hostname=\"nas\"\ntimezone=\"") + c.zone + "\"\n");
    fs::remove(kClock);
    if (c.clock != nullptr) Reset(kClock, c.clock);
    fs::remove("/etc/localtime");
    LogCapture log;
    ASSERT_EQ(UpdateTimeZone(), 0);
    Lines expected = {std::string("update zoneinfo: ") + c.zone};
    // With no clock file, a second log line reports the unreadable UTC flag, and the clock file is
    // written with UTC=false.
    if (c.clock == nullptr) expected.push_back("ZOVAZoneIsDayLightSaving: fail to get UTC");
    EXPECT_EQ(log.Lines(), expected);
    EXPECT_EQ(log.Priorities()[0], LOG_WARNING);
    EXPECT_EQ(ReadFile("/etc/localtime"), ReadFile(std::string(kZoneDir) + c.installed));
    // The clock file is always rewritten whole as ZONE, UTC and ARC=false, even when it held only
    // UTC=true.
    EXPECT_EQ(ReadFile(kClock),
              std::string("ZONE=Timezone/") + c.installed + "\nUTC=" + c.utc + "\nARC=false\n");
    EXPECT_EQ(ReadFile(kInfo), std::string("hostname=\"nas\"\ntimezone=\"") + c.installed + "\"\n");
  }
  // /etc/TZ is checked after the loop, so it holds the tzlist string of the last case, which is
  // Fiji.
  EXPECT_EQ(ReadFile("/etc/TZ"), "<+12>-12\n");

  // No zone configured, or one without its zone file.
  Reset(kInfo, "hostname=\"nas\"\n");
  {
    LogCapture log;
    // Without a timezone key, the step fails before any zone is looked up.
    EXPECT_EQ(UpdateTimeZone(), -1);
    EXPECT_EQ(StepTexts(log), Lines{"get timezone failed"});
  }
  Reset(kInfo, "timezone=\"Atlantis\"\n");
  LogCapture log;
  EXPECT_EQ(UpdateTimeZone(), -1);
  EXPECT_EQ(StepTexts(log), Lines{"set timezone failed"});
}

ino_t Inode(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Gives every line a trailing newline, so an empty vector yields an empty string.
std::string Conf(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

TEST(UpdateNtpConf, OnePreferredServerIsLeft) {
  HMX_RUN_IN_SANDBOX();
  // These lines precede every body and must come through unchanged in every case.
  const std::vector<std::string> head = {"# ntp.conf of an older release",
                                         "restrict default nomodify notrap", "restrict 127.0.0.1"};
  // Seven bytes of "server ", 130 of 'n' and 12 of ".example.net" make 149 bytes, over the
  // reader's 128.
  const std::string longServer = "server " + std::string(130, 'n') + ".example.net";
  struct Case {
    const char *name;
    std::vector<std::string> body;
    std::vector<std::string> expected;  // after the head
  };
  const Case cases[] = {
      {"three servers, no prefer",
       {"logfile /var/log/ntp.log", "driftfile /etc/ntp.drift", "server pool.ntp.org iburst",
        "server 127.127.1.0", "fudge 127.127.1.0 stratum 10", "server time.example.net",
        "# server commented.example.net", "driftfile /second/drift"},
       {"# server commented.example.net", "driftfile /second/drift",
        "server pool.ntp.org iburst prefer"}},
      {"a preferred server",
       {"server a.example.net", "server b.example.net prefer", "server c.example.net"},
       {"server b.example.net prefer"}},
      {"no server", {"driftfile /etc/ntp.drift"}, {"server 127.127.1.0 prefer"}},
      {"the preferred server last, another before it",
       {"server a.example.net", "server b.example.net prefer"},
       {"server b.example.net prefer"}},
      {"the pool include",
       {"server a.example.net", "includefile /etc/ntp.conf.pool"},
       {"server a.example.net prefer"}},
      // A server line the 128-byte reader cannot take: the servers stay rather than all going.
      {"a server line too long to read",
       {longServer, "server a.example.net"},
       {longServer, "server a.example.net"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before = head;
    before.insert(before.end(), c.body.begin(), c.body.end());
    Reset(kNtpConf, Conf(before));
    Reset("/etc/ntp.conf.pool", "server 0.pool.ntp.org\n");
    // Only the ntpdate line is expected to leave the crontab. The unrelated /bin/true entry stays.
    Reset(kCrontab,
          "0\t*/6\t*\t*\t*\troot\t/usr/sbin/ntpdate -b "
          "pool.ntp.org\n1\t1\t*\t*\t*\troot\t/bin/true\n");
    LogCapture log;
    ASSERT_EQ(UpdateNtpConf(), 0);
    std::vector<std::string> after = head;
    after.insert(after.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ReadFile(kNtpConf), Conf(after));
    EXPECT_EQ(ReadFile(kCrontab), "1\t1\t*\t*\t*\troot\t/bin/true\n");
    EXPECT_FALSE(fs::exists("/etc/ntp.conf.pool"));
    // The long-line case keeps every server and logs one failure. The rerun checks below do not
    // apply to it.
    if (c.body[0] == longServer) {
      ASSERT_EQ(StepTexts(log).size(), 1u);
      EXPECT_EQ(StepTexts(log)[0].rfind("Failed to get server line in /etc/ntp.conf.[0x0100 ", 0),
                0u)
          << StepTexts(log)[0];
      continue;
    }
    EXPECT_EQ(StepTexts(log), Lines{});
    // Every boot does it again: a second driftfile line goes then, and after that the file
    // stays as it is.
    std::string once = ReadFile(kNtpConf);
    // 24 is the length of "driftfile /second/drift\n": 9 + 1 + 13 + 1. The second run removes it
    // as the new first driftfile line.
    const size_t drift = once.find("driftfile /second/drift\n");
    EXPECT_EQ(drift != std::string::npos, std::string(c.name) == "three servers, no prefer");
    if (drift != std::string::npos) once.erase(drift, 24);
    ASSERT_EQ(UpdateNtpConf(), 0);
    EXPECT_EQ(ReadFile(kNtpConf), once);
    // A configuration that is reduced already is not even rewritten.
    const ino_t inode = Inode(kNtpConf);
    ASSERT_EQ(UpdateNtpConf(), 0);
    EXPECT_EQ(ReadFile(kNtpConf), once);
    EXPECT_EQ(Inode(kNtpConf), inode);
  }
}

TEST(UpdateNtpConf, OnThisMachinesNtpsecConfiguration) {
  // The test depends on this machine's ntpsec file, so it is skipped where that file is absent or
  // unreadable.
  if (access("/etc/ntpsec/ntp.conf", R_OK) != 0) GTEST_SKIP() << "no ntpsec configuration";
  hmx::test::Sandbox sb;
  // The appended server gives the step a server to keep. Mode 0640 is checked at the end to show
  // the rewrite keeps permissions.
  sb.RootFile(kNtpConf, ReadFile("/etc/ntpsec/ntp.conf") + "server ntp.example.net iburst\n", 0640);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string shipped = ReadFile(kNtpConf);
  ASSERT_EQ(UpdateNtpConf(), 0);
  // The first driftfile line and the server line go (commented examples stay); the server comes
  // back as the preferred one at the end; "pool" lines are no server lines.
  std::string expected;
  // The expected text is built by the same rule the step follows: drop the first driftfile line
  // and every line starting with "server ".
  bool drift = false;
  std::istringstream in(shipped);
  for (std::string line; std::getline(in, line);) {
    if (!drift && line.rfind("driftfile", 0) == 0) {
      drift = true;
      continue;
    }
    if (line.rfind("server ", 0) == 0) continue;
    expected += line + "\n";
  }
  expected += "server ntp.example.net iburst prefer\n";
  EXPECT_TRUE(drift);
  EXPECT_EQ(ReadFile(kNtpConf), expected);
  // Guards that the expectation is not vacuous: the ntpsec pool line survives, since "pool" lines
  // are not server lines.
  EXPECT_NE(expected.find("pool 0.debian.pool.ntp.org iburst"), std::string::npos);
  EXPECT_EQ(fs::status(kNtpConf).permissions(), fs::perms(0640));
}

TEST(UpdateNtpConf, WithoutAConfiguration) {
  HMX_RUN_IN_SANDBOX();
  // Without ntp.conf the step still succeeds, creates no file, and still removes the ntpdate
  // crontab line.
  fs::remove(kNtpConf);
  Reset(kCrontab, "0\t3\t*\t*\t*\troot\t/usr/sbin/ntpdate pool.ntp.org\n");
  LogCapture log;
  ASSERT_EQ(UpdateNtpConf(), 0);
  EXPECT_FALSE(fs::exists(kNtpConf));
  EXPECT_EQ(ReadFile(kCrontab), "");
  EXPECT_EQ(StepTexts(log), Lines{});
}

}  // namespace
