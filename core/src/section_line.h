// How the lines of a [section] file are recognised: header lines and the header of one section.
// Shared by the section operations and the hmx-conf tool, so that both see a file alike.
#pragma once

#include <string_view>

namespace qlibi {

inline bool IsSectionSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text as C code sees it: up to its first NUL byte.
inline std::string_view CText(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// The text of a line that may be a header (its first character is "["), as C code sees it;
// empty for every other line, so that most lines cost one comparison.
inline std::string_view HeaderText(std::string_view line) {
  return !line.empty() && line[0] == '[' ? CText(line) : std::string_view();
}

inline bool OnlySectionSpace(std::string_view s) {
  for (char c : s) {
    if (!IsSectionSpace(c)) return false;
  }
  return true;
}

// A header line: its first character is "[" and its last one that is not white space is "]".
inline bool IsHeader(std::string_view line) {
  if (line.empty() || line[0] != '[') return false;
  size_t end = line.size();
  while (end > 0 && IsSectionSpace(line[end - 1])) --end;
  return line[end - 1] == ']';
}

// "[" + name + "]" at the start of the line, followed only by white space.
inline bool IsHeaderOf(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 2 || line[0] != '[' || line[name.size() + 1] != ']') {
    return false;
  }
  return line.substr(1, name.size()) == name && OnlySectionSpace(line.substr(name.size() + 2));
}

}  // namespace qlibi
