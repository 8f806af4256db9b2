// [section] files on a file of 200 sections of 10 keys each, each against the plain work it
// cannot avoid:
//   - QLIBCFileGetSection of the last section vs reading the file into memory and scanning it
//     once with memchr for line feeds (target: at most 3 times);
//   - QLIBCFileSetSectionValue in that file (the section read, then the file rewritten with
//     fsync) vs copying the file to a temporary file with fsync and rename (target: at most 1.5
//     times).
// The ratios are printed after the runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file_baselines.h"
#include "qlibc.h"

namespace {

struct Fixture {
  std::string dir;
  std::string conf;  // read by the get benchmarks, rewritten by the set benchmark
  std::string copyTarget;

  Fixture() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hmx-section-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    conf = dir + "/tasks.conf";
    copyTarget = dir + "/copy.conf";
    std::string text;
    char line[96];
    for (int s = 0; s < 200; ++s) {
      std::snprintf(line, sizeof(line), "[section%03d]\n", s);
      text += line;
      for (int k = 0; k < 10; ++k) {
        std::snprintf(line, sizeof(line), "\tkey%d=value %03d-%d\n", k, s, k);
        text += line;
      }
    }
    for (const std::string &path : {conf, copyTarget}) {
      FILE *fp = std::fopen(path.c_str(), "w");
      if (fp == nullptr) std::abort();
      std::fwrite(text.data(), 1, text.size(), fp);
      std::fclose(fp);
    }
  }
  ~Fixture() {
    unlink(conf.c_str());
    unlink(copyTarget.c_str());
    rmdir(dir.c_str());
  }
};

Fixture &Files() {
  static Fixture fixture;
  return fixture;
}

void BM_GetSectionLast(benchmark::State &state) {
  const char *path = Files().conf.c_str();
  for (auto _ : state) {
    SzHash *hash = QLIBCSzHashAlloc(1024);
    if (QLIBCFileGetSection(path, "section199", &hash) != 10) state.SkipWithError("not read");
    benchmark::DoNotOptimize(hash);
    QLIBCSzHashFree(hash);
  }
}
BENCHMARK(BM_GetSectionLast);

void BM_ReadAndScanBaseline(benchmark::State &state) {
  const char *path = Files().conf.c_str();
  std::vector<char> buf;
  for (auto _ : state) benchmark::DoNotOptimize(hmx::bench::ReadAndScanLines(path, buf));
}
BENCHMARK(BM_ReadAndScanBaseline);

void BM_SetSectionValue(benchmark::State &state) {
  const char *path = Files().conf.c_str();
  int round = 0;
  for (auto _ : state) {
    // Alternate between two values of the same length, so the file keeps its size.
    const char *value = (++round & 1) != 0 ? "VALUE 100-5" : "value 100-5";
    if (QLIBCFileSetSectionValue(path, "section100", "key5", value, "\t%s=%s\n") != 0) {
      state.SkipWithError("set failed");
    }
  }
}
BENCHMARK(BM_SetSectionValue)->UseRealTime();

void BM_CopyFsyncRenameBaseline(benchmark::State &state) {
  for (auto _ : state) {
    if (!hmx::bench::CopyFsyncRename(Files().copyTarget)) state.SkipWithError("copy failed");
  }
}
BENCHMARK(BM_CopyFsyncRenameBaseline)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  hmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("GetSection(last of 200) / read+memchr scan", "BM_GetSectionLast",
                      "BM_ReadAndScanBaseline", 3.0);
  reporter.PrintRatio("SetSectionValue(fsync) / copy+fsync+rename", "BM_SetSectionValue",
                      "BM_CopyFsyncRenameBaseline", 1.5);
  benchmark::Shutdown();
  return 0;
}
