// The boot images of a patch on the boot partition: initialise the patch-file table, back up,
// install, verify and restore.
#include "updater/boot_media.h"
#include "hmx/unique.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "updater/execute.h"
#include "updater/version.h"

namespace {
constexpr const char kSrc[] = "boot_media";

// The patch files of boot-partition systems, in the order they are installed.
struct ConstPatchFile {
  const char *name;
  int32_t required;
};
constexpr ConstPatchFile kBootPatchFiles[kBootPatchFileCount] = {
    {"zImage", 1},   {"rd.gz", 1},   {"vender", 0},  {"grub_cksum.zova", 1},
    {"hda1.tgz", 0}, {"updater", 0}, {"VERSION", 0}, {kBootChecksumFile, 0},
};

// Where the patch's checksum lines for the installed files are collected.
constexpr char kChecksumCollectFile[] = "/tmp/checksum.zova.tmp";
constexpr char kDefaultVolumePath[] = "/volume1";

PatchFileTable g_table = {};

struct Settings {
  std::string volumePath = kDefaultVolumePath;
  std::string patchDir = ".";
  bool group = false;
};
Settings &RunSettings() {
  static Settings settings;
  return settings;
}

using hmx::FilePtr;

// A word for "/bin/sh": the text in single quotes, so that blanks, quotes, "$(...)" and ";" in
// a volume path stay part of the name.
std::string ShellQuote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string PartitionPath(const char *name) { return std::string(kBootMountDir) + "/" + name; }
std::string BackupDir() { return RunSettings().volumePath + "/" + kBootBackupFolder; }
std::string BackupPath(const char *name) { return BackupDir() + "/" + name; }

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// True when both files can be read and hold the same bytes.
bool SameContents(const std::string &a, const std::string &b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char bufA[65536];
  char bufB[65536];
  while (true) {
    fa.read(bufA, sizeof(bufA));
    fb.read(bufB, sizeof(bufB));
    std::streamsize na = fa.gcount();
    if (na != fb.gcount() || memcmp(bufA, bufB, static_cast<size_t>(na)) != 0) return false;
    if (na == 0 || fa.eof() || fb.eof()) return fa.eof() == fb.eof() && !fa.bad() && !fb.bad();
  }
}

// Size of a file as the patch-file record keeps it: its allocated 512-byte blocks.
uint32_t AllocatedSize(const struct stat &st) { return static_cast<uint32_t>(st.st_blocks * 512); }

int InitPatch() {
  for (int i = 0; i < g_table.count; ++i) {
    PatchFileRecord &rec = g_table.files[i];
    struct stat st;
    if (stat(rec.name, &st) == 0) {
      rec.size = AllocatedSize(st);
      rec.present = 1;
      continue;
    }
    if (errno != ENOENT) {
      QLIBILog(LOG_ERR, "%s(%d): failed to stat file %s", "ZOVABootInitPatch", __LINE__, rec.name);
      return -1;
    }
    rec.present = 0;
    if (rec.required) {
      QLIBI_LOG("%s:%d Lake of %s for upgrade", rec.name);
      return -1;
    }
    std::string onBoot = PartitionPath(rec.name);
    if (stat(onBoot.c_str(), &st) == 0) {
      rec.size = AllocatedSize(st);
    } else if (errno == ENOENT) {
      rec.size = 0;
    } else {
      QLIBI_LOG("%s:%d Failed to stat file %s", onBoot.c_str());
      return -1;
    }
  }
  return 0;
}

// Whether the partition's copy of `rec` is the one this patch installs: the patch's own file,
// or for the checksum list, the list of an install that ran to its end (every other file of the
// patch that the partition holds is the patch's).
bool InstalledByAnEarlierRun(const PatchFileRecord &rec) {
  if (strcmp(rec.name, kBootChecksumFile) != 0)
    return SameContents(PartitionPath(rec.name), rec.name);
  int installed = 0;
  for (int i = 0; i < g_table.count; ++i) {
    const PatchFileRecord &other = g_table.files[i];
    if (!other.present || strcmp(other.name, kBootChecksumFile) == 0) continue;
    const std::string onBoot = PartitionPath(other.name);
    if (!Exists(onBoot)) continue;
    if (!SameContents(onBoot, other.name)) return false;
    ++installed;
  }
  return installed > 0;
}

int Backup() {
  const std::string folder = BackupDir();
  if (UPDTExecute(("/bin/mkdir -p " + ShellQuote(folder)).c_str()) != 0) {
    QLIBI_LOG("%s:%d fail to create %s.", kBootBackupFolder);
    return -1;
  }
  for (int i = 0; i < g_table.count; ++i) {
    const PatchFileRecord &rec = g_table.files[i];
    if (!rec.present) continue;
    const std::string onBoot = PartitionPath(rec.name);
    if (!rec.required && !Exists(onBoot)) {
      // Nothing to keep: the restore removes the patch's copy. A copy left in the folder by an
      // earlier run must not come back in its place.
      if (unlink(BackupPath(rec.name).c_str()) != 0 && errno != ENOENT) {
        QLIBI_LOG("%s:%d fail to backup images. stale %s", BackupPath(rec.name).c_str());
        return -1;
      }
      continue;
    }
    // An earlier run of this patch that was cut short after its install left the patch's image
    // on the partition and the image it replaced in the folder: that copy is the one a rollback
    // must put back, not the partition's.
    if (Exists(BackupPath(rec.name)) && InstalledByAnEarlierRun(rec)) {
      QLIBI_LOG("%s:%d %s is already installed, keep its backup", rec.name);
      continue;
    }
    // A file that the partition has must be kept, required or not: otherwise the restore would
    // remove the partition's original.
    std::string cmd = "/bin/cp -f " + ShellQuote(onBoot) + " " + ShellQuote(folder);
    if (UPDTExecute(cmd.c_str()) != 0) {
      QLIBI_LOG("%s:%d fail to backup images. %s", cmd.c_str());
      return -1;
    }
  }
  return 0;
}

int Install(int reinstall) {
  SystemVersionInfo sys = {};
  PatchVersionInfo patch = {};
  int err = 0;
  if (GetSystemVersionInfo("/", &sys, &err) != 0) {
    QLIBI_LOG("%s:%d Failed to get sys (/) info");
    return err;
  }
  const std::string &patchDir = RunSettings().patchDir;
  if (GetPatchVersionInfo(patchDir.c_str(), &patch, &err) != 0) {
    QLIBI_LOG("%s:%d Failed to get patch (%s) info", patchDir.c_str());
    return err;
  }
  unlink(kChecksumCollectFile);
  const std::string partitionList = PartitionPath(kBootChecksumFile);
  for (int i = 0; i < g_table.count; ++i) {
    const PatchFileRecord &rec = g_table.files[i];
    if (!rec.present || strcmp(rec.name, kBootChecksumFile) == 0) continue;
    if (!reinstall) {
      std::string cmd = std::string("/bin/grep -i ") + rec.name + " " + kBootChecksumFile + " >> " +
                        kChecksumCollectFile;
      if (UPDTExecute(cmd.c_str()) != 0) {
        QLIBI_LOG("%s:%d Fail to get checksum. [%s]", cmd.c_str());
        return -1;
      }
    } else if (sys.build == patch.build) {
      if (UPDTFileLineReplace(kBootChecksumFile, partitionList.c_str(), rec.name) != 0) {
        QLIBI_LOG("%s:%d Fail to get update [%s] to checksum.zova.", rec.name);
        return -1;
      }
    }
    std::string cmd = std::string("/bin/cp -f ") + rec.name + " " + kBootMountDir;
    if (UPDTExecute(cmd.c_str()) != 0) {
      QLIBI_LOG("%s:%d fail to install patch.");
      return -1;
    }
  }
  if (reinstall) return 0;
  std::string cmd =
      std::string("/bin/cp -f ") + kChecksumCollectFile + " " + ShellQuote(partitionList);
  if (int ret = UPDTExecute(cmd.c_str()); ret != 0) {
    QLIBI_LOG("%s:%d Cmd [%s] fail, ret = %d [%m]", cmd.c_str(), ret);
    return -1;
  }
  return 0;
}

int Restore() {
  int result = 0;
  for (int i = 0; i < g_table.count; ++i) {
    const PatchFileRecord &rec = g_table.files[i];
    if (!rec.present) continue;
    const std::string saved = BackupPath(rec.name);
    const std::string onBoot = PartitionPath(rec.name);
    bool ok;
    if (Exists(saved)) {
      std::string cmd = "/bin/cp -f " + ShellQuote(saved) + " " + ShellQuote(onBoot);
      ok = UPDTExecute(cmd.c_str()) == 0;
    } else {
      // New with this patch. Already gone (the install stopped before it) is just as good.
      ok = unlink(onBoot.c_str()) == 0 || errno == ENOENT;
    }
    if (!ok) {
      QLIBI_LOG("%s:%d Restore [%s] fail, remove it from zovaboot", rec.name);
      result = -1;
    }
  }
  return result;
}

// Copies `target` without its lines that contain `pattern` to `temp`, then `line`. 0 or -1.
int WriteReplaced(const char *target, const char *pattern, const std::string &line,
                  const std::string &temp) {
  FilePtr out(fopen(temp.c_str(), "we"));
  if (!out) {
    QLIBI_LOG("%s:%d Failed to open %s [%m]", temp.c_str());
    return -1;
  }
  FilePtr in(fopen(target, "re"));
  if (!in) {
    QLIBI_LOG("%s:%d Failed to open %s [%m]", target);
    return -1;
  }
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  bool endsWithNewline = true;
  bool ok = true;
  while ((len = getline(&buf, &cap, in.get())) > 0) {
    if (strstr(buf, pattern) != nullptr) continue;
    ok = ok && fwrite(buf, 1, static_cast<size_t>(len), out.get()) == static_cast<size_t>(len);
    endsWithNewline = buf[len - 1] == '\n';
  }
  free(buf);
  if (!endsWithNewline) ok = ok && fputc('\n', out.get()) != EOF;
  ok = ok && fwrite(line.data(), 1, line.size(), out.get()) == line.size();
  ok = fclose(out.release()) == 0 && ok;
  if (!ok) QLIBI_LOG("%s:%d Failed to write %s [%m]", temp.c_str());
  return ok ? 0 : -1;
}

int FileLineReplace(const char *source, const char *target, const char *pattern) {
  FilePtr src(fopen(source, "re"));
  if (!src) {
    QLIBI_LOG("%s:%d Failed to open %s [%m]", source);
    return -1;
  }
  std::string found;
  char *buf = nullptr;
  size_t cap = 0;
  while (getline(&buf, &cap, src.get()) > 0) {
    if (strstr(buf, pattern) != nullptr) {
      found = buf;
      break;
    }
  }
  free(buf);
  if (found.empty()) {
    QLIBI_LOG("%s:%d Pattern [%s] doesn't present in [%s]", pattern, source);
    return -1;
  }
  const std::string temp = std::string(source) + ".tmp." + std::to_string(getpid());
  int result = WriteReplaced(target, pattern, found, temp);
  if (result == 0) {
    std::string cmd = "mv -f " + ShellQuote(temp) + " " + ShellQuote(target);
    result = UPDTExecute(cmd.c_str());
  }
  unlink(temp.c_str());
  return result;
}

template <typename F>
int Guarded(F &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

}  // namespace

PatchFileTable *UPDTPatchFileTable(void) { return &g_table; }

void UPDTBootPatchFilesFill(void) {
  g_table = {};
  for (int i = 0; i < kBootPatchFileCount; ++i) {
    snprintf(g_table.files[i].name, sizeof(g_table.files[i].name), "%s", kBootPatchFiles[i].name);
    g_table.files[i].required = kBootPatchFiles[i].required;
  }
  g_table.count = kBootPatchFileCount;
}

void UPDTBootPatchFilesClear(void) { g_table = {}; }

void UPDTBootMediaConfigure(const char *volumePath, const char *patchDir, int group) {
  Guarded([&] {
    Settings &s = RunSettings();
    s.volumePath = volumePath != nullptr ? volumePath : kDefaultVolumePath;
    if (!s.volumePath.empty() && s.volumePath.front() != '/') {
      // The commands run in the patch directory; the backup folder stays where it was named.
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd)) != nullptr) s.volumePath = std::string(cwd) + "/" + s.volumePath;
    }
    s.patchDir = patchDir != nullptr && patchDir[0] != '\0' ? patchDir : ".";
    s.group = group != 0;
    return 0;
  });
}

int ZOVABootInitPatch(void) { return Guarded(InitPatch); }
int UPDTBootBackup(void) { return Guarded(Backup); }
int UPDTBootInstall(int reinstall) {
  return Guarded([&] { return Install(reinstall); });
}
int UPDTBootRestore(void) { return Guarded(Restore); }

namespace {
// Says in the log which file of the boot partition failed its verification, and why.
void LogVerifyFailure(const char *name, int result, void *) {
  if (result == 0) return;
  const char *shown = name[0] != '\0' ? name : kBootChecksumFile;
  QLIBI_LOG("%s:%d %s/%s fails verification: %s", kBootMountDir, shown,
            updt::ChecksumErrorText(result, name));
}
}  // namespace

int ZOVABootVerifyPatch(void) {
  if (RunSettings().group) return 0;
  int result = 0;
  try {
    result = updt::ChecksumVerifyEach(kBootMountDir, 0, LogVerifyFailure, nullptr);
  } catch (const std::bad_alloc &) {
    result = ERR_OUT_OF_MEMORY;
  }
  if (result != 0) {
    QLIBILog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
    return -1;
  }
  return 0;
}

int UPDTFileLineReplace(const char *source, const char *target, const char *pattern) {
  if (source == nullptr || target == nullptr || pattern == nullptr) {
    QLIBI_LOG("%s:%d Bad parameter");
    return -1;
  }
  return Guarded([&] { return FileLineReplace(source, target, pattern); });
}
