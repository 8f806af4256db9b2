// UPDTBiosUpgrade: the BIOS vendor's flash utility, shipped in the patch with its kernel module
// in several builds, flashes "bios.ROM" when the image's ROM identifier is higher.
#include "updater/bios.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "hmx/log.h"
#include "hmx/process.h"
#include "updater/execute.h"

namespace {
constexpr const char kSrc[] = "bios";

constexpr char kUtility64[] = "afulnx_64";
constexpr char kUtility32[] = "afulnx_32";
constexpr char kModule64v2632[] = "amifldrv_mod64_2_6_32.o";
constexpr char kModule64v3211[] = "amifldrv_mod64_3_2_11.o";
constexpr char kModule64[] = "amifldrv_mod64.o";
constexpr char kModule32[] = "amifldrv_mod32.o";
constexpr char kRomIdPrefix[] = "1AAAA";
constexpr char kCurrentIdLine[] = "ROM ID of current system";
constexpr char kImageIdLine[] = "ROM ID in file";
constexpr char kFlashOptions[] = "/p /b /n /c /x /Q";
// The flash command is tried up to this many times; the first run with exit status 0 ends the
// loop.
constexpr int kFlashTries = 3;
constexpr int kLineSize = 4096;

// access() follows symbolic links, so a link whose target is missing counts as absent.
bool Exists(const char *path) { return access(path, F_OK) == 0; }

// Checks the names in the order given and stops at the first one missing, so at most one missing
// name is logged.
bool AllExist(std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (!Exists(name)) {
      QLIBI_LOG("%s:%d Bios upgrade needed file is not exist");
      return false;
    }
  }
  return true;
}

// Replaces `link` by a symbolic link to `target`.
bool Relink(const char *target, const char *link) {
  // A link that is not there yet is fine (ENOENT), so the first run in a fresh patch directory
  // still makes the link; any other unlink failure keeps the old entry and fails.
  if (unlink(link) != 0 && errno != ENOENT) return false;
  return symlink(target, link) == 0;
}

// File names of the utility and its kernel module, relative to the current directory.
struct Choice {
  const char *utility = nullptr;
  const char *module = nullptr;
};

// Machines whose name lacks "x86_64" use the 32-bit pair. On x86_64 the release picks the module:
// "2.6.32-foo" takes kModule64v2632 and "3.2.11" takes kModule64v3211. Any other release prefers
// the system's own module, linked in as kModule64, and otherwise needs kModule64 in the patch.
bool Choose(const char *machine, const char *release, Choice *choice) {
  if (strstr(machine, "x86_64") == nullptr) {
    if (!AllExist({kBiosImage, kModule32, kUtility32})) return false;
    *choice = {kUtility32, kModule32};
    return true;
  }
  QLIBI_LOG("%s:%d Kernel Version: %s\n", release);
  choice->utility = kUtility64;
  if (strstr(release, "2.6.32") != nullptr) {
    choice->module = kModule64v2632;
    return AllExist({kBiosImage, kModule64v2632, kUtility64});
  }
  if (strstr(release, "3.2.11") != nullptr) {
    choice->module = kModule64v3211;
    return AllExist({kBiosImage, kModule64v3211, kUtility64});
  }
  if (!AllExist({kBiosImage, kUtility64})) return false;
  const std::string systemModule = std::string(kBiosSystemModuleDir) + "/" + kBiosModuleLink;
  if (Exists(systemModule.c_str())) {
    // The link replaces any kModule64 that the patch shipped, so the system's module wins when
    // both exist.
    if (!Relink(systemModule.c_str(), kModule64)) {
      QLIBI_LOG("%s:%d fail to link bios module");
      return false;
    }
  } else if (!Exists(kModule64)) {
    QLIBI_LOG("%s:%d Bios upgrade needed kernel module is not exist");
    return false;
  }
  choice->module = kModule64;
  return true;
}

// The two questions asked of the utility: the installed BIOS's identifier and the image's.
enum class RomId { kInstalled, kImage };

void StripNewline(char *line) { line[strcspn(line, "\n")] = '\0'; }

// Runs the utility from the patch directory (no shell) and reads the identifier from the marked
// line of its output. 0 or -1.
int QueryRomId(const char *utility, RomId which, int *id) {
  // The installed identifier is asked with "/s" alone; the image's with the image name and "/u".
  const bool old = which == RomId::kInstalled;
  std::vector<std::string> argv = {std::string("./") + utility};
  if (old) {
    argv.emplace_back("/s");
  } else {
    argv.insert(argv.end(), {kBiosImage, "/u"});
  }
  const char *marker = old ? kCurrentIdLine : kImageIdLine;
  hmx::RunOptions options;
  options.inheritEnv = true;
  options.detach = false;  // the utility and its files are found in the current directory
  std::string out;
  // Only a utility that could not be started fails here; its exit status is not looked at, only
  // whether its output carries the marker.
  if (!hmx::RunCapture(argv, out, options).started) {
    if (old)
      QLIBI_LOG("%s:%d failed to get old BIOS version");
    else
      QLIBI_LOG("%s:%d failed to get new BIOS version");
    return -1;
  }
  // The output in lines of at most kLineSize - 1 bytes, as fgets reads them; `line` keeps the
  // marked one, or the last one read.
  char line[kLineSize] = "";
  bool found = false;
  // A line longer than kLineSize - 1 bytes is taken in several pieces, each tested for the marker
  // on its own. For the output "abc\nROM ID in file 1AAAA7\n", the second piece matches and the
  // loop stops.
  for (size_t pos = 0; pos < out.size() && !found;) {
    size_t eol = out.find('\n', pos);
    size_t n = (eol == std::string::npos ? out.size() : eol + 1) - pos;
    n = std::min(n, static_cast<size_t>(kLineSize - 1));
    std::memcpy(line, out.data() + pos, n);
    line[n] = '\0';
    pos += n;
    found = strstr(line, marker) != nullptr;
  }
  StripNewline(line);
  if (!found) {
    if (old)
      QLIBI_LOG("%s:%d failed to get old BIOS version, last message from %s: %s", utility, line);
    else
      QLIBI_LOG("%s:%d failed to get new BIOS version, last message from %s: %s", utility, line);
    return -1;
  }
  // With the marker found but no kRomIdPrefix after it, the query still fails.
  if (!updt::BiosRomIdParse(line, id)) {
    if (old)
      QLIBI_LOG("%s:%d can't get old bios version, no prefix %s in %s", kRomIdPrefix, line);
    else
      QLIBI_LOG("%s:%d can't get new bios version, no prefix %s in %s", kRomIdPrefix, line);
    return -1;
  }
  return 0;
}

}  // namespace

namespace updt {

bool BiosRomIdParse(const char *line, int *id) {
  const char *at = strstr(line, kRomIdPrefix);
  if (at == nullptr) return false;
  // Reads the base-10 digits right after the prefix: "1AAAA0123 x" gives 123. With no digits
  // there, the id is 0 and the parse still succeeds. A value outside the int range is clamped.
  long long value = strtoll(at + strlen(kRomIdPrefix), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  *id = static_cast<int>(value);
  return true;
}

// Returns -1 on any failure, 0 when the installed identifier is not lower than the image's, and 1
// after a successful flash.
int BiosUpgradeFor(const char *machine, const char *release) {
  Choice choice;
  if (!Choose(machine, release, &choice)) return -1;
  if (!Relink(choice.module, kBiosModuleLink)) {
    QLIBI_LOG("%s:%d fail to rename bios module");
    return -1;
  }
  int installed = 0;
  int image = 0;
  if (QueryRomId(choice.utility, RomId::kInstalled, &installed) != 0) return -1;
  if (QueryRomId(choice.utility, RomId::kImage, &image) != 0) return -1;
  // For example, installed 120 and image 121 flashes; 121 and 121 returns 0.
  if (installed >= image) return 0;
  std::string cmd = std::string("./") + choice.utility + " " + kBiosImage + " " + kFlashOptions;
  for (int i = 0; i < kFlashTries; ++i) {
    if (UPDTExecute(cmd.c_str()) == 0) {
      QLIBI_LOG("%s:%d BIOS upgrade finished!");
      return 1;
    }
  }
  QLIBI_LOG("%s:%d fail execute %s %s", choice.utility, kBiosImage);
  return -1;
}

}  // namespace updt

int UPDTBiosUpgrade(void) {
  try {
    // The character device is major 1, minor 1. A node already there (EEXIST) is used as it
    // stands, and its mode is left untouched.
    if (mknod(kBiosMemDevice, S_IFCHR | 0640, makedev(1, 1)) == 0) {
      chmod(kBiosMemDevice, 0640);  // whatever the umask took away
    } else if (errno != EEXIST) {
      QLIBI_LOG("%s:%d fail to mknod /dev/mem, errno=%d", errno);
      return -1;
    }
    struct utsname uts;
    // The machine and release fields decide which utility and module Choose takes.
    if (uname(&uts) != 0) {
      QLIBI_LOG("%s:%d fail to get architecture type");
      return -1;
    }
    return updt::BiosUpgradeFor(uts.machine, uts.release);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}
