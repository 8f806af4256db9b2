// The last step of a command-line tool that prints: what it printed must have reached its reader.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hmx {

// Flushes standard output. False, after "WHAT: REASON" on standard error, when some of the
// output could not be written (a full disk, a closed pipe): the tool then fails, whatever else
// went well.
inline bool StdoutFlushed(const char *what) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return false;
}

}  // namespace hmx
