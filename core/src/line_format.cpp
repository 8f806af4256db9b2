// Line formats of the key and section writers (see line_format.h).
#include "line_format.h"

#include <cstring>

#include "hmx/szowner.h"

namespace qlibi {

// Only "%s" and "%%" are allowed. "%s=\"%s\"\n" passes, "%s=%d\n" fails at "%d", and "%s\n" fails
// because it has one "%s". A trailing lone "%" reads the terminating zero as its next character
// and also fails.
bool CheckLineFormat(const char *format) {
  if (format == nullptr) return false;
  size_t len = std::strlen(format);
  int strings = 0;
  for (size_t i = 0; i < len; ++i) {
    if (format[i] != '%') continue;
    char next = format[i + 1];  // the terminating zero at worst
    if (next == 's') {
      ++strings;
    } else if (next != '%') {
      return false;
    }
    ++i;
  }
  // Two "%s" need at least four characters, so len - 1 is in range here.
  return strings == 2 && format[len - 1] == '\n';
}

void AppendLineFormat(std::string &out, std::string_view format, std::string_view key,
                      std::string_view value) {
  int arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char next = format[++i];
      if (next == 's') {
        // A third or later "%s" would also receive the value, but CheckLineFormat refuses such
        // formats.
        out.append(arg++ == 0 ? key : value);
        continue;
      }
      c = next;  // "%%"
    }
    out.push_back(c);
  }
}

// A null hash counts as fitting. Null keys are skipped, and a null value does not fail the check.
int HashFitsOnLines(const SzHash *hash) {
  if (hash == nullptr) return 1;
  hmx::SzListOwner keys(0);
  if (!keys || QLIBCSzHashEnumKey(hash, keys.addr()) < 0) return -1;
  for (uint32_t i = 0; i < keys.get()->count; ++i) {
    const char *key = QLIBCSzListGet(keys.get(), static_cast<int>(i));
    if (key == nullptr) continue;
    const char *value = QLIBCSzHashGetValue(hash, key);
    if (!FitsOnLine(key) || (value != nullptr && !FitsOnLine(value))) return 0;
  }
  return 1;
}

}  // namespace qlibi
