// The task scheduler's ordinary backend with 1,000 tasks, each against the plain work it cannot
// avoid:
//   - listing the tasks (records with next trigger times) vs reading the task file and parsing
//     it once in memory (target: at most 5 times);
//   - the crontab rebuild vs that listing plus writing the crontab once with fsync and rename
//     (target: at most 3 times);
//   - creating tasks one after another (each a full create: identifier, both copies of the
//     task file, crontab rebuild): the total for 100 and for 1,000 tasks and the time of one
//     create at either size.
// It works on the appliance's own files, so it runs inside the appliance:
//   hmx-sandbox -- build/dev/bench/sched_bench
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file_baselines.h"
#include "sched_internal.h"
#include "zovasched/zovasched.h"

namespace {

constexpr char kTaskFile[] = "/usr/zova/etc/scheduled_tasks";
constexpr char kWorkingCopy[] = "/tmp/scheduled_tasks";
constexpr char kCrontab[] = "/etc/crontab";
constexpr int kTasks = 1000;

void Write(const char *path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A task file of n tasks as the library writes them, a mix of the schedule types.
std::string TaskFile(int n) {
  std::string text;
  const char *types[] = {"daily", "weekly", "monthly", "yearly", "once"};
  for (int id = 1; id <= n; ++id) {
    char section[1024];
    std::snprintf(section, sizeof section,
                  "[%d]\nid=%d\nowner=1024\nname=Backup task %d\nstate=enabled\ntype=%s\n"
                  "week=0101010\nstart year=2025\nstart month=%d\nstart day=%d\nrun hour=%d\n"
                  "run min=%d\nrepeat hour=%d\nlast work hour=20\n"
                  "edit dialog=ZOVA.QWD.TaskScheduler.EditDialog\nedit form=\n"
                  "simple edit form=0\nlistable=1\ncan edit name=1\ncan edit owner=1\n"
                  "can run app same time=1\ncan run task same time=0\ncan run from ui=1\n"
                  "can delete from ui=1\ncan edit from ui=1\napp=ZOVA.QWD.BackupApp.LocalBackup\n"
                  "app name=#backup:app_name#\napp args=\naction=#tree:leaf_usbbkp#\n"
                  "cmd=L3Vzci96b3ZhL2Jpbi96b3ZhbG9jYWxia3AgLWEgImRhaWx5Ig==\n",
                  id, id, id, types[id % 5], 1 + id % 12, 1 + id % 28, id % 24, id % 60,
                  id % 3 == 0 ? 4 : 0);
    text += section;
  }
  return text;
}

void Setup(int tasks) {
  std::filesystem::create_directories("/usr/zova/etc");
  const std::string file = TaskFile(tasks);
  Write(kTaskFile, file);
  Write(kWorkingCopy, file);
  Write(kCrontab,
        "SHELL=/bin/sh\nPATH=/usr/bin:/bin\n17 * * * * root run-parts /etc/cron.hourly\n");
}

void BM_ListTasks(benchmark::State &state) {
  Setup(kTasks);
  for (auto _ : state) {
    ZOVA_SCHED_TASK *list = nullptr;
    if (ZOVASchedTaskListGet(&list, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr) != kTasks) {
      state.SkipWithError("not listed");
    }
    ZOVASchedTaskListFree(list);
  }
}
BENCHMARK(BM_ListTasks);

void BM_ReadAndParseBaseline(benchmark::State &state) {
  Setup(kTasks);
  std::string text;
  for (auto _ : state) {
    zovasched::ReadWholeFile(kWorkingCopy, text);
    benchmark::DoNotOptimize(zovasched::ParseSections(text));
  }
}
BENCHMARK(BM_ReadAndParseBaseline);

// What returning 1,000 records costs at least: each record allocated, the start of each of its
// fields written, and freed again.
void BM_RecordsBaseline(benchmark::State &state) {
  for (auto _ : state) {
    ZOVA_SCHED_TASK *list = nullptr;
    for (int i = 0; i < kTasks; ++i) {
      auto *t = static_cast<ZOVA_SCHED_TASK *>(malloc(sizeof(ZOVA_SCHED_TASK)));
      for (size_t f = 0; f < zovasched::kFieldCount; ++f) {
        reinterpret_cast<char *>(t)[zovasched::kFields[f].offset] = 0;
      }
      t->pNext = list;
      list = t;
    }
    benchmark::DoNotOptimize(list);
    ZOVASchedTaskListFree(list);
  }
}
BENCHMARK(BM_RecordsBaseline);

void BM_CrontabRebuild(benchmark::State &state) {
  Setup(kTasks);
  for (auto _ : state) {
    if (ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE) != 0) state.SkipWithError("sync");
  }
}
BENCHMARK(BM_CrontabRebuild)->UseRealTime();

void BM_ListAndWriteBaseline(benchmark::State &state) {
  Setup(kTasks);
  ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_SCHEDULE);
  for (auto _ : state) {
    ZOVA_SCHED_TASK *list = nullptr;
    ZOVASchedTaskListGet(&list, ZOVA_SCHED_BACKEND_SCHEDULE, nullptr, nullptr);
    ZOVASchedTaskListFree(list);
    if (!hmx::bench::CopyFsyncRename(kCrontab)) state.SkipWithError("copy");
  }
}
BENCHMARK(BM_ListAndWriteBaseline)->UseRealTime();

// Creates n tasks into an empty store: the total time, and the time of the last tenth.
struct CreateRun {
  double total = 0;
  double perCreateFirst = 0;
  double perCreateLast = 0;
};
CreateRun CreateTasks(int n) {
  Setup(0);
  std::filesystem::remove(kTaskFile);
  std::filesystem::remove(kWorkingCopy);
  using Clock = std::chrono::steady_clock;
  CreateRun run;
  const int tenth = n / 10;
  auto start = Clock::now();
  auto mark = start;
  for (int i = 0; i < n; ++i) {
    if (i == tenth) {
      run.perCreateFirst = std::chrono::duration<double>(Clock::now() - start).count() / tenth;
    }
    if (i == n - tenth) mark = Clock::now();
    ZOVA_SCHED_TASK *t = ZOVASchedTaskAlloc();
    ZOVASchedTaskSetCmd(t, "/usr/zova/bin/zovalocalbkp -a \"daily\"");
    ZOVASchedTaskSetApp(t, "ZOVA.QWD.BackupApp.LocalBackup");
    ZOVASchedTaskSetRunHour(t, static_cast<uint32_t>(i % 24));
    if (ZOVASchedTaskSave(t) != 0) std::abort();
    ZOVASchedTaskFree(t);
  }
  auto end = Clock::now();
  run.total = std::chrono::duration<double>(end - start).count();
  run.perCreateLast = std::chrono::duration<double>(end - mark).count() / tenth;
  return run;
}

}  // namespace

int main(int argc, char **argv) {
  // The create series takes a while: it runs when no benchmark was picked by a filter.
  bool filtered = false;
  for (int i = 1; i < argc; ++i)
    filtered = filtered || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
  benchmark::Initialize(&argc, argv);
  hmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("list 1000 tasks / read+parse the task file", "BM_ListTasks",
                      "BM_ReadAndParseBaseline", 5.0);
  reporter.PrintRatio("crontab rebuild (1000) / list + write crontab", "BM_CrontabRebuild",
                      "BM_ListAndWriteBaseline", 3.0);
  if (filtered) {
    benchmark::Shutdown();
    return 0;
  }
  const CreateRun small = CreateTasks(100);
  const CreateRun large = CreateTasks(kTasks);
  std::printf(
      "create 100 tasks one by one:   total %8.3f s, one create %.3f ms (first tenth) "
      "%.3f ms (last tenth)\n",
      small.total, small.perCreateFirst * 1e3, small.perCreateLast * 1e3);
  std::printf(
      "create 1000 tasks one by one:  total %8.3f s, one create %.3f ms (first tenth) "
      "%.3f ms (last tenth)\n",
      large.total, large.perCreateFirst * 1e3, large.perCreateLast * 1e3);
  std::printf("growth 100 -> 1000 tasks: total x%.1f, one create x%.1f\n",
              large.total / small.total, large.perCreateLast / small.perCreateLast);
  benchmark::Shutdown();
  return 0;
}
