// Small helpers shared by the migration steps.
#pragma once

#include <cstring>

#include "qlibc/error.h"
#include "qlibc/file_kv.h"

namespace hmx::migration_steps {

// The source file of the error state, for the "[0x%04X %s:%d]" suffix of messages.
inline const char *ErrFile() {
  const char *file = QLIBCErrorFileGet();
  return file != nullptr ? file : "(null)";
}

// Reads a key into a zeroed buffer: the value's length + 1 when present, 0 when absent or
// without value, -1 on failure (missing file, value too long, ...).
inline int ReadKey(const char *path, const char *key, char *buf, std::size_t size) {
  std::memset(buf, 0, size);
  return QLIBCFileGetKeyValue(path, key, buf, static_cast<int>(size), 0);
}

}  // namespace hmx::migration_steps
