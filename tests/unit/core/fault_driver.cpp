// A small program for tests that watch or disturb the library's system calls from outside
// (strace): it runs one operation and reports the result by its exit status only, so that it
// makes no system call of its own after the operation.
//
//   fault_driver kv FILE        QLIBCFileSetKeyValue(FILE, "b", "new", NULL)
//   fault_driver section FILE   QLIBCFileSetSectionValue(FILE, "s", "b", "new", "\t%s=%s\n")
//   fault_driver line FILE      QLIBCFileSetLine(FILE, "b=", "b=new", 0)
//   fault_driver section-tmp FILE
//                               hmx::SetSection(FILE, "s", {b=new}, "\t%s=%s\n") through the fixed
//                               temporary file FILE.tmp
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
  if (std::strcmp(mode, "kv") == 0) {
    ok = QLIBCFileSetKeyValue(argv[2], "b", "new", nullptr) == 1;
  } else if (std::strcmp(mode, "section") == 0) {
    ok = QLIBCFileSetSectionValue(argv[2], "s", "b", "new", "\t%s=%s\n") == 0;
  } else if (std::strcmp(mode, "section-tmp") == 0) {
    SzHash *hash = QLIBCSzHashAlloc(256);
    const std::string temp = std::string(argv[2]) + ".tmp";
    hmx::SectionWrite how;
    how.tempPath = temp.c_str();
    ok = hash != nullptr && QLIBCSzHashSetValue(&hash, "b", "new") >= 0 &&
         hmx::SetSection(argv[2], "s", hash, "\t%s=%s\n", how) == 1;
  } else if (std::strcmp(mode, "line") == 0) {
    ok = QLIBCFileSetLine(argv[2], "b=", "b=new", 0) == 1;
  } else if (std::strcmp(mode, "lock") == 0 && argc == 4) {
    auto request = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 0));
    ok = QLIBCFileLock(request, std::atoi(argv[3])) == 0;
  } else {
    return 254;
  }
  if (ok) return 0;
  int code = QLIBCErrorGet() >> 8;
  return code != 0 ? code & 0xFF : 255;
}
