// The kernel's time zone: the one place of the library that calls settimeofday. The kernel's
// clock and zone are not namespaced, so tests replace the setter (and the appliance sandbox
// blocks the call) instead of reaching the machine's.
#pragma once

namespace hmx::sdk {

// Hands the kernel a time zone: settimeofday with no time, `minutesWest` minutes west of
// Greenwich and daylight-saving type `dstTime`. 0, or -1 with errno set.
int SetKernelZone(int minutesWest, int dstTime);

using KernelZoneSetter = int (*)(int minutesWest, int dstTime);
// Replaces what SetKernelZone calls (null: the kernel again); returns the setter in place before.
KernelZoneSetter ReplaceKernelZoneSetter(KernelZoneSetter setter);

}  // namespace hmx::sdk
