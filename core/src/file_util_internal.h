// Internal pieces of the file helpers that tests reach directly.
#pragma once

#include <sys/stat.h>
#include <time.h>

// The creation time the extended status reports when the kernel has none: the earliest of the
// access, modification and change times, or, when that one is 0 or -1 seconds, the earlier of
// the modification and change times.
extern "C" struct timespec QLIBIStatCreateTimeFallback(const struct stat *st);
