// The ways the system writes a file. Every writer of core/, sdk/, sched/ and updater/ goes
// through this module:
//
//   ReplaceFile   replace the whole content atomically and durably (a new text for the file);
//   Rewrite       the same, streaming: copy the old file line by line, changing lines on the way;
//   AppendFile    append durably (logs);
//   the in-place progress record of the upgrade (updater/upgrade) is the one file rewritten in
//   place, under its own lock.
//
// Failures set the error state of the core library with the source name "rewrite".
//
// A rewrite never changes the target in place: it copies the target line by line into
// "<target>.XXXXXX" (mkstemp, mode 0600), changing lines as the caller wants, then flushes,
// fsyncs, gives the copy the target's owner, group and mode (mode & 07777), closes it and renames
// it over the target. Until Commit() succeeds the target is untouched, and the temporary file is
// removed on every failure (and by the destructor of an uncommitted rewrite).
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

namespace hmx {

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
};

// Replaces the whole content of `path` with `content`: a temporary file beside the file is
// written, fsynced, given the old file's owner, group and mode (`created`'s for a new file) and
// renamed over it. 0, or -1 with the error state set; on failure the file is unchanged and no
// temporary file is left. A path that names a directory, a device or a FIFO is refused
// (ERR_OPEN_FAILED).
int ReplaceFile(const char *path, std::string_view content, const NewFile &created = {});

// Appends `text` to `path` (created with `created`'s mode when missing) and fsyncs it: 0, or -1
// with ERR_OPEN_FAILED or ERR_WRITE_FAILED.
int AppendFile(const char *path, std::string_view text, const NewFile &created = {});

class Rewrite {
 public:
  enum class Open {
    kOk,          // the target is open and its status read
    kMissing,     // the target does not exist (ENOENT); nothing was set
    kOpenFailed,  // open failed for another reason (OpenErrno()); nothing was set
    kFailed,      // the error state is set (ERR_STAT_FAILED, ERR_OPEN_FAILED for a non-file)
  };

  // readErrorCode: the code set when reading the target ends before its end of file.
  explicit Rewrite(int readErrorCode);
  ~Rewrite();  // an uncommitted temporary file is closed and removed
  Rewrite(const Rewrite &) = delete;
  Rewrite &operator=(const Rewrite &) = delete;

  // Opens the target for reading and reads its owner, group and mode from the open descriptor.
  // A target that is not a regular file (a directory, a device, a FIFO) cannot be rewritten:
  // ERR_OPEN_FAILED.
  Open OpenTarget(const char *path);
  // As OpenTarget, on a stream the caller opened on `path` (taken over, closed by the rewrite).
  Open AdoptTarget(FILE *in, const char *path);
  // For a target that does not exist: remember its path and the attributes of the new file.
  void SetNewFile(const char *path, uid_t uid, gid_t gid, mode_t mode);
  int OpenErrno() const { return openErrno_; }

  // Creates the temporary file "<target>.XXXXXX" in the target's directory and a write stream
  // on it: 0, or -1 with ERR_OPEN_FAILED. With `fixedPath`, the temporary file has that name
  // instead (for files whose temporary name other programs know): whatever lies there is
  // removed first and the file is created exclusively (mode 0600, never through a link), so
  // writers of it must serialise, e.g. under a named lock.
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
  const std::string &TargetPath() const { return path_; }

 private:
  void CloseInput();

  int readErrorCode_;
  std::string path_;
  std::string tempPath_;
  FILE *in_ = nullptr;
  std::unique_ptr<LineReader> reader_;
  FILE *out_ = nullptr;
  struct stat st_ {};
  int openErrno_ = 0;
  bool readFailed_ = false;
  bool writeFailed_ = false;
};

}  // namespace hmx
