// Cost of one progress record: WriteFileLocked (open, flock, write, unlock, close) against the
// bare open-write-close of the same bytes, on a file in a temporary directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "updater/report.h"

namespace {

class TempFile {
 public:
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hmx-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/update.progress";
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string dir_, path_;
};

void BM_WriteFileLocked(benchmark::State &state) {
  TempFile file;
  char record[32];
  int value = 0;
  for (auto _ : state) {
    FormatProgressRecord(kStageStaging, value++ % 71, record, sizeof(record));
    benchmark::DoNotOptimize(WriteFileLocked(file.path(), record, 1));
  }
}
BENCHMARK(BM_WriteFileLocked);

void BM_PlainOpenWriteClose(benchmark::State &state) {
  TempFile file;
  char record[32];
  int value = 0;
  for (auto _ : state) {
    int n = FormatProgressRecord(kStageStaging, value++ % 71, record, sizeof(record));
    int fd = open(file.path(), O_RDWR | O_CREAT, 0666);
    benchmark::DoNotOptimize(pwrite(fd, record, static_cast<size_t>(n), 0));
    close(fd);
  }
}
BENCHMARK(BM_PlainOpenWriteClose);

}  // namespace
