// Start scripts of packages that older releases kept in "/usr/local/etc/rc.d" now live with
// their package under "/var/packages": the old copies go.
#include <glob.h>
#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "migration_steps/migrate_steps.h"

namespace {

constexpr char kRcDir[] = "/usr/local/etc/rc.d";
constexpr char kPackagesDir[] = "/var/packages";
constexpr size_t kPathMax = 4096;

// Closes the glob result when it goes.
struct GlobResult {
  glob_t g{};
  ~GlobResult() { globfree(&g); }
};

}  // namespace

extern "C" int UpdateRemovePackageRcScripts(void) {
  char pattern[kPathMax];
  std::snprintf(pattern, sizeof(pattern), "%s/*.sh", kRcDir);
  GlobResult found;
  // A directory that cannot be read ends the match with what it found so far.
  const int rc = glob(pattern, GLOB_ERR, nullptr, &found.g);
  if (rc == GLOB_NOSPACE || found.g.gl_pathc == 0) return -1;
  for (size_t i = 0; i < found.g.gl_pathc; ++i) {
    const char *script = found.g.gl_pathv[i];
    char copy[kPathMax];
    std::snprintf(copy, sizeof(copy), "%s", script);
    char package[kPathMax];
    if (std::snprintf(package, sizeof(package), "%s/%s", kPackagesDir, basename(copy)) < 0)
      continue;
    size_t size = std::strlen(package);      // cut at the buffer as the format result was
    if (size > 3) package[size - 3] = '\0';  // without ".sh"
    if (access(package, F_OK) == 0) unlink(script);
  }
  return 0;
}
