// The crontab migrations (obsolete lines, the power-off check, the automatic update) on an
// appliance's "/etc/crontab", which Debian's cron daemon then reads without complaint.
#include <gtest/gtest.h>

#include <filesystem>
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
using Lines = std::vector<std::string>;

constexpr char kCrontab[] = "/etc/crontab";

const std::string kHeader =
    "SHELL=/bin/sh\n"
    "PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"
    "#0\t1\t*\t*\t*\troot\t/sbin/poweroff\n"
    "17\t*\t*\t*\t*\troot\tcd / && run-parts --report /etc/cron.hourly\n";

TEST(CrontabSteps, OldSchedulesGetTheirNewCommands) {
  hmx::test::Sandbox sb;
  HMX_RUN_IN_SANDBOX_CHECKING_CRON(sb);
  Reset(kCrontab, kHeader +
                      "0\t23\t*\t*\t1,2,3,4,5\troot\t/sbin/poweroff\n"
                      "0\t3\t*\t*\t*\troot\t/usr/bin/vacuumdb --all\n"
                      "10\t4\t*\t*\t3\troot\t/usr/zova/bin/autoupdate.php --check\n"
                      "30\t8-20/4\t*\t*\t0,6\troot\t/sbin/poweroff -f\n"
                      "5\t4\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n");
  LogCapture log;
  ASSERT_EQ(UpdateCrondConf(), 0);
  ASSERT_EQ(UpdatePoweroffSchedule(), 0);
  ASSERT_EQ(UpdateAutoUpdateSchedule(), 0);
  EXPECT_EQ(StepTexts(log), Lines{"UpdateCrondConf"});
  const std::string expected =
      kHeader +
      "0\t23\t*\t*\t1,2,3,4,5\troot\t/usr/zova/bin/zova_poweroff_feasible_check\n"
      "30\t8-20/4\t*\t*\t0,6\troot\t/usr/zova/bin/zova_poweroff_feasible_check\n"
      "10\t4\t*\t*\t3\troot\t/usr/zova/sbin/zovaupgrade --fetch-all\n";
  EXPECT_EQ(ReadFile(kCrontab), expected);
  // Nothing left to convert: another boot leaves the file as it is.
  ASSERT_EQ(UpdateCrondConf(), 0);
  ASSERT_EQ(UpdatePoweroffSchedule(), 0);
  ASSERT_EQ(UpdateAutoUpdateSchedule(), 0);
  EXPECT_EQ(ReadFile(kCrontab), expected);
  hmx::test::RunCronOnce();
}

TEST(CrontabSteps, SchedulesThatCannotBeReadStay) {
  HMX_RUN_IN_SANDBOX();
  // A power-off line whose hour field the schedule reader refuses: nothing is moved.
  const std::string halfMatch = kHeader +
                                "0\t*\t*\t*\t*\troot\t/sbin/poweroff\n"
                                "0\t2\t*\t*\t*\troot\t/sbin/poweroff\n";
  Reset(kCrontab, halfMatch);
  {
    LogCapture log;
    EXPECT_EQ(UpdatePoweroffSchedule(), -1);
    EXPECT_EQ(StepTexts(log), Lines{"Failed to get poweroff task"});
    EXPECT_EQ(ReadFile(kCrontab), halfMatch);
  }
  // The automatic update likewise: a line that cannot be read is no schedule to move.
  const std::string update = kHeader + "10\t*/2\t*\t*\t*\troot\t/usr/zova/bin/autoupdate.php\n";
  Reset(kCrontab, update);
  EXPECT_EQ(UpdateAutoUpdateSchedule(), 0);
  EXPECT_EQ(ReadFile(kCrontab), update);
  // Without a crontab the power-off search fails; the others find nothing to do.
  fs::remove(kCrontab);
  LogCapture log;
  EXPECT_EQ(UpdatePoweroffSchedule(), -1);
  EXPECT_EQ(UpdateAutoUpdateSchedule(), 0);
  EXPECT_EQ(UpdateCrondConf(), 0);
  EXPECT_EQ(StepTexts(log), (Lines{"Failed to get poweroff task", "UpdateCrondConf"}));
  EXPECT_FALSE(fs::exists(kCrontab));
}

}  // namespace
