// The check of a patch's "VERSION": every key the updater reads, with a value that fits the
// updater's buffer, numbers that are numbers, a record the updater takes as valid, and none of
// the things that make a key=value file mean two things (CRLF line ends, a key set twice, lines
// that are not key=value). Lines are read with the core library's own key-line parser.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

#include "hmx/kv_line.h"
#include "patch_tool.h"
#include "updater/version.h"

namespace hmxpatch {
namespace {

// Lines quoted in messages are cut to this many characters.
constexpr size_t kQuoteMax = 60;
// The updater refuses a major version of 0 or 1 on either side.
constexpr long kLowestMajor = 2;

std::string Quoted(std::string_view text) {
  std::string shown = Shown(text.substr(0, kQuoteMax));
  if (text.size() > kQuoteMax) shown += "...";
  return "\"" + shown + "\"";
}

bool AllDigits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

VersionCheck CheckVersionText(std::string_view text) {
  VersionCheck check;
  auto &problems = check.problems;
  if (text.find('\0') != std::string_view::npos) {
    problems.push_back("VERSION is not text (it holds a NUL byte)");
    return check;
  }
  // Editors on other systems put one there; the updater then reads the first key with those
  // bytes in its name and misses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    problems.push_back(
        "VERSION starts with a UTF-8 byte-order mark (EF BB BF); write it without one");
  std::map<std::string, int> firstLine;
  int crLines = 0, firstCr = 0;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') {
      if (crLines++ == 0) firstCr = number;
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // blank
    if (line[0] == '#' || line[0] == ';') continue;                         // comment
    qlibi::KeyLine kv;
    if (line.find('=') == std::string_view::npos || line[0] == '=' ||
        !qlibi::ParseKeyLine(line, kv) || kv.key.empty()) {
      problems.push_back("line " + std::to_string(number) + " is not key=value: " + Quoted(line));
      continue;
    }
    std::string key(kv.key);
    auto [it, fresh] = firstLine.emplace(key, number);
    if (!fresh) {
      problems.push_back(Quoted(key) + " is set twice (lines " + std::to_string(it->second) +
                         " and " + std::to_string(number) + ")");
      continue;
    }
    if (kv.hasValue) check.values[key] = std::string(kv.value);
  }
  if (crLines > 0)
    problems.push_back("VERSION has CRLF line ends (line " + std::to_string(firstCr) +
                       (crLines > 1 ? " and " + std::to_string(crLines - 1) + " more" : "") +
                       "); write it with line feeds only");

  bool complete = true;
  for (const PatchVersionKey &k : kPatchVersionKeys) {
    auto it = check.values.find(k.key);
    if (it == check.values.end()) {
      problems.push_back(std::string("VERSION lacks ") + k.key);
      complete = false;
      continue;
    }
    const std::string &v = it->second;
    if (v.size() + 1 > static_cast<size_t>(k.size)) {
      problems.push_back(std::string(k.key) + " is too long: " + Quoted(v) + " has " +
                         std::to_string(v.size()) + " characters, the updater reads at most " +
                         std::to_string(k.size - 1));
      complete = false;
    } else if (k.number && !AllDigits(v)) {
      problems.push_back(std::string(k.key) + " is not a number: " + Quoted(v));
      complete = false;
    } else if (!k.number && v.empty()) {
      problems.push_back(std::string(k.key) + " is empty");
      complete = false;
    }
  }
  if (!complete) return check;
  // The record the updater builds from these values must be valid and acceptable.
  const long major = std::strtol(check.values["majorversion"].c_str(), nullptr, 10);
  const long minor = std::strtol(check.values["minorversion"].c_str(), nullptr, 10);
  const long build = std::strtol(check.values["buildnumber"].c_str(), nullptr, 10);
  if (build == 0) problems.push_back("buildnumber is 0; the updater takes that as no build");
  if (major < kLowestMajor)
    problems.push_back("majorversion is " + std::to_string(major) +
                       "; the updater refuses major versions below " +
                       std::to_string(kLowestMajor));
  else if (ReleaseNumber(static_cast<int32_t>(major), static_cast<int32_t>(minor)) <= 99)
    problems.push_back("the release number of majorversion and minorversion is not above 99");
  return check;
}

}  // namespace hmxpatch
