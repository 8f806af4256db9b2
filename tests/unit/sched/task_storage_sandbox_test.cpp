// Ordinary scheduled tasks on an appliance: the task file and its working copy, identifiers,
// defaults, the crontab rebuild, the plug-in hooks of an edit, and bad task files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sandbox.h"
#include "sched_test_util.h"
#include "test_util.h"
#include "zovasched/zovasched.h"

namespace {
using hmx::sched_test::AllLog;
using hmx::sched_test::ListPtr;
using hmx::sched_test::TaskPtr;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

// The stored task file. Each save writes it and leaves the working copy identical to it, which the
// tests check by comparing the two byte for byte.
constexpr char kTaskFile[] = "/usr/zova/etc/scheduled_tasks";
constexpr char kWorkingCopy[] = "/tmp/scheduled_tasks";
constexpr char kCrontab[] = "/etc/crontab";
// This line set includes a "--run id=99" line that calls the task program. The rebuild drops it as
// an old task line, while the SHELL line, the commented line and the other programs' lines stay in
// their order.
const std::string kOtherLines =
    "SHELL=/bin/sh\n"
    "17\t*\t*\t*\t*\troot\tcd / && run-parts --report /etc/cron.hourly\n"
    "0\t3\t*\t*\t1\troot\t/tmp/zovaschedtask --run id=99\n"
    "#0\t4\t*\t*\t*\troot\t/usr/bin/commented\n"
    "30\t2\t*\t*\t*\troot\t/usr/bin/other\n";

// A fresh appliance with the task file's folder and a crontab of other programs.
void Prepare(const std::string &tasks = "", bool working = true) {
  // A save can only write the task file if its folder exists. The crontab is rewritten on every
  // call, so each case starts from the same lines.
  std::filesystem::create_directories("/usr/zova/etc");
  WriteFile(kCrontab, kOtherLines);
  // An empty text writes no task file at all, which models a fresh appliance. With working=false
  // only the task file is written, so the working copy is missing.
  if (!tasks.empty()) {
    WriteFile(kTaskFile, tasks);
    if (working) WriteFile(kWorkingCopy, tasks);
  }
}

// A stored task section with the given fields over a daily task at 00:00.
std::string Section(int id, const std::string &extra = "", const std::string &cmd = "ZWNobw==") {
  // For example, Section(3) gives "[3]\nid=3\nname=Task 3\n…cmd=<cmd>\n" followed by extra. A key
  // repeated in extra comes after the default one, and the expected crontab lines show that the
  // later value is the one read.
  return "[" + std::to_string(id) + "]\nid=" + std::to_string(id) + "\nname=Task " +
         std::to_string(id) +
         "\nstate=enabled\ntype=daily\nrun hour=0\nrun min=0\napp=a\napp name=n\naction=x\ncmd=" +
         cmd + "\n" + extra;
}

// The app, app name and action are fixed here, so tests vary only the name and the command.
TaskPtr NewTask(const char *name, const char *cmd) {
  TaskPtr t(ZOVASchedTaskAlloc());
  EXPECT_NE(t, nullptr);
  ZOVASchedTaskSetName(t.get(), name);
  ZOVASchedTaskSetCmd(t.get(), cmd);
  ZOVASchedTaskSetApp(t.get(), "ZOVA.App");
  ZOVASchedTaskSetAppName(t.get(), "#app#");
  ZOVASchedTaskSetAction(t.get(), "#act#");
  return t;
}

// The crontab's lines that run tasks.
std::string TaskLines() {
  // The text is split at each line feed, and every line that mentions the task program is kept
  // together with its line feed. For "a\nb /tmp/zovaschedtask x\n" the result is "b
  // /tmp/zovaschedtask x\n".
  std::string text = ReadFile(kCrontab);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line =
        text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    if (line.find("/tmp/zovaschedtask") != std::string::npos) out += line;
    // When no line feed is left, pos jumps to the end. This keeps a last line without a line feed
    // and ends the loop.
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(TaskStorage, CreateLoadEditAndDeleteATask) {
  HMX_RUN_IN_SANDBOX();
  Prepare();
  // The command holds quotes, a line feed, a tab, $() and backticks. A save and a load must give
  // it back unchanged.
  const char *cmd = "/usr/bin/backup -a \"daily set\"\necho 'done' > /tmp/x\t$(date) `id`";
  TaskPtr t = NewTask("", cmd);
  EXPECT_STREQ(t->szName, "");
  EXPECT_EQ(ZOVASchedTaskIsNew(t.get()), 1);
  // The fields are set directly. The crontab writes the minute first, then the hour, so 15 and 3
  // become "15\t3".
  t->runHour = 3;
  t->runMin = 15;
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  EXPECT_EQ(t->id, 1);
  EXPECT_STREQ(t->szName, "Task 1");  // an empty name is named after the identifier
  EXPECT_EQ(ReadFile(kTaskFile), ReadFile(kWorkingCopy));
  EXPECT_EQ(ReadFile(kTaskFile).find("date"), std::string::npos);  // the command is in Base64
  // The fields are minute, hour, day, month, weekday, user and command. A daily task gives "*" for
  // the day, month and weekday.
  EXPECT_EQ(TaskLines(), "15\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=1\n");
  // The other programs' lines stay in their order before the task lines; old task lines go.
  std::string others = kOtherLines;
  // The expected crontab is the other programs' lines without the old id=99 task line, followed by
  // the rebuilt task lines.
  others.erase(others.find("0\t3\t*\t*\t1"),
               std::string("0\t3\t*\t*\t1\troot\t/tmp/zovaschedtask --run id=99\n").size());
  EXPECT_EQ(ReadFile(kCrontab), others + TaskLines());

  // The task is loaded into a separate record, so every checked value comes from the file and not
  // from t.
  TaskPtr back(ZOVASchedTaskAlloc());
  ASSERT_EQ(ZOVASchedTaskLoad(1, back.get()), 0);
  EXPECT_STREQ(back->szCmd, cmd);
  EXPECT_STREQ(back->szName, "Task 1");
  EXPECT_EQ(back->backend, ZOVA_SCHED_BACKEND_SCHEDULE);
  EXPECT_EQ(back->runHour, 3u);
  // Only the length is checked, since the next trigger time depends on when the test runs.
  EXPECT_EQ(std::strlen(back->szNextTriggerTime), 16u);

  // State 0 disables the task. A disabled task gets no crontab line, so the save leaves no task
  // lines.
  ZOVASchedTaskSetState(back.get(), 0);
  ZOVASchedTaskSetName(back.get(), "Renamed");
  ASSERT_EQ(ZOVASchedTaskSave(back.get()), 0);
  EXPECT_EQ(TaskLines(), "");
  ASSERT_EQ(ZOVASchedTaskLoad(1, t.get()), 0);
  EXPECT_STREQ(t->szName, "Renamed");
  EXPECT_EQ(t->state, 0);

  // Delete returns 1 when it removed a section and 0 when there was none. A load of the removed id
  // then fails and leaves the record marked NotExisted.
  EXPECT_EQ(ZOVASchedTaskDelete(1), 1);
  EXPECT_EQ(ZOVASchedTaskDelete(1), 0);
  EXPECT_EQ(ZOVASchedTaskLoad(1, t.get()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(t->state, ZOVA_SCHED_STATE_NOT_EXISTED);
  // No temporary file is left behind.
  for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
    // An entry whose name contains "scheduled_tasks." would be a temporary copy made during a
    // write.
    EXPECT_EQ(e.path().filename().string().find("scheduled_tasks."), std::string::npos) << e.path();
  }
}

// The new id is the lowest positive number not taken, whatever the sections' order. For example,
// {5, 1, 3} gives 2, {2, 3} gives 1 and {1, 2} gives 3.
TEST(TaskStorage, IdentifiersFillTheFirstGap) {
  HMX_RUN_IN_SANDBOX();
  const struct {
    std::vector<int> ids;
    int next;
  } cases[] = {
      {{}, 1}, {{1, 2, 3, 5}, 4}, {{2, 3}, 1}, {{1, 2}, 3}, {{5, 1, 3}, 2}, {{1}, 2},
  };
  for (const auto &c : cases) {
    std::string file;
    for (int id : c.ids) file += Section(id);
    // "\n" makes Prepare write a task file even when a case has no sections.
    Prepare(file.empty() ? "\n" : file);
    TaskPtr t(ZOVASchedTaskAlloc());
    ASSERT_NE(t, nullptr);
    // Allocation already names the task after the id it will get, but id stays -1 until the save.
    EXPECT_EQ(t->id, -1);
    EXPECT_EQ(std::string(t->szName), "Task " + std::to_string(c.next));
    // The defaults of the ordinary backend.
    EXPECT_EQ(t->startYear, 0u);
    EXPECT_EQ(t->startMonth, 0u);
    EXPECT_EQ(t->type, ZOVA_SCHED_TYPE_DAILY);
    EXPECT_STREQ(t->szWeek, "1111111");
    EXPECT_EQ(t->canRunTaskSameTime, 0);
    ZOVASchedTaskSetCmd(t.get(), "true");
    // The save assigns the same id that the allocated name promised.
    ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
    EXPECT_EQ(t->id, c.next);
    ListPtr list;
    // Each list holds the file's sections plus the one just saved.
    EXPECT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr),
              static_cast<int>(c.ids.size()) + 1);
  }
  // Section names that are no identifiers are not counted.
  Prepare("[abc]\nid=1\n[0]\n[-4]\n" + Section(1));
  TaskPtr t(ZOVASchedTaskAlloc());
  EXPECT_STREQ(t->szName, "Task 2");
}

// A task is stored under its section's name: reading it by that id, changing it and running it
// from the crontab all reach that section, whatever its "id" key says.
TEST(TaskStorage, TheSectionNameIsTheTaskId) {
  HMX_RUN_IN_SANDBOX();
  std::string seven = Section(7, "run hour=3\nrun min=15\n");
  // Section [7]'s id key is changed to say 9. This separates the section name from the key.
  seven.replace(seven.find("id=7"), 4, "id=9");
  Prepare(seven + Section(8));
  LogCapture log;
  ListPtr list;
  // The listing takes each id from the section name and logs the mismatch with the key.
  ASSERT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr), 2);
  ASSERT_EQ(ZOVASchedTaskListSort(&list.head, "id", 1), 0);
  EXPECT_EQ(list.head->id, 7);
  EXPECT_EQ(list.head->pNext->id, 8);
  EXPECT_NE(AllLog(log).find("Task [7] is stored with id=9"), std::string::npos) << AllLog(log);

  TaskPtr t(ZOVASchedTaskAlloc());
  ASSERT_EQ(ZOVASchedTaskLoad(7, t.get()), 0);
  EXPECT_EQ(t->id, 7);
  // Nothing is stored under [9], so a load by the key's value finds nothing.
  EXPECT_EQ(ZOVASchedTaskLoad(9, t.get()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);

  ASSERT_EQ(ZOVASchedTaskLoad(7, t.get()), 0);
  // The save writes back section [7] with its key set to 7. The crontab line follows the new
  // minute, 20.
  ZOVASchedTaskSetRunMin(t.get(), 20);
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  const std::string after = ReadFile(kWorkingCopy);
  EXPECT_EQ(after.find("[9]"), std::string::npos) << after;  // no second copy of the task
  EXPECT_NE(after.find("[7]\nid=7\n"), std::string::npos) << after;
  EXPECT_EQ(TaskLines(),
            "20\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=7\n"
            "0\t0\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=8\n");
}

TEST(TaskStorage, CrontabLinesFollowTheTasks) {
  HMX_RUN_IN_SANDBOX();
  // The expected lines come in id order, not file order: 2, 3, 5, … although [5] is first in the
  // file. Task 2 repeats every 4 hours from 8 up to hour 17, which gives 8,12,16. A week of
  // "0100010" gives weekdays 1,5. Task 10's repeat from 22 gives only 22. Disabled task 4 gets no
  // line.
  Prepare(Section(5, "run hour=3\nrun min=15\n") +
          Section(2, "run hour=8\nrepeat hour=4\nlast work hour=17\n") +
          Section(3, "type=weekly\nweek=0100010\nrun hour=1\n") + Section(4, "state=disabled\n") +
          Section(7, "type=monthly\nstart day=31\nrun hour=23\nrun min=59\n") +
          Section(8, "type=once\nstart day=24\nstart month=12\n") +
          Section(9, "type=yearly\nstart day=29\nstart month=2\n") +
          Section(10, "repeat hour=5\nrun hour=22\nlast work hour=40\n") +
          // Schedules that cron cannot read get no line (they would make it drop the file).
          Section(11, "run hour=24\n") + Section(12, "type=weekly\nweek=0000000\n") +
          Section(13, "type=monthly\nstart day=0\n") +
          Section(14, "type=yearly\nstart month=13\n") + Section(15, "run min=60\n"));
  LogCapture log;
  // Sync rebuilds the crontab from the task file without any save.
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);
  EXPECT_EQ(TaskLines(),
            "0\t8,12,16\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=2\n"
            "0\t1\t*\t*\t1,5\troot\t/tmp/zovaschedtask --run id=3\n"
            "15\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=5\n"
            "59\t23\t31\t*\t*\troot\t/tmp/zovaschedtask --run id=7\n"
            "0\t0\t24\t12\t*\troot\t/tmp/zovaschedtask --run id=8\n"
            "0\t0\t29\t2\t*\troot\t/tmp/zovaschedtask --run id=9\n"
            "0\t22\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=10\n");
  // Each of the five unreadable schedules is logged by its id.
  for (int id : {11, 12, 13, 14, 15}) {
    EXPECT_NE(AllLog(log).find("Task [" + std::to_string(id) + "] has a schedule cron cannot read"),
              std::string::npos)
        << id;
  }
  char *lines = nullptr;
  // This returns the same task lines that are in the crontab, in a buffer the caller frees with
  // free().
  ASSERT_EQ(ZOVASchedCrontabTaskLines(&lines), 0);
  EXPECT_EQ(std::string(lines), TaskLines());
  free(lines);
  // The crontab keeps its owner and mode.
  struct stat st {};
  ASSERT_EQ(stat(kCrontab, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(TaskStorage, ACrontabWithoutFinalLineFeedOrAsAFolder) {
  HMX_RUN_IN_SANDBOX();
  Prepare(Section(1));
  // The last line has no line feed. The rebuild adds one, so the other program's line is not
  // joined to the first task line.
  WriteFile(kCrontab, "SHELL=/bin/sh\n30\t2\t*\t*\t*\troot\t/usr/bin/other");
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);
  EXPECT_EQ(ReadFile(kCrontab),
            "SHELL=/bin/sh\n30\t2\t*\t*\t*\troot\t/usr/bin/other\n"
            "0\t0\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=1\n");
  // The last task goes: its line goes too.
  ASSERT_EQ(ZOVASchedTaskDelete(1), 1);
  // The line feed added by the first rebuild stays after the last task is deleted.
  EXPECT_EQ(ReadFile(kCrontab), "SHELL=/bin/sh\n30\t2\t*\t*\t*\troot\t/usr/bin/other\n");

  // Whether the crontab is missing or is a folder, sync fails with ERR_OPEN_FAILED.
  std::filesystem::remove(kCrontab);
  LogCapture log;
  EXPECT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  std::filesystem::create_directory(kCrontab);
  EXPECT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  // A create stores the task, and reports that the crontab could not follow.
  TaskPtr t = NewTask("n", "true");
  // The save returns -1, yet the new task is already in the working copy, as the "name=n" check
  // shows.
  EXPECT_EQ(ZOVASchedTaskSave(t.get()), -1);
  EXPECT_NE(AllLog(log).find("sync crontab failed."), std::string::npos);
  EXPECT_NE(AllLog(log).find("Add task failed."), std::string::npos);
  EXPECT_NE(ReadFile(kWorkingCopy).find("name=n\n"), std::string::npos);
}

TEST(TaskStorage, AMissingWorkingCopyLosesNoStoredTask) {
  HMX_RUN_IN_SANDBOX();
  // There is no working copy, so the save must start from the task file. Tasks 1 and 2 keep their
  // place and the new task gets 3.
  Prepare(Section(1) + Section(2), /*working=*/false);
  TaskPtr t = NewTask("new", "true");
  EXPECT_STREQ(t->szName, "new");
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  EXPECT_EQ(t->id, 3);
  const std::string file = ReadFile(kTaskFile);
  // rfind(x, 0) == 0 checks that the file starts with x.
  EXPECT_EQ(file.rfind(Section(1) + Section(2), 0), 0u) << file;
  EXPECT_EQ(file, ReadFile(kWorkingCopy));
  ListPtr list;
  EXPECT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr), 3);
}

TEST(TaskStorage, BadSectionsAreSkippedAndKeptAsTheyAre) {
  HMX_RUN_IN_SANDBOX();
  const std::string bad =
      "[20]\nid=20\nname=no command\nstate=enabled\ntype=daily\nrun hour=1\nrun min=0\napp=a\n"
      "app name=n\naction=x\n" +                     // "cmd" missing
      Section(21, "start year=2012a\n") +            // not a whole number
      Section(22, "", "&&not-base64") +              // not Base64
      Section(23, "state=running\ntype=hourly\n") +  // names out of their lists
      Section(24, "listable=1x\nrun min=7\n") +      // signed: leading number
      Section(2) +
      "[2]\nid=2\nname=duplicate\n";  // a second [2]
  Prepare(bad);
  LogCapture log;
  ListPtr list;
  // Only [2], [23] and [24] are listed. [20] has no cmd, [21] has "2012a", [22] is not Base64, and
  // the second [2] is ignored.
  ASSERT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr), 3);
  ASSERT_EQ(ZOVASchedTaskListSort(&list.head, "id", 1), 0);
  const ZOVA_SCHED_TASK *t = list.head;
  EXPECT_EQ(t->id, 2);
  EXPECT_STREQ(t->szName, "Task 2");  // the first section of a name counts
  t = t->pNext;
  EXPECT_EQ(t->id, 23);
  EXPECT_EQ(t->state, 0);  // a name out of its list leaves the new record's value
  EXPECT_EQ(t->type, 0);
  t = t->pNext;
  EXPECT_EQ(t->id, 24);
  // "1x" is read as 1 from its leading number, while "2012a" in a start year makes the whole
  // section fail.
  EXPECT_EQ(t->listable, 1);
  EXPECT_EQ(t->runMin, 7u);
  // Two different failure codes are logged for skipped sections. Only the start of each bracketed
  // code is matched.
  EXPECT_NE(AllLog(log).find("Init task from hash failed. [0x2000"), std::string::npos);
  EXPECT_NE(AllLog(log).find("Init task from hash failed. [0x4000"), std::string::npos);
  EXPECT_NE(AllLog(log).find("Base64 decoding failed. [&&not-base64]"), std::string::npos);

  // Loading a bad section fails; state out of list on a load keeps "NotExisted".
  TaskPtr one(ZOVASchedTaskAlloc());
  // [20] and [21] fail on a load, as they did in the listing. The error after [21] is
  // ERR_BAD_FORMAT.
  EXPECT_EQ(ZOVASchedTaskLoad(20, one.get()), -1);
  EXPECT_EQ(ZOVASchedTaskLoad(21, one.get()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_FORMAT);
  // [23] still loads. On a load, the out-of-list state leaves NotExisted instead of the 0 a
  // listing shows.
  ASSERT_EQ(ZOVASchedTaskLoad(23, one.get()), 0);
  EXPECT_EQ(one->state, ZOVA_SCHED_STATE_NOT_EXISTED);

  // A change of another task rewrites only its own section: the bad ones stay byte for byte.
  ASSERT_EQ(ZOVASchedTaskLoad(24, one.get()), 0);
  ZOVASchedTaskSetRunMin(one.get(), 8);
  ASSERT_EQ(ZOVASchedTaskSave(one.get()), 0);
  const std::string after = ReadFile(kWorkingCopy);
  // The kept text is everything before [24]. Sections [20] to [23] must open the new file
  // unchanged.
  const std::string kept = bad.substr(0, bad.find("[24]"));
  EXPECT_EQ(after.rfind(kept, 0), 0u) << after;
  EXPECT_NE(after.find("run min=8\n"), std::string::npos);
  EXPECT_NE(after.find("[2]\nid=2\nname=duplicate\n"), std::string::npos);
}

TEST(TaskStorage, TenThousandSections) {
  HMX_RUN_IN_SANDBOX();
  std::string file;
  // Leaving out 5000 puts the first gap deep inside the file, so the new task gets 5000 rather
  // than 10001.
  for (int id = 1; id <= 10000; ++id) {
    if (id != 5000) file += Section(id);
  }
  Prepare(file);
  ListPtr list;
  ASSERT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr), 9999);
  TaskPtr t = NewTask("", "true");
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  EXPECT_EQ(t->id, 5000);
  EXPECT_STREQ(t->szName, "Task 5000");
  ASSERT_EQ(ZOVASchedTaskLoad(9999, t.get()), 0);
  EXPECT_STREQ(t->szName, "Task 9999");
  EXPECT_EQ(ReadFile(kTaskFile), ReadFile(kWorkingCopy));
  // The old text is a prefix of the new file, so the new section is appended after it.
  EXPECT_EQ(ReadFile(kTaskFile).rfind(file, 0), 0u);
}

TEST(TaskStorage, AListingAppendsTheTasksTheFilterAccepts) {
  HMX_RUN_IN_SANDBOX();
  Prepare(Section(1) + Section(2, "state=disabled\n") + Section(3));
  // The filter counts its calls in ctx and accepts only enabled tasks. The listing returns how
  // many tasks were accepted.
  auto enabledOnly = [](const ZOVA_SCHED_TASK *t, void *ctx) -> int {
    ++*static_cast<int *>(ctx);
    return t->state == ZOVA_SCHED_STATE_ENABLED ? 1 : 0;
  };
  int asked = 0;
  ListPtr list;
  // A record the caller already owns is in the list before the call. The listing must keep it and
  // add to it.
  list.head = ZOVASchedTaskAlloc();
  ZOVASchedTaskSetName(list.head, "mine");
  ASSERT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_SCHEDULE, enabledOnly, &asked), 2);
  // Each of the three sections is offered to the filter once, but disabled task 2 is not added.
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_STREQ(list.head->szName, "mine");  // the caller's records stay first
  // Each new record goes in front of the collection: the file's order reversed.
  EXPECT_EQ(list.head->pNext->id, 3);
  EXPECT_EQ(list.head->pNext->pNext->id, 1);
  // Every backend: the power backend has no entries here.
  ListPtr all;
  // Listing every backend gives the same three tasks.
  EXPECT_EQ(ZOVASchedTaskListGet(&all.head, ZOVA_SCHED_BACKEND_NONE, nullptr, nullptr), 3);
  // An unknown backend returns -1 and adds nothing, so the count stays 3.
  EXPECT_EQ(ZOVASchedTaskListGet(&all.head, 17, nullptr, nullptr), -1);
  EXPECT_EQ(all.Count(), 3);
}

TEST(TaskStorage, RunReportsHowTheCommandEnded) {
  HMX_RUN_IN_SANDBOX();
  Prepare();
  const struct {
    const char *cmd;
    int status;
    const char *comment;
  } cases[] = {
      {"true", ZOVA_SCHED_RUN_FINISHED, ""},
      {"exit 3", ZOVA_SCHED_RUN_EXIT_FAILED, "3"},
      {"kill -9 $$", ZOVA_SCHED_RUN_SIGNALED, "9"},
      {"echo \"$(echo ok)\" > /tmp/ran", ZOVA_SCHED_RUN_FINISHED, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    TaskPtr t = NewTask("run", c.cmd);
    int status = 0;
    // The buffer starts as "junk", so an empty result proves that the run wrote the comment.
    char comment[16] = "junk";
    ASSERT_EQ(ZOVASchedTaskRun(t.get(), &status, comment, sizeof comment), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(comment, c.comment);
  }
  // The $(…) in the command ran in a shell, so its output reached the file.
  EXPECT_EQ(ReadFile("/tmp/ran"), "ok\n");
  // A 3-byte comment buffer makes the run fail, even for a command whose comment is empty.
  char small[3];
  int status = 0;
  TaskPtr t = NewTask("run", "true");
  EXPECT_EQ(ZOVASchedTaskRun(t.get(), &status, small, sizeof small), -1);
}

}  // namespace

namespace {

// A plug-in of the event that writes its environment to "/tmp/<event><phase>".
void Plugin(const std::string &event, const char *version) {
  // The hook answers "--sdk-mod-ver" with the version. For any other argument it writes its sorted
  // environment to /tmp/<event><argument>, so the phase "--pre" gives /tmp/task_edit--pre.
  const std::string dir = "/usr/libexec/" + event;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/hook";
  WriteFile(path, std::string("#!/bin/sh\ncase \"$1\" in\n--sdk-mod-ver) echo ") + version +
                      " ;;\n*) env | sort > /tmp/" + event + "$1 ;;\nesac\n");
  // The hook is given the execute bit; the checks that follow expect it to run and write its
  // output files.
  chmod(path.c_str(), 0755);
}

TEST(TaskStorage, AnEditRunsTheTaskSchedulerPluginsBeforeAndAfter) {
  HMX_RUN_IN_SANDBOX();
  Prepare(Section(1, "owner=1024\nweek=0101010\n"));
  Plugin("task_edit", "1.0");
  // The variable is set in the caller, and its absence in the hook's output shows the plug-ins get
  // an environment of their own.
  setenv("CALLER_SECRET", "x", 1);
  TaskPtr t(ZOVASchedTaskAlloc());
  ASSERT_EQ(ZOVASchedTaskLoad(1, t.get()), 0);
  const std::string longName(40, 'L');
  ZOVASchedTaskSetName(t.get(), longName.c_str());
  ZOVASchedTaskSetState(t.get(), 0);
  t->runHour = 5;
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  const std::string pre = ReadFile("/tmp/task_edit--pre");
  const std::string post = ReadFile("/tmp/task_edit--post");
  // ORG_ values come from the stored section and NEW_ values from the edited record. Both phases
  // see both sets, and both see the fixed PATH.
  for (const char *line : {"ORG_TASK_ID=1\n", "ORG_BACKEND=-2\n", "ORG_OWNER=1024\n",
                           "ORG_NAME=Task 1\n", "ORG_STATE=1\n", "ORG_TYPE=1\n", "ORG_APP=a\n",
                           "ORG_YEAR=2012\n", "ORG_MONTH=1\n", "ORG_DAY=1\n", "ORG_HOUR=0\n",
                           "ORG_MIN=0\n", "ORG_REPEAT_HOUR=0\n", "ORG_LAST_WORK_HOUR=0\n",
                           "ORG_WEEK=0101010\n", "NEW_TASK_ID=1\n", "NEW_STATE=0\n", "NEW_HOUR=5\n",
                           "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/zova/sbin:/usr/zova/bin:"
                           "/usr/local/sbin:/usr/local/bin\n"}) {
    EXPECT_NE(pre.find(line), std::string::npos) << line << pre;
    EXPECT_NE(post.find(line), std::string::npos) << line << post;
  }
  // The name reaches the plug-ins as its first 31 characters.
  EXPECT_NE(pre.find("\nNEW_NAME=" + longName.substr(0, 31) + "\n"), std::string::npos) << pre;
  // RESULT is -1 in the pre phase and the save's result, 0, in the post phase.
  EXPECT_NE(pre.find("RESULT=-1\n"), std::string::npos);
  EXPECT_NE(post.find("RESULT=0\n"), std::string::npos);
  EXPECT_EQ(pre.find("CALLER_SECRET"), std::string::npos);

  // A plug-in of another interface version is not run; an edit of a task that is not stored
  // fails before any plug-in runs.
  std::filesystem::remove("/tmp/task_edit--pre");
  // A hook that reports 2.0 is skipped, so no pre file appears.
  Plugin("task_edit", "2.0");
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/task_edit--pre"));
  Plugin("task_edit", "1.0");
  // Id 77 is not stored, so the save fails at the lookup and no plug-in runs.
  t->id = 77;
  LogCapture log;
  EXPECT_EQ(ZOVASchedTaskSave(t.get()), -1);
  EXPECT_NE(AllLog(log).find("get task failed. id:[77]"), std::string::npos);
  EXPECT_NE(AllLog(log).find("Set task failed. [77]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/tmp/task_edit--pre"));
}

TEST(TaskStorage, ACreateWithoutBackendTellsTheCreatePlugins) {
  HMX_RUN_IN_SANDBOX();
  Prepare();
  Plugin("task_create", "1.0");
  TaskPtr t = NewTask("orphan", "true");
  // Backend 17 has no create. The save fails with ERR_NOT_FOUND and names the unsaved task by id
  // -1.
  t->backend = 17;
  LogCapture log;
  EXPECT_EQ(ZOVASchedTaskSave(t.get()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_NE(AllLog(log).find("No create backend (17) is found for task [-1] "), std::string::npos);
  // Only the post phase runs, with RESULT=-1 and the NEW_ values. It has no ORG_ values because no
  // stored task exists.
  const std::string post = ReadFile("/tmp/task_create--post");
  EXPECT_NE(post.find("RESULT=-1\n"), std::string::npos) << post;
  EXPECT_NE(post.find("NEW_NAME=orphan\n"), std::string::npos);
  EXPECT_EQ(post.find("ORG_"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/tmp/task_create--pre"));
  // A backend's own create runs no create plug-ins.
  t->backend = ZOVA_SCHED_BACKEND_SCHEDULE;
  // The output file is removed first, so its absence after the save proves that no create plug-in
  // ran.
  std::filesystem::remove("/tmp/task_create--post");
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/task_create--post"));
}

}  // namespace
