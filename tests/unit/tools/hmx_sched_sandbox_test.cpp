// hmx-sched on an appliance with a task file and a power schedule, as a firmware engineer runs
// it; JSON checked with Python's own parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "test_util.h"

namespace {

const std::string kTool = std::string(HMX_BINARY_DIR) + "/bin/hmx-sched";

// The system makes the working copy of the task file when it starts.
const std::string kBoot = "cp /usr/zova/etc/scheduled_tasks /tmp/scheduled_tasks; ";

// Two ordinary tasks (one with a two-line command) and two power times.
void Appliance(hmx::test::Sandbox &sb) {
  // Section [2] is stored before [1], so the list's sort by id is exercised. Task 2 is disabled,
  // so the crontab must leave it out.
  sb.RootFile(
      "/usr/zova/etc/scheduled_tasks",
      "[2]\nid=2\nname=Weekly\nstate=disabled\ntype=weekly\nweek=0100010\nrun hour=8\n"
      "run min=0\nrepeat hour=4\nlast work hour=17\napp=a\napp name=n\naction=x\n"
      "cmd=dHJ1ZQ==\n"
      "[1]\nid=1\nname=Backup daily\nstate=enabled\ntype=daily\nrun hour=3\nrun min=15\n"
      "app=a\napp name=n\naction=x\ncmd=L3Vzci9iaW4vYmFja3VwIC1hICJkYWlseSIKZWNobyBkb25l\n");
  // Each power time is one integer packed from fields by shifts. The list shows these as
  // zovaautopower tasks, each with an id of its own.
  sb.RootFile("/etc/power_sched.conf",
              "[Power On schedule]\n" + std::to_string(1 << 24 | 127 << 16 | 7 << 8) +
                  "\n[Power Off schedule]\n" + std::to_string(1 << 24 | 127 << 16 | 23 << 8 | 30) +
                  "\n");
}

TEST(HmxSched, ListsShowsAndComputes) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  // TZ=UTC fixes the clock the times are read in. Each command's status is echoed as rc=N because
  // the shell's own status is only that of its last echo.
  hmx::test::SandboxRun run =
      sb.Shell(kBoot + "export TZ=UTC; T=" + kTool +
               "; $T list; echo rc=$?; $T show 1; echo rc=$?; $T crontab; echo rc=$?;"
               " $T next 2 --at '2025-06-10 09:00'; $T next 1 --at '2024-12-31 23:59'; echo rc=$?;"
               " $T next 91272330 --at '2025-06-10 23:30'; echo rc=$?");
  // Zero here only shows that the script reached its end.
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string &out = run.output;
  // The list: sorted by id, aligned, the command on one line.
  EXPECT_NE(out.find("ID        BACKEND        NAME             TYPE    STATE     SCHEDULE"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("1         zovaschedule   Backup daily     daily   enabled   daily 03:15"),
            std::string::npos)
      << out;
  // The expected text comes from task 2's fields: week 0100010, a run at 8:00, repeat hour 4 and
  // last work hour 17.
  EXPECT_NE(out.find("weekly Mon,Fri 08:00 every 4h to 17"), std::string::npos);
  // The command's line feed is shown as \n, so the task stays on one line.
  EXPECT_NE(out.find("/usr/bin/backup -a \"daily\"\\necho done\n"), std::string::npos);
  EXPECT_NE(out.find("91272330  zovaautopower  PowerOff task 0"), std::string::npos);
  EXPECT_LT(out.find("\n1  "), out.find("\n2  "));
  // show: every field.
  EXPECT_NE(out.find("run min                  15\n"), std::string::npos) << out;
  EXPECT_NE(out.find("can delete from ui       1\n"), std::string::npos);
  // crontab: the enabled task only.
  EXPECT_NE(out.find("rc=0\n15\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=1\nrc=0\n"),
            std::string::npos)
      << out;
  // next: Tuesday 09:00 to Friday 08:00; over the year's end; a power time as of its minute.
  EXPECT_NE(out.find("2025-06-13 08:00\n2025-01-01 03:15\nrc=0\n2025-06-11 23:30\nrc=0\n"),
            std::string::npos)
      << out;
}

TEST(HmxSched, JsonIsValidForTheAdministrationPages) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  // Python's own parser rejects invalid JSON, and the printed fields check their types. repeat
  // hour + 1 prints 5 only if it is a number, and week prints 0100010 only if it stays a string.
  hmx::test::SandboxRun run =
      sb.Shell(kBoot + kTool +
               " --json list | /usr/bin/python3 -c 'import json,sys; a=json.load(sys.stdin); "
               "print(len(a), [t[\"id\"] for t in a], a[0][\"cmd\"] == \"/usr/bin/backup -a "
               "\\\"daily\\\"\\necho done\", a[0][\"run min\"], a[0][\"backend name\"], "
               "a[3][\"type\"], a[0][\"next trigger time\"] != \"\")'; " +
               kTool +
               " show 2 --json | /usr/bin/python3 -c 'import json,sys; t=json.load(sys.stdin); "
               "print(t[\"week\"], t[\"repeat hour\"] + 1, t[\"state\"], len(t))'");
  ASSERT_EQ(run.status, 0) << run.output;
  // Four entries: the two tasks and the two power times, with ids in ascending order; the last
  // entry's type is daily.
  EXPECT_NE(run.output.find("4 [1, 2, 71270700, 91272330] True 15 zovaschedule daily True\n"),
            std::string::npos)
      << run.output;
  // 33 is the number of fields that show gives for task 2.
  EXPECT_NE(run.output.find("0100010 5 disabled 33\n"), std::string::npos) << run.output;
}

TEST(HmxSched, ExitStatusesFollowTheConvention) {
  hmx::test::Sandbox sb;
  Appliance(sb);
  // The expected statuses are 0 for help and 2 for any usage error, including --at outside next
  // and ids written with a blank or a sign. An unknown id gives 3. Failures at run time, such as a
  // full device or a task file replaced by a folder, give 1.
  hmx::test::SandboxRun run = sb.Shell(
      kBoot + "T=" + kTool +
      "; $T --help >/dev/null; echo help=$?; $T; echo none=$?; $T frob; echo unknown=$?;"
      " $T show; echo args=$?; $T show x1; echo badid=$?; $T show 99; echo missing=$?;"
      " $T next 1 --at '2025-02-30 10:00'; echo baddate=$?; $T list --at '2025-01-01 10:00';"
      " echo atlist=$?; $T --bogus list; echo option=$?;"
      " $T show ' 1'; echo blank=$?; $T show +1; echo sign=$?;"
      " $T list >/dev/full; echo full=$?; $T --json show 1 >/dev/full; echo jsonfull=$?;"
      " $T crontab >/dev/full; echo crontabfull=$?;"
      " rm /tmp/scheduled_tasks; mkdir /tmp/scheduled_tasks; $T list; echo folder=$?");
  const std::string &out = run.output;
  for (const char *expected :
       {"help=0", "none=2", "unknown=2", "args=2", "badid=2", "missing=3", "baddate=2", "atlist=2",
        "option=2", "folder=1", "hmx-sched: no task has the id 99", "blank=2", "sign=2", "full=1",
        "jsonfull=1", "crontabfull=1", "hmx-sched: unknown option '--bogus'",
        "hmx-sched: cannot write the output: No space left on device",
        "hmx-sched: cannot list the tasks (error 0x0900"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
}

// A daily task at 03:15 stored in section [section] with the key id=idKey, lines ended by `eol`.
std::string Stored(const std::string &section, const std::string &idKey, const std::string &name,
                   const std::string &eol = "\n") {
  // Every line, the header and the last one included, ends with eol, so a CRLF file holds no bare
  // line feed.
  std::string text = "[" + section + "]" + eol;
  for (const std::string &line :
       {"id=" + idKey, "name=" + name, std::string("state=enabled"), std::string("type=daily"),
        std::string("run hour=3"), std::string("run min=15"), std::string("app=a"),
        std::string("app name=n"), std::string("action=x"), std::string("cmd=dHJ1ZQ==")}) {
    text += line + eol;
  }
  return text;
}

// The working copy as a firmware engineer finds it on an appliance: list, show, next and the
// crontab lines name a task by the same id, the one its section is stored under (which a
// change, a delete and the crontab's "--run id=N" reach).
TEST(HmxSched, EveryCommandNamesATaskByItsSection) {
  struct Case {
    const char *what;
    std::string file;
    std::string setup;                  // shell lines run before the commands
    std::vector<std::string> expected;  // in the output
    std::vector<std::string> absent;
  };
  // Five commands run in one shell, each followed by its status, so a single run checks how all of
  // them name a task.
  const std::string kCommands =
      "T=" + kTool +
      "; $T list; echo list=$?; $T show 7; echo show7=$?; $T show 9; echo show9=$?;"
      " $T next 7 --at '2025-06-10 09:00'; echo next7=$?; $T crontab; echo crontab=$?";
  // The cases cover a section that disagrees with its id key, and a repeated key and section where
  // the first [7] wins. They also cover section names that are not plain numbers and CRLF endings.
  // Finally, the working copy is a link, a link loop, a folder or a dangling link; the dangling
  // link means no tasks rather than an error.
  const std::vector<Case> cases = {
      {"section differs from its id key",
       Stored("7", "9", "Seven"),
       "",
       {"\n7   zovaschedule  Seven", "list=0", "id                       7\n", "show7=0",
        "hmx-sched: no task has the id 9", "show9=3", "2025-06-11 03:15\nnext7=0",
        "--run id=7\ncrontab=0"},
       {"--run id=9", "\n9 "}},
      {"a repeated id key and a repeated section",
       Stored("7", "8", "Seven") + Stored("9", "8", "Nine") + Stored("7", "7", "Again"),
       "",
       {"\n7   zovaschedule  Seven", "\n9   zovaschedule  Nine", "show7=0", "show9=0",
        "--run id=7\n15\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=9\ncrontab=0"},
       {"Again", "--run id=8"}},
      {"a section not named by an id is no task",
       Stored("backup", "7", "Named") + Stored("07", "7", "Zero") + Stored(" 7", "7", "Blank") +
           Stored("9", "9", "Nine", "\r\n"),
       "",
       {"\n9   zovaschedule  Nine", "list=0", "show7=3", "show9=0", "next7=3",
        "15\t3\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=9\ncrontab=0"},
       {"Named", "Zero", "Blank", "--run id=7"}},
      {"CRLF lines and no final line feed",
       [] {
         // Drops the final CR LF so the file ends without a line feed; the absent "\r" checks that
         // no CR reaches a value.
         std::string f = Stored("7", "7", "Seven", "\r\n");
         return f.substr(0, f.size() - 2);
       }(),
       "",
       {"\n7   zovaschedule  Seven", "name                     Seven\n", "show7=0", "next7=0",
        "--run id=7\ncrontab=0"},
       {"\r"}},
      {"the working copy a link to the task file",
       "",
       "printf '" + Stored("7", "7", "Seven") +
           "' > /usr/zova/etc/scheduled_tasks; ln -sf /usr/zova/etc/scheduled_tasks "
           "/tmp/scheduled_tasks;",
       {"\n7   zovaschedule  Seven", "show7=0", "--run id=7\ncrontab=0"},
       {}},
      {"the working copy a link in a loop",
       "",
       "ln -s /tmp/loop2 /tmp/loop1; ln -s /tmp/loop1 /tmp/loop2; ln -sf /tmp/loop1 "
       "/tmp/scheduled_tasks;",
       {"hmx-sched: cannot list the tasks (error 0x0900", "list=1", "show7=1", "next7=1",
        "crontab=1"},
       {"list=0", "crontab=0", "no task has the id 7"}},
      {"the working copy a folder",
       "",
       "mkdir /tmp/scheduled_tasks;",
       {"hmx-sched: cannot list the tasks (error 0x0900", "list=1", "show7=1", "next7=1",
        "crontab=1"},
       {"no task has the id 7"}},
      {"the working copy a dangling link: no task yet",
       "",
       "ln -sf /tmp/nowhere /tmp/scheduled_tasks;",
       {"list=0", "show7=3", "crontab=0"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sandbox per case keeps one case's files away from the next.
    hmx::test::Sandbox sb;
    if (!c.file.empty()) sb.RootFile("/usr/zova/etc/scheduled_tasks", c.file);
    // The copy step runs only when a task file was placed. Without one, setup alone decides what
    // /tmp/scheduled_tasks is, and mkdir -p gives it a folder to write the task file into.
    hmx::test::SandboxRun run = sb.Shell("export TZ=UTC; mkdir -p /usr/zova/etc; " +
                                         (c.file.empty() ? "" : kBoot) + c.setup + kCommands);
    for (const std::string &e : c.expected) {
      EXPECT_NE(run.output.find(e), std::string::npos) << e << "\n" << run.output;
    }
    for (const std::string &a : c.absent) {
      EXPECT_EQ(run.output.find(a), std::string::npos) << a << "\n" << run.output;
    }
  }
}

}  // namespace
