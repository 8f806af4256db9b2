// The plug-in runner and the zone set, each beside what it cannot do without. They use fixed
// system paths: they run only inside the appliance sandbox (bench/plugin.sh builds the fixture
// and starts them there).
//
//   BM_PluginRunner   QLIBCPluginInit + PRE + POST + QLIBCPluginExit over the scripts of
//                     "/usr/libexec/bench_hook" (each answers its version and exits at once)
//   BM_ShellLoop      the same scripts started by a shell loop:
//                     for s in DIR/*; do "$s" --sdk-mod-ver; "$s" --pre; "$s" --post; done
//   BM_ZoneSet        ZOVAZoneSet, two zones in turn (the kernel call replaced by a no-op)
//   BM_ZoneSetFloor   what it cannot avoid: the zone file copied by "/bin/cp" and synced, and
//                     three small files written, synced and renamed
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hmx/process.h"
#include "kernel_zone.h"
#include "qlibc/proc.h"
#include "zovasdk/plugin.h"
#include "zovasdk/timezone.h"

namespace {

constexpr char kHookDir[] = "/usr/libexec/bench_hook";

bool InAppliance(benchmark::State &state) {
  if (std::getenv("HMX_APPLIANCE") != nullptr) return true;
  state.SkipWithError("uses fixed system paths: run it inside hmx-sandbox (bench/plugin.sh)");
  return false;
}

void BM_PluginRunner(benchmark::State &state) {
  if (!InAppliance(state)) return;
  for (auto _ : state) {
    QLIBCPluginContext ctx;
    if (QLIBCPluginInit(&ctx, "task_scheduler", "bench_hook") != 0 || ctx.pScripts == nullptr ||
        ctx.pScripts->count == 0 || QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx) != 0 ||
        QLIBCPluginSetArgInt(&ctx, "RESULT", 0) != 0 ||
        QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx) != 0) {
      state.SkipWithError("the plug-in runner failed");
      break;
    }
    QLIBCPluginExit(&ctx);
  }
}
BENCHMARK(BM_PluginRunner)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellLoop(benchmark::State &state) {
  if (!InAppliance(state)) return;
  const std::string loop = std::string("for s in ") + kHookDir +
                           "/*; do \"$s\" --sdk-mod-ver; \"$s\" --pre; \"$s\" --post; done "
                           ">/dev/null";
  for (auto _ : state) {
    if (!hmx::RunShell(loop.c_str()).ok()) {
      state.SkipWithError("the shell loop failed");
      break;
    }
  }
}
BENCHMARK(BM_ShellLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

int NoKernel(int, int) { return 0; }

void BM_ZoneSet(benchmark::State &state) {
  if (!InAppliance(state)) return;
  hmx::sdk::ReplaceKernelZoneSetter(NoKernel);
  const char *zones[] = {"Taipei", "Tokyo"};
  int round = 0;
  for (auto _ : state) {
    if (ZOVAZoneSet(zones[round++ & 1], 1) != 1) {
      state.SkipWithError("ZOVAZoneSet failed");
      break;
    }
  }
}
BENCHMARK(BM_ZoneSet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A small file written, synced and renamed over `path`.
bool WriteSynced(const std::string &path, const std::string &text) {
  const std::string temp = path + ".bench";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

void BM_ZoneSetFloor(benchmark::State &state) {
  if (!InAppliance(state)) return;
  const char *zones[] = {"/usr/share/zoneinfo/Timezone/Taipei",
                         "/usr/share/zoneinfo/Timezone/Tokyo"};
  int round = 0;
  for (auto _ : state) {
    const char *zone = zones[round++ & 1];
    bool ok = QLIBCProcExec("/bin/cp", "-f", zone, "/etc/localtime.bench", nullptr) == 0;
    int fd = open("/etc/localtime.bench", O_RDONLY | O_CLOEXEC);
    ok = ok && fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    ok = ok && rename("/etc/localtime.bench", "/etc/localtime") == 0;
    ok = ok && WriteSynced("/etc/zovainfo.conf", "timezone=\"Taipei\"\n");
    ok = ok && WriteSynced("/etc/TZ", "CST-8\n");
    ok = ok && WriteSynced("/etc/sysconfig/clock", "ZONE=Timezone/Taipei\nUTC=true\nARC=false\n");
    if (!ok) {
      state.SkipWithError("the floor's file operations failed");
      break;
    }
  }
}
BENCHMARK(BM_ZoneSetFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
