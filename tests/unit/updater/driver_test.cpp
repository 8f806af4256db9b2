// The updater's driver with stand-in steps: the order of the steps of each run mode, the failure
// codes and stages, the progress records, the rollback and the clean-up, and the command line.
#include "updater/driver.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "updater/stop.h"

namespace {

using Strings = std::vector<std::string>;

// What the stand-ins saw, and what they answer (step name -> result; 0 when not set).
struct World {
  // Step names in call order, plus "trim" from upgradeLogTrim.
  Strings calls;
  // One entry per writeProgress call: the stage letter followed by the value, e.g. 'P' and -21
  // give "P-21".
  Strings progress;
  Strings upgradeLog;
  std::map<std::string, int> results;
  // The answer pathExists gives for "/initrd"; every other path is reported absent.
  bool initrd = true;
  std::string cwdAtAnalysis;
  std::string configureVolume, configurePatchDir;
  std::string removed;
  std::string configEvent, configFile;
  std::string diskCheckPatchDir;
  // Stays -1 unless bootInstall runs.
  int installReinstall = -1;
  std::string stopAt;  // the step during which the run receives SIGTERM
  // Total seconds asked of sleepSeconds.
  unsigned slept = 0;
};
// The table's entries are captureless lambdas, so they reach the current test's World only through
// this pointer; SetUp sets it and TearDown clears it.
World *g_world = nullptr;

// Records the call, then raises SIGTERM inside the step named stopAt so the signal arrives while
// that step runs, and finally returns the configured result, or 0 when none is set.
int Step(const std::string &name) {
  g_world->calls.push_back(name);
  if (name == g_world->stopAt) raise(SIGTERM);
  auto it = g_world->results.find(name);
  return it == g_world->results.end() ? 0 : it->second;
}

// Value-initialising the table starts every entry null. UpdaterOpsMissing accepts the result, so
// the assignments below fill every entry that check examines.
UpdaterOps FakeOps() {
  UpdaterOps ops{};
  ops.writeProgress = [](char stage, int32_t value) {
    g_world->progress.push_back(std::string(1, stage) + std::to_string(value));
    return 0;
  };
  ops.upgradeLogTrim = [] { g_world->calls.push_back("trim"); };
  ops.upgradeLogWrite = [](const char *text) { g_world->upgradeLog.push_back(text); };
  ops.system.pathExists = [](const char *path) {
    return std::string(path) == "/initrd" ? g_world->initrd : false;
  };
  ops.checkPackageSize = [](int, PatchVersionInfo *) {
    g_world->cwdAtAnalysis = std::filesystem::current_path().string();
    return Step("analyse");
  };
  // Each version entry writes its own code into *pErr even on success (6, 7, 10), so DiskCheckMode
  // can tell from the exit status which code the driver passed on.
  ops.getSystemVersionInfo = [](const char *root, SystemVersionInfo *, int *pErr) {
    *pErr = 6;
    return Step(std::string("sysver ") + root) == 0 ? 0 : -1;
  };
  ops.getPatchVersionInfo = [](const char *dir, PatchVersionInfo *, int *pErr) {
    g_world->diskCheckPatchDir = dir;
    *pErr = 7;
    return Step("patchver") == 0 ? 0 : -1;
  };
  ops.checkUpgradeVersion = [](const SystemVersionInfo *, const PatchVersionInfo *, int net,
                               int same, int *pErr) {
    *pErr = 10;
    // net and same become the step name's digits, so "checkver 11" means both were 1.
    return Step("checkver " + std::to_string(net) + std::to_string(same)) == 0 ? 0 : -1;
  };
  // The fixed device makes the mount step's name "mount /dev/md0 /tmpRoot".
  ops.diskSysDevicePathGet = [](char *buf, int cb) {
    snprintf(buf, cb, "/dev/md0");
    return Step("devpath");
  };
  ops.mountRootPartition = [](const char *dev, const char *dir) {
    return Step(std::string("mount ") + dev + " " + dir);
  };
  ops.umountRootPartition = [](const char *dir) { return Step(std::string("umount ") + dir); };
  ops.fillPatchFiles = [] { Step("fill"); };
  // configureBootMedia only records its settings and never goes through Step, so it never appears
  // in calls.
  ops.configureBootMedia = [](const UpdaterSettings *s) {
    g_world->configureVolume = s->volumePath;
    g_world->configurePatchDir = s->patchDir;
  };
  // The command string itself is the step name, so results can be keyed on the exact command.
  ops.system.runShell = [](const char *cmd) { return Step(cmd); };
  ops.bootUnlock = [] { return Step("unlock"); };
  ops.bootLock = [] { return Step("lock"); };
  ops.bootInitPatch = [] { return Step("init"); };
  ops.bootBackup = [] { return Step("backup"); };
  ops.bootInstall = [](int reinstall) {
    g_world->installReinstall = reinstall;
    return Step("install");
  };
  ops.bootVerifyPatch = [] { return Step("verify"); };
  ops.bootRestore = [] { return Step("restore"); };
  ops.biosUpgrade = [] { return Step("bios"); };
  ops.system.sleepSeconds = [](unsigned s) { g_world->slept += s; };
  ops.stageUpgradeArchive = [](const UpdaterSettings *, const PatchVersionInfo *) {
    return Step("stage");
  };
  ops.readPreUpgradeBuild = [](const char *file, const char *event, int *prev) {
    *prev = 3000;
    return Step(std::string("preinfo ") + file + " " + event);
  };
  ops.runMainMigrationTable = [](int prev) { return Step("migrate " + std::to_string(prev)); };
  ops.runConfigurationMode = [](const char *event, const char *file) {
    g_world->configEvent = event;
    g_world->configFile = file;
    return Step("configmode");
  };
  ops.system.removeTree = [](const char *path) {
    g_world->removed = path;
    return Step("rm");
  };
  return ops;
}

class DriverTest : public ::testing::Test {
 protected:
  // The patch directory is canonicalised because the driver changes into it, and the current_path
  // seen during analysis is compared with this string.
  void SetUp() override {
    g_world = &world_;
    start_ = std::filesystem::current_path();
    patchDir_ = std::filesystem::canonical(dir_.path()).string() + "/patch";
    std::filesystem::create_directory(patchDir_);
  }
  // First checks that the run returned to the start directory, then forces it back anyway, so one
  // failing test cannot move later tests elsewhere.
  void TearDown() override {
    EXPECT_EQ(std::filesystem::current_path(), start_) << "the start directory is re-entered";
    std::filesystem::current_path(start_);
    g_world = nullptr;
  }

  // args[0] is the program path from which the driver takes the patch directory; by default it is
  // "updater" inside patchDir_. The argv pointers point into args, which outlives UpdaterMain, and
  // each run gets a new table.
  int Run(Strings args, const std::string &program = "") {
    args.insert(args.begin(), program.empty() ? patchDir_ + "/updater" : program);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    UpdaterOps ops = FakeOps();
    return UpdaterMain(static_cast<int>(args.size()), argv.data(), &ops);
  }

  bool Called(const std::string &name) const {
    return std::find(world_.calls.begin(), world_.calls.end(), name) != world_.calls.end();
  }
  bool Logged(const std::string &text) const {
    return std::any_of(log_.Lines().begin(), log_.Lines().end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
  }
  // An empty string when nothing was recorded, so a comparison fails instead of reading past the
  // end.
  std::string LastProgress() const { return world_.progress.empty() ? "" : world_.progress.back(); }

  World world_;
  hmx::test::TempDir dir_;
  hmx::test::LogCapture log_;
  std::filesystem::path start_;
  std::string patchDir_;
};

// A successful default run records stages A, P and C in that order, ending with R0 twice.
const Strings kSuccessRecords = {"A0",  "A10", "A100", "P0", "P10",  "P30", "P40", "P60",
                                 "P70", "P80", "P100", "C0", "C100", "R0",  "R0"};

// The volume defaults to /volume1; the backup folder zovab@ckup under it is removed last, and
// install is asked for a normal, not a reinstall, run.
TEST_F(DriverTest, SuccessfulUpgradeRunsEveryStepInOrder) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(world_.progress, kSuccessRecords);
  EXPECT_EQ(world_.calls, (Strings{"trim", "fill", "analyse", "unlock", "init", "backup", "install",
                                   "verify", "lock", "bios", "stage",
                                   "preinfo /etc.defaults/VERSION all", "migrate 3000", "rm"}));
  EXPECT_EQ(world_.cwdAtAnalysis, patchDir_);
  EXPECT_EQ(world_.configurePatchDir, patchDir_);
  EXPECT_EQ(world_.configureVolume, "/volume1");
  EXPECT_EQ(world_.removed, "/volume1/zovab@ckup");
  EXPECT_EQ(world_.installReinstall, 0);
  EXPECT_EQ(world_.upgradeLog, (Strings{"Start of the update...",
                                        "Congratulation!! The update has been completed!!"}));
  EXPECT_TRUE(Logged("updater:"));
  EXPECT_TRUE(Logged("Start of the updater..."));
  EXPECT_TRUE(Logged("This is X86 platform"));
  EXPECT_TRUE(Logged("The ZovaBoot partitions exist."));
  EXPECT_TRUE(Logged("Skip bootloader update, no uboot_do_upd.sh exists"));
  EXPECT_TRUE(Logged("Congratulation!! The update has been completed!!"));
}

// One step fails: the final record, the exit status, and what the run did after it.
struct FailureCase {
  const char *name;
  std::map<std::string, int> results;
  const char *finalRecord;
  int status;
  bool restored;    // UPDTBootRestore ran
  bool removed;     // the backup folder was removed
  const char *log;  // the line that tells why
};

class DriverFailure : public DriverTest, public ::testing::WithParamInterface<FailureCase> {};

// The upgrade log's last line must carry the same status as the exit code, and no R0 may appear.
TEST_P(DriverFailure, EndsWithItsCodeAndStage) {
  const FailureCase &c = GetParam();
  world_.results = c.results;
  EXPECT_EQ(Run({}), c.status);
  EXPECT_EQ(LastProgress(), c.finalRecord);
  EXPECT_EQ(Called("restore"), c.restored);
  EXPECT_EQ(!world_.removed.empty(), c.removed);
  EXPECT_TRUE(Logged(c.log)) << c.log;
  char failed[64];
  snprintf(failed, sizeof(failed), "Failed to accomplish the update! (errno = %d)", c.status);
  EXPECT_EQ(world_.upgradeLog.back(), failed);
  EXPECT_TRUE(Logged(failed));
  // No completion after a failure.
  EXPECT_EQ(std::count(world_.progress.begin(), world_.progress.end(), "R0"), 0);
}

// A step that returns -1 maps to a fixed code (unlock 21, init 19, backup 15, install 16, verify
// and bios 21, staging 26), while analysis passes its own 10 through. Restore runs from install
// on, but the backup folder is removed only from verification on. The last argument names each
// instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Steps, DriverFailure,
    ::testing::Values(
        FailureCase{
            "Analysis", {{"analyse", 10}}, "A-10", 10, false, false, "fail to analyze, error = 10"},
        FailureCase{
            "Unlock", {{"unlock", -1}}, "P-21", 21, false, false, "fail to unlock boot partition"},
        FailureCase{
            "Init", {{"init", -1}}, "P-19", 19, false, false, "fail to initialize patch info"},
        FailureCase{
            "Backup", {{"backup", -1}}, "P-15", 15, false, false, "failed to backup images"},
        FailureCase{
            "Install", {{"install", -1}}, "P-16", 16, true, false, "failed to install images"},
        FailureCase{"Verify", {{"verify", -1}}, "P-21", 21, true, true, "failed to verify images"},
        FailureCase{"Bios", {{"bios", -1}}, "P-21", 21, true, true, "fail to upgrade BIOS"},
        FailureCase{"Staging", {{"stage", -1}}, "C-26", 26, true, true, "Failed to accomplish"},
        FailureCase{"RollbackUnlock",
                    {{"verify", -1}, {"unlock", 0}, {"restore", 0}},
                    "P-21",
                    21,
                    true,
                    true,
                    "failed to verify images"}),
    [](const auto &p) { return std::string(p.param.name); });

// SIGTERM during a step: the run stops before the next one, puts the old images back once they
// may have been replaced, and ends with code 14 where it stopped. The signal's action is put back.
TEST_F(DriverTest, AStopSignalEndsTheRunAtTheNextStepWithTheOldImages) {
  struct Case {
    const char *step;
    const char *finalRecord;
    bool restored;
    const char *lastStep;  // the last step that ran before the clean-up
  };
  const Case cases[] = {
      {"analyse", "A-14", false, "analyse"}, {"unlock", "P-14", false, "lock"},
      {"backup", "P-14", false, "lock"},     {"install", "P-14", true, "lock"},
      {"bios", "P-14", true, "lock"},        {"stage", "C-14", true, "lock"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    // Assigning a new World keeps g_world valid, because it still points at world_.
    world_ = World{};
    world_.stopAt = c.step;
    // Stopping during staging makes staging itself fail, as the end of the compression would.
    world_.results["stage"] = std::string(c.step) == "stage" ? -1 : 0;  // xz was ended
    // Every stop ends with 14. Before install the run still locks and ends there; once install has
    // started it restores and removes the backup folder last, and migration never runs.
    EXPECT_EQ(Run({}), 14);
    EXPECT_EQ(UpdaterStopSignal(), SIGTERM);
    EXPECT_EQ(LastProgress(), c.finalRecord);
    EXPECT_EQ(Called("restore"), c.restored);
    EXPECT_EQ(world_.removed.empty(), !c.restored);
    EXPECT_FALSE(Called("migrate 3000"));
    EXPECT_EQ(world_.calls.back(), c.restored ? "rm" : c.lastStep);
    EXPECT_EQ(world_.upgradeLog.back(), "Failed to accomplish the update! (errno = 14)");
    EXPECT_TRUE(Logged("stopped by signal 15"));
  }
  // After the runs, SIGTERM must be back at its default action, so the driver's handler does not
  // outlive UpdaterMain.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Too late to stop: after the staging the run completes, and says so.
  world_ = World{};
  // A signal raised during migration, after staging, does not change the result: the run records
  // the full success sequence and logs that the update was completed.
  world_.stopAt = "migrate 3000";
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(world_.progress, kSuccessRecords);
  EXPECT_TRUE(Logged("signal 15 came after the staging: the update was completed"));
}

// Every entry of the table is required: a table with an empty one is refused before anything
// runs, whichever entry it is.
TEST_F(DriverTest, ATableWithAnEmptyEntryIsRefusedBeforeAnythingRuns) {
  UpdaterOps complete = FakeOps();
  // UpdaterOpsMissing returns null for a complete table, "table" for a null pointer, otherwise the
  // name of an empty entry.
  EXPECT_EQ(UpdaterOpsMissing(&complete), nullptr);
  EXPECT_STREQ(UpdaterOpsMissing(nullptr), "table");
  struct Hole {
    const char *name;
    void (*clear)(UpdaterOps &);
  } holes[] = {
      {"removeTree", [](UpdaterOps &o) { o.system.removeTree = nullptr; }},
      {"writeProgress", [](UpdaterOps &o) { o.writeProgress = nullptr; }},
      {"bootLock", [](UpdaterOps &o) { o.bootLock = nullptr; }},
      {"runConfigurationMode", [](UpdaterOps &o) { o.runConfigurationMode = nullptr; }},
  };
  // For each hole, UpdaterMain returns -1 before any entry is called, so neither calls nor
  // progress grow.
  for (const Hole &h : holes) {
    UpdaterOps ops = FakeOps();
    h.clear(ops);
    EXPECT_STREQ(UpdaterOpsMissing(&ops), h.name);
    std::string program = patchDir_ + "/updater";
    char *argv[] = {program.data(), nullptr};
    EXPECT_EQ(UpdaterMain(1, argv, &ops), -1) << h.name;
    EXPECT_TRUE(world_.calls.empty()) << h.name;
    EXPECT_TRUE(world_.progress.empty()) << h.name;
    EXPECT_TRUE(Logged(std::string("the operation table has no ") + h.name)) << h.name;
  }
}

// After analysis fails with 12, progress stops at A-12 and nothing later runs. After install
// fails, the run restores and locks, and verify is never reached.
TEST_F(DriverTest, StepsAfterAFailureDoNotRun) {
  world_.results = {{"analyse", 12}};
  EXPECT_EQ(Run({}), 12);
  EXPECT_EQ(world_.progress, (Strings{"A0", "A10", "A-12"}));
  EXPECT_FALSE(Called("unlock"));

  world_ = World{};
  world_.results = {{"install", -1}};
  EXPECT_EQ(Run({}), 16);
  EXPECT_EQ(world_.calls, (Strings{"trim", "fill", "analyse", "unlock", "init", "backup", "install",
                                   "restore", "lock"}));
}

// Unlock is a plain static function so it fits the table's function pointer; its static counter
// lets only the first call succeed, making the rollback's unlock fail.
TEST_F(DriverTest, RollbackWhoseMountFailsKeepsTheBackupFolder) {
  // The first unlock (of the boot media) works, the rollback's does not.
  struct Once {
    static int Unlock() {
      static int n = 0;
      g_world->calls.push_back("unlock");
      return n++ == 0 ? 0 : -1;
    }
  };
  world_.results = {{"verify", -1}};
  UpdaterOps ops = FakeOps();
  ops.bootUnlock = Once::Unlock;
  std::string program = patchDir_ + "/updater";
  char *argv[] = {program.data(), nullptr};
  EXPECT_EQ(UpdaterMain(1, argv, &ops), 21);
  EXPECT_TRUE(Logged("fail to rollback flash (mount)"));
  EXPECT_FALSE(Called("restore"));
  EXPECT_TRUE(world_.removed.empty());
  EXPECT_EQ(LastProgress(), "P-21");
}

TEST_F(DriverTest, RollbackRestoresAndLocksAfterAFailedVerification) {
  // A removal result of 1 is logged, but the exit code stays the verification's 21. The rollback
  // unlocks again, restores and locks before removing.
  world_.results = {{"verify", -1}, {"rm", 1}};
  EXPECT_EQ(Run({}), 21);
  EXPECT_EQ(world_.calls, (Strings{"trim", "fill", "analyse", "unlock", "init", "backup", "install",
                                   "verify", "lock", "unlock", "restore", "lock", "rm"}));
  EXPECT_TRUE(Logged("fail to remove /volume1/zovab@ckup [1]"));
}

TEST_F(DriverTest, FlashedBiosPausesFiveSeconds) {
  // A bios result of 1 is not a failure: the run pauses 5 seconds and inserts P90 between P80 and
  // P100.
  world_.results = {{"bios", 1}};
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(world_.slept, 5u);
  auto it = std::find(world_.progress.begin(), world_.progress.end(), "P90");
  ASSERT_NE(it, world_.progress.end());
  EXPECT_EQ(*(it - 1), "P80");
  EXPECT_EQ(*(it + 1), "P100");
}

TEST_F(DriverTest, UnreadablePreUpgradeVersionSkipsTheCompletionButSucceeds) {
  // With the pre-upgrade version unreadable, C0 is recorded twice in place of C100 R0 R0,
  // migration is skipped and the backup folder is still removed.
  world_.results = {{"preinfo /etc.defaults/VERSION all", -1}};
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(world_.progress, (Strings{"A0", "A10", "A100", "P0", "P10", "P30", "P40", "P60", "P70",
                                      "P80", "P100", "C0", "C0"}));
  EXPECT_FALSE(Called("migrate 3000"));
  EXPECT_EQ(world_.removed, "/volume1/zovab@ckup");
}

TEST_F(DriverTest, FailedMigrationStillCompletes) {
  // A failed migration is only logged, with its message text matched exactly as the driver writes
  // it.
  world_.results = {{"migrate 3000", -1}};
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(world_.progress, kSuccessRecords);
  EXPECT_TRUE(Logged("faile to do config update"));
}

TEST_F(DriverTest, BootLoaderScriptRunsThroughTheShell) {
  // The script only has to exist in the patch directory. 3 << 8 is the wait status of an exit with
  // code 3, and it is accepted; only runShell's own -1 fails the run with 19 before unlocking.
  hmx::test::WriteFile(patchDir_ + "/uboot_do_upd.sh", "exit 3\n");
  world_.results = {{"/bin/sh uboot_do_upd.sh", 3 << 8}};
  EXPECT_EQ(Run({}), 0) << "the script's own status is not examined";
  EXPECT_TRUE(Called("/bin/sh uboot_do_upd.sh"));

  world_ = World{};
  world_.results = {{"/bin/sh uboot_do_upd.sh", -1}};
  EXPECT_EQ(Run({}), 19);
  EXPECT_EQ(LastProgress(), "P-19");
  EXPECT_TRUE(Logged("ZOVARedBootUpdCheckAndApply("));
  EXPECT_TRUE(Logged(":Execute /bin/sh uboot_do_upd.sh Error"));
  EXPECT_TRUE(Logged("fail to check if the uboot update is needed"));
  EXPECT_FALSE(Called("unlock"));
}

TEST_F(DriverTest, GroupModeReplacesBootImagesOnly) {
  // -g skips analysis, backup, verification, staging and migration, so A100, P40 and P70 are
  // absent. -v moves the backup folder to the given volume.
  EXPECT_EQ(Run({"-g", "-v", "/volume2"}), 0);
  EXPECT_EQ(world_.calls,
            (Strings{"trim", "fill", "unlock", "init", "install", "lock", "bios", "rm"}));
  EXPECT_EQ(world_.progress, (Strings{"A0", "A10", "P0", "P10", "P30", "P60", "P80", "P100", "C0",
                                      "C100", "R0", "R0"}));
  EXPECT_EQ(world_.removed, "/volume2/zovab@ckup");

  world_ = World{};
  world_.results = {{"bios", -1}};
  // A bios failure in group mode returns 21 without a restore, yet the backup folder under the
  // default volume is still removed.
  EXPECT_EQ(Run({"-g"}), 21);
  EXPECT_FALSE(Called("restore")) << "no rollback in group mode";
  EXPECT_EQ(world_.removed, "/volume1/zovab@ckup");
}

TEST_F(DriverTest, ReinstallModeSkipsAnalysisVerificationAndStaging) {
  // -r takes the volume as its own value and makes install run with reinstall set to 1.
  EXPECT_EQ(Run({"-r", "/volume3"}), 0);
  EXPECT_EQ(world_.calls,
            (Strings{"trim", "fill", "unlock", "init", "backup", "install", "lock", "bios",
                     "preinfo /etc.defaults/VERSION all", "migrate 3000", "rm"}));
  EXPECT_EQ(world_.installReinstall, 1);
  EXPECT_EQ(world_.removed, "/volume3/zovab@ckup");
}

TEST_F(DriverTest, NetworkInstallSkipsTheConfigurationMigration) {
  // With /initrd absent, migration is skipped but the progress records are unchanged.
  world_.initrd = false;
  EXPECT_EQ(Run({}), 0);
  EXPECT_FALSE(Called("preinfo /etc.defaults/VERSION all"));
  EXPECT_EQ(world_.progress, kSuccessRecords);
}

TEST_F(DriverTest, PatchDirectoryRules) {
  // Without a "/" in the program path: "upd@te" on the upgrade volume (absent here).
  EXPECT_EQ(Run({"-v", dir_.path()}, "updater"), 3);
  EXPECT_TRUE(Logged("fail to chdir, errno = 2"));
  EXPECT_EQ(LastProgress(), "A-3");

  std::filesystem::create_directory(dir_.Path("upd@te"));
  world_ = World{};
  EXPECT_EQ(Run({"-v", dir_.path()}, "updater"), 0);
  EXPECT_EQ(world_.cwdAtAnalysis, std::filesystem::canonical(dir_.Path("upd@te")).string());

  // "/updater": the patch directory is the empty name.
  world_ = World{};
  // "/updater" leaves an empty directory name, which also ends with 3 before analysis.
  EXPECT_EQ(Run({}, "/updater"), 3);
  EXPECT_FALSE(Called("analyse"));
}

TEST_F(DriverTest, PatchDirectoryLongerThan255IsRefused) {
  std::string deep = patchDir_;
  while (deep.size() <= 300) deep += "/" + std::string(60, 'd');
  std::filesystem::create_directories(deep);
  EXPECT_EQ(Run({}, deep + "/updater"), 3);
  EXPECT_TRUE(Logged("patch directory is longer than 255 characters"));
  EXPECT_EQ(world_.progress, (Strings{"A0", "A-3"}));

  // Exactly 255 characters is accepted.
  std::string edge = patchDir_ + "/";
  // Pads patchDir_ + "/" to exactly 255 characters, the largest length accepted.
  edge += std::string(255 - edge.size(), 'e');
  ASSERT_EQ(edge.size(), 255u);
  std::filesystem::create_directories(edge);
  world_ = World{};
  EXPECT_EQ(Run({}, edge + "/updater"), 0);
  EXPECT_EQ(world_.cwdAtAnalysis, edge);
}

TEST_F(DriverTest, HelpAndBadOptions) {
  testing::internal::CaptureStdout();
  // With -h first, the unknown -q after it does not fail the run. The help text has 8 lines, and
  // nothing after the start record runs.
  EXPECT_EQ(Run({"-h", "-q"}), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n -d: specify an upd@ter path and check version of system on disk.\n"),
            std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
  EXPECT_EQ(world_.progress, (Strings{"A0"}));
  EXPECT_EQ(world_.upgradeLog, (Strings{"Start of the update..."}));
  EXPECT_FALSE(Called("fill"));

  // -q is unknown, -v lacks its value and -p is given without one; each returns -1 and logs "[?]".
  const Strings bad[] = {{"-q"}, {"-v"}, {"-g", "-p"}};
  for (const auto &args : bad) {
    world_ = World{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(args), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged("updater: invalid option [?]"));
    EXPECT_EQ(world_.progress, (Strings{"A0"}));
  }
}

TEST_F(DriverTest, ConfigurationMode) {
  world_.results = {{"configmode", -1}};
  // The configuration step's -1 becomes the exit code, and without -p the version file passed on
  // is the empty string.
  EXPECT_EQ(Run({"-c", "before_service_start"}), -1);
  EXPECT_EQ(world_.configEvent, "before_service_start");
  EXPECT_EQ(world_.configFile, "") << "without -p the version file is the empty path";
  EXPECT_EQ(world_.progress, (Strings{"A0"}));

  world_ = World{};
  EXPECT_EQ(Run({"-c", "before_network_start", "-p", "/tmp/VERSION"}), 0);
  EXPECT_EQ(world_.configEvent, "before_network_start");
  EXPECT_EQ(world_.configFile, "/tmp/VERSION");
  // Configuration mode runs only the log trim and the configuration step.
  EXPECT_EQ(world_.calls, (Strings{"trim", "configmode"}));
}

TEST_F(DriverTest, DiskCheckMode) {
  struct Case {
    std::map<std::string, int> results;
    int status;
  };
  // Mount and device-path failures give 5, a failing system version still gives 0, and the other
  // two failures return the codes their entries put in *pErr (7, 10).
  const Case cases[] = {
      {{}, 0},
      {{{"mount /dev/md0 /tmpRoot", 32}}, 5},
      {{{"devpath", -1}}, 5},
      {{{"sysver /tmpRoot", -1}}, 0},
      {{{"patchver", -1}}, 7},
      {{{"checkver 11", -1}}, 10},
  };
  for (const Case &c : cases) {
    world_ = World{};
    world_.initrd = false;
    world_.results = c.results;
    EXPECT_EQ(Run({"-c", "all", "-d", "/volume1/patch"}), c.status);
    // Every case, including a failed mount, ends by unmounting /tmpRoot.
    EXPECT_EQ(world_.calls.back(), "umount /tmpRoot");
    EXPECT_FALSE(Called("configmode"));
  }
  EXPECT_TRUE(Logged("fail to mount root partition at /tmpRoot"));
  EXPECT_EQ(world_.diskCheckPatchDir, "/volume1/patch");

  // On a running system nothing is mounted.
  world_ = World{};
  // With /initrd present, -d is refused with -1 after only the trim.
  EXPECT_EQ(Run({"-d", "/volume1/patch"}), -1);
  EXPECT_TRUE(Logged("Bad parameters: is network install: 0"));
  EXPECT_EQ(world_.calls, (Strings{"trim"}));
}

TEST_F(DriverTest, TheLastVolumeOptionWins) {
  // -v and -r both set the volume, so the last one given is used.
  EXPECT_EQ(Run({"-g", "-v", "/volume2", "-r", "/volume3", "-v", "/volume4"}), 0);
  EXPECT_EQ(world_.removed, "/volume4/zovab@ckup");
}

// A value longer than its buffer is refused before any mode runs, never cut: a cut volume path
// would stage and remove in another folder.
TEST_F(DriverTest, ValuesThatDoNotFitAreRefused) {
  const std::string vol31 = "/" + std::string(30, 'v');
  const std::string file127 = "/" + std::string(126, 'f');
  const std::string event63(63, 'e');
  struct Case {
    Strings args;
    char option;  // the refused option, 0: accepted
    int limit;
  };
  // vol31, file127 and event63 are exactly 31, 127 and 63 characters long, the largest values
  // accepted; one character more is refused.
  const Case cases[] = {
      {{"-g", "-v", vol31 + "x"}, 'v', 31},
      {{"-r", vol31 + "/sub"}, 'r', 31},
      {{"-d", vol31 + "x"}, 'd', 31},
      {{"-c", "all", "-p", file127 + "x"}, 'p', 127},
      {{"-c", event63 + "e"}, 'c', 63},
      // A refused value ends the parse: -h after it is not read.
      {{"-v", vol31 + "x", "-h"}, 'v', 31},
      // Values that just fit.
      {{"-g", "-v", vol31}, 0, 0},
      {{"-c", event63, "-p", file127}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    world_ = World{};
    // Counting the lines logged before the run lets the check below look only at this run's lines.
    const size_t logged = log_.Lines().size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = Run(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.option == 0) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string limit = std::to_string(c.limit);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "");
    // The error text must start stderr, and exactly one matching log line must be written.
    EXPECT_EQ(err.rfind(std::string("updater: the value of -") + c.option + " is longer than " +
                            limit + " characters: ",
                        0),
              0u)
        << err;
    const Strings lines(log_.Lines().begin() + static_cast<long>(logged), log_.Lines().end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) {
                              return l.find(std::string("updater: value of option [") + c.option +
                                            "] is longer than " + limit + " characters") !=
                                     std::string::npos;
                            }),
              1);
    // Nothing but the start of every run.
    EXPECT_EQ(world_.calls, (Strings{"trim"}));
    EXPECT_EQ(world_.progress, (Strings{"A0"}));
  }
  // world_ is reset at the top of each pass, so these values come from the last case, which was
  // accepted.
  EXPECT_EQ(world_.configEvent, event63);
  EXPECT_EQ(world_.configFile, file127);
}

}  // namespace
