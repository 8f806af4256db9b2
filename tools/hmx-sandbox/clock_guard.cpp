#include "clock_guard.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fsutil.h"

namespace hmx::sandbox {
namespace {

constexpr std::uint32_t kX32Bit = 0x40000000;

// The calls that set the clock or the kernel's time zone, per architecture.
#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;  // x32 shares these numbers
constexpr std::uint32_t kNativeCalls[] = {SYS_settimeofday, SYS_clock_settime, SYS_clock_adjtime,
                                          SYS_adjtimex};
// 32-bit programs (and int 0x80): settimeofday, stime, adjtimex, clock_settime,
// clock_adjtime, clock_settime64, clock_adjtime64.
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_I386;
constexpr std::uint32_t kCompatCalls[] = {79, 25, 124, 264, 343, 404, 405};
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t kNativeCalls[] = {SYS_settimeofday, SYS_clock_settime, SYS_clock_adjtime,
                                          SYS_adjtimex};
// 32-bit ARM programs: settimeofday, adjtimex, clock_settime, clock_adjtime, clock_settime64,
// clock_adjtime64.
constexpr std::uint32_t kCompatArch = AUDIT_ARCH_ARM;
constexpr std::uint32_t kCompatCalls[] = {79, 124, 262, 372, 404, 405};
#else
#error "hmx-sandbox: add this architecture's clock calls to the seccomp filter"
#endif

void DropCapability() {
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0)
    FailErrno("cannot drop CAP_SYS_TIME from the bounding set");
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) FailErrno("cannot read the capabilities");
  const std::uint32_t bit = 1u << (CAP_SYS_TIME % 32);
  auto &word = data[CAP_SYS_TIME / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;  // (this also clears it from the ambient set)
  if (syscall(SYS_capset, &header, data) != 0) FailErrno("cannot drop CAP_SYS_TIME");
}

// Appends "if nr is one of calls: return EPERM" for one architecture; the program has loaded
// the architecture into the accumulator before.
void AddArch(std::vector<sock_filter> &prog, std::uint32_t arch, const std::uint32_t *calls,
             std::size_t count, bool maskX32) {
  // if (arch != ARCH) skip this block
  const std::size_t blockLen = 2 + (maskX32 ? 1 : 0) + count + 2;
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, static_cast<std::uint8_t>(blockLen)));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  if (maskX32) prog.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~kX32Bit));
  for (std::size_t i = 0; i < count; ++i) {
    // a match jumps over the remaining comparisons, the reload and the skip to the EPERM return
    const auto toDeny = static_cast<std::uint8_t>(count - i - 1 + 2);
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], toDeny, 0));
  }
  // no match: load the architecture again for the next block and skip the EPERM return
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
}

void InstallFilter() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  AddArch(prog, kNativeArch, kNativeCalls, std::size(kNativeCalls),
          kNativeArch == AUDIT_ARCH_X86_64);
  AddArch(prog, kCompatArch, kCompatCalls, std::size(kCompatCalls), false);
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{};
  fprog.len = static_cast<unsigned short>(prog.size());
  fprog.filter = prog.data();
  // Root with CAP_SYS_ADMIN needs no "no new privileges" flag: set-user-id programs keep
  // working in the appliance.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
    FailErrno("cannot install the clock filter");
}

}  // namespace

void LockClock() {
  DropCapability();
  InstallFilter();
}

}  // namespace hmx::sandbox
