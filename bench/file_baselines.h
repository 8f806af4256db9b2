// What the file benchmarks compare against, and the reporter that prints their ratios.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace hmx::bench {

// The least a reader must do: read the whole file into memory and find every line feed once.
inline size_t ReadAndScanLines(const char *path, std::vector<char> &buf) {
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
  return lines;
}

// The plain way to replace a file: copy it to a temporary file, fsync, rename.
inline bool CopyFsyncRename(const std::string &target) {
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

// Keeps each benchmark's time per iteration (the median with --benchmark_repetitions) and the
// last "ratio" counter a benchmark reported, for the ratios printed after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      }
      auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) counterRatio_ = ratio->second.value;
    }
  }
  void PrintRatio(const char *what, const char *num, const char *den, double limit) const {
    auto a = times_.find(num);
    auto b = times_.find(den);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    PrintValue(what, a->second / b->second, limit);
  }
  static void PrintValue(const char *what, double ratio, double limit) {
    std::printf("%-56s %6.2fx (target <= %.1fx) %s\n", what, ratio, limit,
                ratio <= limit ? "ok" : "OVER");
  }
  double CounterRatio() const { return counterRatio_; }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
  double counterRatio_ = 0;
};

}  // namespace hmx::bench
