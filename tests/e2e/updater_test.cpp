// The updater program on an appliance: the command line, the disk check mode of a network
// install, and the patch-directory rules, seen in its exit status, the progress file, the upgrade
// log and the system log.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sandbox.h"
#include "upgrade_fixture.h"

namespace {

using hmx::test::Sandbox;
using hmx::test::SandboxRun;

// The path is joined at compile time from the build directory macro, so the test always runs the
// freshly built binary.
const std::string kUpdater = HMX_BINARY_DIR "/bin/updater";
using hmx::test::kProgressFile;
constexpr const char *kProgress = kProgressFile;

class UpdaterScenario : public hmx::test::UpgradeTest {};

using hmx::test::LogTexts;

std::string VersionFile(int major, int minor, int build, const std::string &unique) {
  return hmx::test::VersionFile(major, minor, build, true, unique, 1024);
}

TEST_F(UpdaterScenario, HelpPrintsTheUsageAfterTheStartRecords) {
  Sandbox sb;
  // Help still runs after the start record and start log line are written, which is why the checks
  // below find them.
  SandboxRun run = sb.Run({kUpdater, "-h", "-q"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\nupdater [-h] [[-g][-v vol][-x]] [[-c before_network_start|"
                            "before_service_start][-p version file]] [-d vol]\n -g: for group "
                            "update\n -c: Do configuration upgrade\n"),
            std::string::npos)
      << run.output;
  // The whole record is compared, trailing spaces included, so any change to the record's padding
  // fails here.
  EXPECT_EQ(run.RootFile(kProgress), "A:0:      ");
  EXPECT_EQ(LogTexts(run), std::vector<std::string>{"Start of the update..."});
  EXPECT_TRUE(run.SyslogHas("updater:"));
  EXPECT_TRUE(run.SyslogHas("Start of the updater..."));
}

TEST_F(UpdaterScenario, BadOptionAndConfigurationWithoutVersionFileExitMinusOne) {
  Sandbox sb;
  SandboxRun bad = sb.Run({kUpdater, "-z"});
  // The updater exits with -1, which the shell reports as its low eight bits: -1 & 0xff = 255.
  EXPECT_EQ(bad.status, 255) << bad.output;
  EXPECT_TRUE(bad.SyslogHas("updater: invalid option [?]"));
  EXPECT_EQ(bad.RootFile(kProgress), "A:0:      ");

  // A -v with no value is reported with the same "[?]" message as an unknown option.
  SandboxRun missing = sb.Run({kUpdater, "-v"});
  EXPECT_EQ(missing.status, 255) << missing.output;
  EXPECT_TRUE(missing.SyslogHas("updater: invalid option [?]"));

  // A -c with no -p leaves no version file to read the build number from, so the run fails after
  // its start record.
  SandboxRun config = sb.Run({kUpdater, "-c", "before_service_start"});
  EXPECT_EQ(config.status, 255) << config.output;
  EXPECT_TRUE(config.SyslogHas("failed to get buildnumber from"));
  EXPECT_EQ(config.RootFile(kProgress), "A:0:      ") << "no record after the start";
}

TEST_F(UpdaterScenario, PatchDirectoryLongerThan255IsRefusedWithCode3) {
  Sandbox sb;
  // Each step adds 51 characters: 8, 59, 110, 161, 212, then 263, where the loop stops, 8
  // characters over the limit.
  std::string deep = "/volume1";
  while (deep.size() <= 260) deep += "/" + std::string(50, 'p');
  // The binary is copied into the deep folder and started by its full path there, so that folder
  // is what it takes as its patch directory.
  SandboxRun run = sb.Shell("mkdir -p '" + deep + "' && cp " + kUpdater + " '" + deep +
                            "/updater' && '" + deep + "/updater'");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_TRUE(run.SyslogHas("patch directory is longer than 255 characters"));
  // Code 3 appears in the record negated.
  EXPECT_EQ(hmx::test::ProgressRecord(run), "A:-3");
  EXPECT_EQ(LogTexts(run),
            (std::vector<std::string>{"Start of the update...",
                                      "Failed to accomplish the update! (errno = 3)"}));
}

// A group update on a volume path of 32 characters: cut to 31 it would name another folder,
// "/volume1/backups-of-the-office-", whose "zovab@ckup" a run removes at its end. Nothing runs.
TEST_F(UpdaterScenario, AVolumePathThatDoesNotFitIsRefusedNotCut) {
  Sandbox sb;
  const std::string cut = "/volume1/backups-of-the-office-";
  // Guards the premise: one more character than this reaches the 32 that -v is given below.
  ASSERT_EQ(cut.size(), 31u);
  SandboxRun run = sb.Shell("mkdir -p '" + cut + "/zovab@ckup' && echo keep > '" + cut +
                            "/zovab@ckup/zImage' && " + kUpdater + " -g -v '" + cut + "x'");
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_NE(
      run.output.find("updater: the value of -v is longer than 31 characters: " + cut + "x\n"),
      std::string::npos)
      << run.output;
  EXPECT_TRUE(run.SyslogHas("updater: value of option [v] is longer than 31 characters"));
  EXPECT_EQ(run.RootFile(kProgress), "A:0:      ");
  // The file survives only if the too-long value was refused outright rather than cut to the
  // neighbouring folder.
  EXPECT_EQ(run.VolumeFile("volume1", "backups-of-the-office-/zovab@ckup/zImage"), "keep\n");
}

TEST_F(UpdaterScenario, PatchDirectoryDefaultsToTheVolumesUpdateFolder) {
  Sandbox sb;
  // Started by name from PATH: the patch directory is "upd@te" on the volume, absent here.
  SandboxRun run = sb.Shell("PATH=" HMX_BINARY_DIR "/bin:$PATH updater -v /volume9");
  EXPECT_EQ(run.status, 3) << run.output;
  // errno 2 is ENOENT: /volume9 has no update folder.
  EXPECT_TRUE(run.SyslogHas("fail to chdir, errno = 2"));
  EXPECT_EQ(hmx::test::ProgressRecord(run), "A:-3");
}

TEST_F(UpdaterScenario, DiskCheckOnARunningSystemMountsNothing) {
  Sandbox sb;
  // A system partition exists, yet without a network install the disk check is refused before
  // anything is mounted.
  sb.Md0Size(64);
  SandboxRun run = sb.Run({kUpdater, "-d", "/patch"});
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_TRUE(run.SyslogHas("Bad parameters: is network install: 0"));
  EXPECT_FALSE(run.SyslogHas("mount root partition"));
}

TEST_F(UpdaterScenario, DiskCheckOnANetworkInstall) {
  // The same unique value is written into the patch's VERSION and the installed system's files, so
  // only the build numbers differ between cases.
  const std::string unique = "zova_x86_ds420";
  struct Case {
    const char *name;
    bool system;         // a system partition exists
    int installedBuild;  // 0: the partition holds no system
    int status;
  };
  // The patch is build 3100: an installed 3200 is newer and gives 10, 3000 or 3100 give 0, and a
  // missing partition fails the mount with 5.
  const Case cases[] = {
      {"NoSystemPartition", false, 0, 5}, {"EmptyDisk", true, 0, 0},
      {"OlderSystem", true, 3000, 0},     {"SameBuild", true, 3100, 0},
      {"NewerSystem", true, 3200, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.NetworkInstall();
    sb.RootFile("/patch/VERSION", VersionFile(4, 2, 3100, unique));
    if (c.system) {
      sb.Md0Size(64);
      if (c.installedBuild != 0) {
        sb.SystemFile("/etc.defaults/zovainfo.conf", "unique=\"" + unique + "\"\n");
        sb.SystemFile("/etc.defaults/VERSION", VersionFile(4, 1, c.installedBuild, unique));
      } else {
        // The partition gets content but no version files, so it holds no system.
        sb.SystemFile("/lost", "");
      }
    }
    SandboxRun run = sb.Run({kUpdater, "-d", "/patch"});
    EXPECT_EQ(run.status, c.status) << run.output;
    if (c.status == 5) {
      EXPECT_TRUE(run.SyslogHas("fail to mount root partition at /tmpRoot"));
    }
    // The "Upgrade from" line is expected only when an installed system was found and accepted.
    if (c.installedBuild != 0 && c.status == 0) {
      std::string from = "Upgrade from version 4.1.0." + std::to_string(c.installedBuild) +
                         " to version 4.2.0.3100";
      EXPECT_EQ(LogTexts(run).back(), from) << run.RootFile(hmx::test::kUpgradeLogFile);
    }
    // The disk check leaves the progress file at its start record in every case, failures
    // included.
    EXPECT_EQ(run.RootFile(kProgress), "A:0:      ") << "the disk check writes no other record";
  }
}

}  // namespace
