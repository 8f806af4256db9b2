// Crontab schedules on an appliance: the operations on its "/etc/crontab" and the signal to the
// cron daemon named by "/var/run/crond.pid".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sandbox.h"
#include "sched_test_util.h"
#include "test_util.h"
#include "zovasdk/schedule.h"

namespace {
using hmx::sched_test::AllLog;
using hmx::sched_test::Schedule;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

constexpr char kCrontab[] = "/etc/crontab";
constexpr char kPidFile[] = "/var/run/crond.pid";

const std::string kBase =
    "# system crontab\n"
    "SHELL=/bin/sh\n"
    "MAILTO=\"\"\n"
    "#0\t1\t*\t*\t*\troot\t/usr/bin/backup -a \"old\"\n"
    "17\t*\t*\t*\t*\troot\tcd / && run-parts --report /etc/cron.hourly\n"
    "0\t3\t*\t*\t1,3\troot\t/usr/bin/backup -a \"daily\"\n"
    "0\t8-20/4\t*\t*\t*\troot\t/usr/bin/other\n";

// Names in /etc that start with "crontab." (temporary files left behind).
std::vector<std::string> CrontabTemps() {
  std::vector<std::string> names;
  DIR *d = opendir("/etc");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    if (std::string(e->d_name).rfind("crontab.", 0) == 0) names.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

TEST(CrontabSchedule, GetReadsTheFirstLineThatIsNotAComment) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kCrontab, kBase);
  ZOVASCHEDULE s{};
  ASSERT_EQ(ZOVAScheduleGet("/usr/bin/backup -a", &s), 1);
  EXPECT_EQ(s.weekdays, 10);
  EXPECT_EQ(s.firstHour, 3);
  EXPECT_EQ(s.lastHour, 3);
  EXPECT_EQ(s.hourStep, 0);
  EXPECT_EQ(s.minute, 0);
  EXPECT_EQ(s.runsPerDay, 1);
  EXPECT_STREQ(s.command, "/usr/bin/backup");

  ASSERT_EQ(ZOVAScheduleGet("/usr/bin/other", &s), 1);
  EXPECT_EQ(s.firstHour, 8);
  EXPECT_EQ(s.lastHour, 20);
  EXPECT_EQ(s.hourStep, 4);
  EXPECT_EQ(s.runsPerDay, 4);
  EXPECT_EQ(s.weekdays, 127);

  EXPECT_EQ(ZOVAScheduleGet("/usr/bin/none", &s), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  // A run-parts line has the hour "*": it cannot be read as a schedule.
  LogCapture log;
  EXPECT_EQ(ZOVAScheduleGet("run-parts", &s), -1);
  EXPECT_NE(AllLog(log).find("ZOVAScheduleGet("), std::string::npos);
  EXPECT_EQ(ZOVAScheduleGet(nullptr, &s), -1);
  EXPECT_EQ(ZOVAScheduleGet("x", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

  // An empty text is in every line: the first line that is not a comment is read.
  WriteFile(kCrontab, "# header\n;0\t1\t*\t*\t*\troot\t/bin/old\n5\t2\t*\t*\t6\troot\t/bin/a b\n");
  ASSERT_EQ(ZOVAScheduleGet("", &s), 1);
  EXPECT_EQ(s.minute, 5);
  EXPECT_EQ(s.firstHour, 2);
  EXPECT_EQ(s.weekdays, 64);
  EXPECT_STREQ(s.command, "/bin/a");
}

TEST(CrontabSchedule, GetRefusesLongLinesAndAMissingOrFolderCrontab) {
  HMX_RUN_IN_SANDBOX();
  LogCapture log;
  ZOVASCHEDULE s{};
  WriteFile(kCrontab, "0\t3\t*\t*\t*\troot\t/bin/long " + std::string(1100, 'x') + "\r\n");
  EXPECT_EQ(ZOVAScheduleGet("/bin/long", &s), -1);
  EXPECT_NE(AllLog(log).find("ZOVAScheduleGet("), std::string::npos);
  EXPECT_NE(AllLog(log).find("): fail to get schedule line from /etc/crontab"), std::string::npos);

  // CRLF lines read like the others.
  WriteFile(kCrontab, "0\t3\t*\t*\t2\troot\t/bin/short\r\n");
  ASSERT_EQ(ZOVAScheduleGet("/bin/short", &s), 1);
  EXPECT_STREQ(s.command, "/bin/short");

  ASSERT_EQ(unlink(kCrontab), 0);
  EXPECT_EQ(ZOVAScheduleGet("/bin/short", &s), -1);
  ASSERT_EQ(mkdir(kCrontab, 0755), 0);
  EXPECT_EQ(ZOVAScheduleGet("/bin/short", &s), -1);
  // Writers refuse a folder and leave it alone.
  EXPECT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND), -1);
  EXPECT_EQ(ZOVAScheduleRemoveNoHup("/bin/short"), -1);
  struct stat st {};
  ASSERT_EQ(stat(kCrontab, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(CrontabSchedule, SetReplacesTheFirstLineOrAppends) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kCrontab, kBase);
  chmod(kCrontab, 0600);
  // Replace mode: the line of the backup command changes where it stands.
  ZOVASCHEDULE s = Schedule(0x22, 2, 0, 2, 45, "/usr/bin/backup -a \"daily\"");
  ASSERT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE), 0);
  std::string expected = kBase;
  expected.replace(expected.find("0\t3\t*\t*\t1,3"), 11, "45\t2\t*\t*\t1,5");
  EXPECT_EQ(ReadFile(kCrontab), expected);
  struct stat st {};
  ASSERT_EQ(stat(kCrontab, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Replace mode for a command in no line: appended.
  s = Schedule(127, 1, 0, 1, 0, "/bin/new");
  ASSERT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE), 0);
  expected += "0\t1\t*\t*\t*\troot\t/bin/new\n";
  EXPECT_EQ(ReadFile(kCrontab), expected);

  // Append mode appends even when the command has a line.
  s = Schedule(1, 5, 2, 9, 30, "/bin/new");
  ASSERT_EQ(ZOVAScheduleSet(&s, ZOVA_SCHEDULE_APPEND), 0);
  expected += "30\t5-9/2\t*\t*\t0\troot\t/bin/new\n";
  EXPECT_EQ(ReadFile(kCrontab), expected);
  EXPECT_TRUE(CrontabTemps().empty());
}

TEST(CrontabSchedule, AppendKeepsALastLineWithoutLineFeedWhole) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kCrontab, "SHELL=/bin/sh\n0\t1\t*\t*\t*\troot\t/bin/last");
  ZOVASCHEDULE s = Schedule(127, 2, 0, 2, 0, "/bin/next");
  ASSERT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND), 0);
  EXPECT_EQ(ReadFile(kCrontab),
            "SHELL=/bin/sh\n0\t1\t*\t*\t*\troot\t/bin/last\n0\t2\t*\t*\t*\troot\t/bin/next\n");
  // A missing crontab is created by an append.
  ASSERT_EQ(unlink(kCrontab), 0);
  ASSERT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND), 0);
  EXPECT_EQ(ReadFile(kCrontab), "0\t2\t*\t*\t*\troot\t/bin/next\n");
}

TEST(CrontabSchedule, ReplaceFailsOnAMatchingLineOf128CharactersOrMore) {
  HMX_RUN_IN_SANDBOX();
  const std::string longLine = "0\t1\t*\t*\t*\troot\t/bin/cmd " + std::string(120, 'a') + "\n";
  WriteFile(kCrontab, longLine);
  LogCapture log;
  ZOVASCHEDULE s = Schedule(127, 2, 0, 2, 0, "/bin/cmd");
  EXPECT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE), -1);
  EXPECT_NE(AllLog(log).find("crontab_schedule ("), std::string::npos) << AllLog(log);
  EXPECT_NE(AllLog(log).find(") Failed to get line in crontab (0x100)"), std::string::npos);
  EXPECT_NE(AllLog(log).find("ZOVAScheduleSetNoHup("), std::string::npos);
  EXPECT_NE(AllLog(log).find("): fail to set the schedule to /etc/crontab"), std::string::npos);
  EXPECT_EQ(ReadFile(kCrontab), longLine);

  // ZOVAScheduleSet writes through ZOVAScheduleSetNoHup, whose failure message names it.
  LogCapture setLog;
  EXPECT_EQ(ZOVAScheduleSet(&s, ZOVA_SCHEDULE_REPLACE), -1);
  EXPECT_NE(AllLog(setLog).find("ZOVAScheduleSetNoHup("), std::string::npos) << AllLog(setLog);
  EXPECT_EQ(AllLog(setLog).find("ZOVAScheduleSet("), std::string::npos) << AllLog(setLog);
  EXPECT_EQ(ReadFile(kCrontab), longLine);
}

TEST(CrontabSchedule, RemoveTakesTheFirstMatchingLineOnly) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kCrontab, kBase + "0\t4\t*\t*\t*\troot\t/usr/bin/backup -a \"second\"\n");
  ASSERT_EQ(ZOVAScheduleRemoveNoHup("/usr/bin/backup"), 0);
  std::string expected = kBase + "0\t4\t*\t*\t*\troot\t/usr/bin/backup -a \"second\"\n";
  expected.erase(expected.find("0\t3\t*\t*\t1,3"),
                 std::string("0\t3\t*\t*\t1,3\troot\t/usr/bin/backup -a \"daily\"\n").size());
  EXPECT_EQ(ReadFile(kCrontab), expected);

  // A text in no line, or only in a comment: success, the file byte for byte the same.
  WriteFile(kCrontab, kBase);
  ASSERT_EQ(ZOVAScheduleRemove("/usr/bin/none"), 0);
  ASSERT_EQ(ZOVAScheduleRemove("\"old\""), 0);
  EXPECT_EQ(ReadFile(kCrontab), kBase);
  EXPECT_EQ(ZOVAScheduleRemove(nullptr), -1);
  EXPECT_EQ(ZOVAScheduleRemove(""), -1);
  EXPECT_EQ(ReadFile(kCrontab), kBase);
}

TEST(CrontabSchedule, InvalidSchedulesAndFailedWritesLeaveTheCrontabAsItWas) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kCrontab, kBase);
  LogCapture log;
  ZOVASCHEDULE bad = Schedule(127, 9, 0, 8, 0, "/bin/x");
  EXPECT_EQ(ZOVAScheduleSet(&bad, ZOVA_SCHEDULE_APPEND), -1);
  EXPECT_NE(AllLog(log).find("ZOVAScheduleSet("), std::string::npos);
  EXPECT_NE(AllLog(log).find("): time or command error 9,0,0,8,/bin/x"), std::string::npos);
  bad = Schedule(127, 1, 0, 1, 0, "/bin/x\n* * * * * root /bin/evil");
  EXPECT_EQ(ZOVAScheduleSetNoHup(&bad, ZOVA_SCHEDULE_REPLACE), -1);
  EXPECT_EQ(CrontabUpdate("/bin/x", "0 1 * * * root /bin/x\n* * * * * root /bin/evil", 0), -1);
  EXPECT_EQ(ZOVAScheduleSet(nullptr, 0), -1);
  EXPECT_NE(AllLog(log).find("ZOVAScheduleSet("), std::string::npos);
  EXPECT_NE(AllLog(log).find("): PZOVASCHEDULE is NULL"), std::string::npos);
  EXPECT_EQ(ReadFile(kCrontab), kBase);

  // The crontab cannot be replaced (a mount point): every writer fails, nothing changes.
  ASSERT_EQ(mount(kCrontab, kCrontab, nullptr, MS_BIND, nullptr), 0);
  ZOVASCHEDULE s = Schedule(127, 1, 0, 1, 0, "/usr/bin/other");
  EXPECT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND), -1);
  EXPECT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE), -1);
  EXPECT_EQ(ZOVAScheduleRemoveNoHup("/usr/bin/other"), -1);
  EXPECT_EQ(ZOVAScheduleSet(&s, ZOVA_SCHEDULE_REPLACE), -1);
  EXPECT_EQ(ReadFile(kCrontab), kBase);
  EXPECT_TRUE(CrontabTemps().empty());
  umount(kCrontab);
}

// "/etc/crontab" as a firmware engineer may find it: every writer (append, replace, remove, the
// task scheduler's rebuild) either changes the crontab's one file, with a link left as a link,
// or fails with -1 and leaves every file as it was; the reader says the same.
TEST(CrontabSchedule, WritersThroughLinksAndOnAReadOnlyOrFullEtc) {
  HMX_RUN_IN_SANDBOX();
  constexpr char kReal[] = "/etc/cron.real";
  const std::string kAppended = "5\t4\t*\t*\t*\troot\t/usr/bin/new\n";
  const std::string kReplaced = "5\t4\t*\t*\t*\troot\t/usr/bin/other\n";
  std::string removed = kBase;
  removed.erase(removed.find("0\t8-20/4"));
  std::string replaced = removed + kReplaced;
  ASSERT_EQ(mkdir("/etc/small", 0755), 0);
  struct Writer {
    const char *what;
    std::string result;  // the crontab after a successful write
    int (*write)();
  };
  const Writer writers[] = {
      {"append", kBase + kAppended,
       [] {
         ZOVASCHEDULE s = Schedule(127, 4, 0, 4, 5, "/usr/bin/new");
         return ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND);
       }},
      {"replace", replaced,
       [] {
         ZOVASCHEDULE s = Schedule(127, 4, 0, 4, 5, "/usr/bin/other");
         return ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE);
       }},
      {"remove", removed, [] { return ZOVAScheduleRemoveNoHup("/usr/bin/other"); }},
      // No task file: the rebuild keeps every line of other programs.
      {"rebuild", kBase, [] { return ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE); }},
  };
  enum Setup { kLinkToFile, kDangling, kLoop, kReadOnly, kFull };
  const struct {
    const char *what;
    Setup setup;
    bool ok;
  } places[] = {
      {"a link to a file", kLinkToFile, true}, {"a dangling link", kDangling, false},
      {"a link loop", kLoop, false},           {"a read-only /etc", kReadOnly, false},
      {"a full /etc", kFull, false},
  };
  for (const auto &place : places) {
    for (const Writer &w : writers) {
      SCOPED_TRACE(std::string(place.what) + ": " + w.what);
      unlink(kCrontab);
      unlink(kReal);
      unlink("/etc/loop");
      switch (place.setup) {
        case kLinkToFile:
          WriteFile(kReal, kBase);
          ASSERT_EQ(symlink("cron.real", kCrontab), 0);
          break;
        case kDangling:
          ASSERT_EQ(symlink("cron.real", kCrontab), 0);
          break;
        case kLoop:
          ASSERT_EQ(symlink("loop", kCrontab), 0);
          ASSERT_EQ(symlink("crontab", "/etc/loop"), 0);
          break;
        case kReadOnly:
          WriteFile(kCrontab, kBase);
          ASSERT_EQ(mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
          ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
          break;
        case kFull:
          // The crontab fills a small volume of its own to the last byte.
          ASSERT_EQ(mount("tmpfs", "/etc/small", "tmpfs", 0, "size=64k"), 0);
          WriteFile("/etc/small/crontab", kBase);
          {
            const int fd = open("/etc/small/fill", O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            const std::string block(512, 'x');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            close(fd);
          }
          ASSERT_EQ(symlink("small/crontab", kCrontab), 0);
          break;
      }
      const std::string before = place.setup == kFull ? ReadFile("/etc/small/crontab")
                                 : (place.setup == kLinkToFile || place.setup == kReadOnly) ? kBase
                                                                                            : "";
      LogCapture log;
      const int rc = w.write();
      if (place.setup == kReadOnly) umount("/etc");
      struct stat st {};
      EXPECT_EQ(lstat(kCrontab, &st), 0);
      if (place.ok) {
        EXPECT_EQ(rc, 0) << AllLog(log);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_EQ(ReadFile(kReal), w.result);
      } else {
        // The rebuild without a crontab to keep and without tasks has nothing to lose, but
        // still reports that it could not write.
        EXPECT_EQ(rc, -1) << AllLog(log);
        if (place.setup == kReadOnly) {
          EXPECT_EQ(ReadFile(kCrontab), before);
        }
        if (place.setup == kFull) {
          EXPECT_EQ(ReadFile("/etc/small/crontab"), before);
        }
        if (place.setup == kDangling || place.setup == kLoop) {
          EXPECT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_NE(access(kReal, F_OK), 0) << "nothing made behind a dangling link";
        }
      }
      EXPECT_TRUE(CrontabTemps().empty());
      if (place.setup == kFull) {
        unlink(kCrontab);
        umount("/etc/small");
      }
    }
  }
  // The reader: a link to a file reads it; a dangling link or a loop is an error, not "none".
  unlink(kCrontab);
  WriteFile(kReal, kBase);
  ASSERT_EQ(symlink("cron.real", kCrontab), 0);
  ZOVASCHEDULE got{};
  EXPECT_EQ(ZOVAScheduleGet("/usr/bin/other", &got), 1);
  EXPECT_EQ(got.runsPerDay, 4);
  unlink(kReal);
  EXPECT_EQ(ZOVAScheduleGet("/usr/bin/other", &got), -1);
  unlink(kCrontab);
  ASSERT_EQ(symlink("crontab", kCrontab), 0);
  EXPECT_EQ(ZOVAScheduleGet("/usr/bin/other", &got), -1);
  unlink(kCrontab);
}

// A process that waits for SIGHUP: Result() tells whether one arrived.
class HupWatcher {
 public:
  HupWatcher() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, &old_);
    pid_ = fork();
    if (pid_ == 0) {
      int got = 0;
      for (;;) {
        int sig = sigwaitinfo(&set, nullptr);
        if (sig == SIGHUP) got = 1;
        if (sig == SIGUSR1) _exit(got);
      }
    }
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  ~HupWatcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // 1 when a SIGHUP arrived before this call, else 0.
  int Result() {
    kill(pid_, SIGUSR1);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  sigset_t old_;
};

pid_t GonePid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(CrontabSchedule, SignalsTheCronDaemonOfThePidFile) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kCrontab, kBase);
  {
    HupWatcher crond;
    WriteFile(kPidFile, std::to_string(crond.pid()) + "\n");
    LogCapture log;
    ASSERT_EQ(ZOVAScheduleRemove("/usr/bin/other"), 0);
    EXPECT_EQ(crond.Result(), 1);
    EXPECT_EQ(AllLog(log), "");
  }
  {
    HupWatcher crond;
    WriteFile(kPidFile, std::to_string(crond.pid()) + "\n");
    ZOVASCHEDULE s = Schedule(127, 1, 0, 1, 0, "/bin/y");
    ASSERT_EQ(ZOVAScheduleSet(&s, ZOVA_SCHEDULE_REPLACE), 0);
    EXPECT_EQ(crond.Result(), 1);
  }
  {
    // The NoHup forms and a removal of nothing with the signal flag off send nothing.
    HupWatcher crond;
    WriteFile(kPidFile, std::to_string(crond.pid()) + "\n");
    ZOVASCHEDULE s = Schedule(127, 2, 0, 2, 0, "/bin/y");
    ASSERT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE), 0);
    ASSERT_EQ(ZOVAScheduleRemoveNoHup("/bin/y"), 0);
    ASSERT_EQ(CrontabUpdate("/bin/z", "0\t1\t*\t*\t*\troot\t/bin/z", 0), 0);
    EXPECT_EQ(crond.Result(), 0);
  }
  {
    HupWatcher crond;
    WriteFile(kPidFile, std::to_string(crond.pid()) + "\n");
    ASSERT_EQ(ZOVACrondHup(), 0);
    EXPECT_EQ(crond.Result(), 1);
  }
}

TEST(CrontabSchedule, APidFileWithAnythingButAPidSignalsNoOneAndTheChangeStands) {
  HMX_RUN_IN_SANDBOX();
  HupWatcher crond;
  const std::string me = std::to_string(crond.pid());
  const std::string contents[] = {
      "garbage\n",
      "-1\n",
      "-" + me + "\n",
      "0\n",
      "99999999999999999999\n",
      "2147483647\n",
      me + "abc\n",
      me + " " + me + "\n",
      "`echo " + me + "`\n",
      "$(echo " + me + ")\n",
      std::to_string(GonePid()) + "\n",
      "",
      std::string(100, ' ') + me + "\n",
  };
  for (const std::string &content : contents) {
    SCOPED_TRACE(content);
    WriteFile(kCrontab, kBase);
    WriteFile(kPidFile, content);
    LogCapture log;
    ASSERT_EQ(ZOVAScheduleRemove("/usr/bin/other"), 0);
    EXPECT_EQ(ReadFile(kCrontab).find("/usr/bin/other"), std::string::npos);
    EXPECT_NE(AllLog(log).find("crontab_schedule ("), std::string::npos) << AllLog(log);
    EXPECT_NE(AllLog(log).find(") Failed to hup crond"), std::string::npos);
    ZOVASCHEDULE s = Schedule(127, 1, 0, 1, 0, "/bin/y");
    ASSERT_EQ(ZOVAScheduleSet(&s, ZOVA_SCHEDULE_REPLACE), 0);
  }
  // A pid file that is a folder or missing: nothing is signalled; without the file nothing is
  // logged either.
  ASSERT_EQ(unlink(kPidFile), 0);
  {
    LogCapture log;
    ASSERT_EQ(ZOVAScheduleRemove("/bin/y"), 0);
    EXPECT_EQ(AllLog(log), "");
  }
  ASSERT_EQ(mkdir(kPidFile, 0755), 0);
  ASSERT_EQ(ZOVAScheduleRemove("/usr/bin/backup"), 0);
  EXPECT_EQ(ZOVACrondHup(), -1);
  EXPECT_EQ(crond.Result(), 0);
}

}  // namespace
