// The appliance cannot change the machine's clock or kernel time zone (neither is namespaced).
//
// Every call is tried inside an appliance, harmless ones first: settimeofday with neither time
// nor zone, then with the zone the kernel already has (offset 0). Only when both were refused
// with EPERM does the test go on to calls that would change something. The machine's clock and
// kernel zone are compared before and after the run.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

using hmx::test::InSandbox;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;

constexpr int kCapSysTime = 25;

// The errno of a raw system call, or 0 when it succeeded.
long Errno(long rc) { return rc == 0 ? 0 : errno; }

// Seconds between the wall clock and the time since boot: changes only when the wall clock is
// set (slewing by NTP moves it by microseconds).
double WallClockOffset() {
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return static_cast<double>(real.tv_sec - boot.tv_sec) + (real.tv_nsec - boot.tv_nsec) / 1e9;
}

struct timezone KernelZone() {
  struct timezone tz {};
  struct timeval tv {};
  gettimeofday(&tv, &tz);
  return tz;
}

std::uint64_t BoundingSet() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapBnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return ~0ULL;
}

#if defined(__x86_64__)
// A 32-bit system call through int 0x80 (arguments must lie below 4 GiB): -errno or the result.
long Call32(long nr, long a = 0, long b = 0) {
  long rc;
  asm volatile("int $0x80" : "=a"(rc) : "a"(nr), "b"(a), "c"(b) : "memory");
  return rc;
}
#endif

TEST(SandboxClock, ApplianceCannotSetTheMachinesClockOrZone) {
  if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  if (!InSandbox()) {
    const double offsetBefore = WallClockOffset();
    const struct timezone zoneBefore = KernelZone();
    SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(Sandbox(), &run);
    EXPECT_LT(std::fabs(WallClockOffset() - offsetBefore), 0.5) << "the machine's clock moved";
    const struct timezone zoneAfter = KernelZone();
    EXPECT_EQ(zoneAfter.tz_minuteswest, zoneBefore.tz_minuteswest);
    EXPECT_EQ(zoneAfter.tz_dsttime, zoneBefore.tz_dsttime);
    return;
  }

  EXPECT_EQ(BoundingSet() & (1ULL << kCapSysTime), 0u) << "CAP_SYS_TIME left in the bounding set";

  // Harmless: nothing to set. Refused, or the test stops here.
  ASSERT_EQ(Errno(syscall(SYS_settimeofday, nullptr, nullptr)), EPERM);
  // Harmless as long as the kernel's zone already is 0 (the first zone set after boot with a
  // non-zero offset would shift the clock).
  const struct timezone zone = KernelZone();
  if (zone.tz_minuteswest != 0 || zone.tz_dsttime != 0) {
    GTEST_SKIP() << "the machine's kernel zone is not 0: no zone call is harmless here";
  }
  struct timezone utc {};
  ASSERT_EQ(Errno(syscall(SYS_settimeofday, nullptr, &utc)), EPERM);

  // Only now calls that would change the machine: each must be refused.
  struct timezone east8 {};
  east8.tz_minuteswest = -480;
  EXPECT_EQ(Errno(syscall(SYS_settimeofday, nullptr, &east8)), EPERM);
  timeval later{};
  gettimeofday(&later, nullptr);
  later.tv_sec += 3600;
  EXPECT_EQ(Errno(syscall(SYS_settimeofday, &later, nullptr)), EPERM);
  timespec laterTs{later.tv_sec, 0};
  EXPECT_EQ(Errno(syscall(SYS_clock_settime, CLOCK_REALTIME, &laterTs)), EPERM);
  struct timex step {};
  step.modes = ADJ_SETOFFSET;
  step.time.tv_sec = 3600;
  EXPECT_EQ(Errno(syscall(SYS_clock_adjtime, CLOCK_REALTIME, &step)), EPERM);
  struct timex freq {};
  freq.modes = ADJ_FREQUENCY;
  freq.freq = 500 << 16;
  EXPECT_EQ(Errno(syscall(SYS_adjtimex, &freq)), EPERM);
  // The library wrappers give the same answer.
  EXPECT_EQ(settimeofday(nullptr, &east8), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(clock_settime(CLOCK_REALTIME, &laterTs), -1);
  EXPECT_EQ(errno, EPERM);

#if defined(__x86_64__)
  // 32-bit calls (the kernel numbers them differently), harmless first again.
  const long harmless = Call32(79 /* settimeofday */);
  if (harmless == -ENOSYS) return;  // no 32-bit system calls on this kernel
  ASSERT_EQ(harmless, -EPERM);
  void *page =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto *seconds = static_cast<std::int32_t *>(page);
  *seconds = static_cast<std::int32_t>(later.tv_sec);
  EXPECT_EQ(Call32(25 /* stime */, reinterpret_cast<long>(seconds)), -EPERM);
  auto *ts = static_cast<std::int32_t *>(page) + 4;
  ts[0] = static_cast<std::int32_t>(later.tv_sec);
  ts[1] = 0;
  EXPECT_EQ(Call32(264 /* clock_settime */, CLOCK_REALTIME, reinterpret_cast<long>(ts)), -EPERM);
  munmap(page, 4096);
#endif
}

}  // namespace
