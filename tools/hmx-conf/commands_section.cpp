// hmx-conf commands for [section] files: section-get, section-set, section-remove, sections.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "hmx/file_write.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"
#include "qlibc/szlist.h"
#include "section_line.h"

namespace {

using hmxconf::Args;
using hmxconf::Fail;
using hmxconf::kError;
using hmxconf::kNo;
using hmxconf::kOk;

// The size argument every Hash passes to QLIBCSzHashAlloc.
constexpr int kHashSize = 1024;

// Owns one hash for a scope. The pointer is null when allocation fails, and every caller checks
// for that. Library calls take its address, so the destructor frees whatever pointer they leave
// there.
struct Hash {
  SzHash *hash = QLIBCSzHashAlloc(kHashSize);
  ~Hash() { QLIBCSzHashFree(hash); }
};

// Same ownership as Hash, for a string list; callers check for null.
struct List {
  SzList *list = QLIBCSzListAlloc(512);
  ~List() { QLIBCSzListFree(list); }
};

// Whether a header of the section is in the file (for a section that has no keys).
bool HasSection(const char *file, const char *section) {
  // The names are compared exactly. A failed allocation or enumeration counts as "no header",
  // which makes callers treat the section as absent.
  List names;
  if (names.list == nullptr || QLIBCFileEnumSection(file, &names.list) < 0) return false;
  for (uint32_t i = 0; i < names.list->count; ++i) {
    if (std::string_view(QLIBCSzListGet(names.list, static_cast<int>(i))) == section) return true;
  }
  return false;
}

// KEY is an optional third argument, which the table allows through its `optional` count of 1.
int RunSectionGet(Args &args) {
  const char *file = args.positional[0];
  const char *section = args.positional[1];
  const char *key = args.positional.size() > 2 ? args.positional[2] : nullptr;
  Hash h;
  errno = 0;
  // A failed allocation counts as a failure with errno 0, so Fail prints no system reason.
  int rc = h.hash == nullptr ? -1 : QLIBCFileGetSection(file, section, &h.hash);
  if (rc < 0) return Fail(file, "section-get", errno);
  // Looked up even when the section has no keys: the null value then gives kNo.
  if (key != nullptr) {
    const char *value = QLIBCSzHashGetValue(h.hash, key);
    if (value == nullptr) return kNo;
    hmxconf::PrintLine(value);
    return kOk;
  }
  // rc 0 covers both a header without keys and no header at all. HasSection tells them apart, so
  // an empty section exits 0 with nothing printed.
  if (rc == 0) return HasSection(file, section) ? kOk : kNo;
  List keys;
  if (keys.list == nullptr || QLIBCSzHashEnumKey(h.hash, &keys.list) < 0) {
    return Fail(file, "section-get", 0);
  }
  std::string line;
  // The keys come out in the order the hash enumerates them, not in file order.
  for (uint32_t i = 0; i < keys.list->count; ++i) {
    const char *k = QLIBCSzListGet(keys.list, static_cast<int>(i));
    line.assign(k).append("=").append(QLIBCSzHashGetValue(h.hash, k));
    hmxconf::PrintLine(line);
  }
  return kOk;
}

// A section name, key and value that the file reads back as written, each on its own line.
bool CheckSectionArguments(const char *section, const char *key, const char *value) {
  std::string_view name(section);
  std::string_view k(key);
  // A ']' would end the header early, and a line feed would split it over two lines.
  if (name.empty() || name.find_first_of("]\n") != std::string_view::npos)
    return hmxconf::Refuse("section-set",
                           "a section name must not be empty or hold ']' or a line feed") == kOk;
  // A key starting with '#' or ';' would read back as a comment, one starting with '[' as a
  // header, and an '=' would split it into key and value.
  if (k.empty() || k.find_first_of("=\n") != std::string_view::npos || k[0] == '#' || k[0] == ';' ||
      k[0] == '[')
    return hmxconf::Refuse("section-set",
                           "a key must not be empty, start with '#', ';' or '[', or hold '=' or a "
                           "line feed") == kOk;
  if (std::string_view(value).find('\n') != std::string_view::npos)
    return hmxconf::Refuse("section-set", "a value must not hold a line feed") == kOk;
  return true;
}

// The numbers (from 1) of the header lines of the section; empty when the file cannot be read
// (the library then says why).
std::vector<long> HeaderLines(const char *file, std::string_view section) {
  // Lines are numbered from 1 for the message in RunSectionSet. An unreadable file gives an empty
  // list, so the caller goes on and the later library call reports the error.
  std::vector<long> lines;
  hmx::FilePtr fp(hmx::OpenForReading(file));
  if (!fp) return lines;
  hmx::LineReader reader(fp.get());
  std::string_view line;
  for (long number = 1; reader.Next(line); ++number) {
    if (qlibi::IsHeaderOf(qlibi::HeaderText(line), section)) lines.push_back(number);
  }
  return lines;
}

// "1 and 7", "1, 7 and 12".
std::string ListNumbers(const std::vector<long> &numbers) {
  // Traced for {1, 7, 12}: the separator is ", " before 7 and " and " before 12, giving "1, 7 and
  // 12". One number gives just "1", and none gives "".
  std::string text;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
}

// The order matters: the arguments and format are checked before the file is touched, a missing
// file is created directly, and duplicate sections are refused before any rewrite.
int RunSectionSet(Args &args) {
  const char *file = args.positional[0];
  const char *section = args.positional[1];
  const char *key = args.positional[2];
  const char *value = args.positional[3];
  if (!CheckSectionArguments(section, key, value)) return kError;
  const char *given = args.Value("--format");
  // The default has no escapes, so DecodeFormat returns it unchanged.
  const std::string format = hmxconf::DecodeFormat(given != nullptr ? given : "%s=%s\n");
  // A bad format stops here, before the file is read or written; Fail gets no errno because no
  // system call failed.
  if (!QLIBCFileCheckFormat(format.c_str())) return Fail(file, "section-set", 0);
  Hash h;
  if (h.hash == nullptr) return Fail(file, "section-set", 0);
  struct stat st {};
  errno = 0;
  // errno is zeroed so the ENOENT test sees only stat's result. Any other stat failure falls
  // through to the library calls below.
  if (stat(file, &st) != 0 && errno == ENOENT) {
    // A missing file: the section is its first.
    if (QLIBCSzHashSetValue(&h.hash, key, value) < 0) return Fail(file, "section-set", 0);
    // QLIBCFileAddSection and QLIBCFileSetSection are taken to succeed only when they return 1,
    // unlike QLIBCFileSetSectionValue below, which returns 0 on success.
    if (QLIBCFileAddSection(file, section, h.hash, format.c_str()) != 1) {
      return Fail(file, "section-set", errno);
    }
    return kOk;
  }
  // The section is rewritten from its first copy's keys: with several copies, the keys of the
  // others would be lost.
  if (std::vector<long> copies = HeaderLines(file, section);
      copies.size() > 1 && !args.Has("--all-copies")) {
    std::fprintf(stderr,
                 "hmx-conf section-set: %s: section [%s] occurs %zu times (lines %s); setting a "
                 "key rewrites every copy with the keys of the first, losing the settings of the "
                 "others: give --all-copies to do that\n",
                 file, section, copies.size(), ListNumbers(copies).c_str());
    // Refused without any write, so the file keeps every copy's settings.
    return kError;
  }
  errno = 0;
  // Reading the first copy's keys tells whether the section already has keys (rc > 0), which
  // decides between changing one value and writing the section whole.
  int rc = QLIBCFileGetSection(file, section, &h.hash);
  if (rc < 0) return Fail(file, "section-set", errno);
  if (rc > 0) {
    if (QLIBCFileSetSectionValue(file, section, key, value, format.c_str()) != 0) {
      return Fail(file, "section-set", errno);
    }
    return kOk;
  }
  // No keys yet: write the section with this one key, adding it when it is missing.
  if (QLIBCSzHashSetValue(&h.hash, key, value) < 0) return Fail(file, "section-set", 0);
  errno = 0;
  // A header without keys is rewritten in place; when there is no header at all, the section is
  // appended.
  rc = HasSection(file, section)
           ? QLIBCFileSetSection(file, section, nullptr, h.hash, format.c_str())
           : QLIBCFileAddSection(file, section, h.hash, format.c_str());
  if (rc != 1) return Fail(file, "section-set", errno);
  return kOk;
}

// The library returns more than 0 when something was removed, 0 when no section has the name, and
// less than 0 on an error.
int RunSectionRemove(Args &args) {
  const char *file = args.positional[0];
  errno = 0;
  int rc = QLIBCFileRemoveSection(file, args.positional[1]);
  if (rc > 0) return kOk;
  if (rc == 0) return kNo;
  return Fail(file, "section-remove", errno);
}

// The names are printed in the order the library enumerates them; a failed allocation reports with
// errno still 0.
int RunSections(Args &args) {
  const char *file = args.positional[0];
  List names;
  errno = 0;
  if (names.list == nullptr || QLIBCFileEnumSection(file, &names.list) < 0) {
    return Fail(file, "sections", errno);
  }
  for (uint32_t i = 0; i < names.list->count; ++i) {
    hmxconf::PrintLine(QLIBCSzListGet(names.list, static_cast<int>(i)));
  }
  return kOk;
}

// section-get has 2 required arguments and 1 optional one (KEY), so it accepts 2 or 3.
const hmxconf::Command kCommands[] = {
    {"section-get",
     "FILE SECTION [KEY]",
     "Print the keys of SECTION as KEY=VALUE lines, or the value of one KEY.\n"
     "The first section of that name counts; its body ends at the next line starting with '['.\n"
     "Blanks around keys and values and one pair of double quotes around either are removed.\n"
     "Exit 1 when the section (or the key) is absent.",
     {},
     2,
     RunSectionGet,
     1},
    {"section-set",
     "FILE SECTION KEY VALUE [--format FMT] [--all-copies]",
     "Set KEY to VALUE in SECTION, adding the section (and the file) when missing.\n"
     "The whole section is rewritten, its keys in the library's hash order, each line written\n"
     "with FMT (default '%s=%s\\n'; \\t and \\n stand for tab and line feed, e.g. '\\t%s=%s\\n').\n"
     "FMT must hold two %s with '=' between them and a line feed after them. Of the section's\n"
     "other lines only comments (lines whose first character is '#' or ';') are kept, after\n"
     "its keys; blank lines and lines without '=' go. When SECTION occurs more than once, every\n"
     "copy would be rewritten with the keys of the first and the others' settings lost: that is\n"
     "refused (the message names the copies' lines) unless --all-copies is given. Section names\n"
     "that are empty or hold ']' or a line feed, keys that start with '#', ';' or '[' or hold\n"
     "'=' or a line feed, and values with a line feed are refused. The file is replaced through\n"
     "a temporary file.",
     {"--all-copies"},
     4,
     RunSectionSet,
     0,
     {"--format"}},
    {"section-remove",
     "FILE SECTION",
     "Remove every section of that name, its header and its lines.\n"
     "Comments of the section (lines whose first character is '#' or ';') stay.\n"
     "Exit 1 when there is none (the file is left as it was).",
     {},
     2,
     RunSectionRemove},
    {"sections",
     "FILE",
     "Print the name of every section, in file order, one per line.",
     {},
     1,
     RunSections},
};

// Adds this table at static initialisation, like the other command files.
hmxconf::Registrar registrar("[section] files", kCommands);

}  // namespace
