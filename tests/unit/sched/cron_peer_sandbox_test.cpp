// Real peers of the task scheduler: Debian's cron daemon reads the crontab that the library
// writes and receives its SIGHUP through "/var/run/crond.pid"; croniter computes the same next
// trigger times from the crontab lines as the library does from the tasks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hmx/process.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasched/zovasched.h"
#include "zovasdk/schedule.h"

namespace {
using hmx::test::ReadFile;
using hmx::test::WriteFile;

constexpr char kPidFile[] = "/var/run/crond.pid";

std::string Section(int id, const std::string &fields) {
  return "[" + std::to_string(id) + "]\nid=" + std::to_string(id) + "\nname=Task " +
         std::to_string(id) +
         "\nstate=enabled\ntype=daily\nrun hour=0\nrun min=0\napp=a\napp name=n\naction=x\n"
         "cmd=ZWNobw==\n" +
         fields;
}

// Tasks of every schedule type, with and without repeat hours, plus a disabled one and ones
// whose schedule cron cannot read.
const std::string kTasks =
    Section(1, "run hour=3\nrun min=15\n") + Section(2, "run hour=22\n") +
    Section(3, "run hour=8\nrun min=30\nrepeat hour=3\nlast work hour=20\n") +
    Section(4, "repeat hour=6\nlast work hour=23\n") +
    Section(5, "type=weekly\nweek=0100010\nrun hour=8\n") +
    Section(6, "type=weekly\nweek=1000000\nrun hour=23\nrun min=59\n") +
    Section(7,
            "type=weekly\nweek=0011001\nrun hour=6\nrun min=45\nrepeat hour=4\n"
            "last work hour=18\n") +
    Section(8, "type=weekly\nweek=1111111\nrun hour=12\n") +
    Section(9, "type=monthly\nstart day=15\nrun hour=5\n") +
    Section(10, "type=yearly\nstart month=12\nstart day=31\nrun hour=23\nrun min=30\n") +
    Section(11, "type=monthly\nstart day=31\nrun hour=5\n") +
    Section(12, "type=once\nstart year=2025\nstart month=7\nstart day=4\nrun hour=9\n") +
    Section(13, "state=disabled\n") + Section(14, "run hour=25\n") +
    Section(15, "type=weekly\nweek=0000000\n");

void Prepare() {
  std::filesystem::create_directories("/usr/zova/etc");
  WriteFile("/usr/zova/etc/scheduled_tasks", kTasks);
  WriteFile("/tmp/scheduled_tasks", kTasks);
  // Debian's own crontab with its run-parts lines, and no cron.d of its own.
  std::filesystem::remove_all("/etc/cron.d");
  std::filesystem::create_directories("/etc/cron.d");
}

// The cron daemon in the foreground with its logging on, under strace when `traced` (which
// writes every SIGHUP it receives to /tmp/cron.strace). Stopped when it goes.
class Crond {
 public:
  explicit Crond(bool traced) {
    std::filesystem::remove(kPidFile);
    pid_ = fork();
    if (pid_ == 0) {
      if (traced) {
        execl("/usr/bin/strace", "strace", "-o", "/tmp/cron.strace", "-e", "trace=none", "-e",
              "signal=SIGHUP", "/usr/sbin/cron", "-f", "-L", "15", static_cast<char *>(nullptr));
      } else {
        execl("/usr/sbin/cron", "cron", "-f", "-L", "15", static_cast<char *>(nullptr));
      }
      _exit(127);
    }
  }
  ~Crond() {
    // The daemon first (strace ends with its tracee), then whatever is left.
    const int daemon = std::atoi(ReadFile(kPidFile).c_str());
    if (daemon > 0) kill(daemon, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The daemon's pid from its pid file, once it has written it (0 when it did not in time).
  int WaitForPid() {
    for (int i = 0; i < 500; ++i) {
      std::string text = ReadFile(kPidFile);
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> CronMessages(const hmx::test::SandboxRun &run) {
  std::vector<std::string> messages;
  for (const auto &e : run.Syslog()) {
    if (e.facility == "cron") messages.push_back(e.severity + " " + e.message);
  }
  return messages;
}

TEST(CronPeer, CronReadsTheCrontabTheLibraryWrites) {
  hmx::test::Sandbox sb;
  if (!hmx::test::InSandbox()) {
    hmx::test::SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(sb, &run);
    const std::vector<std::string> messages = CronMessages(run);
    std::string all;
    for (const auto &m : messages) all += m + "\n";
    EXPECT_NE(all.find("(CRON) INFO (pidfile fd"), std::string::npos) << all;
    EXPECT_EQ(all.find("rror"), std::string::npos) << all;
    EXPECT_EQ(all.find("bad "), std::string::npos) << all;
    return;
  }
  Prepare();
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);
  // Crontab schedules of the older releases beside them.
  ZOVASCHEDULE s{};
  s.weekdays = 0x22;
  s.firstHour = 8;
  s.hourStep = 4;
  s.lastHour = 20;
  s.minute = 5;
  std::snprintf(s.command, sizeof s.command, "/usr/zova/bin/zovalocalbkp -a \"daily\"");
  ASSERT_EQ(ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND), 0);
  const std::string crontab = ReadFile("/etc/crontab");
  EXPECT_NE(crontab.find("run-parts"), std::string::npos);
  EXPECT_NE(crontab.find("5\t8-20/4\t*\t*\t1,5\troot\t/usr/zova/bin/zovalocalbkp"),
            std::string::npos);
  Crond cron(false);
  ASSERT_GT(cron.WaitForPid(), 0);
  // cron reads the system crontab as it starts and logs what it refuses.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST(CronPeer, CronRefusesAWholeCrontabOverOneLineItCannotRead) {
  // Why the rebuild gives a task with an impossible schedule no line: one bad line and cron
  // ignores the whole file, every other job with it.
  hmx::test::Sandbox sb;
  if (!hmx::test::InSandbox()) {
    hmx::test::SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(sb, &run);
    std::string all;
    for (const auto &m : CronMessages(run)) all += m + "\n";
    EXPECT_NE(all.find("bad hour; while reading /etc/crontab"), std::string::npos) << all;
    EXPECT_NE(all.find("this crontab file will be ignored"), std::string::npos) << all;
    return;
  }
  Prepare();
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);
  WriteFile("/etc/crontab",
            ReadFile("/etc/crontab") + "0\t25\t*\t*\t*\troot\t/tmp/zovaschedtask --run id=14\n");
  Crond cron(false);
  ASSERT_GT(cron.WaitForPid(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// How many SIGHUPs from this process the traced daemon has taken, waiting up to two seconds
// for the count to reach `want` (a signal sent while the last one is still pending would merge
// with it, so each one is awaited).
size_t HupsFromMe(size_t want) {
  const std::string sent = "si_code=SI_USER, si_pid=" + std::to_string(getpid()) + ", si_uid=0";
  size_t count = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string trace = ReadFile("/tmp/cron.strace");
    count = 0;
    for (size_t at = trace.find(sent); at != std::string::npos; at = trace.find(sent, at + 1)) {
      ++count;
    }
    if (count >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count;
}

TEST(CronPeer, TheSignalReachesTheRunningDaemon) {
  HMX_RUN_IN_SANDBOX();
  Prepare();
  Crond cron(true);
  const int pid = cron.WaitForPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(ZOVAScheduleRemove("/usr/bin/nothing"), 0);  // crontab schedules
  EXPECT_EQ(HupsFromMe(1), 1u);
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);  // the rebuild
  EXPECT_EQ(HupsFromMe(2), 2u);
  ASSERT_EQ(ZOVASchedTaskDelete(13), 1);  // a task change
  EXPECT_EQ(HupsFromMe(3), 3u);
  // Nothing else is sent: a change without the signal.
  ASSERT_EQ(ZOVAScheduleRemoveNoHup("/usr/bin/nothing"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(HupsFromMe(4), 3u) << ReadFile("/tmp/cron.strace");
  EXPECT_EQ(kill(pid, 0), 0);  // cron took the signals and runs on
}

// ---- croniter ------------------------------------------------------------------------------

// The next fire time after each moment for each crontab expression, as croniter computes it in
// the zone: "YYYY-MM-DD HH:MM" local time, one per line.
std::vector<std::string> Croniter(const std::vector<std::pair<std::string, std::string>> &cases,
                                  const std::string &zone) {
  std::string input;
  for (const auto &[expr, now] : cases) input += expr + "|" + now + "\n";
  const char *script =
      "import sys, datetime, croniter\n"
      "from zoneinfo import ZoneInfo\n"
      "tz = ZoneInfo(sys.argv[1])\n"
      "for line in sys.argv[2].splitlines():\n"
      "    expr, now = line.split('|')\n"
      "    start = datetime.datetime.strptime(now, '%Y-%m-%d %H:%M').replace(tzinfo=tz)\n"
      "    nxt = croniter.croniter(expr, start).get_next(datetime.datetime)\n"
      "    print(nxt.strftime('%Y-%m-%d %H:%M'))\n";
  std::string out;
  hmx::RunResult r = hmx::RunCapture({"/usr/bin/python3", "-c", script, zone, input}, out);
  EXPECT_TRUE(r.ok()) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The crontab expressions (first five fields) the rebuild wrote, by task id.
std::map<int, std::string> WrittenExpressions() {
  std::map<int, std::string> exprs;
  std::istringstream in(ReadFile("/etc/crontab"));
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("/tmp/zovaschedtask --run id=");
    if (at == std::string::npos) continue;
    std::istringstream fields(line);
    std::string f[5];
    for (auto &x : f) fields >> x;
    exprs[std::atoi(line.c_str() + at + 28)] =
        f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4];
  }
  return exprs;
}

struct Comparison {
  int id;
  std::string now, library, cron;
};

std::vector<Comparison> Compare(const std::string &zone, const std::vector<std::string> &nows,
                                const std::vector<int> &ids) {
  setenv("TZ", zone.c_str(), 1);
  tzset();
  const std::map<int, std::string> exprs = WrittenExpressions();
  std::vector<std::pair<std::string, std::string>> cases;
  std::vector<Comparison> out;
  for (int id : ids) {
    EXPECT_EQ(exprs.count(id), 1u) << id;
    std::unique_ptr<ZOVA_SCHED_TASK, int (*)(ZOVA_SCHED_TASK *)> task(ZOVASchedTaskAlloc(),
                                                                      ZOVASchedTaskFree);
    EXPECT_EQ(ZOVASchedTaskLoad(id, task.get()), 0);
    for (const std::string &now : nows) {
      ZOVA_SCHED_DATE d{};
      std::sscanf(now.c_str(), "%u-%u-%u %u:%u", &d.year, &d.month, &d.day, &d.hour, &d.minute);
      EXPECT_EQ(ZOVASchedTaskNextTriggerAt(task.get(), &d), 0);
      out.push_back({id, now, task->szNextTriggerTime, ""});
      cases.emplace_back(exprs.at(id), now);
    }
  }
  std::vector<std::string> cron = Croniter(cases, zone);
  EXPECT_EQ(cron.size(), out.size());
  for (size_t i = 0; i < out.size() && i < cron.size(); ++i) out[i].cron = cron[i];
  return out;
}

const std::vector<std::string> kNows = {
    "2024-02-28 23:00", "2024-02-29 05:00", "2024-02-29 23:59", "2024-12-31 23:59",
    "2025-01-31 22:00", "2025-02-28 08:30", "2025-04-30 21:59", "2025-06-10 09:00",
    "2025-06-15 23:59", "2025-06-16 08:00", "2025-12-31 23:30", "2028-02-29 07:00",
    "2026-03-01 00:00", "2025-07-04 08:59",
};

TEST(CronPeer, CroniterAgreesWithTheNextTriggerTimes) {
  HMX_RUN_IN_SANDBOX();
  Prepare();
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);
  // Daily and weekly tasks with and without repeat hours; monthly on the 15th; yearly.
  for (const Comparison &c : Compare("UTC", kNows, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) {
    EXPECT_EQ(c.library, c.cron) << "task " << c.id << " at " << c.now;
  }
  // Where they part: a monthly task on the 31st. The library rolls a missing 31st over to the
  // 1st of the next month; cron waits for a month that has a 31st.
  for (const Comparison &c : Compare("UTC", {"2025-04-30 21:59", "2025-01-31 06:00"}, {11})) {
    if (c.now == "2025-04-30 21:59") {
      EXPECT_EQ(c.library, "2025-05-01 05:00");
      EXPECT_EQ(c.cron, "2025-05-31 05:00");
    } else {
      EXPECT_EQ(c.library, "2025-03-03 05:00");  // 31 February, normalised
      EXPECT_EQ(c.cron, "2025-03-31 05:00");
    }
  }
}

// True when a change of the clock (Central Europe, 2025) lies between the two local times.
bool CrossesAChange(const std::string &from, const std::string &to) {
  for (const char *change : {"2025-03-30 02:00", "2025-10-26 03:00"}) {
    if (from < change && change <= to) return true;
  }
  return false;
}

TEST(CronPeer, CroniterUnderDaylightSaving) {
  HMX_RUN_IN_SANDBOX();
  Prepare();
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE), 0);
  // Central Europe: 2025-03-30 02:00 CET becomes 03:00 CEST, 2025-10-26 03:00 CEST becomes
  // 02:00 CET. Where no change of the clock lies between the moment and the next run, both
  // agree; across one they may not, and the differences are printed.
  const std::vector<std::string> nows = {
      "2025-03-28 12:00", "2025-03-29 03:00", "2025-03-30 01:59",
      "2025-03-30 03:00", "2025-06-10 09:00", "2025-10-25 03:00",
      "2025-10-26 02:45", "2025-10-26 03:00", "2025-11-02 12:00"};
  int differences = 0;
  for (const Comparison &c : Compare("Europe/Berlin", nows, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) {
    if (!CrossesAChange(c.now, c.library)) {
      EXPECT_EQ(c.library, c.cron) << "task " << c.id << " at " << c.now;
    } else if (c.library != c.cron) {
      ++differences;
      std::printf("across a clock change: task %d at %s: library %s, croniter %s\n", c.id,
                  c.now.c_str(), c.library.c_str(), c.cron.c_str());
    }
  }
  // Weekly runs across the spring change: the library (and cron itself) keep the wall-clock
  // time, 08:00; croniter 1.3.5 moves it by the hour the clock moved.
  for (const Comparison &c : Compare("Europe/Berlin", {"2025-03-28 12:00"}, {5})) {
    EXPECT_EQ(c.library, "2025-03-31 08:00");
  }
  RecordProperty("dst_differences", differences);
}

}  // namespace
