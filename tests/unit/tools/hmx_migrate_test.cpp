// hmx-migrate, run as a program: the tables it lists, the plans it prints, its usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;

// Holds one run's exit status, or -1 when the shell did not exit normally, plus the whole standard
// output and standard error.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Redirects both streams into files in a fresh TempDir and reads them back after the run. The
// arguments are pasted into a shell command unquoted, so quotes inside them (as in the
// trailing-space event case below) are removed by the shell before the tool sees them.
Result RunTool(const std::string &args) {
  TempDir dir;
  std::string cmd = std::string(HMX_MIGRATE_PROGRAM) + " " + args + " >" + dir.Path("out") + " 2>" +
                    dir.Path("err");
  // std::system returns a wait status, so WIFEXITED separates a normal exit from death by a
  // signal.
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(dir.Path("out")),
          ReadFile(dir.Path("err"))};
}

// The rows of the tables in the output: "number build event routine".
std::vector<std::string> Rows(const std::string &out) {
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, build, event, routine;
    // Lines with fewer than four words are skipped, and words after the fourth are dropped, so a
    // marked row would still look clean here.
    if (!(fields >> number >> build >> event >> routine)) continue;
    // A first word that is not all digits drops headers such as "main migration table (39
    // entries):", which has five words and so passes the check above.
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    rows.push_back(number + " " + build + " " + event + " " + routine);
  }
  return rows;
}

TEST(HmxMigrate, ListPrintsBothTablesInOrder) {
  Result r = RunTool("list");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> rows = Rows(r.out);
  // 39 main entries come first, then 9 check entries. Numbering restarts, so rows[39] is check
  // entry 1.
  ASSERT_EQ(rows.size(), 39u + 9u);
  EXPECT_EQ(rows[0], "1 0 before_service_start UpdateUnlinkManUtil");
  EXPECT_EQ(rows[19], "20 3199 before_service_start UpdateNtpConf");
  // Build 3134 follows 3199: list keeps table order and does not sort by build.
  EXPECT_EQ(rows[20], "21 3134 before_service_start MigrateSmartTasks");
  EXPECT_EQ(rows[29], "30 3738 before_network_start UpdateHostname");
  EXPECT_EQ(rows[38], "39 3798 before_service_start UpdateDDNSConfPasswd");
  EXPECT_EQ(rows[39], "1 0 before_space_assemble MigrateSetConfigureToNo");
  EXPECT_EQ(rows[47], "9 0 before_network_start MigrateTruncateDpkgStatus");
  EXPECT_NE(r.out.find("main migration table (39 entries):"), std::string::npos);
  EXPECT_NE(r.out.find("check migration table (9 entries):"), std::string::npos);
}

TEST(HmxMigrate, EveryEntryIsARealStep) {
  // Both tables hold only steps that convert: list and plan show each entry by its routine's
  // name and nothing else.
  for (const char *args : {"list", "plan --from-build 1 --event all"}) {
    Result r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Rows(r.out).size(), 48u) << args;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      // Applies the same digit filter as Rows, but counts every word on the line, so a fifth word
      // such as a mark fails the size check.
      if (words.empty() || words[0].find_first_not_of("0123456789") != std::string::npos) continue;
      EXPECT_EQ(words.size(), 4u) << line;  // number, build, event, routine: no mark
      EXPECT_EQ(line.find('?'), std::string::npos) << line;
    }
  }
  EXPECT_EQ(RunTool("--help").out.find("placeholder"), std::string::npos);
}

TEST(HmxMigrate, PlanPrintsTheEntriesThatRun) {
  // The expected rows have a matching event and either build 0 or a build at or above 3790. In the
  // main table these are four build-0 entries plus builds 3790, 3792 and 3798, giving "7 of 39".
  Result r = RunTool("plan --from-build 3790 --event before_service_start");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Rows(r.out),
            (std::vector<std::string>{"1 0 before_service_start UpdateUnlinkManUtil",
                                      "2 0 before_service_start UpdateUnlinkOldPHPConf",
                                      "3 0 before_service_start UpdateCrondConf",
                                      "4 0 before_service_start UpdateTimeZone",
                                      "37 3790 before_service_start UpdateOpenVPNClientConf",
                                      "38 3792 before_service_start UpdateNfsV4Enable",
                                      "39 3798 before_service_start UpdateDDNSConfPasswd",
                                      "2 0 before_service_start MigrateNoop",
                                      "6 0 before_service_start MigrateCheckSataDeepSleep",
                                      "7 0 before_service_start UpdateSmbMaxProtocol",
                                      "8 0 before_service_start MigrateCheckWinsInterfaces"}));
  EXPECT_NE(r.out.find("main migration table: 7 of 39 entries"), std::string::npos);
  EXPECT_NE(r.out.find("check migration table: 4 of 9 entries"), std::string::npos);

  // Main entry 30 has build 3738, one below 3739, so it is left out. No build-0 main entry has
  // this event, hence "0 of 39".
  r = RunTool("plan --event before_network_start --from-build 3739");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("main migration table: 0 of 39 entries"), std::string::npos);
  EXPECT_EQ(Rows(r.out),
            (std::vector<std::string>{"3 0 before_network_start MigrateCheckInfoMaxLanPort",
                                      "5 0 before_network_start MigrateCheckWirelessConf",
                                      "9 0 before_network_start MigrateTruncateDpkgStatus"}));

  // The "--option=value" spelling must work like the separate one. Build 1 with event all selects
  // all 48 entries.
  r = RunTool("plan --from-build=1 --event=all");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Rows(r.out).size(), 39u + 9u);
}

TEST(HmxMigrate, UsageErrors) {
  struct Case {
    const char *args;
    int status;
    const char *err;  // first line of standard error
  };
  // Build numbers must lie in 1 to 2147483647. '99999999999' is beyond that range and '37x' has
  // trailing junk. Events must match exactly, so a trailing space or different case is rejected.
  const Case cases[] = {
      {"", 2, "hmx-migrate: no command given"},
      {"frobnicate", 2, "hmx-migrate: unknown command 'frobnicate'"},
      {"list extra", 2, "hmx-migrate: unexpected argument 'extra'"},
      {"plan --event all", 2, "hmx-migrate: plan needs --from-build N"},
      {"plan --from-build 3790", 2, "hmx-migrate: plan needs --event EVENT"},
      {"plan --from-build 0 --event all", 2,
       "hmx-migrate: bad build number (want 1 to 2147483647): '0'"},
      {"plan --from-build 37x --event all", 2,
       "hmx-migrate: bad build number (want 1 to 2147483647): '37x'"},
      {"plan --from-build -5 --event all", 2,
       "hmx-migrate: bad build number (want 1 to 2147483647): '-5'"},
      {"plan --from-build 99999999999 --event all", 2,
       "hmx-migrate: bad build number (want 1 to 2147483647): '99999999999'"},
      {"plan --from-build 3790 --event 'before_service_start '", 2,
       "hmx-migrate: unknown event 'before_service_start '"},
      {"plan --from-build 3790 --event ALL", 2, "hmx-migrate: unknown event 'ALL'"},
      {"plan --from-build 3790 --event all --verbose", 2,
       "hmx-migrate: unknown option '--verbose'"},
      {"plan --from-build", 2, "hmx-migrate: option needs a value: '--from-build'"},
      {"plan --from-build 1 --event all stray", 2, "hmx-migrate: unexpected argument 'stray'"},
  };
  for (const Case &c : cases) {
    Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // On a usage error nothing may reach standard output.
    EXPECT_EQ(r.out, "") << c.args;
    // Only the first line is compared, so usage text may follow. With no newline, find gives npos
    // and substr takes the whole string.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.args;
  }
}

TEST(HmxMigrate, HelpAndWriteErrors) {
  // Every command answers --help (and -h) alike.
  for (const char *args : {"--help", "-h", "list --help", "list -h", "plan --help", "plan -h",
                           "plan --from-build 1 --help"}) {
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 0) << args;
    // rfind with position 0 tests for a prefix: every command prints the same usage text, starting
    // with the list line.
    EXPECT_EQ(r.out.rfind("Usage: hmx-migrate list\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Writes to /dev/full fail with "No space left on device". Exit status 1 shows the tool notices
  // the failed write instead of exiting 0.
  int rc = std::system((std::string(HMX_MIGRATE_PROGRAM) + " list >/dev/full 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}

}  // namespace
