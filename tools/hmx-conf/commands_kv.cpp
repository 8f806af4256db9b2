// hmx-conf commands for key=value files: get, set, remove, check, keys.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "commands.h"
#include "hmx/file_write.h"
#include "hmx/kv_line.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"

namespace {

using hmxconf::Args;
using hmxconf::Fail;
using hmxconf::kError;
using hmxconf::kNo;
using hmxconf::kOk;

int RunGet(Args &args) {
  const char *file = args.positional[0];
  const char *key = args.positional[1];
  int flags = args.Has("--last") ? QLIBC_KV_LAST : 0;
  char small[4096];
  std::unique_ptr<char, decltype(&std::free)> large(nullptr, &std::free);
  char *value = small;
  errno = 0;
  int rc = QLIBCFileGetKeyValue(file, key, small, sizeof(small), flags);
  if (rc < 0 && QLIBCErrorGet() == ERR_BUFFER_TOO_SMALL) {
    rc = QLIBCFileGetKeyValue(file, key, nullptr, 0, flags);
    if (rc > 0) {
      large.reset(static_cast<char *>(std::malloc(static_cast<size_t>(rc))));
      if (!large) {
        QLIBCErrorSet(ERR_OUT_OF_MEMORY);
        return Fail(file, "get", 0);
      }
      value = large.get();
      rc = QLIBCFileGetKeyValue(file, key, value, rc, flags);
    }
  }
  if (rc < 0) return Fail(file, "get", errno);
  if (rc == 0) return kNo;
  hmxconf::PrintLine(std::string_view(value, static_cast<size_t>(rc - 1)));
  return kOk;
}

constexpr const char kPlainFormat[] = "%s=%s\n";
constexpr const char kQuotedFormat[] = "%s=\"%s\"\n";

// A key the file would read back as written, and a value that stays on its line.
bool CheckKeyAndValue(const char *key, const char *value) {
  std::string_view k(key);
  if (k.empty() || k.find_first_of("=\n") != std::string_view::npos || k[0] == '#' || k[0] == ';')
    return hmxconf::Refuse(
               "set",
               "a key must not be empty, start with '#' or ';', or hold '=' or a line feed") == kOk;
  if (std::string_view(value).find('\n') != std::string_view::npos)
    return hmxconf::Refuse("set", "a value must not hold a line feed") == kOk;
  return true;
}

// The line format `set` writes with when none is chosen: the quoting of the line whose value it
// replaces (the first line with the key, as the library replaces it); for a key the file lacks,
// or whose line has no value, the quoting that most of the file's values have (none on a tie,
// and in an empty or missing file).
const char *KeptFormat(const char *file, std::string_view key) {
  hmx::FilePtr fp(hmx::OpenForReading(file));
  if (!fp) return kPlainFormat;  // the library creates the file, or says why it cannot
  hmx::LineReader reader(fp.get());
  std::string_view line;
  qlibi::KeyLine kl;
  long quoted = 0;
  long plain = 0;
  bool keySeen = false;
  while (reader.Next(line)) {
    if (!qlibi::ParseKeyLine(line, kl)) continue;
    const bool isQuoted = qlibi::ValueQuoted(line, kl);
    if (kl.key == key && !keySeen) {
      keySeen = true;
      if (kl.hasValue) return isQuoted ? kQuotedFormat : kPlainFormat;
    }
    if (!kl.hasValue) continue;
    ++(isQuoted ? quoted : plain);
  }
  return quoted > plain ? kQuotedFormat : kPlainFormat;
}

// Whether `get` reads a non-empty VALUE back as written from KEY=VALUE: not when it has blanks
// at either end or stands in double quotes (those are trimmed). An empty value stays as the
// file writes it (KEY= is a key without a value).
bool ReadsBackPlain(std::string_view value) {
  return value.empty() || qlibi::TrimView(value) == value;
}

int RunSet(Args &args) {
  const char *file = args.positional[0];
  const char *key = args.positional[1];
  const char *value = args.positional[2];
  const char *given = args.Value("--format");
  if (given != nullptr && args.Has("--quote"))
    return hmxconf::Refuse("set", "give --quote or --format, not both");
  if (!CheckKeyAndValue(key, value)) return kError;
  std::string format;
  if (given != nullptr) {
    format = hmxconf::DecodeFormat(given);
  } else {
    format = args.Has("--quote") || !ReadsBackPlain(value) ? kQuotedFormat : KeptFormat(file, key);
  }
  errno = 0;
  if (QLIBCFileSetKeyValue(file, key, value, format.c_str()) < 0) return Fail(file, "set", errno);
  return kOk;
}

int RunRemove(Args &args) {
  const char *file = args.positional[0];
  QLIBCErrorSet(0);
  errno = 0;
  int rc = QLIBCFileRemoveKey(file, args.positional[1]);
  if (rc > 0) return kOk;
  if (rc == 0) return kNo;
  if (QLIBCErrorGet() == 0) QLIBCErrorSet(ERR_OPEN_FAILED);  // the file could not be opened
  return Fail(file, "remove", errno);
}

int RunCheck(Args &args) {
  const char *file = args.positional[0];
  // The library answers 0 both for "differs" and for a failure; only a failure sets the error.
  QLIBCErrorSet(0);
  errno = 0;
  int rc = QLIBCFileCheckKeyValue(file, args.positional[1], args.positional[2], -1);
  if (rc == 1) return kOk;
  if (rc < 0) return kNo;  // absent or without value
  if (QLIBCErrorGet() != 0) return Fail(file, "check", errno);
  return kNo;
}

int RunKeys(Args &args) {
  const char *file = args.positional[0];
  errno = 0;
  FILE *fp = hmx::OpenForReading(file);
  struct stat st {};
  if (fp == nullptr || fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = errno;
    if (fp != nullptr) fclose(fp);
    QLIBCErrorSet(ERR_OPEN_FAILED);
    return Fail(file, "keys", err);
  }
  // The pairs in file order, each key once with the value `get` gives for it.
  hmx::LineReader reader(fp);
  std::set<std::string, std::less<>> seen;
  std::string_view line;
  qlibi::KeyLine kl;
  std::string out;
  while (reader.Next(line)) {
    if (!qlibi::ParseKeyLine(line, kl) || kl.key.empty()) continue;
    if (!seen.emplace(kl.key).second) continue;
    if (!kl.hasValue) continue;
    out.assign(kl.key).append("=").append(kl.value);
    hmxconf::PrintLine(out);
  }
  bool failed = reader.Failed();
  int err = errno;
  fclose(fp);
  if (failed) {
    QLIBCErrorSet(ERR_READ_FAILED);
    return Fail(file, "keys", err);
  }
  return kOk;
}

const hmxconf::Command kCommands[] = {
    {"get",
     "FILE KEY [--last]",
     "Print the value of KEY.\n"
     "Lines starting with '#' or ';' are comments; blanks around the key and the value and one\n"
     "pair of double quotes around either are removed. The first line with the key counts\n"
     "(--last: the last one). Exit 1 when the key is absent or has no value.",
     {"--last"},
     2,
     RunGet},
    {"set",
     "FILE KEY VALUE [--quote | --format FMT]",
     "Set KEY to VALUE.\n"
     "The first line with the key is replaced and later ones removed; a missing key is appended\n"
     "and a missing file created. The replaced line keeps its quoting: KEY=\"VALUE\" when its\n"
     "value was in double quotes, else KEY=VALUE; a new key is quoted when most of the file's\n"
     "values are; a value that would not read back without quotes (blanks at either end, or\n"
     "itself in double quotes) is quoted. --quote writes KEY=\"VALUE\"; --format FMT\n"
     "writes the line with FMT (two %s, key first, and a line feed at the end; \\t and \\n\n"
     "stand for tab and line feed, e.g. '%s=%s\\n' for no quotes). The file is replaced whole\n"
     "through a temporary file, keeping its owner, group and mode. Keys with '=' or a line feed,\n"
     "keys starting with '#' or ';' and values with a line feed are refused.",
     {"--quote"},
     3,
     RunSet,
     0,
     {"--format"}},
    {"remove",
     "FILE KEY",
     "Remove every line with KEY.\n"
     "Exit 1 when there is none (the file is left unchanged).",
     {},
     2,
     RunRemove},
    {"check",
     "FILE KEY EXPECTED",
     "Compare the value of KEY with EXPECTED, ignoring case.\n"
     "Exit 0 when equal, 1 when it differs or the key is absent or has no value.",
     {},
     3,
     RunCheck},
    {"keys",
     "FILE",
     "Print every KEY=VALUE pair, one per line.\n"
     "In file order, each key once with the value that get prints for it; keys without a value\n"
     "are left out.",
     {},
     1,
     RunKeys},
};

hmxconf::Registrar registrar("key=value files", kCommands);

}  // namespace
