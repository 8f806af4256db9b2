// Line formats of the key and section writers: exactly two "%s" (key first), "%%" for a
// percent sign, no other conversion, and a line feed at the end.
#pragma once

#include <string>
#include <string_view>

#include "qlibc/szlist.h"

namespace qlibi {

bool CheckLineFormat(const char *format);
// Appends format(key, value) to `out`: the first "%s" becomes the key, the second the value,
// "%%" a percent sign. Never interprets anything else (the format is checked beforehand).
void AppendLineFormat(std::string &out, std::string_view format, std::string_view key,
                      std::string_view value);

// A key or value that a writer puts on one line: it holds no line feed (one would start a line
// of its own: a value "x\n[global]" would add a section, "x\nroot=y" a key).
inline bool FitsOnLine(std::string_view text) { return text.find('\n') == std::string_view::npos; }

// Whether every key and value of the hash fits on one line: 1 yes, 0 no, -1 when the hash cannot
// be enumerated (the error state set).
int HashFitsOnLines(const SzHash *hash);

}  // namespace qlibi
