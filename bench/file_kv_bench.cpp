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
  for (auto _ : state) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    buf.resize(static_cast<size_t>(st.st_size));
    ssize_t n = read(fd, buf.data(), buf.size());
    close(fd);
    size_t lines = 0;
    const char *p = buf.data();
    const char *end = p + (n > 0 ? n : 0);
    while (const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char *>(nl) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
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

// The plain way to replace a file: copy it to a temporary file, fsync, rename.
bool CopyFsyncRename(const std::string &target) {
  static std::vector<char> buf(1 << 16);
  int in = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  std::string tmp = target + ".XXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  bool ok = in >= 0 && out >= 0;
  ssize_t n;
  while (ok && (n = read(in, buf.data(), buf.size())) > 0) {
    ok = write(out, buf.data(), static_cast<size_t>(n)) == n;
  }
  ok = ok && fsync(out) == 0;
  if (out >= 0) close(out);
  if (in >= 0) close(in);
  return ok && rename(tmp.c_str(), target.c_str()) == 0;
}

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

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const std::string name = run.run_name.function_name;
      // With --benchmark_repetitions the median counts; otherwise the single run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      }
      auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) interleaved_ = ratio->second.value;
    }
  }
  void PrintRatio(const char *what, const char *num, const char *den, double limit) const {
    auto a = times_.find(num);
    auto b = times_.find(den);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    double ratio = a->second / b->second;
    std::printf("%-52s %6.2fx (target <= %.1fx) %s\n", what, ratio, limit,
                ratio <= limit ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;

 public:
  double interleaved_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("GetKeyValue(last of 2000) / read+memchr scan", "BM_GetKeyValueLast",
                      "BM_ReadAndScanBaseline", 3.0);
  reporter.PrintRatio("SetKeyValue(middle, fsync) / copy+fsync+rename", "BM_SetKeyValueMiddle",
                      "BM_CopyFsyncRenameBaseline", 1.5);
  if (reporter.interleaved_ > 0) {
    std::printf("%-52s %6.2fx (target <= 1.5x) %s\n",
                "SetKeyValue / copy+fsync+rename, interleaved", reporter.interleaved_,
                reporter.interleaved_ <= 1.5 ? "ok" : "OVER");
  }
  benchmark::Shutdown();
  return 0;
}
