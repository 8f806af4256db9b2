// Reading the files of a patch: small files whole, every file's SHA-256, the walk over a patch
// folder. Nothing here follows a symbolic link inside the patch, so no name read from a patch
// leads out of it.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hmx/unique.h"
#include "patch_tool.h"
#include "updater/boot_media.h"

namespace hmxpatch {

// Formats into a 1024-byte buffer, so vsnprintf cuts longer messages short. The prefix and the
// line feed are added around that text, and the whole line goes out in one fputs call.
void Error(const char *fmt, ...) {
  std::string text = "hmx-patch: ";
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  text += buf;
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

bool TakeOptionValue(std::string *field, const char *value, const char *command,
                     const char *option) {
  // A field that is already filled means the option came before. The first value is kept and the
  // caller refuses the command.
  if (!field->empty()) {
    Error("%s: %s given twice", command, option);
    return false;
  }
  if (*value == '\0') {
    Error("%s: %s needs a path", command, option);
    return false;
  }
  *field = value;
  return true;
}

// Only trailing slashes are stripped, and the loop stops at one character: "a//" becomes "a",
// while "/" stays "/" and does not turn into an empty path.
std::string PatchFolderArg(const char *arg) {
  std::string dir = arg;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

SmallFile ReadSmallFile(const std::string &path, size_t maxBytes, bool follow) {
  SmallFile f;
  struct stat lst {};
  // With follow false, lstat reports on the name itself, so a link gives kLink rather than the
  // type of its target.
  if ((follow ? stat(path.c_str(), &lst) : lstat(path.c_str(), &lst)) != 0) {
    f.err = errno;
    // ENOENT gets a status of its own so that callers can say "missing file". Every other stat
    // failure becomes kError, with errno kept in err.
    f.status = errno == ENOENT ? SmallFile::Status::kMissing : SmallFile::Status::kError;
    return f;
  }
  if (S_ISLNK(lst.st_mode)) {
    f.status = SmallFile::Status::kLink;
    return f;
  }
  if (S_ISDIR(lst.st_mode)) {
    f.status = SmallFile::Status::kFolder;
    return f;
  }
  if (!S_ISREG(lst.st_mode)) {
    f.status = SmallFile::Status::kNotRegular;
    return f;
  }
  // O_NOFOLLOW and O_NONBLOCK: a name swapped for a link or a FIFO since lstat fails or
  // returns at once instead of leading elsewhere or blocking.
  hmx::UniqueFd fd(
      open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
  // fstat on the open descriptor checks the type and size again, this time for the very file that
  // will be read, whatever the name points at by now.
  if (fd.get() < 0 || fstat(fd.get(), &f.st) != 0) {
    f.err = errno;
    // ELOOP is what open with O_NOFOLLOW returns when the last name is a link, so it maps to kLink
    // like the lstat case above.
    f.status = errno == ELOOP ? SmallFile::Status::kLink : SmallFile::Status::kError;
    return f;
  }
  if (!S_ISREG(f.st.st_mode)) {
    f.status = SmallFile::Status::kNotRegular;
    return f;
  }
  // The size is compared before anything is allocated, so a huge file never leads to a huge
  // resize.
  if (static_cast<uint64_t>(f.st.st_size) > maxBytes) {
    f.status = SmallFile::Status::kTooLarge;
    return f;
  }
  f.content.resize(static_cast<size_t>(f.st.st_size));
  size_t got = 0;
  // Reads until the size that fstat gave is filled, retrying after EINTR and looping on short
  // reads. EOF ends the loop early when the file shrank, and the resize below then keeps only the
  // bytes actually read.
  while (got < f.content.size()) {
    ssize_t n = read(fd.get(), f.content.data() + got, f.content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f.err = errno;
      f.status = SmallFile::Status::kError;
      return f;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  f.content.resize(got);
  // A file that grew since fstat: the rest counts against the limit too.
  char extra;
  // A one-byte probe after the buffer is full. Any further byte makes the result kTooLarge, even
  // when the larger size would still be under maxBytes: fstat said 10 bytes and 11 are there, so
  // it is kTooLarge.
  ssize_t more = read(fd.get(), &extra, 1);
  if (more > 0) {
    f.status = SmallFile::Status::kTooLarge;
    return f;
  }
  f.status = SmallFile::Status::kOk;
  return f;
}

// kError leaves the switch and takes the strerror text of err. maxBytes only matters for the
// kTooLarge wording.
std::string Describe(const SmallFile &file, size_t maxBytes) {
  switch (file.status) {
    case SmallFile::Status::kOk:
      return "ok";
    case SmallFile::Status::kMissing:
      return "missing file";
    case SmallFile::Status::kLink:
      return "is a symbolic link";
    case SmallFile::Status::kFolder:
      return "is a folder, not a file";
    case SmallFile::Status::kNotRegular:
      return "is not a regular file (a device, FIFO or socket)";
    case SmallFile::Status::kTooLarge:
      return "is larger than " + std::to_string(maxBytes) + " bytes";
    case SmallFile::Status::kError:
      break;
  }
  return std::string("cannot be read: ") + std::strerror(file.err);
}

std::vector<BootFile> BootFiles() {
  // The table is filled first and then copied in its own order. A nonzero required field becomes
  // true.
  UPDTBootPatchFilesFill();
  const PatchFileTable *table = UPDTPatchFileTable();
  std::vector<BootFile> files;
  for (int i = 0; i < table->count; ++i)
    files.push_back({table->files[i].name, table->files[i].required != 0});
  return files;
}

std::vector<std::string> MissingBiosFiles(const std::string &dir) {
  // lstat alone decides presence, so a link under the name counts as present whatever it points
  // to.
  auto present = [&](const char *name) {
    struct stat st {};
    return lstat((dir + "/" + name).c_str(), &st) == 0;
  };
  std::vector<std::string> missing;
  if (!present(kBiosImage)) missing.emplace_back(kBiosImage);
  // Either flash utility is enough. When both are absent, only the 64-bit name is reported.
  if (!present(kFlashUtility64) && !present(kFlashUtility32)) missing.emplace_back(kFlashUtility64);
  return missing;
}

std::optional<std::string> Sha256File(const std::string &path) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open.
  // Either way errno is left set for the caller's message.
  hmx::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    // fstat does not fail on a device or FIFO, so EINVAL is set here to give callers a reason in
    // errno.
    errno = EINVAL;
    return std::nullopt;
  }
  // Only a read-ahead hint; its result does not change the hash.
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Hashes in 1 MiB chunks and retries reads cut by EINTR. Any other read error gives nullopt with
  // errno from read.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  // The 32-byte digest becomes 64 lower-case hex digits plus the terminator, which is the size of
  // hex.
  sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
  return std::string(hex);
}

namespace {

// Flags bytes below 0x20 and 0x7f. Bytes of 0x80 and above pass, so UTF-8 names are accepted.
// Refusing control bytes keeps a line feed out of manifest lines, which are split on line feeds.
bool HasControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Walks `rel` (relative to `root`, "" for the root itself) in name order.
void Walk(const std::string &root, const std::string &rel, bool hash,
          std::vector<ManifestEntry> *out, std::vector<FileProblem> *problems, int depth) {
  // The folder is opened by its full path. Entries are then named relative to root through rel, as
  // "sub/file".
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  // The patch folder itself is the one named on the command line (it may be reached through a
  // link); no link inside it is followed.
  hmx::UniqueFd fd(
      open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | (rel.empty() ? 0 : O_NOFOLLOW) | O_CLOEXEC));
  // fdopendir takes over the descriptor. release() then stops UniqueFd from closing it, and
  // closedir closes it through the guard.
  DIR *d = fd.get() >= 0 ? fdopendir(fd.get()) : nullptr;
  if (d == nullptr) {
    problems->push_back(
        {rel.empty() ? "." : rel, std::string("cannot be read: ") + strerror(errno)});
    return;
  }
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent *e = readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    // The two signature files are skipped at the top level only. Files with the same names in
    // subfolders are listed like any other file.
    if (rel.empty() && (n == kManifestFile || n == kSignatureFile)) continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    const std::string name = rel.empty() ? n : rel + "/" + n;
    const std::string path = root + "/" + name;
    // Only the last component needs checking here, because a folder whose own name holds a control
    // character is reported and never entered.
    if (HasControlCharacter(n)) {
      problems->push_back({name, "the name holds a control character"});
      continue;
    }
    struct stat st {};
    // fstatat works relative to the open folder's descriptor with AT_SYMLINK_NOFOLLOW, so a link
    // is seen as a link and not as its target.
    if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      problems->push_back({name, std::string("cannot be read: ") + strerror(errno)});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // depth counts the folders below the root. Past 64 levels the folder is reported rather than
      // entered, which bounds the recursion.
      if (depth > 64) {
        problems->push_back({name, "folders nested too deep"});
        continue;
      }
      Walk(root, name, hash, out, problems, depth + 1);
    } else if (S_ISLNK(st.st_mode)) {
      problems->push_back({name, "is a symbolic link"});
    } else if (!S_ISREG(st.st_mode)) {
      problems->push_back({name, "is not a regular file (a device, FIFO or socket)"});
    } else {
      // The size comes from fstatat. The hash comes from Sha256File, which reopens the path
      // without following a link and refuses anything that is not a regular file.
      ManifestEntry entry{name, static_cast<uint64_t>(st.st_size), {}};
      if (hash) {
        auto sum = Sha256File(path);
        if (!sum) {
          // errno here is whatever Sha256File left set.
          problems->push_back({name, std::string("cannot be read: ") + strerror(errno)});
          continue;
        }
        entry.sha256 = *sum;
      }
      out->push_back(std::move(entry));
    }
  }
}

}  // namespace

std::vector<ManifestEntry> ListPatchFiles(const std::string &dir, bool hash,
                                          std::vector<FileProblem> *problems) {
  std::vector<ManifestEntry> out;
  // Walk's order within each folder is not byte order of whole names. For "a/x" and "a.txt", the
  // folder walk lists "a" first, but '.' (0x2e) sorts before '/' (0x2f), so the sort below puts
  // "a.txt" first.
  Walk(dir, "", hash, &out, problems, 0);
  // One order for every reader: bytes of the whole relative name.
  std::sort(out.begin(), out.end(),
            [](const ManifestEntry &a, const ManifestEntry &b) { return a.name < b.name; });
  return out;
}

}  // namespace hmxpatch
