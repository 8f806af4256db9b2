// A small program for tests that watch or disturb the library's system calls from outside
// (strace): it runs one operation and reports the result by its exit status only, so that it
// makes no system call of its own after the operation. (The file writers have their own driver
// in tests/unit/writers.)
//
//   fault_driver lock REQUEST TIMEOUT
//                               QLIBCFileLock(REQUEST, TIMEOUT) (REQUEST in C notation: 0x806)
//
// Exit status: 0 when the operation succeeded, else the error code divided by 0x100 (255 when
// no code was set).
#include <cstdlib>
#include <cstring>

#include <string>

#include "hmx/section_write.h"
#include "qlibc.h"

int main(int argc, char **argv) {
  if (argc < 3) return 254;
  const char *mode = argv[1];
  bool ok = false;
  QLIBCErrorSet(0);
  if (std::strcmp(mode, "lock") == 0 && argc == 4) {
    auto request = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 0));
    ok = QLIBCFileLock(request, std::atoi(argv[3])) == 0;
  } else {
    return 254;
  }
  if (ok) return 0;
  int code = QLIBCErrorGet() >> 8;
  return code != 0 ? code & 0xFF : 255;
}
