// How a line of a key=value file is read: comment lines, the key part, the key and the value.
// Shared by the key-value operations and the hmx-conf tool, so that both read a file alike.
#pragma once

#include <string_view>

#include "str_internal.h"

namespace qlibi {

struct KeyLine {
  std::string_view key;      // the key part, trimmed (blanks, then one pair of double quotes)
  std::string_view keyPart;  // the line from its start to the end of the key part, unchanged
  std::string_view value;    // the value part, trimmed; meaningful only when hasValue
  bool hasValue = false;     // a non-empty value part follows the key part's "="
};

// Parses one line (with or without its line feed). False for a comment line (first character
// "#" or ";") and for a line without any key part (empty, or only "=" characters).
inline bool ParseKeyLine(std::string_view line, KeyLine &out) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && (line[0] == '#' || line[0] == ';')) return false;
  size_t b = 0;  // the key part is the first non-empty stretch between "=" characters
  while (b < line.size() && line[b] == '=') ++b;
  if (b == line.size()) return false;
  size_t e = line.find('=', b);
  bool hasRest = e != std::string_view::npos;
  if (!hasRest) e = line.size();
  out.key = TrimView(line.substr(b, e - b));
  out.keyPart = line.substr(0, e);
  out.hasValue = hasRest && e + 1 < line.size();
  out.value = out.hasValue ? TrimView(line.substr(e + 1)) : std::string_view();
  return true;
}

// Whether the value part of a parsed line (`line` as given to ParseKeyLine) is enclosed in double
// quotes, blanks around it aside: the quoting a writer keeps when it replaces the value.
inline bool ValueQuoted(std::string_view line, const KeyLine &kl) {
  if (!kl.hasValue) return false;
  std::string_view rest = line.substr(kl.keyPart.size() + 1);
  size_t b = 0;
  size_t e = rest.size();
  while (b < e && IsBlank(rest[b])) ++b;
  while (e > b && IsBlank(rest[e - 1])) --e;
  return e - b >= 2 && rest[b] == '"' && rest[e - 1] == '"';
}

// A cheap necessary condition for ParseKeyLine(line).key == key: the key must start right after
// the leading "=" characters and blanks of the line, or one byte later behind a double quote.
// Lets readers skip most lines without parsing them.
inline bool MayHaveKey(std::string_view line, std::string_view key) {
  size_t p = 0;
  while (p < line.size() && (line[p] == '=' || IsBlank(line[p]))) ++p;
  if (line.compare(p, key.size(), key) == 0) return true;
  return p < line.size() && line[p] == '"' && line.compare(p + 1, key.size(), key) == 0;
}

}  // namespace qlibi
