// Staging of the upgrade archive against a plain single-threaded "xz -T1 -cd" of the same file to
// the same volume.
// Runs inside an appliance (bench/staging.sh): HMX_STAGING_PATCH names a patch directory with
// "hda1.tgz", HMX_STAGING_VOLUME the volume, HMX_STAGING_KIB the archive's extract size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "hmx/process.h"
#include "hmx/unique.h"
#include "updater/staging.h"

namespace {

struct Env {
  std::string patch, volume;
  long long kib = 0;
  bool ok = false;
};

Env ReadEnv() {
  Env e;
  const char *p = std::getenv("HMX_STAGING_PATCH");
  const char *v = std::getenv("HMX_STAGING_VOLUME");
  const char *k = std::getenv("HMX_STAGING_KIB");
  if (p == nullptr || v == nullptr || k == nullptr || std::getenv("HMX_APPLIANCE") == nullptr)
    return e;
  e.patch = p;
  e.volume = v;
  e.kib = std::atoll(k);
  e.ok = true;
  return e;
}

void Clean(const Env &e) {
  unlink((e.volume + "/ZovaUpgrade.tar").c_str());
  unlink((e.volume + "/plain.tar").c_str());
}

void BM_StageUpgradeArchive(benchmark::State &state) {
  Env e = ReadEnv();
  if (!e.ok) {
    state.SkipWithError("run by bench/staging.sh inside an appliance");
    return;
  }
  StagingSettings s{e.volume.c_str(), e.patch.c_str(), 0};
  PatchVersionInfo p{};
  p.extractSize = e.kib;
  for (auto _ : state) {
    state.PauseTiming();
    Clean(e);
    state.ResumeTiming();
    if (StageUpgradeArchive(&s, &p) != 0) state.SkipWithError("staging failed");
  }
  Clean(e);
}

void BM_PlainXzCd(benchmark::State &state) {
  Env e = ReadEnv();
  if (!e.ok) {
    state.SkipWithError("run by bench/staging.sh inside an appliance");
    return;
  }
  // Single-threaded xz, as staging ran it before it took threads.
  const std::string target = e.volume + "/plain.tar";
  for (auto _ : state) {
    state.PauseTiming();
    Clean(e);
    hmx::UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    state.ResumeTiming();
    hmx::Child child;
    if (!out.valid() ||
        !hmx::StartToFd({"/usr/bin/xz", "-T1", "-cd", "--", e.patch + "/hda1.tgz"}, out.get(), -1,
                        child) ||
        !child.Wait().ok())
      state.SkipWithError("xz failed");
  }
  Clean(e);
}

BENCHMARK(BM_PlainXzCd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StageUpgradeArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
