// ZOVAZoneSet in a program of its own, for tests that disturb its system calls from outside
// (strace's fault injection): zone_set_driver ZONE. The kernel's zone is not set (a no-op
// setter); the library's messages go to standard error. Exit status: 0 when the zone was set,
// else the error code divided by 0x100 (255 when no code was set).
#include <cstdio>

#include "kernel_zone.h"
#include "qlibc/error.h"
#include "qlibc/log.h"
#include "zovasdk/timezone.h"

namespace {
int NoKernel(int, int) { return 0; }
void ToStderr(int, const char *message, void *) { fprintf(stderr, "%s\n", message); }
}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 254;
  hmx::sdk::ReplaceKernelZoneSetter(NoKernel);
  QLIBISetLogSink(ToStderr, nullptr);
  QLIBCErrorSet(0);
  if (ZOVAZoneSet(argv[1], 1) == 1) return 0;
  const int code = QLIBCErrorGet();
  return code == 0 ? 255 : code / 0x100;
}
