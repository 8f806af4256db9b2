// key=value files on a settings file of 2000 lines key_NNNN="value NNNN", each against the plain
// work it cannot avoid:
//   - QLIBCFileGetKeyValue of the last key vs reading the file into memory and scanning it once
//     with memchr for line feeds (target: at most 3 times);
//   - QLIBCFileSetKeyValue of a middle key (rewrite with fsync) vs copying the file to a
//     temporary file with fsync and rename (target: at most 1.5 times).
// The ratios are printed after the runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file_baselines.h"
#include "qlibc.h"

namespace {

struct Fixture {
  std::string dir;
  std::string settings;  // read by the get benchmarks, rewritten by the set benchmark
  std::string copyTarget;

  Fixture() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hmx-kv-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    settings = dir + "/zovainfo.conf";
    copyTarget = dir + "/copy.conf";
    std::string text;
    char line[64];
    for (int i = 0; i < 2000; ++i) {
      std::snprintf(line, sizeof(line), "key_%04d=\"value %04d\"\n", i, i);
      text += line;
    }
    for (const std::string &path : {settings, copyTarget}) {
      FILE *fp = std::fopen(path.c_str(), "w");
      if (fp == nullptr) std::abort();
      std::fwrite(text.data(), 1, text.size(), fp);
      std::fclose(fp);
    }
  }
  ~Fixture() {
    unlink(settings.c_str());
    unlink(copyTarget.c_str());
    rmdir(dir.c_str());
  }
};

Fixture &Files() {
  static Fixture fixture;
  return fixture;
}

void BM_GetKeyValueLast(benchmark::State &state) {
  const char *path = Files().settings.c_str();
  char value[256];
  for (auto _ : state) {
    int rc = QLIBCFileGetKeyValue(path, "key_1999", value, sizeof(value), 0);
    if (rc != 11) state.SkipWithError("key_1999 not read");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetKeyValueLast);

void BM_ReadAndScanBaseline(benchmark::State &state) {
  const char *path = Files().settings.c_str();
  std::vector<char> buf;
  for (auto _ : state) benchmark::DoNotOptimize(hmx::bench::ReadAndScanLines(path, buf));
}
BENCHMARK(BM_ReadAndScanBaseline);

void BM_SetKeyValueMiddle(benchmark::State &state) {
  const char *path = Files().settings.c_str();
  int round = 0;
  for (auto _ : state) {
    // Alternate between two values of the same length, so the file keeps its size.
    const char *value = (++round & 1) != 0 ? "VALUE 1000" : "value 1000";
    if (QLIBCFileSetKeyValue(path, "key_1000", value, "%s=\"%s\"\n") != 1)
      state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_SetKeyValueMiddle)->UseRealTime();

using hmx::bench::CopyFsyncRename;

void BM_CopyFsyncRenameBaseline(benchmark::State &state) {
  for (auto _ : state) {
    if (!CopyFsyncRename(Files().copyTarget)) state.SkipWithError("copy failed");
  }
}
BENCHMARK(BM_CopyFsyncRenameBaseline)->UseRealTime();

// fsync times swing with whatever else the disk is doing, so the two writers also run
// interleaved, each timed on its own; the counters give both means and their ratio.
void BM_SetVsCopyInterleaved(benchmark::State &state) {
  const char *path = Files().settings.c_str();
  double setSeconds = 0;
  double copySeconds = 0;
  int round = 0;
  for (auto _ : state) {
    const char *value = (++round & 1) != 0 ? "VALUE 1000" : "value 1000";
    for (int step = 0; step < 2; ++step) {
      bool doSet = (step == 0) == ((round & 2) != 0);  // alternate which one goes first
      auto start = std::chrono::steady_clock::now();
      if (doSet) {
        if (QLIBCFileSetKeyValue(path, "key_1000", value, "%s=\"%s\"\n") != 1)
          state.SkipWithError("set failed");
      } else {
        CopyFsyncRename(Files().copyTarget);
      }
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      (doSet ? setSeconds : copySeconds) += took.count();
    }
  }
  state.counters["set_us"] = benchmark::Counter(setSeconds * 1e6 / round);
  state.counters["copy_us"] = benchmark::Counter(copySeconds * 1e6 / round);
  state.counters["ratio"] = benchmark::Counter(copySeconds > 0 ? setSeconds / copySeconds : 0);
}
BENCHMARK(BM_SetVsCopyInterleaved)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  hmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("GetKeyValue(last of 2000) / read+memchr scan", "BM_GetKeyValueLast",
                      "BM_ReadAndScanBaseline", 3.0);
  reporter.PrintRatio("SetKeyValue(middle, fsync) / copy+fsync+rename", "BM_SetKeyValueMiddle",
                      "BM_CopyFsyncRenameBaseline", 1.5);
  if (reporter.CounterRatio() > 0) {
    hmx::bench::RatioReporter::PrintValue("SetKeyValue / copy+fsync+rename, interleaved",
                                          reporter.CounterRatio(), 1.5);
  }
  benchmark::Shutdown();
  return 0;
}
