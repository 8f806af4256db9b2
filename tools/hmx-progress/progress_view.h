// What hmx-progress shows: the parsed progress record, its stage name and the bar line.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>

namespace hmx::progress {

struct Record {
  char stage = 0;  // 'A', 'P', 'C' or 'R'
  int value = 0;   // 0 to 100, or a negated failure code
  bool operator==(const Record &) const = default;
};

// The record at the start of a progress file's text ("X:value:" followed by anything, X one of
// the stage letters A, P, C, R), or nothing when the text does not begin with one.
std::optional<Record> ParseRecord(std::string_view text);

// "analysis", "boot media", "staging and configuration", "completed", or "stage X".
std::string StageName(char stage);

// One line: "[#####-----]  40% boot media" (bar of `width` cells); a failed record shows
// "failed (code N)" instead of the percentage.
std::string RenderLine(const Record &record, int width);

// What one look at the progress file found.
struct Sample {
  enum class State {
    kRecord,      // a record (in `record`, last written at `mtime`)
    kBusy,        // a writer holds the lock at this moment
    kMissing,     // no such file
    kDirectory,   // the path names a directory
    kNotRegular,  // a FIFO, device or socket: never opened for reading
    kNoRecord,    // a file that does not begin with a record (empty, text, binary)
    kUnreadable,  // cannot be opened or read (`error` holds errno)
  };
  State state = State::kMissing;
  Record record;
  timespec mtime{};  // with a record: the file's modification time and inode
  ino_t inode = 0;
  int error = 0;
};

// Reads the record of a progress file under a shared flock that is held only for the read. Never
// blocks: a writer's lock makes it kBusy, and a FIFO or device is not read.
Sample ReadSample(const std::string &path);

// Why a sample holds no record to show, for "waiting for FILE ... (REASON)".
std::string WaitReason(const Sample &sample);

// Whether two samples show the same write of a record: the same record in the same file with
// the same modification time. A record rewritten with other contents, or at a later time, is a
// new write (two identical records written within one tick of the file clock are not told
// apart, and need not be).
bool SameWrite(const Sample &a, const Sample &b);

// The failure report for code in stage: "code N: KEY (meaning)" and, for the refusals that the
// message file explains (codes 16 and 20 of the analysis) when it has one, "extramsg" on a
// second line (its control characters written as \xNN). Any other failure leaves the message
// file alone, so what it holds then is an earlier run's.
std::string FailureReport(char stage, long long code, const std::string &messageFile);

}  // namespace hmx::progress
