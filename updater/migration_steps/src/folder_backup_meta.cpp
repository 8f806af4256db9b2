// Folder-based backups on the shares get a ".MetaUpdate" mark in every backed-up folder, so
// that the backup program refreshes their metadata.
//
// A backup destination is a folder of a share holding "zovabkpinfo.db" and
// "@app/_Zova_NetShareArchive.db"; the archive database lists the backed-up source folders
// ("/VOLUME/SHARE/FOLDER..."), each mirrored below the destination as "SHARE/FOLDER...". The
// paths come from a file that anyone with write access to the share can change: a path with a
// ".." component is skipped, and the mark is made only in a folder that lies inside the share
// (symbolic links that lead out of it are not followed), so nothing outside the share is created
// or has its mode changed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "hmx/unique.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/file_util.h"
#include "qlibc/szlist.h"
#include "zovasdk/share.h"

namespace {

constexpr const char kSrc[] = "updater_lib";

constexpr char kInfoDb[] = "zovabkpinfo.db";
constexpr char kArchiveDb[] = "_Zova_NetShareArchive.db";
constexpr char kArchiveQuery[] = "select * from share_archive_tb;";
constexpr char kMark[] = ".MetaUpdate";
constexpr int kSharePathSize = 4096;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
struct FreeCloser {
  void operator()(char *p) const { std::free(p); }
};
struct DbCloser {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};

bool HasDotDot(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Opens the folder `relative` below the folder `base` without leaving `base`: a symbolic link
// that points outside it (or any absolute one) fails with EXDEV or ELOOP. -1 with errno set.
int OpenBeneath(int base, const std::string &relative) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, base, relative.c_str(), &how, sizeof(how));
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel without openat2: walk the components and follow no link at all.
  hmx::UniqueFd dir(dup(base));
  std::string_view rest = relative;
  while (dir.valid() && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    dir.Reset(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir.valid() ? dir.release() : -1;
}

// Marks one backed-up folder of a destination. Logs and returns false on failure.
bool MarkFolder(int shareFd, const char *sharePath, const char *entry, const char *source) {
  char volume[kSharePathSize];
  if (ZOVAShareNamePathGet(source, nullptr, 0, volume, sizeof(volume)) < 0) {
    QLIBI_LOG("%s:%d Fail to invoke ZOVAShareNamePathGet()");
    return false;
  }
  std::string_view rest = source + std::strlen(volume);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.find('/') == std::string_view::npos) return true;  // a whole share: nothing to mark
  if (HasDotDot(rest)) {
    QLIBI_LOG("%s:%d Skip a source folder outside the share (%s)", source);
    return true;
  }
  std::unique_ptr<char, FreeCloser> mark(
      QLIBCStrGet("%s/%s/%s/%s", sharePath, entry, rest.data(), kMark));  // rest ends the source
  if (!mark) {
    QLIBI_LOG("%s:%d Fail to invoke QLIBCStrGet()");
    return false;
  }
  const std::string folder = std::string(entry) + "/" + std::string(rest);
  hmx::UniqueFd dir(OpenBeneath(shareFd, folder));
  if (!dir.valid() && (errno == EXDEV || errno == ELOOP)) {
    QLIBI_LOG("%s:%d Skip a source folder outside the share (%s)", mark.get());
    return true;
  }
  hmx::UniqueFd file;
  if (dir.valid()) {
    file.Reset(
        openat(dir.get(), kMark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  }
  struct stat st {};
  if (file.valid() && (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    file.Reset();
    errno = EEXIST;
  }
  if (!file.valid()) {
    const int err = errno;
    QLIBI_LOG("%s:%d Fail to invoke QLIBCFileTouch() (%s) (%d)(%s)", mark.get(), err,
              std::strerror(err));
    return false;
  }
  if (fchmod(file.get(), 0777) != 0) {
    const int err = errno;
    QLIBI_LOG("%s:%d Fail to invoke chmod() (%s) (%d)(%s)", mark.get(), err, std::strerror(err));
    return false;
  }
  return true;
}

// Walks the archive database of one destination. Logs and returns false when it cannot be read.
bool MarkDestination(int shareFd, const char *sharePath, const char *entry,
                     const std::string &archive) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(archive.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) {
    QLIBI_LOG("%s:%d Fail to open backup database (%s)", archive.c_str());
    return false;
  }
  sqlite3_stmt *rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), kArchiveQuery, -1, &rawStmt, nullptr) != SQLITE_OK) {
    QLIBI_LOG("%s:%d Fail to query archive database");
    return false;
  }
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(rawStmt);
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char *source =
        sqlite3_column_count(stmt.get()) > 0 ? sqlite3_column_text(stmt.get(), 0) : nullptr;
    bool marked;
    if (source == nullptr) {
      QLIBI_LOG("%s:%d Invalid parameter");
      marked = false;
    } else {
      marked = MarkFolder(shareFd, sharePath, entry, reinterpret_cast<const char *>(source));
    }
    if (!marked) QLIBI_LOG("%s:%d Fail to mark folder base backup");
  }
  if (rc != SQLITE_DONE) QLIBI_LOG("%s:%d sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db.get()));
  return true;
}

void MarkShare(const char *share) {
  std::array<char, kSharePathSize> path{};
  if (ZOVAShareGetPath(share, path.data(), static_cast<int>(path.size())) <= 0) {
    QLIBI_LOG("%s:%d Fail to get share path (%s)", share);
    return;
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.data()));
  if (!dir) {
    QLIBI_LOG("%s:%d Fail to open folder (%s) (%m)", path.data());
    return;
  }
  const int shareFd = dirfd(dir.get());
  while (dirent *e = readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(shareFd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string base = std::string(path.data()) + "/" + e->d_name;
    const std::string archive = base + "/@app/" + kArchiveDb;
    if (!QLIBCFileExist((base + "/" + kInfoDb).c_str()) || !QLIBCFileExist(archive.c_str()))
      continue;
    if (!MarkDestination(shareFd, path.data(), e->d_name, archive))
      QLIBI_LOG("%s:%d Fail to check folder base backup");
  }
}

int MarkAllShares() {
  hmx::SzListOwner shares(512);
  if (!shares) {
    QLIBI_LOG("%s:%d Out of memory");
    return -1;
  }
  if (ZOVAShareEnum(shares.addr()) < 0) {
    QLIBI_LOG("%s:%d Fail to enum share folder");
    return -1;
  }
  for (int i = 0; i < shares.count(); ++i) MarkShare(QLIBCSzListGet(shares.get(), i));
  return 0;
}

}  // namespace

extern "C" int UpdateFolderBackupMeta(void) {
  if (hmx::Boundary(kSrc, __LINE__, [] { return MarkAllShares(); }) < 0) {
    QLIBI_LOG("%s:%d Fail to update folder base metadata");
    return -1;
  }
  return 0;
}
