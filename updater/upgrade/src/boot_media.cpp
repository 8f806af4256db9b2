// The boot images of a patch on the boot partition: initialise the patch-file table, back up,
// install, verify and restore.
#include "updater/boot_media.h"
#include "hmx/unique.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "hmx/boundary.h"
#include "hmx/file_util.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/process.h"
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
constexpr mode_t kChecksumCollectMode = 0644;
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

// Something is there, a dangling link too.
bool Exists(const std::string &path) { return hmx::ExistsNoFollow(path.c_str()); }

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
      // A FIFO would block the copy for ever (with the partition held), and a folder or a
      // device is no image.
      if (!S_ISREG(st.st_mode)) {
        QLIBI_LOG("%s:%d %s of the patch is not a regular file", rec.name);
        return -1;
      }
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

// True when `part` is shorter than `whole` and holds its first bytes: what a copy of `whole`
// that was cut short leaves behind.
bool CutCopyOf(const std::string &part, const std::string &whole) {
  struct stat ps, ws;
  if (lstat(part.c_str(), &ps) != 0 || lstat(whole.c_str(), &ws) != 0 || !S_ISREG(ps.st_mode) ||
      !S_ISREG(ws.st_mode) || ps.st_size >= ws.st_size)
    return false;
  std::ifstream fp(part, std::ios::binary);
  std::ifstream fw(whole, std::ios::binary);
  if (!fp || !fw) return false;
  char bufP[65536];
  char bufW[65536];
  for (;;) {
    fp.read(bufP, sizeof(bufP));
    const std::streamsize n = fp.gcount();
    if (n == 0) return fp.eof() && !fp.bad();
    fw.read(bufW, n);
    if (fw.gcount() != n || memcmp(bufP, bufW, static_cast<size_t>(n)) != 0) return false;
  }
}

// What the boot partition's own "checksum.zova" says of each file it lists.
class PartitionChecksums {
 public:
  enum Verdict { kNoLine, kConsistent, kFailsItsLine };

  Verdict Of(const char *name) {
    if (!read_) {
      read_ = true;
      updt::ChecksumVerifyEach(kBootMountDir, 0, &PartitionChecksums::Note, this, true);
    }
    auto it = verdicts_.find(name);
    return it == verdicts_.end() ? kNoLine : it->second;
  }

 private:
  static void Note(const char *name, int result, void *context) {
    if (name == nullptr || name[0] == '\0') return;  // not a data line
    auto &verdicts = static_cast<PartitionChecksums *>(context)->verdicts_;
    Verdict &v = verdicts.try_emplace(name, kConsistent).first->second;
    if (result != 0) v = kFailsItsLine;
  }

  bool read_ = false;
  std::map<std::string, Verdict> verdicts_;
};

// Whether the folder's copy of `rec`, left there by an earlier run, must stay as it is rather
// than be replaced by the partition's file (logged when it stays).
bool KeepEarlierBackup(const PatchFileRecord &rec, PartitionChecksums &checksums) {
  // An earlier run of this patch that was cut short after its install left the patch's image
  // on the partition and the image it replaced in the folder: that copy is the one a rollback
  // must put back, not the partition's.
  if (InstalledByAnEarlierRun(rec)) {
    QLIBI_LOG("%s:%d %s is already installed, keep its backup", rec.name);
    return true;
  }
  // A run cut short in the middle of copying the image (install or restore) left a part of a
  // file there: neither a consistent image nor the patch's. The folder's copy is whole.
  const std::string onBoot = PartitionPath(rec.name);
  const PartitionChecksums::Verdict verdict = checksums.Of(rec.name);
  if (verdict == PartitionChecksums::kFailsItsLine ||
      (verdict == PartitionChecksums::kNoLine &&
       (CutCopyOf(onBoot, rec.name) || CutCopyOf(onBoot, BackupPath(rec.name))))) {
    QLIBI_LOG(
        "%s:%d %s on the boot partition is neither consistent nor the patch's, keep its "
        "backup",
        rec.name);
    return true;
  }
  return false;
}

// fsync of a file or folder, so that what was written there survives a power cut. A file that
// is not there is fine when `missingOk`. False (logged) on failure.
bool Flush(const std::string &path, bool missingOk) {
  hmx::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && missingOk && errno == ENOENT) return true;
  if (fd.get() < 0 || fsync(fd.get()) != 0) {
    QLIBI_LOG("%s:%d fail to flush %s [%m]", path.c_str());
    return false;
  }
  return true;
}

// Flushes the present files of the table in folder `dir`, then the folder (the names). False when
// any of them failed.
bool FlushFiles(const std::string &dir) {
  bool ok = true;
  for (int i = 0; i < g_table.count; ++i) {
    const PatchFileRecord &rec = g_table.files[i];
    if (rec.present) ok = Flush(dir + "/" + rec.name, true) && ok;
  }
  return Flush(dir, false) && ok;
}

// The names listed in the backup folder's record of the patch files that the partition did not
// have when it was backed up (empty when there is no record).
std::set<std::string> ReadNewFiles(const std::string &path) {
  std::set<std::string> names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

int Backup() {
  const std::string folder = BackupDir();
  if (UPDTExecute(("/bin/mkdir -p " + ShellQuote(folder)).c_str()) != 0) {
    QLIBI_LOG("%s:%d fail to create %s.", kBootBackupFolder);
    return -1;
  }
  // Left by an earlier backup that ran to its end: the files it found missing on the partition.
  const std::string newFilesRecord = BackupPath(kBootNewFilesRecord);
  const std::set<std::string> earlierNew = ReadNewFiles(newFilesRecord);
  std::string newFiles;
  PartitionChecksums checksums;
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
      newFiles += std::string(rec.name) + "\n";
      continue;
    }
    if (Exists(BackupPath(rec.name))) {
      if (KeepEarlierBackup(rec, checksums)) continue;
    } else if (!rec.required && earlierNew.count(rec.name) != 0 &&
               (InstalledByAnEarlierRun(rec) || CutCopyOf(onBoot, rec.name))) {
      // The partition did not have the file before an earlier run of this patch installed it
      // (or a part of it): a rollback removes it, as that run's would have.
      QLIBI_LOG("%s:%d %s is new with the patch, installed by an earlier run", rec.name);
      newFiles += std::string(rec.name) + "\n";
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
  if (hmx::ReplaceFile(newFilesRecord.c_str(), newFiles) != 0) {
    QLIBI_LOG("%s:%d fail to backup images. %s", newFilesRecord.c_str());
    return -1;
  }
  // The copies are what a rollback puts back, also after a power cut during the install.
  return FlushFiles(folder) ? 0 : -1;
}

// Appends the patch's checksum lines that name `name` (any letter case) to the collection file.
// False (logged) when there is none or grep cannot run.
bool CollectChecksumLines(const char *name, int collectFd) {
  hmx::RunOptions options;
  options.detach = false;  // grep reads the patch's list in the current directory
  hmx::Child grep;
  bool ok = hmx::StartToFd({"/bin/grep", "-i", name, kBootChecksumFile}, collectFd, STDERR_FILENO,
                           grep, options) &&
            grep.Wait().ok();
  if (!ok) {
    const std::string cmd = std::string("/bin/grep -i ") + name + " " + kBootChecksumFile + " >> " +
                            kChecksumCollectFile;
    QLIBI_LOG("%s:%d Fail to get checksum. [%s]", cmd.c_str());
  }
  return ok;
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
  // Root's fixed name in /tmp: whatever is there (a link planted by someone else) goes, and the
  // file is created anew, exclusively and without following a link.
  unlink(kChecksumCollectFile);
  hmx::UniqueFd collected;
  if (!reinstall) {
    collected.Reset(open(kChecksumCollectFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         kChecksumCollectMode));
    if (collected.get() < 0) {
      QLIBI_LOG("%s:%d fail to create %s [%m]", kChecksumCollectFile);
      return -1;
    }
  }
  const std::string partitionList = PartitionPath(kBootChecksumFile);
  for (int i = 0; i < g_table.count; ++i) {
    const PatchFileRecord &rec = g_table.files[i];
    if (!rec.present || strcmp(rec.name, kBootChecksumFile) == 0) continue;
    if (!reinstall) {
      if (!CollectChecksumLines(rec.name, collected.get())) return -1;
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
  if (!reinstall) {
    std::string cmd =
        std::string("/bin/cp -f ") + kChecksumCollectFile + " " + ShellQuote(partitionList);
    if (int ret = UPDTExecute(cmd.c_str()); ret != 0) {
      QLIBI_LOG("%s:%d Cmd [%s] fail, ret = %d [%m]", cmd.c_str(), ret);
      return -1;
    }
  }
  // The images and the list are on the disk before the partition is given back.
  return FlushFiles(kBootMountDir) ? 0 : -1;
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
  // The old images are on the disk before the partition is given back.
  if (g_table.count > 0 && !FlushFiles(kBootMountDir)) result = -1;
  return result;
}

// Replaces `target` (through the file writer's temporary file) by its lines that do not contain
// `pattern`, then `line`. 0 or -1.
int WriteReplaced(const char *target, const char *pattern, const std::string &line) {
  FilePtr in(fopen(target, "re"));
  if (!in) {
    QLIBI_LOG("%s:%d Failed to open %s [%m]", target);
    return -1;
  }
  std::string content;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  bool endsWithNewline = true;
  while ((len = getline(&buf, &cap, in.get())) > 0) {
    if (strstr(buf, pattern) != nullptr) continue;
    content.append(buf, static_cast<size_t>(len));
    endsWithNewline = buf[len - 1] == '\n';
  }
  free(buf);
  if (!endsWithNewline) content += '\n';
  content += line;
  if (hmx::ReplaceFile(target, content) != 0) {
    QLIBI_LOG("%s:%d Failed to write %s [%m]", target);
    return -1;
  }
  return 0;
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
  return WriteReplaced(target, pattern, found);
}

template <typename F>
int Guarded(F &&body) {
  return hmx::Boundary(kSrc, __LINE__, [&] { return body(); });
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
  const int result = hmx::Boundary(
      kSrc, __LINE__,
      [] { return updt::ChecksumVerifyEach(kBootMountDir, 0, LogVerifyFailure, nullptr); },
      static_cast<int>(ERR_OUT_OF_MEMORY));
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
