// The ways the system writes a file. Every writer of core/, sdk/, sched/ and updater/ goes
// through this module:
//
//   ReplaceFile     replace the whole content atomically and durably (a new text for the file);
//   ReplaceFileVia  the same through a temporary file with a fixed name ("/tmp/raidtype.tmp");
//   Rewrite         the same, streaming: copy the old file line by line, changing lines on the way;
//   CreateFile      create a file that does not exist yet, never replacing one (link(2));
//   AppendFile      append durably (logs); AppendToFd for a file the writer has open already;
//   InPlaceRecord   the one file rewritten in place: the upgrade's progress record, which a
//                   user interface polls under a shared lock (the upgrade keeps its format and
//                   locking).
//
// Failures set the error state of the core library with the source name "rewrite" (kWriteSrc);
// LastWriteFailure() then says which step failed and why.
//
// A replacement never changes the target in place: it writes the new content into a temporary
// file in the target's folder ("<target>.XXXXXX", mode 0600), then flushes, fsyncs, gives it the
// target's owner, group and mode (mode & 07777), closes it and renames it over the target. Until
// the rename the target is untouched, and the temporary file is removed on every failure.
//
// The module logs nothing itself (its callers log the messages of their own operations); after a
// failure, LastWriteFailure() says which step failed and why, e.g. "cannot create a temporary
// file in /etc: Permission denied", for a program to show.
//
// Symbolic links: a writer that replaces a path that is a symbolic link replaces the file the
// link points to (the link is resolved first and the temporary file is put beside the real
// file; the link stays), as `sed -i --follow-symlinks` and crudini do. Refused, with
// ERR_OPEN_FAILED and nothing changed:
//   - a dangling link (its file does not exist; errno ENOENT): creating a file somewhere else
//     through a link is never what a configuration writer means;
//   - a link loop, or a chain too long to resolve (ELOOP);
//   - a link in a shared sticky folder (such as /tmp) owned by neither the process nor the
//     folder's owner (EACCES): the rule of the kernel's protected_symlinks, so that a planted
//     link never redirects a writer running as root.
// Links::kReplace replaces the link itself instead (its target is left alone), for files that
// are links by design (e.g. "/etc/localtime" into the zone database).
//
//   hmx::Rewrite rw(ERR_READ_FAILED);          // code for a read that fails before end of file
//   switch (rw.OpenTarget(path)) { ... }          // kOk, kMissing (ENOENT), kOpenFailed, kFailed
//   if (rw.CreateTemp() < 0) return -1;
//   std::string_view line;
//   while (rw.NextLine(line)) { if (!rw.Write(line)) return -1; }
//   if (rw.ReadFailed()) return -1;
//   return rw.Commit();                           // 0, or -1 with the error state set
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "hmx/unique.h"

namespace hmx {

class TempFile;  // the temporary file of a replacement (file_write.cpp)

// The source name of the error states this module sets.
inline constexpr const char kWriteSrc[] = "rewrite";

// Reads lines of any length from a stream it does not own. A line is returned with its line feed
// when it has one (only the last line of a file may lack it) and may hold NUL bytes; in memory it
// is always followed by a NUL byte that is not part of it, so C string functions stop at its end
// at the latest. The line stays valid, and may be edited in place, until the next call.
class LineReader {
 public:
  explicit LineReader(FILE *fp) : fp_(fp) {}
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // The next line, or false at end of file or after a read error (then Failed() is true).
  bool Next(std::string_view &line);
  // The next run of whole lines: everything read so far up to its last line feed (or up to the
  // end of the file for a last line without one), at least one line. Lines never straddle two
  // blocks, so a reader may search a block for a text first and look at the lines around the
  // hits only. Same lifetime and NUL-byte rules as a line; may be mixed with Next.
  bool NextBlock(std::string_view &block);
  // Mutable access to the line last returned by Next (same bytes, same length).
  char *LineData() { return buf_ + start_; }
  bool Failed() const { return failed_; }
  // True when the last line returned ended with a line feed (or no line was read yet).
  bool LastHadNewline() const { return lastHadNewline_; }
  // True when no byte was read at all.
  bool Empty() const { return totalRead_ == 0; }

 private:
  bool Fill();  // reads more bytes after end_; false at end of file or on error

  FILE *fp_;
  char *buf_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0;  // start of the current line
  size_t pos_ = 0;    // start of the next line
  size_t end_ = 0;    // end of the bytes read
  char saved_ = 0;    // byte overwritten by the NUL after the current line
  bool restore_ = false;
  bool eof_ = false;
  bool failed_ = false;
  bool lastHadNewline_ = true;
  size_t totalRead_ = 0;
};

// Opens a file for reading without blocking on a FIFO that has no writer; the stream is in
// normal (blocking) mode afterwards. Null with errno set on failure.
FILE *OpenForReading(const char *path);

// Attributes of a file that a writer creates; a file that exists keeps its own owner, group and
// mode. -1 for the owner or group means the process's own.
struct NewFile {
  mode_t mode = 0644;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The process's umask applies to `mode`, as open(2) applies it (else `mode` is exact).
  bool umask = false;
  // Every replacement gets these attributes, not only a new file: for a name in a shared
  // folder, where whatever is there is not trusted.
  bool resetExisting = false;
};

// What a writer that replaces a whole file does with a path that is a symbolic link.
enum class Links {
  kFollow,   // replace the file it points to (see the top of this file)
  kReplace,  // replace the link itself by the new file; the file it points to is left alone
};

// The step of the last failed write of this module, and why it failed.
enum class WriteStep {
  kNone,
  kOpen,        // the target (or the record file) could not be opened or is not a regular file
  kLink,        // a symbolic link that is refused (dangling, a loop, planted by another user)
  kCreateTemp,  // the temporary file could not be created
  kRead,        // the old content could not be read
  kWrite,       // writing or flushing the new content
  kSync,        // fsync
  kOwner,       // fchown
  kMode,        // fchmod
  kClose,       // close
  kRename,      // rename (or, for CreateFile, link) onto the target
};
struct WriteFailure {
  WriteStep step = WriteStep::kNone;
  int error = 0;     // errno of the failed call
  std::string text;  // e.g. "cannot create a temporary file in /etc: Permission denied"
};
// The last failure of this module in this thread (left as it was by a success).
const WriteFailure &LastWriteFailure();

// Replaces the whole content of `path` with `content` (see the top of this file). 0, or -1 with
// the error state set; on failure the file is unchanged and no temporary file is left. A path
// that names a directory, a device or a FIFO is refused (ERR_OPEN_FAILED).
int ReplaceFile(const char *path, std::string_view content, const NewFile &created = {},
                Links links = Links::kFollow);

// As ReplaceFile, through the temporary file `tempPath` (a fixed name, e.g. "<path>.tmp", in the
// same folder): a regular file left there by an earlier run is removed first, the temporary file
// is created exclusively and never through a link (a link planted under that name makes the
// write fail), and the name `path` is replaced as it is (a link there is replaced, never
// followed). 0, or -1 with the error state set.
int ReplaceFileVia(const char *path, const char *tempPath, std::string_view content,
                   const NewFile &created = {});

// Creates `path` with `content` unless something has that name already: the content is written
// and fsynced in a temporary file beside it, which is then linked to the name (link(2) never
// replaces a file) and removed; the folder is fsynced. 1 created, 0 the name exists already
// (nothing changed), -1 with the error state set (ERR_OPEN_FAILED: no temporary file;
// ERR_WRITE_FAILED; ERR_RENAME_FAILED: the link failed).
int CreateFile(const char *path, std::string_view content, const NewFile &created = {});

// Appends `text` to `path` (created with `created`'s mode, filtered by the umask as open(2)
// does, when missing) and fsyncs it: 0, or -1 with ERR_OPEN_FAILED or ERR_WRITE_FAILED. A failed
// write or fsync takes the bytes it added back off (unless another writer appended meanwhile);
// once the data is synced, a failing close does not fail the append.
int AppendFile(const char *path, std::string_view text, const NewFile &created = {});

// As AppendFile, on a regular file the caller has open for writing (and may have read first):
// `text` goes at its end. 0, or -1 with ERR_WRITE_FAILED (the file as it was).
int AppendToFd(int fd, std::string_view text);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of the replacements under way
// before they end the process as they would have (a signal that is ignored stays ignored). For a
// program that writes large files (a converted log of hundreds of MB) or may be stopped mid-way:
// the targets stay whole either way, and nothing of an interrupted write is left beside them.
void RemoveTempFilesOnStop();

// The upgrade's progress record: a short text written over the start of a small file that
// readers poll under a shared flock. The one file this system changes in place; the caller
// takes and releases the lock on fd().
class InPlaceRecord {
 public:
  enum class Opened {
    kOk,
    kFailed,   // it could neither be opened nor created (errno says why)
    kLink,     // `path` is a symbolic link: never followed
    kRefused,  // not a regular file of this process's user with a single name
  };
  // Opens `path` for update without truncating it, or creates it (mode 0666 filtered by the
  // umask) when it does not exist. Root's fixed names in /tmp must not lead elsewhere: a
  // symbolic link is not followed, and an existing file is taken only when it is a regular file
  // of this process's user with no other name (no hard link to another file).
  Opened Open(const char *path);
  int fd() const { return fd_.get(); }
  // Writes all of `text` at offset 0 (pwrite): false when it could not.
  bool WriteAtStart(std::string_view text);

 private:
  UniqueFd fd_;
};

class Rewrite {
 public:
  enum class Open {
    kOk,          // the target is open and its status read
    kMissing,     // the target does not exist (ENOENT); nothing was set
    kOpenFailed,  // open failed for another reason (OpenErrno()); nothing was set
    kFailed,      // the error state is set (ERR_STAT_FAILED, ERR_OPEN_FAILED for a non-file or a
                  // refused symbolic link)
  };

  // readErrorCode: the code set when reading the target ends before its end of file.
  explicit Rewrite(int readErrorCode);
  ~Rewrite();  // an uncommitted temporary file is closed and removed
  Rewrite(const Rewrite &) = delete;
  Rewrite &operator=(const Rewrite &) = delete;

  // Opens the target for reading and reads its owner, group and mode from the open descriptor.
  // A symbolic link is resolved as `links` says (with kReplace a link counts as a missing
  // target). A target that is not a regular file (a directory, a device, a FIFO) cannot be
  // rewritten: ERR_OPEN_FAILED.
  Open OpenTarget(const char *path, Links links = Links::kFollow);
  // As OpenTarget, on a stream the caller opened on `path` (taken over, closed by the rewrite);
  // a `path` that is a symbolic link is resolved as OpenTarget resolves it.
  Open AdoptTarget(FILE *in, const char *path);
  // For a target that does not exist: remember its path and the attributes of the new file.
  void SetNewFile(const char *path, uid_t uid, gid_t gid, mode_t mode);
  void SetNewFile(const char *path, const NewFile &created);
  int OpenErrno() const { return openErrno_; }

  // Creates the temporary file "<target>.XXXXXX" in the target's directory and a write stream
  // on it: 0, or -1 with ERR_OPEN_FAILED (LastWriteFailure names the folder and the reason).
  // With `fixedPath`, the temporary file has that name instead (for files whose temporary name
  // other programs know): whatever lies there is removed first and the file is created
  // exclusively (mode 0600, never through a link), so writers of it must serialise, e.g. under
  // a named lock.
  int CreateTemp(const char *fixedPath = nullptr);
  // The name of the temporary file (empty before CreateTemp and after Commit or Discard).
  const std::string &TempPath() const { return tempPath_; }
  // The new file gets `mode` instead of the target's permission bits.
  void SetMode(mode_t mode) { st_.st_mode = (st_.st_mode & ~07777) | (mode & 07777); }

  // The next line of the target (see LineReader); false at its end or on a read error, in which
  // case the read-error code is set and ReadFailed() is true. False at once for a missing target.
  bool NextLine(std::string_view &line);
  // As NextLine, for a run of whole lines (see LineReader::NextBlock).
  bool NextBlock(std::string_view &block);
  char *LineData() { return reader_ ? reader_->LineData() : nullptr; }
  bool ReadFailed() const { return readFailed_; }
  bool HasTarget() const { return in_ != nullptr; }
  // After the whole target was read: it was not empty and its last line has no line feed.
  bool LastLineUnterminated() const {
    return reader_ && !reader_->Empty() && !reader_->LastHadNewline();
  }

  // Writes bytes to the temporary file: false with ERR_WRITE_FAILED.
  bool Write(std::string_view text);
  FILE *Out() { return out_; }

  // Flush, fsync, fchown, fchmod, close, rename: 0, or -1 with ERR_WRITE_FAILED or
  // ERR_RENAME_FAILED (the temporary file removed, the target unchanged).
  int Commit();
  // Closes and removes the temporary file (the target stays as it was).
  void Discard();

  const struct stat &TargetStatus() const { return st_; }
  // The file that is replaced: the path given, or the file its symbolic link points to.
  const std::string &TargetPath() const { return path_; }

 private:
  friend int ReplaceFileVia(const char *, const char *, std::string_view, const NewFile &);
  void CloseInput();
  Open Adopt(FILE *in);
  int MakeTemp(const char *fixed, bool removeAnything);

  int readErrorCode_;
  std::string path_;
  std::string tempPath_;
  FILE *in_ = nullptr;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<TempFile> temp_;
  FILE *out_ = nullptr;
  struct stat st_ {};
  int openErrno_ = 0;
  bool readFailed_ = false;
};

}  // namespace hmx
