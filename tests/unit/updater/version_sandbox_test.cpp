// Reading the version records of an installed system (under a root directory) and of a patch
// directory, on trees in a temporary directory; the model identity comparison.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"
#include "updater/report.h"
#include "updater/version.h"
#include "version_trees.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

using namespace hmx::test::versions;

// The compatibility rule writes the message file and the upgrade log: on an appliance.

SystemVersionInfo System(int32_t major, int32_t minor, int32_t build) {
  // Fixed model and build phase 7; the patch uses phase 3, so the two are told apart in the
  // upgrade-log line. release comes from ReleaseNumber of the same major and minor.
  SystemVersionInfo s{};
  snprintf(s.unique, sizeof(s.unique), "zova_x86_ds420");
  s.major = major;
  s.minor = minor;
  s.release = ReleaseNumber(major, minor);
  s.buildPhase = 7;
  s.build = build;
  return s;
}

PatchVersionInfo Patch(int32_t major, int32_t minor, int32_t build) {
  PatchVersionInfo p{};
  snprintf(p.unique, sizeof(p.unique), "zova_x86_ds420");
  p.major = major;
  p.minor = minor;
  p.release = ReleaseNumber(major, minor);
  p.buildPhase = 3;
  p.build = build;
  return p;
}

TEST(CheckUpgradeVersion, EveryRuleWithItsCodeMessageAndLog) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    const char *what;
    SystemVersionInfo sys;
    PatchVersionInfo patch;
    // A network install with sameBuild set accepts an equal build but still refuses an older one,
    // and skips the rule that refuses a 3.x system.
    int network, sameBuild;
    int code;             // 0: accepted
    const char *extra;    // the message file's "extramsg", null: no message file
    const char *logLine;  // the system-log line, after "updater:<line> "
  } cases[] = {
      {"same build at analysis", System(4, 0, 2000), Patch(4, 1, 2000), 0, 0, 10, nullptr,
       "orgBuildNumber = 2000, newBuildNumber=2000"},
      {"same build at disk check", System(4, 0, 2000), Patch(4, 1, 2000), 1, 1, 0, nullptr,
       "orgBuildNumber = 2000, newBuildNumber=2000"},
      {"older build at disk check", System(4, 0, 2000), Patch(4, 1, 1999), 1, 1, 10, nullptr,
       "orgBuildNumber = 2000, newBuildNumber=1999"},
      {"newer build", System(4, 0, 2000), Patch(4, 1, 2001), 0, 0, 0, nullptr,
       "orgBuildNumber = 2000, newBuildNumber=2001"},
      {"system major 1", System(1, 5, 100), Patch(4, 1, 2001), 0, 0, 13, nullptr,
       "orgMajorVersion=1, patch version: 4"},
      {"patch major 1", System(4, 0, 2000), Patch(1, 0, 2001), 1, 1, 13, nullptr,
       "orgMajorVersion=4, patch version: 1"},
      {"system 2.0", System(2, 0, 900), Patch(4, 1, 2001), 0, 0, 20,
       "Please upgrade to HMX 2.2 first.", "orgHMXVersion=200"},
      {"system 2.1", System(2, 1, 900), Patch(4, 1, 2001), 0, 0, 20,
       "Please upgrade to HMX 4.0 first.", "orgHMXVersion=201"},
      {"system 3.2", System(3, 2, 1500), Patch(4, 1, 2001), 0, 0, 20,
       "Please upgrade to HMX 4.0 first.", "orgHMXVersion=302"},
      {"system 3.99", System(3, 99, 1500), Patch(4, 1, 2001), 0, 0, 20,
       "Please upgrade to HMX 4.0 first.", "orgHMXVersion=399"},
      {"system 3.2 on a network install", System(3, 2, 1500), Patch(4, 1, 2001), 1, 0, 0, nullptr,
       "orgBuildNumber = 1500, newBuildNumber=2001"},
      {"system 4.0", System(4, 0, 1500), Patch(4, 1, 2001), 0, 0, 0, nullptr,
       "orgBuildNumber = 1500, newBuildNumber=2001"},
  };
  for (const Case &c : cases) {
    // Both files are removed so each case sees only what it wrote itself.
    unlink(kMessageFile);
    unlink(kUpgradeLogFile);
    LogCapture log;
    int err = 0;
    EXPECT_EQ(CheckUpgradeVersion(&c.sys, &c.patch, c.network, c.sameBuild, &err),
              c.code == 0 ? 0 : -1)
        << c.what;
    EXPECT_EQ(err, c.code) << c.what;
    // Every rule, accepted or not, logs exactly one system-log line.
    ASSERT_EQ(log.Lines().size(), 1u) << c.what;
    EXPECT_TRUE(log.Lines()[0].starts_with("updater:")) << log.Lines()[0];
    // The leading space makes the fragment match the whole text after the line-number prefix.
    EXPECT_TRUE(log.Lines()[0].ends_with(std::string(" ") + c.logLine)) << log.Lines()[0];

    // Only the HMX-version rule (code 20) writes a message file; for the others it must not exist.
    if (c.extra != nullptr) {
      EXPECT_EQ(ReadFile(kMessageFile), std::string("extramsg=\"") + c.extra + "\"\n") << c.what;
    } else {
      EXPECT_NE(access(kMessageFile, F_OK), 0) << c.what;
    }
    // An accepted upgrade writes one line with both four-part versions. System(4,0,1500) with
    // Patch(4,1,2001) gives "\tUpgrade from version 4.0.7.1500 to version 4.1.3.2001"; a single
    // newline means nothing else was written.
    if (c.code == 0) {
      char expected[256];
      snprintf(expected, sizeof(expected),
               "\tUpgrade from version %d.%d.%d.%d to version %d.%d.%d.%d\n", c.sys.major,
               c.sys.minor, c.sys.buildPhase, c.sys.build, c.patch.major, c.patch.minor,
               c.patch.buildPhase, c.patch.build);
      std::string contents = ReadFile(kUpgradeLogFile);
      EXPECT_TRUE(contents.ends_with(expected)) << c.what << ": " << contents;
      EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << contents;
    } else {
      EXPECT_NE(access(kUpgradeLogFile, F_OK), 0) << c.what;
    }
  }
}

TEST(CheckUpgradeVersion, MissingArguments) {
  HMX_RUN_IN_SANDBOX();
  SystemVersionInfo sys = System(4, 0, 2000);
  PatchVersionInfo patch = Patch(4, 1, 2001);
  int err = 0;
  LogCapture log;
  // Each null argument logs one line and returns -1, leaving err at 0 and writing no upgrade log.
  EXPECT_EQ(CheckUpgradeVersion(nullptr, &patch, 0, 0, &err), -1);
  EXPECT_EQ(CheckUpgradeVersion(&sys, nullptr, 0, 0, &err), -1);
  EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, nullptr), -1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(log.Lines().size(), 3u);
  EXPECT_NE(access(kUpgradeLogFile, F_OK), 0);
}

TEST(CheckUpgradeVersion, AnEarlierMessageStaysWhenAccepted) {
  HMX_RUN_IN_SANDBOX();
  hmx::test::WriteFile(kMessageFile, "extramsg=\"Please upgrade to HMX 4.0 first.\"\n");
  SystemVersionInfo sys = System(4, 0, 2000);
  PatchVersionInfo patch = Patch(4, 1, 2001);
  int err = 0;
  // An accepted check leaves an existing message file as it was.
  EXPECT_EQ(CheckUpgradeVersion(&sys, &patch, 0, 0, &err), 0);
  EXPECT_EQ(ReadFile(kMessageFile), "extramsg=\"Please upgrade to HMX 4.0 first.\"\n");
}

TEST(SystemVersionInfoOnAppliance, RunningSystemUnderRoot) {
  hmx::test::Sandbox sb;
  sb.RootFile(kSysInfoDefaultsFile, "unique=\"zova_x86_ds918\"\n");
  // Only minorversion is changed in the version record; the model comes from the defaults file
  // under the same root.
  sb.RootFile(kSysVersionFile, Lines(With(kSysVersion, "minorversion", "105")));
  HMX_RUN_IN_SANDBOX_WITH(sb);
  SystemVersionInfo info;
  int err;
  ASSERT_EQ(ReadSystem("/", &info, &err), 0);
  EXPECT_STREQ(info.unique, "zova_x86_ds918");
  EXPECT_EQ(info.release, 405);
  EXPECT_EQ(info.build, 2000);
}

}  // namespace
