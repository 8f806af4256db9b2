// Line formats of the key and section writers: exactly two "%s" (key first), "%%" for a
// percent sign, no other conversion, and a line feed at the end.
#pragma once

#include <string>
#include <string_view>

namespace qlibi {

bool CheckLineFormat(const char *format);
// Appends format(key, value) to `out`: the first "%s" becomes the key, the second the value,
// "%%" a percent sign. Never interprets anything else (the format is checked beforehand).
void AppendLineFormat(std::string &out, std::string_view format, std::string_view key,
                      std::string_view value);

}  // namespace qlibi
