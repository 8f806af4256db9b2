// A whole upgrade run on an appliance: a patch built with hmx-patch on the volume, the updater
// started from it under hmx-progress, and what the run leaves on the boot partition, the volume,
// in the progress file and in the upgrade log.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmx/process.h"
#include "sandbox.h"
#include "upgrade_fixture.h"

namespace {

using hmx::ShellQuote;
const std::string kBiosFixture = hmx::test::kBiosFixture;
using hmx::test::Lines;
using hmx::test::LogTexts;
using hmx::test::ProgressRecord;
using hmx::test::RunningSystem;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using hmx::test::VersionFile;

const std::string kBin = hmx::test::kBinDir;

// Builds the 4.2 patch (build 3100) in `patchDir`, runs `tamper`, then the updater under
// hmx-progress.
SandboxRun RunUpgrade(const Sandbox &sb, const std::string &tamper = "",
                      const std::string &patchDir = "/volume1/upd@te",
                      const std::string &options = "") {
  const std::string script =
      "set -e\n"
      "B=" +
      kBin + "\nP=" + ShellQuote(patchDir) +
      "\n"
      "mkdir -p /tmp/src/etc && echo 4.2 > /tmp/src/etc/release\n"
      "head -c 2000000 /dev/urandom > /tmp/src/blob\n"
      "tar -C /tmp/src -cf - . | xz -1 > /tmp/hda1.tgz\n"
      "printf 'new kernel\\n' > /tmp/zImage; printf 'new rd\\n' > /tmp/rd.gz\n"
      "printf 'new sums\\n' > /tmp/grub\n"
      "$B/hmx-patch build --out \"$P\" --version /patch-src/VERSION "
      "--image zImage=/tmp/zImage --image rd.gz=/tmp/rd.gz --image grub_cksum.zova=/tmp/grub "
      "--hda1 /tmp/hda1.tgz --bios " +
      kBiosFixture + " >/dev/null\n" + tamper +
      "\n"
      "set +e\n"
      "$B/hmx-progress -- \"$P/updater\" " +
      options +
      "\n"
      // Whatever the run did, the boot partition must stay a clean ext2 file system.
      "status=$?\n"
      "if ! e2fsck -fn /dev/zovaboot2 >/tmp/fsck.out 2>&1; then\n"
      "  echo 'boot partition not clean:' >&2; cat /tmp/fsck.out >&2; exit 99\n"
      "fi\n"
      "exit $status\n";
  return sb.Shell(script);
}

// The bar lines hmx-progress drew, in order.
Lines BarLines(const std::string &output) {
  Lines bars;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '[') bars.push_back(line.substr(line.find(']') + 2));
  return bars;
}

// True when every item of `sub` appears in `all` in the same order.
bool InOrder(const Lines &all, const Lines &sub) {
  size_t i = 0;
  for (const auto &line : all)
    if (i < sub.size() && line == sub[i]) ++i;
  return i == sub.size();
}

class UpgradeRun : public hmx::test::UpgradeTest {};

TEST_F(UpgradeRun, SuccessfulRunReplacesTheImagesAndStagesTheArchive) {
  Sandbox sb;
  RunningSystem(sb);
  SandboxRun run = RunUpgrade(sb);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ProgressRecord(run), "R:0");
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  EXPECT_EQ(run.BootFile("rd.gz"), "new rd\n");
  EXPECT_EQ(run.BootFile("grub_cksum.zova"), "new sums\n");
  EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "zovab@ckup")));
  EXPECT_EQ(LogTexts(run), (Lines{"Start of the update...",
                                  "Upgrade from version 4.1.0.3000 to version 4.2.0.3100",
                                  "Congratulation!! The update has been completed!!"}));
  EXPECT_TRUE(run.SyslogHas("Congratulation!! The update has been completed!!"));

  // What hmx-progress showed, in the order of the run (it polls, so some records may pass
  // unseen between two polls).
  Lines bars = BarLines(run.output);
  EXPECT_TRUE(InOrder(bars, {"100% completed"})) << run.output;
  const Lines order = {"  0% analysis",
                       " 10% analysis",
                       "100% analysis",
                       "  0% boot media",
                       "100% boot media",
                       "  0% staging and configuration",
                       " 70% staging and configuration",
                       "100% staging and configuration",
                       "100% completed"};
  Lines seen;
  for (const auto &o : order)
    if (std::find(bars.begin(), bars.end(), o) != bars.end()) seen.push_back(o);
  EXPECT_TRUE(InOrder(bars, seen)) << run.output;
  EXPECT_EQ(bars.back(), "100% completed");

  // The staged archive is the patch's system, decompressed.
  std::string tar = run.VolumePath("volume1", "ZovaUpgrade.tar");
  FILE *list = popen(("tar -tf '" + tar + "'").c_str(), "r");
  ASSERT_NE(list, nullptr);
  std::string names;
  char buf[256];
  while (fgets(buf, sizeof(buf), list) != nullptr) names += buf;
  EXPECT_EQ(pclose(list), 0);
  EXPECT_NE(names.find("./etc/release\n"), std::string::npos) << names;
}

// A patch directory whose name holds blanks, quotes, a command substitution and a ";" is a
// plain name to every step: the upgrade completes and no command hidden in the name runs.
TEST_F(UpgradeRun, HostilePatchDirectoryNameIsAPlainName) {
  Sandbox sb;
  RunningSystem(sb);
  const std::string dir = "/volume1/up d\"a't $(touch /tmp/pwned);`touch /tmp/pwned2`";
  SandboxRun run = RunUpgrade(sb, "", dir);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ProgressRecord(run), "R:0");
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  EXPECT_FALSE(run.RootHas("/tmp/pwned"));
  EXPECT_FALSE(run.RootHas("/tmp/pwned2"));
  EXPECT_TRUE(std::filesystem::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
}

// Group mode replaces the boot images only: no analysis, backup, verification or staging.
// Reinstall mode skips analysis, verification and staging but backs up and migrates.
TEST_F(UpgradeRun, GroupAndReinstallModes) {
  struct Case {
    const char *options;
    bool migrates;
  };
  for (const Case &c : {Case{"-g", false}, Case{"-r /volume1", true}}) {
    SCOPED_TRACE(c.options);
    Sandbox sb;
    RunningSystem(sb);
    SandboxRun run = RunUpgrade(sb, "", "/volume1/upd@te", c.options);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ProgressRecord(run), "R:0");
    EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
    EXPECT_FALSE(run.SyslogHas("CheckPackageSize"));
    EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "zovab@ckup")));
    EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
    EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "ZovaUpgrade.tar.gz")));
    EXPECT_EQ(run.SyslogHas("Original info before upgrade, hmxversion: 3000"), c.migrates);
    EXPECT_EQ(LogTexts(run).back(), "Congratulation!! The update has been completed!!");
  }
}

TEST_F(UpgradeRun, FailedVerificationRollsBack) {
  Sandbox sb;
  RunningSystem(sb);
  // The patch's kernel no longer matches its checksum line.
  SandboxRun run = RunUpgrade(sb, "printf 'NEW kernel\\n' > /volume1/upd@te/zImage");
  EXPECT_EQ(run.status, 21) << run.output;
  EXPECT_EQ(ProgressRecord(run), "P:-21");
  EXPECT_EQ(run.BootFile("zImage"), "old kernel\n");
  EXPECT_EQ(run.BootFile("rd.gz"), "old rd\n");
  EXPECT_TRUE(run.SyslogHas("failed to verify images"));
  EXPECT_EQ(LogTexts(run).back(), "Failed to accomplish the update! (errno = 21)");
  EXPECT_NE(run.output.find("code 21: error_update_unknown"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
  EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "zovab@ckup")));
}

TEST_F(UpgradeRun, RefusedPatchTouchesNothing) {
  Sandbox sb;
  RunningSystem(sb);
  sb.RootFile("/etc.defaults/VERSION", VersionFile(4, 1, 3200, false));  // newer than the patch
  SandboxRun run = RunUpgrade(sb);
  EXPECT_EQ(run.status, 10) << run.output;
  EXPECT_EQ(ProgressRecord(run), "A:-10");
  EXPECT_EQ(run.BootFile("zImage"), "old kernel\n");
  EXPECT_NE(run.output.find("code 10: error_version"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "zovab@ckup")));
  EXPECT_FALSE(std::filesystem::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
}

}  // namespace
