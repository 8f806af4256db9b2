// Text helpers on string views, shared by the string helpers and the file readers and writers.
#pragma once

#include <string_view>

namespace qlibi {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Removes tab, line feed, carriage return and space from both ends, then one pair of enclosing
// double quotes (the first and the last character, when they are two different characters).
inline std::string_view TrimView(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  if (e - b >= 2 && s[b] == '"' && s[e - 1] == '"') {
    ++b;
    --e;
  }
  return s.substr(b, e - b);
}

// The next non-empty stretch of `s` between characters of `delims`, as QLIBCStrNextToken finds
// it. `rest` receives the text after the delimiter that ends the token; `hasRest` is false when
// no delimiter follows it (the token runs to the end). Returns false when no token is left.
inline bool NextTokenView(std::string_view s, std::string_view delims, std::string_view &token,
                          std::string_view &rest, bool &hasRest) {
  size_t b = s.find_first_not_of(delims);
  if (b == std::string_view::npos) return false;
  size_t e = s.find_first_of(delims, b);
  if (e == std::string_view::npos) {
    token = s.substr(b);
    rest = {};
    hasRest = false;
  } else {
    token = s.substr(b, e - b);
    rest = s.substr(e + 1);
    hasRest = true;
  }
  return true;
}

}  // namespace qlibi
