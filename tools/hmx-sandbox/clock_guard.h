// The machine's clock and kernel time zone are not namespaced: a settimeofday in the appliance
// would reach the machine (and the first one after boot with a zone offset shifts its clock by
// that offset). The appliance's init calls LockClock() before it starts the command, so nothing
// in the appliance can change them:
//   - CAP_SYS_TIME leaves the capability bounding set and the init's own sets (the kernel then
//     refuses settimeofday, clock_settime, a changing adjtimex or clock_adjtime, and setting
//     the RTC, with EPERM, in every process started afterwards);
//   - a seccomp filter answers settimeofday, stime, clock_settime, clock_adjtime and adjtimex
//     (also their 32-bit and x32 forms) with EPERM before the kernel looks at them.
#pragma once

namespace hmx::sandbox {

// Throws SetupError when either guard cannot be put in place.
void LockClock();

}  // namespace hmx::sandbox
