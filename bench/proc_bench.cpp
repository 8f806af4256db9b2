// Running /bin/true and waiting for it: QLIBCProcExec (child preparation, PATH-only environment,
// execve, waitpid) against the baseline posix_spawn + waitpid in the same process.
//
// Besides the wall time, each benchmark reports the CPU time per run of the caller and of its
// children together ("cpu_us"): on a busy machine the wall time mostly measures how soon the
// scheduler runs the child, the CPU time what each way of starting it costs.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "qlibc.h"

extern char **environ;

namespace {

constexpr const char kTrue[] = "/bin/true";

double CpuMicros(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

double CpuMicrosWithChildren() { return CpuMicros(RUSAGE_SELF) + CpuMicros(RUSAGE_CHILDREN); }

void ReportCpu(benchmark::State &state, double startMicros) {
  state.counters["cpu_us"] =
      benchmark::Counter(CpuMicrosWithChildren() - startMicros, benchmark::Counter::kAvgIterations);
}

void BM_QLIBCProcExec(benchmark::State &state) {
  const double start = CpuMicrosWithChildren();
  for (auto _ : state) {
    int rc = QLIBCProcExec(kTrue, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) state.SkipWithError("QLIBCProcExec failed");
  }
  ReportCpu(state, start);
}
BENCHMARK(BM_QLIBCProcExec)->UseRealTime()->MinTime(2.0);

void BM_PosixSpawnWaitpid(benchmark::State &state) {
  char arg0[] = "/bin/true";
  char *const argv[] = {arg0, nullptr};
  const double start = CpuMicrosWithChildren();
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    benchmark::DoNotOptimize(status);
  }
  ReportCpu(state, start);
}
BENCHMARK(BM_PosixSpawnWaitpid)->UseRealTime()->MinTime(2.0);

}  // namespace
