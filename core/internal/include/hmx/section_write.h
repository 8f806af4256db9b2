// Whole-section writes of [section] files for the project's C++ writers that need more than
// QLIBCFileSetSection: a temporary file with a fixed name, or the section appended when the
// file lacks it.
#pragma once

#include "qlibc/szlist.h"

namespace hmx {

struct SectionWrite {
  // The temporary file of the rewrite (null: "<file>.XXXXXX"); see Rewrite::CreateTemp.
  const char *tempPath = nullptr;
  // When the file has no such section, append it (after a line feed when the last line lacks
  // one); a missing file is created with mode 0644.
  bool appendMissing = false;
};

// Replaces every section `section` of `path` by the hash's keys written with `format` (null:
// "%s=%s\n"), as QLIBCFileSetSection does: 1 replaced, 0 none was there (appended with
// appendMissing, else ERR_NOT_FOUND and the file unchanged), -1 with the error state set.
int SetSection(const char *path, const char *section, const SzHash *hash, const char *format,
               const SectionWrite &how);

}  // namespace hmx
