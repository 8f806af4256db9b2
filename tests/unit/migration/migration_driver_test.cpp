// The migration driver on this machine: reading the pre-upgrade information, walking tables of
// recording steps, and which entries of the real tables apply. No real step runs here (they
// change /etc): the steps themselves are tested in the appliance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configupdate/configupdate.h"
#include "test_util.h"

namespace {

using hmx::test::LogCapture;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// A message without its "source:line " prefix.
std::string Text(const std::string &message) {
  // Only the text up to the first space is cut, so "x.c:12 bad parameters" gives "bad parameters",
  // and a message with no space comes back whole.
  auto space = message.find(' ');
  return space == std::string::npos ? message : message.substr(space + 1);
}

// Strips the prefix of every captured line and keeps their order, so a test can compare the whole
// log as one vector.
std::vector<std::string> Texts(const LogCapture &log) {
  std::vector<std::string> texts;
  for (const auto &line : log.Lines()) texts.push_back(Text(line));
  return texts;
}

// The build is read from its leading digits, so "3790beta" gives 3790 and "0042" gives 42, with
// the zeros read as decimal. A missing or empty smallfixnumber gives -1. Digits then text gives
// the digits, so "7x" is 7, and text with no leading digit gives 0, as "abc" does.
TEST(ReadPreUpgradeInfo, ReadsBuildAndSmallFixAndEvent) {
  TempDir dir;
  struct Case {
    const char *file;
    int build;
    int smallfix;
  };
  const Case cases[] = {
      {"majorversion=\"4\"\nbuildnumber=\"3790\"\nsmallfixnumber=\"2\"\n", 3790, 2},
      {"buildnumber=\"3790\"\n", 3790, -1},                            // no smallfixnumber
      {"buildnumber=\"3790\"\nsmallfixnumber=\"\"\n", 3790, -1},       // empty
      {"buildnumber=\"3790\"\nsmallfixnumber=\n", 3790, -1},           // key without value
      {"buildnumber=\"3790beta\"\nsmallfixnumber=\"7x\"\n", 3790, 7},  // digits then text
      {"buildnumber=2100\nsmallfixnumber=abc\n", 2100, 0},
      {"buildnumber=\"0042\"\n", 42, -1},
  };
  for (const Case &c : cases) {
    // The file contents name the failing case in the output.
    SCOPED_TRACE(c.file);
    WriteFile(dir.Path("VERSION"), c.file);
    LogCapture log;
    // Zero-initialised, so a field the reader never sets would show as 0 and fail the comparison.
    PreUpgradeInfo info{};
    ASSERT_EQ(ReadPreUpgradeInfo(dir.Path("VERSION").c_str(), "before_service_start", &info), 0);
    EXPECT_EQ(info.hmxversion, c.build);
    EXPECT_EQ(info.smallfixnumber, c.smallfix);
    EXPECT_EQ(info.event, MIGRATION_EVENT_BEFORE_SERVICE_START);
    // A successful read logs exactly one line, and rfind(prefix, 0) == 0 is a starts-with test on
    // its "libconfigupdate:" prefix.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("libconfigupdate:", 0), 0u) << log.Lines()[0];
    EXPECT_EQ(Text(log.Lines()[0]),
              "Original info before upgrade, hmxversion: " + std::to_string(c.build) +
                  ", smallfixnumber: " + std::to_string(c.smallfix) +
                  ", event: before_service_start");
  }
}

// One VERSION file serves every case. Each name must map to its event, and MigrationEventName must
// give back the same spelling, so names and events round-trip.
TEST(ReadPreUpgradeInfo, MapsEveryEventName) {
  TempDir dir;
  WriteFile(dir.Path("VERSION"), "buildnumber=\"3790\"\n");
  const std::pair<const char *, MigrationEvent> names[] = {
      {"before_network_start", MIGRATION_EVENT_BEFORE_NETWORK_START},
      {"before_space_assemble", MIGRATION_EVENT_BEFORE_SPACE_ASSEMBLE},
      {"before_scemd_start", MIGRATION_EVENT_BEFORE_SCEMD_START},
      {"before_service_start", MIGRATION_EVENT_BEFORE_SERVICE_START},
      {"all", MIGRATION_EVENT_ALL},
  };
  for (const auto &[name, event] : names) {
    LogCapture log;
    PreUpgradeInfo info{};
    ASSERT_EQ(ReadPreUpgradeInfo(dir.Path("VERSION").c_str(), name, &info), 0) << name;
    EXPECT_EQ(info.event, event) << name;
    EXPECT_STREQ(MigrationEventName(event), name);
  }
}

// Event names match only exactly: a different case, a trailing space or an empty name is refused.
// The build is refused when the file or key is missing, the value is empty or commented out, the
// value does not start with a digit, the value is 0, or the value is too large for an int, as
// 99999999999 is. Each refusal returns -1 with exactly one message.
TEST(ReadPreUpgradeInfo, RefusesBadInput) {
  TempDir dir;
  const std::string good = dir.Path("VERSION");
  WriteFile(good, "buildnumber=\"3790\"\n");
  const std::string path = dir.Path("bad");
  constexpr const char *kGood = "buildnumber=\"3790\"\n";
  struct Case {
    const char *file;  // contents of "bad"; null: no such file
    const char *event;
    std::string message;
  };
  const Case cases[] = {
      {kGood, "Before_service_start", "bad parameters: Before_service_start"},
      {kGood, "before_service_start ", "bad parameters: before_service_start "},
      {kGood, "", "bad parameters: "},
      {kGood, "ALL", "bad parameters: ALL"},
      {nullptr, "before_service_start", "failed to get buildnumber from " + path},
      {"smallfixnumber=\"1\"\n", "all", "failed to get buildnumber from " + path},
      {"buildnumber=\"\"\n", "all", "failed to get buildnumber from " + path},
      {"buildnumber=\n", "all", "failed to get buildnumber from " + path},
      {"#buildnumber=3790\n", "all", "failed to get buildnumber from " + path},
      {"buildnumber=\"0\"\n", "all", "bad original version number: 0, event: all"},
      {"buildnumber=\"beta3790\"\n", "all", "bad original version number: beta3790, event: all"},
      {"buildnumber=\"-5\"\n", "all", "bad original version number: -5, event: all"},
      {"buildnumber=\"99999999999\"\n", "all",
       "bad original version number: 99999999999, event: all"},
      {"buildnumber=\"1234567890123456789012345678901234567890123456789012345678901234\"\n", "all",
       "failed to get buildnumber from " + path},  // does not fit its 64-byte buffer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Deletes the previous case's file, so the case with a null file finds nothing to read.
    std::remove(path.c_str());
    if (c.file != nullptr) WriteFile(path, c.file);
    LogCapture log;
    // The fields start non-zero, but only the result and the log are checked here.
    PreUpgradeInfo info{123, 456, MIGRATION_EVENT_ALL};
    EXPECT_EQ(ReadPreUpgradeInfo(path.c_str(), c.event, &info), -1);
    EXPECT_EQ(Texts(log), std::vector<std::string>{c.message});
  }

  // A null path, event or output each fail with the bare "bad parameters" and no detail.
  LogCapture log;
  PreUpgradeInfo info{};
  EXPECT_EQ(ReadPreUpgradeInfo(nullptr, "all", &info), -1);
  EXPECT_EQ(ReadPreUpgradeInfo(good.c_str(), nullptr, &info), -1);
  EXPECT_EQ(ReadPreUpgradeInfo(good.c_str(), "all", nullptr), -1);
  EXPECT_EQ(Texts(log), std::vector<std::string>(3, "bad parameters"));
}

// A table of recording steps.
std::vector<std::string> g_ran;
// Each N is a distinct function, so the order of entries in g_ran shows which entries ran. Step
// records "S"+N and returns 0; Failing records "F"+N and returns -1.
template <int N>
int Step() {
  g_ran.push_back("S" + std::to_string(N));
  return 0;
}
template <int N>
int Failing() {
  g_ran.push_back("F" + std::to_string(N));
  return -1;
}

// Entries are {build, routine, event}. The cases show that an entry runs when its event matches or
// the event asked for is ALL, and its build is 0 or at least the previous build. Only entries with
// a non-zero build are logged. Trace for prev 3199 with event 4: S1 (build 0), S2 (3199 >= 3199),
// S6 and S7 run; S3 is skipped because 3134 < 3199. 0xFFFFFFFF is logged as -1, and Step<8> after
// the null routine never runs.
TEST(RunMigrationTable, RunsApplicableEntriesInTableOrderAndLogs) {
  const MigrationEntry table[] = {
      {0, Step<1>, 4},           {3199, Step<2>, 4}, {3134, Step<3>, 4},
      {3738, Step<4>, 1},        {0, Step<5>, 1},    {3790, Step<6>, 4},
      {0xFFFFFFFFu, Step<7>, 4}, {0, nullptr, 5},    {0, Step<8>, 4},  // after the terminator
  };
  struct Case {
    int prev;
    MigrationEvent event;
    std::vector<std::string> ran;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {3199,
       MIGRATION_EVENT_BEFORE_SERVICE_START,
       {"S1", "S2", "S6", "S7"},
       {"update config for version: 3199", "update config for version: 3790",
        "update config for version: -1"}},
      {3790,
       MIGRATION_EVENT_BEFORE_SERVICE_START,  // an equal build runs
       {"S1", "S6", "S7"},
       {"update config for version: 3790", "update config for version: -1"}},
      {3000,
       MIGRATION_EVENT_BEFORE_NETWORK_START,
       {"S4", "S5"},
       {"update config for version: 3738"}},
      {3000,
       MIGRATION_EVENT_ALL,
       {"S1", "S2", "S3", "S4", "S5", "S6", "S7"},
       {"update config for version: 3199", "update config for version: 3134",
        "update config for version: 3738", "update config for version: 3790",
        "update config for version: -1"}},
      {3000, MIGRATION_EVENT_BEFORE_SCEMD_START, {}, {}},
      // Builds compare unsigned: a previous build beyond every entry skips all but build 0.
      {-1, MIGRATION_EVENT_ALL, {"S1", "S5", "S7"}, {"update config for version: -1"}},
  };
  for (const Case &c : cases) {
    // Names the previous build and the event of the failing case.
    SCOPED_TRACE(std::to_string(c.prev) + " event " + std::to_string(c.event));
    // g_ran is shared by every table test and must be emptied before each run.
    g_ran.clear();
    LogCapture log;
    EXPECT_EQ(RunMigrationTable(c.prev, c.event, table), 0);
    EXPECT_EQ(g_ran, c.ran);
    EXPECT_EQ(Texts(log), c.log);
  }
}

// With prev 3400, every step still runs after a failure, and the result is -1 when any step
// failed. F3 is logged as applying before its failure is logged.
TEST(RunMigrationTable, AFailingStepIsLoggedAndTheRestStillRuns) {
  const MigrationEntry table[] = {
      {0, Step<1>, 4},    {0, Failing<2>, 4}, {3500, Failing<3>, 4},
      {3600, Step<4>, 4}, {0, Step<5>, 4},    {0, nullptr, 5},
  };
  g_ran.clear();
  LogCapture log;
  EXPECT_EQ(RunMigrationTable(3400, MIGRATION_EVENT_BEFORE_SERVICE_START, table), -1);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"S1", "F2", "F3", "S4", "S5"}));
  // Build-0 failures name the previous build, others the entry's build.
  EXPECT_EQ(Texts(log),
            (std::vector<std::string>{"failed to update config for version: 3400",
                                      "update config for version: 3500", "failed to exec 3500",
                                      "update config for version: 3600"}));

  // A table holding only the terminator runs nothing and succeeds; a null table fails.
  const MigrationEntry empty[] = {{0, nullptr, 5}};
  EXPECT_EQ(RunMigrationTable(3400, MIGRATION_EVENT_ALL, empty), 0);
  EXPECT_EQ(RunMigrationTable(3400, MIGRATION_EVENT_ALL, nullptr), -1);
}

// Names of the entries of a real table that apply, in order.
std::vector<std::string> Plan(const MigrationEntry *table, int prev, MigrationEvent event) {
  std::vector<std::string> names;
  // Stops at the first null routine, as the driver does, and asks MigrationEntryApplies, so the
  // plan shows the selection without running any step.
  for (; table->routine != nullptr; ++table)
    if (MigrationEntryApplies(table, prev, event))
      names.push_back(MigrationRoutineName(table->routine));
  return names;
}

using Names = std::vector<std::string>;

// For both real tables, every entry must name its routine and its event, and no entry may use ALL.
// The terminator must carry build 0 and event ALL.
TEST(MigrationTables, EndWithTheTerminatorAndNameEveryRoutine) {
  for (const MigrationEntry *table : {g_MainMigrationTable, g_CheckMigrationTable}) {
    const MigrationEntry *e = table;
    for (; e->routine != nullptr; ++e) {
      EXPECT_NE(MigrationRoutineName(e->routine), nullptr);
      EXPECT_NE(MigrationEventName(e->event), nullptr);
      EXPECT_NE(e->event, static_cast<uint32_t>(MIGRATION_EVENT_ALL));
    }
    EXPECT_EQ(e->build, 0u);
    EXPECT_EQ(e->event, static_cast<uint32_t>(MIGRATION_EVENT_ALL));
  }
  // Pins where each terminator sits. Adding or removing an entry must update these indices and the
  // count checked in AllRunsEveryApplicableEntryInTableOrder.
  EXPECT_EQ(g_MainMigrationTable[39].routine, nullptr);
  EXPECT_EQ(g_CheckMigrationTable[9].routine, nullptr);
  EXPECT_STREQ(MigrationRoutineName(MigrateNoop), "MigrateNoop");
  EXPECT_EQ(MigrateNoop(), 0);
}

// Pins table index, build, routine name and event for these entries. All of the check-table
// entries listed here have build 0, so the build rule lets them through on every upgrade. Event 1
// puts UpdateHostname and MigrateCheckWirelessConf before network start.
TEST(MigrationTables, ServiceConfigurationEntries) {
  struct Row {
    const MigrationEntry *table;
    int index;
    uint32_t build;
    const char *name;
    uint32_t event;
  };
  const MigrationEntry *main = g_MainMigrationTable;
  const MigrationEntry *check = g_CheckMigrationTable;
  const Row rows[] = {
      {main, 4, 2170, "UpdateSSLInterCert", 4},
      {main, 6, 2177, "UpdateApacheAltPortConf", 4},
      {main, 8, 2198, "UpdateSmbPasswd", 4},
      {main, 11, 2205, "UpdateSmsPassEncrypt", 4},
      {main, 15, 2558, "BackupMailServerConf", 4},
      {main, 18, 2636, "UpdateDDNSConfHeartbeat", 4},
      {main, 21, 3142, "MigrateGuestNetConf", 4},
      {main, 22, 3157, "UpdateNsswitchConf", 4},
      {main, 24, 3174, "AddTftpFirewallService", 4},
      {main, 25, 3186, "UpdateSmbMaxProtocol", 4},
      {main, 29, 3738, "UpdateHostname", 1},
      {main, 31, 3744, "UpdateDDNSConfDNSPod", 4},
      {main, 32, 3763, "UpdateSmsProvider", 4},
      {main, 35, 3768, "UpdateIPsecDirs", 4},
      {main, 36, 3790, "UpdateOpenVPNClientConf", 4},
      {main, 38, 3798, "UpdateDDNSConfPasswd", 4},
      {check, 4, 0, "MigrateCheckWirelessConf", 1},
      {check, 6, 0, "UpdateSmbMaxProtocol", 4},
      {check, 7, 0, "MigrateCheckWinsInterfaces", 4},
  };
  for (const Row &row : rows) {
    const MigrationEntry &entry = row.table[row.index];
    EXPECT_STREQ(MigrationRoutineName(entry.routine), row.name) << row.index;
    EXPECT_EQ(entry.build, row.build) << row.name;
    EXPECT_EQ(entry.event, row.event) << row.name;
  }
}

// The build-0 entries run, plus those with build 3790 or later; UpdateOpenVPNClientConf at 3790
// shows that an equal build is included.
TEST(MigrationTables, PreviousBuild3790BeforeServiceStart) {
  EXPECT_EQ(
      Plan(g_MainMigrationTable, 3790, MIGRATION_EVENT_BEFORE_SERVICE_START),
      (Names{"UpdateUnlinkManUtil", "UpdateUnlinkOldPHPConf", "UpdateCrondConf", "UpdateTimeZone",
             "UpdateOpenVPNClientConf", "UpdateNfsV4Enable", "UpdateDDNSConfPasswd"}));
  EXPECT_EQ(Plan(g_CheckMigrationTable, 3790, MIGRATION_EVENT_BEFORE_SERVICE_START),
            (Names{"MigrateNoop", "MigrateCheckSataDeepSleep", "UpdateSmbMaxProtocol",
                   "MigrateCheckWinsInterfaces"}));
}

TEST(MigrationTables, PreviousBuild3199BeforeServiceStart) {
  EXPECT_EQ(Plan(g_MainMigrationTable, 3199, MIGRATION_EVENT_BEFORE_SERVICE_START),
            (Names{"UpdateUnlinkManUtil", "UpdateUnlinkOldPHPConf", "UpdateCrondConf",
                   "UpdateTimeZone", "UpdateNtpConf", "UpdateBackupSchedules", "ConvertLogFiles",
                   "UpdateAutoUpdateSchedule", "UpdateDDNSConfDNSPod", "UpdateSmsProvider",
                   "UpdateFolderBackupMeta", "UpdateWarningPercent", "UpdateIPsecDirs",
                   "UpdateOpenVPNClientConf", "UpdateNfsV4Enable", "UpdateDDNSConfPasswd"}));
}

// UpdateHostname (3738) applies after 3199 but not after 3739. The check table's network-start
// entries still run because their build rule always lets them through.
TEST(MigrationTables, BeforeNetworkStart) {
  EXPECT_EQ(Plan(g_MainMigrationTable, 3199, MIGRATION_EVENT_BEFORE_NETWORK_START),
            Names{"UpdateHostname"});
  EXPECT_EQ(Plan(g_MainMigrationTable, 3739, MIGRATION_EVENT_BEFORE_NETWORK_START), Names{});
  EXPECT_EQ(Plan(g_CheckMigrationTable, 3739, MIGRATION_EVENT_BEFORE_NETWORK_START),
            (Names{"MigrateCheckInfoMaxLanPort", "MigrateCheckWirelessConf",
                   "MigrateTruncateDpkgStatus"}));
}

// From build 1 every main entry applies, listed in table order rather than build order. From 3798
// only the build-0 entries and the 3798 entry remain.
TEST(MigrationTables, AllRunsEveryApplicableEntryInTableOrder) {
  Names main = Plan(g_MainMigrationTable, 1, MIGRATION_EVENT_ALL);
  ASSERT_EQ(main.size(), 39u);
  EXPECT_EQ(main[19], "UpdateNtpConf");  // 3199 before 3134
  EXPECT_EQ(main[20], "MigrateSmartTasks");
  EXPECT_EQ(main[29], "UpdateHostname");  // 3738 before 3736, event 1
  EXPECT_EQ(main[30], "UpdateAutoUpdateSchedule");
  EXPECT_EQ(
      Plan(g_CheckMigrationTable, 1, MIGRATION_EVENT_ALL),
      (Names{"MigrateSetConfigureToNo", "MigrateNoop", "MigrateCheckInfoMaxLanPort",
             "MigrateCheckDomainConf", "MigrateCheckWirelessConf", "MigrateCheckSataDeepSleep",
             "UpdateSmbMaxProtocol", "MigrateCheckWinsInterfaces", "MigrateTruncateDpkgStatus"}));
  EXPECT_EQ(Plan(g_MainMigrationTable, 3798, MIGRATION_EVENT_ALL),
            (Names{"UpdateUnlinkManUtil", "UpdateUnlinkOldPHPConf", "UpdateCrondConf",
                   "UpdateTimeZone", "UpdateDDNSConfPasswd"}));
}

// Each case fails while reading the version file or the event, before any step, so exactly one
// message is logged.
TEST(RunConfigurationMode, BadEventOrVersionFileRunsNoStep) {
  TempDir dir;
  WriteFile(dir.Path("VERSION"), "buildnumber=\"3790\"\n");
  WriteFile(dir.Path("zero"), "buildnumber=\"0\"\n");
  struct Case {
    const char *event;
    std::string file;
  };
  const Case cases[] = {
      {"before_service_start", ""},  // no -p
      {"before_service_start", dir.Path("missing")},
      {"before_service_start", dir.Path("zero")},
      {"before_service_start ", dir.Path("VERSION")},
      {"BEFORE_SERVICE_START", dir.Path("VERSION")},
      {"", dir.Path("VERSION")},
  };
  for (const Case &c : cases) {
    LogCapture log;
    EXPECT_EQ(RunConfigurationMode(c.event, c.file.c_str()), -1) << c.event << " " << c.file;
    EXPECT_EQ(log.Lines().size(), 1u);  // the reader's complaint, and no step's message
  }
}

}  // namespace
