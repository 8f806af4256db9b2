// The migrations into the task scheduler on an appliance: S.M.A.R.T. tests and crontab backup
// schedules become scheduled tasks (read back through the scheduler library, their crontab lines
// read by Debian's cron daemon), and backup tasks get their current command.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/file_section.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"
#include "zovasched/zovasched.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::Reset;
using hmx::test::StepTexts;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;

constexpr char kSmartTasks[] = "/usr/zova/etc/smarttasks.info";
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kTaskFile[] = "/usr/zova/etc/scheduled_tasks";
constexpr char kWorkingCopy[] = "/tmp/scheduled_tasks";
constexpr char kLocal[] = "/etc/zovalocalbkp.conf";
constexpr char kNet[] = "/etc/zovanetbkp.conf";
constexpr char kS3[] = "/etc/zovanetbkps3.conf";
constexpr char kLun[] = "/usr/zova/etc/lunbkp/lunbkptask.conf";

// Unrelated lines in the system crontab format, with a user field; every step must keep them at
// the start of the crontab.
const std::string kOtherLines =
    "SHELL=/bin/sh\n"
    "17\t*\t*\t*\t*\troot\tcd / && run-parts --report /etc/cron.hourly\n";

// Every task of the ordinary backend, by name: all its fields as stored.
std::map<std::string, Fields> Tasks() {
  // Reads the task list from the ordinary backend. For each task it walks field keys from index 0
  // until ZOVASchedTaskFieldKey returns null, reading each value into a 16384-byte buffer. Tasks
  // are keyed by their "name" field, so of two tasks with one name only the later is kept. The
  // list is freed before returning.
  ZOVA_SCHED_TASK *list = nullptr;
  EXPECT_GE(ZOVASchedTaskListGet(&list, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr), 0);
  std::map<std::string, Fields> tasks;
  for (const ZOVA_SCHED_TASK *t = list; t != nullptr; t = t->pNext) {
    Fields fields;
    for (int i = 0; const char *key = ZOVASchedTaskFieldKey(i); ++i) {
      std::string value(16384, '\0');
      ZOVASchedTaskFieldGet(t, key, value.data(), static_cast<int>(value.size()));
      // Assigning through c_str() keeps the value only up to its first NUL, dropping the unused
      // rest of the buffer.
      fields[key] = value.c_str();
    }
    tasks[fields["name"]] = fields;
  }
  ZOVASchedTaskListFree(list);
  return tasks;
}

// The fields of `expected` as the task has them.
Fields Pick(const Fields &task, const Fields &expected) {
  Fields picked;
  for (const auto &[key, value] : expected) {
    auto it = task.find(key);
    picked[key] = it == task.end() ? "<absent>" : it->second;
  }
  return picked;
}

// Leaves the task file and the working copy present but empty, so each test starts with no tasks.
void FreshScheduler() {
  fs::remove(kTaskFile);
  fs::remove(kWorkingCopy);
  fs::create_directories("/usr/zova/etc");
  WriteFile(kTaskFile, "");
  WriteFile(kWorkingCopy, "");
}

// Expansion unit eu1 is named RX410, which shows up in the second task's name. Six lines are
// refused: "garbage", "sda;reboot", mask "zz", mask "80", time "24:00" and the space-separated
// line. The blank line is dropped without a message, a CRLF ending is accepted, and so is a last
// line without a newline. Bit i of the mask sets character i of "week": 22 hex (bits 1 and 5)
// gives 0100010, and 41 hex (bits 0 and 6) gives 1000001.
TEST(MigrateSmartTasks, TestsBecomeTasks) {
  hmx::test::Sandbox sb;
  sb.RootFile("/usr/zova/etc/expansion_units.conf", "eu1=\"RX410\"\n");
  HMX_RUN_IN_SANDBOX_CHECKING_CRON(sb);
  FreshScheduler();
  Reset(kSmartTasks,
        "sda\tquick\t7f\t3:30\n"
        "garbage\n"
        "\n"
        "eu1-sdb\textended\t22\t23:05\r\n"
        "sda;reboot\tquick\t7f\t3:30\n"
        "sdb\tquick\tzz\t3:30\n"
        "sdb\tquick\t80\t3:30\n"
        "sdb\tquick\t7f\t24:00\n"
        "sdb quick 1 1:1 extra\n"
        "esata\tquick\t1\t0:00\n"
        "sdz9\tconveyance\t41\t12:45");
  Reset(kCrontab, kOtherLines +
                      "30\t3\t*\t*\t*\troot\t/usr/zova/bin/smartctl -t short /dev/sda\n"
                      "5\t23\t*\t*\t1,5\troot\t/usr/zova/bin/smartctl -t long /dev/sdb\n");
  LogCapture log;
  ASSERT_EQ(MigrateSmartTasks(), 0);
  EXPECT_FALSE(fs::exists(kSmartTasks));
  const Lines texts = StepTexts(log);
  EXPECT_EQ(texts.size(), 6u) << ::testing::PrintToString(texts);  // the six bad lines
  for (const auto &text : texts)
    EXPECT_EQ(text.rfind("Skip a line of smarttasks.info that is no test: [", 0), 0u) << text;

  // The action is saved in double quotes, which the task file's reader takes as quoting.
  EXPECT_NE(ReadFile(kTaskFile).find("action=\"#smart:smart_desc_quick_sel#\"\n"),
            std::string::npos)
      << ReadFile(kTaskFile);
  // Four tasks, one for each accepted line: sda, eu1-sdb, esata and sdz9.
  auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 4u);
  const Fields common = {
      {"state", "enabled"},
      {"owner", "0"},
      {"simple edit form", "0"},
      {"can edit name", "1"},
      {"can edit owner", "0"},
      {"can run app same time", "1"},
      {"can run from ui", "1"},
      {"listable", "1"},
      {"repeat hour", "0"},
      {"app", "ZOVA.QWD.TaskScheduler.SMART"},
      {"app name", "#smart:smart_toolbar_smart_test#"},
  };
  struct Expect {
    const char *name;
    Fields fields;
  };
  const Expect expected[] = {
      {"Test on disk 1",
       {{"type", "daily"},
        {"week", "1111111"},
        {"run hour", "3"},
        {"last work hour", "3"},
        {"run min", "30"},
        {"action", "#smart:smart_desc_quick_sel#"},
        {"app args",
         "{\"selected_disks\":\"sda\",\"test_range\":\"sel\",\"test_style\":\"quick\"}"},
        {"cmd", "/usr/zova/bin/zova_smart_test --type=quick --disk=sel sda"}}},
      {"Test on RX410 disk 2",
       {{"type", "weekly"},
        {"week", "0100010"},
        {"run hour", "23"},
        {"run min", "5"},
        {"action", "#smart:smart_desc_extend_sel#"},
        {"cmd", "/usr/zova/bin/zova_smart_test --type=extended --disk=sel eu1-sdb"}}},
      {"Test on eSata", {{"type", "weekly"}, {"week", "1000000"}, {"run hour", "0"}}},
      {"Test on sdz9",
       {{"week", "1000001"},
        {"action", "#smart:smart_desc_extend_sel#"},
        {"cmd", "/usr/zova/bin/zova_smart_test --type=conveyance --disk=sel sdz9"}}},
  };
  for (const Expect &e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(tasks.count(e.name), 1u);
    EXPECT_EQ(Pick(tasks[e.name], common), common);
    EXPECT_EQ(Pick(tasks[e.name], e.fields), e.fields);
  }
  // The old runner's lines are gone; the scheduler's own lines run the tasks.
  const std::string crontab = ReadFile(kCrontab);
  EXPECT_EQ(crontab.find("smartctl"), std::string::npos) << crontab;
  EXPECT_EQ(crontab.rfind(kOtherLines, 0), 0u) << crontab;
  EXPECT_NE(crontab.find("30\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id="), std::string::npos)
      << crontab;

  // Nothing left to convert.
  const std::string taskFile = ReadFile(kTaskFile);
  // The first run deleted the list, so a second run leaves the task file byte for byte the same.
  ASSERT_EQ(MigrateSmartTasks(), 0);
  EXPECT_EQ(ReadFile(kTaskFile), taskFile);
  hmx::test::RunCronOnce();
}

// A directory stands where the task file should be, so saving the first task fails.
TEST(MigrateSmartTasks, TheListGoesAlsoWhenATaskCannotBeSaved) {
  HMX_RUN_IN_SANDBOX();
  FreshScheduler();
  // The scheduler cannot write its task file (a folder in its place).
  fs::remove(kTaskFile);
  fs::create_directories(std::string(kTaskFile) + "/x");
  Reset(kSmartTasks, "sda\tquick\t7f\t3:30\nsdb\tquick\t7f\t4:30\n");
  const std::string crontab =
      kOtherLines + "30\t3\t*\t*\t*\troot\t/usr/zova/bin/smartctl -t short\n";
  Reset(kCrontab, crontab);
  LogCapture log;
  // The step fails but still deletes the list, and leaves the crontab untouched.
  EXPECT_EQ(MigrateSmartTasks(), -1);
  EXPECT_FALSE(fs::exists(kSmartTasks));
  // The old runner's line stays: the test still runs.
  EXPECT_EQ(ReadFile(kCrontab), crontab);
  const Lines texts = StepTexts(log);
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind("Save task failed. [0x", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "Failed to move smarttasks.info to task scheduler");

  // No list at all: nothing to do.
  ASSERT_EQ(MigrateSmartTasks(), 0);
}

// Sections with no crontab line get schedule_id -1 and no task. A LUN section with an empty server
// and IP gets dest_type 0, and the other gets 1. Crontab day-of-week "1,3" becomes week 0101000.
// Hours "8-20/4" become run hour 8, repeat hour 4 and last work hour 20, which the scheduler
// writes back as 8,12,16,20. The quoted odd name is matched to its section despite the quotes
// inside it.
TEST(MigrateBackupSchedToTask, CrontabSchedulesBecomeTasks) {
  hmx::test::Sandbox sb;
  HMX_RUN_IN_SANDBOX_CHECKING_CRON(sb);
  FreshScheduler();
  Reset(kLocal,
        "[daily]\n\tbkp_folders=\"/music\"\n"
        "[no-line]\n\tbkp_folders=\"/photo\"\n"
        "[odd \"name\" $(x)]\n\tbkp_folders=\"/docs\"\n");
  Reset(kNet, "[offsite]\n\tbkp_folders=\"/docs\"\n\tbkp_ip=\"10.0.0.2\"\n");
  fs::remove(kS3);
  Reset(kLun,
        "[lun-local]\n\tbkp_server=\"\"\n\tbkp_ip=\"\"\n"
        "[lun-remote]\n\tbkp_server=\"nas2\"\n\tbkp_ip=\"10.0.0.2\"\n");
  Reset(kCrontab, kOtherLines +
                      "0\t3\t*\t*\t1,3\troot\t/usr/zova/bin/zovalocalbkp -a \"daily\"\n"
                      "30\t8-20/4\t*\t*\t*\troot\t/usr/zova/bin/zovanetbkp -a \"offsite\"\n"
                      "15\t2\t*\t*\t6\troot\t/usr/zova/bin/zovalocalbkp -a \"odd \"name\" $(x)\"\n"
                      "0\t1\t*\t*\t0\troot\t/usr/zova/bin/zovalunbkp --eq \"lun-remote\"\n");
  LogCapture log;
  ASSERT_EQ(MigrateBackupSchedToTask(), 0);
  EXPECT_EQ(StepTexts(log), Lines{});
  auto tasks = Tasks();
  // Four tasks: daily, offsite, the odd name and lun-remote.
  ASSERT_EQ(tasks.size(), 4u) << ::testing::PrintToString(tasks);
  const Fields common = {{"state", "enabled"},
                         {"type", "weekly"},
                         {"app name", "#backup:app_name#"},
                         {"can run app same time", "1"},
                         {"can run task same time", "1"},
                         {"can run from ui", "0"},
                         {"owner", "0"},
                         {"can edit name", "0"},
                         {"can edit owner", "0"}};
  struct Expect {
    const char *name;
    Fields fields;
  };
  const Expect expected[] = {
      {"daily",
       {{"week", "0101000"},
        {"run hour", "3"},
        {"run min", "0"},
        {"repeat hour", "0"},
        {"app", "ZOVA.QWD.BackupApp.LocalBackup"},
        {"action", "#tree:leaf_usbbkp#"},
        {"cmd", "/usr/zova/bin/zovalocalbkp -a \"daily\""}}},
      {"offsite",
       {{"week", "1111111"},
        {"run hour", "8"},
        {"run min", "30"},
        {"repeat hour", "4"},
        {"last work hour", "20"},
        {"app", "ZOVA.QWD.BackupApp.NetBackup"},
        {"action", "#netbackup:netbkp_subject#"},
        {"cmd", "/usr/zova/bin/zovanetbkp -a \"offsite\""}}},
      // A name that double quotes would not keep one word runs in single quotes.
      {"odd \"name\" $(x)", {{"cmd", "/usr/zova/bin/zovalocalbkp -a 'odd \"name\" $(x)'"}}},
      {"lun-remote",
       {{"week", "1000000"},
        {"run hour", "1"},
        {"app", "ZOVA.QWD.BackupApp.LUNBackup"},
        {"action", "#lunbkp:net_lunbkp#"},
        {"cmd", "/usr/zova/bin/zovalunbkp --eq \"lun-remote\""}}},
  };
  std::map<std::string, std::string> ids;
  for (const Expect &e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(tasks.count(e.name), 1u);
    EXPECT_EQ(Pick(tasks[e.name], common), common);
    EXPECT_EQ(Pick(tasks[e.name], e.fields), e.fields);
    ids[e.name] = tasks[e.name]["id"];
  }
  // Looks up one key of one section with a 64-byte buffer, giving "<absent>" when the lookup does
  // not return 0.
  auto value = [](const char *conf, const char *section, const char *key) {
    char buf[64] = {};
    return QLIBCFileGetSectionValue(conf, section, key, buf, sizeof(buf)) == 0
               ? std::string(buf)
               : std::string("<absent>");
  };
  EXPECT_EQ(value(kLocal, "daily", "schedule_id"), ids["daily"]);
  EXPECT_EQ(value(kLocal, "no-line", "schedule_id"), "-1");
  EXPECT_EQ(value(kNet, "offsite", "schedule_id"), ids["offsite"]);
  EXPECT_EQ(value(kLun, "lun-remote", "schedule_id"), ids["lun-remote"]);
  EXPECT_EQ(value(kLun, "lun-remote", "dest_type"), "1");
  EXPECT_EQ(value(kLun, "lun-local", "schedule_id"), "-1");
  EXPECT_EQ(value(kLun, "lun-local", "dest_type"), "0");
  // The backup lines are gone, the scheduler's run the tasks.
  const std::string crontab = ReadFile(kCrontab);
  EXPECT_EQ(crontab.find("bkp"), std::string::npos) << crontab;
  EXPECT_NE(crontab.find("0\t3\t*\t*\t1,3\troot\t/tmp/zovaschedtask --run id=" + ids["daily"]),
            std::string::npos)
      << crontab;
  EXPECT_NE(crontab.find("30\t8,12,16,20\t*\t*\t0,1,2,3,4,5,6\troot\t/tmp/zovaschedtask --run id=" +
                         ids["offsite"]),
            std::string::npos)
      << crontab;

  // Another boot: the links stay, nothing is created twice, no file changes; the tasks' commands
  // are current already.
  const std::string files =
      ReadFile(kLocal) + ReadFile(kNet) + ReadFile(kLun) + ReadFile(kTaskFile) + ReadFile(kCrontab);
  // Both steps on an already-migrated system must change none of the five files.
  ASSERT_EQ(MigrateBackupSchedToTask(), 0);
  ASSERT_EQ(UpdateBackupSchedules(), 0);
  EXPECT_EQ(
      ReadFile(kLocal) + ReadFile(kNet) + ReadFile(kLun) + ReadFile(kTaskFile) + ReadFile(kCrontab),
      files);
  hmx::test::RunCronOnce();
}

// The unique_ptr frees the task through ZOVASchedTaskFree even when an ASSERT returns early.
TEST(UpdateBackupSchedules, TasksGetTheCurrentCommand) {
  HMX_RUN_IN_SANDBOX();
  FreshScheduler();
  Reset(kCrontab, kOtherLines);
  // Two tasks as an older release left them: another command, no parallel runs.
  std::unique_ptr<ZOVA_SCHED_TASK, int (*)(ZOVA_SCHED_TASK *)> task(ZOVASchedTaskAlloc(),
                                                                    ZOVASchedTaskFree);
  ASSERT_TRUE(task);
  std::vector<std::string> ids;
  for (const char *name : {"daily", "cloud"}) {
    // Each pass reloads the same object with id -1 before filling it; the id read back after each
    // save is linked from a conf file below.
    ASSERT_EQ(ZOVASchedTaskLoad(-1, task.get()), 0);
    ZOVASchedTaskSetName(task.get(), name);
    ZOVASchedTaskSetCmd(task.get(), "/usr/zova/bin/old-backup");
    ZOVASchedTaskSetApp(task.get(), "app");
    ZOVASchedTaskSetAppName(task.get(), "app name");
    ZOVASchedTaskSetAction(task.get(), "action");
    ZOVASchedTaskSetCanRunAppSameTime(task.get(), 0);
    ZOVASchedTaskSetCanRunTaskSameTime(task.get(), 0);
    ASSERT_EQ(ZOVASchedTaskSave(task.get()), 0);
    int32_t id = 0;
    ZOVASchedTaskGetId(&id, task.get());
    ids.push_back(std::to_string(id));
  }
  // The "-1" and "7x" ids add no message, and with the net conf missing there is no message about
  // it either. The deleted task 77 gives the two messages, yet the step still returns 0.
  Reset(kLocal, "[daily]\n\tschedule_id=\"" + ids[0] +
                    "\"\n[none]\n\tschedule_id=\"-1\"\n[bad]\n\tschedule_id=\"7x\"\n");
  Reset(kS3, "[cloud]\n\tschedule_id=\"" + ids[1] + "\"\n");
  fs::remove(kNet);
  Reset(kLun, "[gone]\n\tschedule_id=\"77\"\n");  // its task was deleted
  LogCapture log;
  ASSERT_EQ(UpdateBackupSchedules(), 0);
  EXPECT_EQ(StepTexts(log),
            (Lines{"Failed to load schedule.", "UpdateBackupSchedSetting() failed, lun backup"}));
  auto tasks = Tasks();
  EXPECT_EQ(tasks["daily"]["cmd"], "/usr/zova/bin/zovalocalbkp -a \"daily\"");
  // An S3 section gets the --s3add command, not the -a form used by local backups.
  EXPECT_EQ(tasks["cloud"]["cmd"], "/usr/zova/bin/zovanetbkps3 --s3add \"cloud\"");
  for (const char *name : {"daily", "cloud"}) {
    EXPECT_EQ(tasks[name]["can run app same time"], "1");
    EXPECT_EQ(tasks[name]["can run task same time"], "1");
  }
  // A null first argument fails with -1.
  EXPECT_EQ(UpdateBackupSchedSetting(nullptr, "p", "%s %s"), -1);
}

}  // namespace
