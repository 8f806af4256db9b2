// The record logs of older releases and their conversion into text logs (C++, for the log
// migration, its tests, fuzz target and benchmark).
//
// A record log ("/var/log/NAME.log", little-endian): bytes 8-11 the signed offset of the oldest
// record, 12-15 the signed offset just past the newest, records from offset 16 on, wrapping from
// the end of the file back to 16. A record is a 16-bit length L (counting itself) and L - 2
// payload bytes: level (2), time (4, seconds since the epoch), lengths of text 1 and text 2 (2
// each), event identifier (4), lengths of arguments 1-4 (2 each), then the six texts back to
// back. A length of 0 ends a chain of records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hmx::migration_steps {

// One record whose texts fit into its payload. The views point into the reader's buffer and
// stay valid until the next record is read.
struct LogRecord {
  uint16_t level = 0;
  uint32_t time = 0;
  uint32_t event = 0;
  std::string_view text1;
  std::string_view text2;
  std::string_view args[4];
};

// What a walk through a record log met.
struct RecordLogStats {
  uint64_t records = 0;  // records with a valid length, converted or not
  uint64_t skipped = 0;  // records whose texts do not fit into their payload
};

// Reads a record log from an open descriptor in the order its records were written: for a log
// whose oldest record lies before its newest, from the start offset while below the end offset;
// for a wrapped log, from the start offset to the end of the file, then (unless the end offset
// is 16) from 16 while below the end offset. A length of 0 or 1, or a record that the file does
// not hold completely, ends a chain; a length of 1 in the part after the start offset of a
// wrapped log ends the whole log. Positions only grow, so every walk ends; nothing outside the
// file is read. Returns false when the descriptor cannot be read at all (not a regular file).
bool ForEachLogRecord(int fd, const std::function<void(const LogRecord &)> &visit,
                      RecordLogStats *stats = nullptr);

// The event message texts of "/usr/zova/zovasdk/texts/enu/events" (a [section] file: key
// "%lX" of the event identifier, section the identifier with its low 20 bits cleared), cached
// for the whole run: each section is read from the file at most once, and every identifier,
// found or not, costs one hash lookup after its first use.
class EventTexts {
 public:
  explicit EventTexts(std::string path);
  // The event's text; empty when it has none (section or key missing, or an empty text).
  std::string_view Lookup(uint32_t event);

 private:
  std::string path_;
  std::unordered_map<uint32_t, std::string> texts_;
  std::unordered_map<uint32_t, bool> sections_;  // read from the file: found or not
};

// Formats the local date and time "%Y/%m/%d %H:%M:%S" of seconds since the epoch, keeping the
// conversion of the last minute so that records of one minute cost no time-zone lookup.
class LocalTimeFormatter {
 public:
  // Writes 19 characters to out (plus a terminating zero): false when the time cannot be
  // converted.
  bool Format(time_t t, char out[20]);

 private:
  bool valid_ = false;
  time_t minuteStart_ = 0;  // the first second of the cached minute
  char minute_[20] = {};    // "%Y/%m/%d %H:%M:" of that minute
};

// Converts one record log into its text log: one line "LEVEL\tTIME\tTEXT2:\tMESSAGE\n" per
// record with a message, oldest first. The text log is complete and on disk (written to a
// temporary file, fsynced, renamed, its folder fsynced) before this returns true; the record log
// is not touched. False after logging why (the text log then stays as it was).
struct ConvertResult {
  bool ok = false;
  uint64_t lines = 0;
  RecordLogStats stats;
};
ConvertResult ConvertRecordLog(const char *input, const char *output, EventTexts &texts);

// The message of a record: the event text with "@1" to "@4" replaced by the record's arguments
// (a placeholder whose argument is empty stays), cut at the text's length plus the arguments'.
void FormatEventMessage(std::string_view text, const std::string_view (&args)[4], std::string &out);

}  // namespace hmx::migration_steps
