// What hmx-progress shows: the parsed progress record, its stage name and the bar line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hmx::progress {

struct Record {
  char stage = 0;  // 'A', 'P', 'C' or 'R'
  int value = 0;   // 0 to 100, or a negated failure code
  bool operator==(const Record &) const = default;
};

// The record at the start of a progress file's text ("X:value:" followed by anything), or
// nothing when the text does not begin with one.
std::optional<Record> ParseRecord(std::string_view text);

// "analysis", "boot media", "staging and configuration", "completed", or "stage X".
std::string StageName(char stage);

// One line: "[#####-----]  40% boot media" (bar of `width` cells); a failed record shows
// "failed (code N)" instead of the percentage.
std::string RenderLine(const Record &record, int width);

// Reads the record of a progress file under a shared flock that is held only for the read:
// nothing when the file is missing, locked by a writer at this moment, or holds no record.
std::optional<Record> ReadRecord(const std::string &path);

// The failure report for code: "code N: KEY (meaning)" and, when the message file has one,
// "extramsg" on a second line.
std::string FailureReport(int code, const std::string &messageFile);

}  // namespace hmx::progress
