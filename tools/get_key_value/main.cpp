// get_key_value FILE KEY: prints the value of KEY in the key=value file FILE.
//
// Exit status: 0 with the value and a line feed on standard output; 1 with no output when the
// key is absent or has no value; 2 on an error, with a message on standard error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hmx/error_text.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"

namespace {

constexpr const char kUsage[] =
    "Usage: get_key_value FILE KEY\n"
    "Print the value of KEY in the key=value file FILE, followed by a line feed.\n"
    "Comment lines start with '#' or ';'; blanks around keys and values and one pair of\n"
    "double quotes around them are removed; the first line with the key counts.\n"
    "\n"
    "Exit status: 0 printed, 1 key absent or without value, 2 error.\n";

int Fail(const char *file, int err) {
  int code = QLIBCErrorGet();
  char buf[32];
  const char *words = hmx::ErrorText(code, buf);
  if (err != 0 && code != ERR_INVALID_ARGUMENT) {
    std::fprintf(stderr, "get_key_value: %s: %s: %s\n", file, words, std::strerror(err));
  } else {
    std::fprintf(stderr, "get_key_value: %s: %s\n", file, words);
  }
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char *file = argv[1];
  const char *key = argv[2];
  char small[4096];
  char *value = small;
  errno = 0;
  int rc = QLIBCFileGetKeyValue(file, key, small, sizeof(small), 0);
  if (rc < 0 && QLIBCErrorGet() == ERR_BUFFER_TOO_SMALL) {
    // A long value: ask for its size, then read it into a buffer of that size.
    rc = QLIBCFileGetKeyValue(file, key, nullptr, 0, 0);
    if (rc > 0) {
      value = static_cast<char *>(std::malloc(static_cast<size_t>(rc)));
      if (value == nullptr) {
        QLIBCErrorSet(ERR_OUT_OF_MEMORY);
        return Fail(file, 0);
      }
      rc = QLIBCFileGetKeyValue(file, key, value, rc, 0);
    }
  }
  if (rc < 0) return Fail(file, errno);
  if (rc == 0) return 1;
  std::fwrite(value, 1, static_cast<size_t>(rc - 1), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "get_key_value: cannot write the value: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}
