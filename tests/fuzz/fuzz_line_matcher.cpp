// Any line and pattern through the line matcher, checked against a plain reference for the
// byte-wise flags; then the same bytes as a line file through the line reader and writers.
//
// Input: one byte of flags, the pattern up to the first line feed, then the line (or file).
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_scratch.h"
#include "qlibc.h"

namespace {

using hmx::fuzz::ReadAll;
using hmx::fuzz::WriteAll;

std::string_view CText(std::string_view s) { return s.substr(0, s.find('\0')); }

// The match rule, byte-wise.
bool Reference(std::string_view line, std::string_view pattern, int flags) {
  if (!line.empty() && (line[0] == '#' || line[0] == ';')) return false;
  if ((flags & QLIBC_LINE_START) != 0) return line.substr(0, pattern.size()) == pattern;
  if ((flags & QLIBC_LINE_END) != 0) {
    std::string_view body = line.substr(0, line.find('\n'));
    return body.size() >= pattern.size() && body.substr(body.size() - pattern.size()) == pattern;
  }
  return line.find(pattern) != std::string_view::npos;
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size == 0) return 0;
  const int flags = (bytes[0] & 0x7) | ((bytes[0] & 0x8) != 0 ? QLIBC_LINE_ICASE : 0);
  std::string_view rest(reinterpret_cast<const char *>(bytes) + 1, size - 1);
  size_t nl = rest.find('\n');
  const std::string pattern(CText(rest.substr(0, nl)));
  const std::string_view body = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  const std::string line(CText(body));

  int got = QLIBCFileLineMatch(line.c_str(), pattern.c_str(), flags);
  if (got != 0 && got != 1) abort();
  if ((flags & QLIBC_LINE_ICASE) == 0) {
    if (got != static_cast<int>(Reference(line, pattern, flags))) abort();
  } else if (Ascii(line) && Ascii(pattern)) {
    if (got != static_cast<int>(Reference(AsciiUpper(line), AsciiUpper(pattern), flags))) abort();
  }

  // The body as a file: the line found is the first line that matches.
  const std::string path = hmx::fuzz::ScratchDir("line") + "/lines";
  WriteAll(path, body);
  std::string expected;
  bool found = false;
  for (size_t pos = 0; pos < body.size() && !found;) {
    size_t end = body.find('\n', pos);
    std::string_view l =
        end == std::string_view::npos ? body.substr(pos) : body.substr(pos, end - pos + 1);
    pos += l.size();
    std::string text(CText(l));
    if (QLIBCFileLineMatch(text.c_str(), pattern.c_str(), flags & ~QLIBC_LINE_LAST) == 1) {
      found = true;
      expected = text.substr(0, text.find('\n'));
    }
  }
  char buf[256];
  int n =
      QLIBCFileGetLine(path.c_str(), pattern.c_str(), buf, sizeof(buf), flags & ~QLIBC_LINE_LAST);
  if (!found && n != 0) abort();
  if (found && expected.size() + 1 <= sizeof(buf) &&
      (n != static_cast<int>(expected.size() + 1) || expected != buf)) {
    abort();
  }
  if (found && expected.size() + 1 > sizeof(buf) && n != -1) abort();

  // Writers: a match changes the file, no match leaves it byte-identical.
  int set = QLIBCFileSetLine(path.c_str(), pattern.c_str(), "replaced", flags);
  if (set < 0 || set != static_cast<int>(found)) abort();
  if (set == 0 && ReadAll(path) != body) abort();
  WriteAll(path, body);
  int added = QLIBCFileAddLine(path.c_str(), pattern.c_str(), "added", flags);
  if (added < 0 || added != static_cast<int>(found)) abort();
  if (added == 0 && ReadAll(path) != body) abort();
  SzList *list = QLIBCSzListAlloc(512);
  if (QLIBCFileReadLines(path.c_str(), &list) != 0) abort();
  QLIBCSzListFree(list);
  return 0;
}
