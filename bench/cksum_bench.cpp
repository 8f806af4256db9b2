// hmx-cksum's file loop against zlib's crc32 over the same bytes already in memory: the loop
// should reach at least 90% of the in-memory throughput on a file in the page cache. The two
// are measured in CPU time (the machine may be busy with other work); the whole program in
// wall time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <benchmark/benchmark.h>

#include "hmx/cksum.h"

extern char **environ;

namespace {

constexpr std::size_t kSize = 64 << 20;

const std::string &Data() {
  static const std::string data = [] {
    std::mt19937_64 gen(1);
    std::string d(kSize, '\0');
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      auto v = gen();
      std::memcpy(&d[i], &v, 8);
    }
    return d;
  }();
  return data;
}

// The same bytes as a file (in the page cache after the first read), removed at exit.
class DataFile {
 public:
  DataFile() {
    char tmpl[] = "/tmp/hmx-cksum-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    path_ = tmpl;
    const std::string &d = Data();
    if (write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) std::abort();
    close(fd);
  }
  ~DataFile() { unlink(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

const DataFile &File() {
  static const DataFile file;
  return file;
}

void BM_ZlibCrc32InMemory(benchmark::State &state) {
  const std::string &d = Data();
  for (auto _ : state) {
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef *>(d.data()), d.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_ZlibCrc32InMemory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_SumFdCachedFile(benchmark::State &state) {
  int fd = open(File().path().c_str(), O_RDONLY);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    hmx::cksum::Sum sum;
    if (!hmx::cksum::SumFd(fd, &sum)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sum);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_SumFdCachedFile)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole program, start-up included (bin/hmx-cksum beside this build's bench/ folder).
void BM_ToolProcess(benchmark::State &state) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string tool = exe.substr(0, exe.rfind('/')) + "/../bin/hmx-cksum";
  if (access(tool.c_str(), X_OK) != 0) {
    state.SkipWithError("hmx-cksum not built");
    return;
  }
  std::string path = File().path();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char *argv[] = {tool.data(), const_cast<char *>("-o"), const_cast<char *>("3"), path.data(),
                  nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_ToolProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
