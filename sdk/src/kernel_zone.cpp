// The kernel's time zone (see kernel_zone.h).
#include "kernel_zone.h"

#include <sys/time.h>

namespace hmx::sdk {
namespace {

int SetInKernel(int minutesWest, int dstTime) {
  struct timezone tz {};
  tz.tz_minuteswest = minutesWest;
  tz.tz_dsttime = dstTime;
  return settimeofday(nullptr, &tz);
}

// Starts as the real kernel call until a replacement is installed.
KernelZoneSetter g_setter = SetInKernel;

}  // namespace

int SetKernelZone(int minutesWest, int dstTime) { return g_setter(minutesWest, dstTime); }

KernelZoneSetter ReplaceKernelZoneSetter(KernelZoneSetter setter) {
  KernelZoneSetter before = g_setter;
  // A null setter restores the kernel call; the returned previous setter lets the caller put it
  // back.
  g_setter = setter != nullptr ? setter : SetInKernel;
  return before;
}

}  // namespace hmx::sdk
