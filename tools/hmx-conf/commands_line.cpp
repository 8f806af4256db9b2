// hmx-conf commands for line files: line-get, line-add, line-set, line-remove.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands.h"
#include "qlibc/error.h"
#include "qlibc/file_line.h"

namespace {

using hmxconf::Args;
using hmxconf::Fail;
using hmxconf::kError;
using hmxconf::kNo;
using hmxconf::kOk;

// Shared by every command here that takes a PATTERN; it is refused before the library is called,
// since every line contains the empty string.
constexpr const char kEmptyPattern[] = "PATTERN must not be empty (it would match every line)";
// Shared by line-add and line-set; a line feed inside LINE would write two lines where one was
// asked for.
constexpr const char kLineFeed[] = "LINE must not hold a line feed (it would add two lines)";

bool HasLineFeed(const char *text) {
  return std::string_view(text).find('\n') != std::string_view::npos;
}

// The library returns the line's length plus one (0 when no line matches), so `rc - 1` bytes are
// printed, as `get` does for values.
int RunLineGet(Args &args) {
  const char *file = args.positional[0];
  const char *pattern = args.positional[1];
  if (*pattern == '\0') return hmxconf::Refuse("line-get", kEmptyPattern);
  // Checked before the file is read, so a conflicting request never touches it.
  if (args.Has("--start") && args.Has("--end")) {
    std::fputs("hmx-conf line-get: give --start or --end, not both\n", stderr);
    return kError;
  }
  int flags =
      (args.Has("--last") ? QLIBC_LINE_LAST : 0) | (args.Has("--start") ? QLIBC_LINE_START : 0) |
      (args.Has("--end") ? QLIBC_LINE_END : 0) | (args.Has("--icase") ? QLIBC_LINE_ICASE : 0);
  // A first try with 4096 bytes; a longer line makes the library fail with ERR_BUFFER_TOO_SMALL.
  std::string buf(4096, '\0');
  errno = 0;
  int rc = QLIBCFileGetLine(file, pattern, buf.data(), static_cast<int>(buf.size()), flags);
  struct stat st {};
  // Retried only when stat works and the size fits in an int once 2 is added, since the size is
  // passed as int: a 10000-byte file gets a 10002-byte buffer. Otherwise the first error stands.
  if (rc < 0 && QLIBCErrorGet() == ERR_BUFFER_TOO_SMALL && stat(file, &st) == 0 &&
      st.st_size < 0x7FFFFFF0) {
    // No line is longer than the file.
    buf.assign(static_cast<size_t>(st.st_size) + 2, '\0');
    errno = 0;
    rc = QLIBCFileGetLine(file, pattern, buf.data(), static_cast<int>(buf.size()), flags);
  }
  // errno was zeroed before each call, so only what the library left there is reported.
  if (rc < 0) return Fail(file, "line-get", errno);
  if (rc == 0) return kNo;
  hmxconf::PrintLine(std::string_view(buf.data(), static_cast<size_t>(rc - 1)));
  return kOk;
}

// With no option the anchor is null and the flag 0 (insert at the top); --append also has a null
// anchor but QLIBC_LINE_AFTER (append at the end).
int RunLineAdd(Args &args) {
  const char *file = args.positional[0];
  const char *line = args.positional[1];
  const char *after = args.Value("--after");
  const char *before = args.Value("--before");
  const bool append = args.Has("--append");
  // The bools count as 0 or 1: `--after X --append` sums to 2 and is refused.
  if ((after != nullptr) + (before != nullptr) + append > 1) {
    std::fputs("hmx-conf line-add: give at most one of --after, --before and --append\n", stderr);
    return kError;
  }
  const char *anchor = after != nullptr ? after : before;
  if (anchor != nullptr && *anchor == '\0') return hmxconf::Refuse("line-add", kEmptyPattern);
  if (HasLineFeed(line)) return hmxconf::Refuse("line-add", kLineFeed);
  int flags = (after != nullptr || append) ? QLIBC_LINE_AFTER : 0;
  errno = 0;
  int rc = QLIBCFileAddLine(file, anchor, line, flags);
  // 0 means the anchor pattern matched no line; the file is then left as it was.
  if (rc > 0) return kOk;
  if (rc == 0) return kNo;
  return Fail(file, "line-add", errno);
}

// Shared by line-set and line-remove: a null LINE removes the matched line instead of replacing
// it; `what` names the command in messages.
int SetLine(const char *file, const char *pattern, const char *line, const char *what) {
  if (*pattern == '\0') return hmxconf::Refuse(what, kEmptyPattern);
  if (line != nullptr && HasLineFeed(line)) return hmxconf::Refuse(what, kLineFeed);
  errno = 0;
  int rc = QLIBCFileSetLine(file, pattern, line, 0);
  if (rc > 0) return kOk;
  if (rc == 0) return kNo;
  return Fail(file, what, errno);
}

int RunLineSet(Args &args) {
  return SetLine(args.positional[0], args.positional[1], args.positional[2], "line-set");
}

int RunLineRemove(Args &args) {
  const char *file = args.positional[0];
  // The library makes a missing file (empty) and counts that as done: there is nothing to
  // remove from it, so say so and create nothing.
  struct stat st {};
  // Only for a non-empty pattern, so an empty one still gets the clearer empty-pattern message
  // from SetLine. A stat failure other than ENOENT goes on to the library, which reports it.
  if (*args.positional[1] != '\0' && stat(file, &st) != 0 && errno == ENOENT) {
    QLIBCErrorSet(ERR_OPEN_FAILED);
    // ERR_OPEN_FAILED makes Fail append the ENOENT text to the reason.
    return Fail(file, "line-remove", ENOENT);
  }
  return SetLine(file, args.positional[1], nullptr, "line-remove");
}

// `optional` is spelled out as 0 in line-add only to reach valueOptions, which hold --after and
// --before.
const hmxconf::Command kCommands[] = {
    {"line-get",
     "FILE PATTERN [--last] [--start|--end] [--icase]",
     "Print the first line that contains PATTERN (--last: the last such line).\n"
     "--start, --end: PATTERN must begin or end the line; --icase: compare ignoring case\n"
     "(Unicode). Lines starting with '#' or ';' never match; an empty PATTERN is refused.\n"
     "Exit 1 when no line matches.",
     {"--last", "--start", "--end", "--icase"},
     2,
     RunLineGet},
    {"line-add",
     "FILE LINE [--after PATTERN | --before PATTERN | --append]",
     "Insert LINE after or before the first line that contains PATTERN, or append it\n"
     "(without an option: insert it at the top). A missing file is created with LINE (PATTERN\n"
     "is then not looked for).\n"
     "An empty PATTERN and a LINE with a line feed are refused.\n"
     "Exit 1 when no line matches PATTERN (the file is left as it was).",
     {"--append"},
     2,
     RunLineAdd,
     0,
     {"--after", "--before"}},
    {"line-set",
     "FILE PATTERN LINE",
     "Replace the first line that contains PATTERN by LINE.\n"
     "A missing file is created with LINE. An empty PATTERN and a LINE with a line feed are\n"
     "refused. Exit 1 when no line matches.",
     {},
     3,
     RunLineSet},
    {"line-remove",
     "FILE PATTERN",
     "Remove the first line that contains PATTERN.\n"
     "An empty PATTERN and a missing file are refused. Exit 1 when no line matches (the file is\n"
     "left as it was).",
     {},
     2,
     RunLineRemove},
};

// Runs at static initialisation and adds this table to the groups main() searches.
hmxconf::Registrar registrar("line files", kCommands);

}  // namespace
