// A text from a file, a name or a program's answer shown on one line of a tool's output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace hmx {

// `text` with line feeds, carriage returns, tabs, backslashes and the other control characters
// written as escapes (\n, \r, \t, \\, \xNN), so that it stays one line (and one tab-separated
// field); other bytes (UTF-8 included) are kept as they are.
inline std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace hmx
