// [section] configuration files. A header line starts with "[" and its last non-blank character
// is "]"; the body of a section runs to the next line starting with "[" when reading and to the
// next header when rewriting. Whole sections are written from a string hash in slot order.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/section_write.h"
#include "hmx/unique.h"
#include "line_format.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"
#include "qlibc/szlist.h"
#include "section_line.h"
#include "str_internal.h"

namespace {
// Source name passed to hmx::Boundary by SetSection below.
constexpr const char kSrc[] = "file_section";
// Used when the caller passes no format; it passes FormatAccepted itself.
constexpr const char kDefaultFormat[] = "%s=%s\n";
// A header line longer than this makes the whole enumeration fail with ERR_BUFFER_TOO_SMALL
// instead of listing a cut name.
constexpr size_t kMaxListedHeader = 1023;
// Size handed to QLIBCSzHashAlloc by the single-value get and set.
constexpr int kValueHashSize = 1024;

using qlibi::CText;
using qlibi::HeaderText;
using qlibi::IsHeader;
using qlibi::IsHeaderOf;

// Only the first character counts, so an indented "  # x" is not a comment and is dropped from a
// rewritten section.
bool IsComment(std::string_view line) {
  return !line.empty() && (line[0] == '#' || line[0] == ';');
}

using hmx::FilePtr;

// Owners of a container whose address is handed to operations that may replace it.
struct HashOwner {
  SzHash *hash;
  // Frees whatever hash the field points to at scope end, so a hash replaced through &hash is the
  // one freed.
  ~HashOwner() { QLIBCSzHashFree(hash); }
};
struct ListOwner {
  SzList *list;
  ~ListOwner() { QLIBCSzListFree(list); }
};

// Checks the parts of an accepted format: the only conversions are two "%s" (and "%%"), with
// "=" between them and a line feed after the second.
bool FormatAccepted(std::string_view format) {
  // Example: "%s = %s\n" is accepted, while "%s=%d\n", "%s\n%s=" and "%s=%s" are refused; "="
  // before the first "%s" or a line feed before the second does not count.
  int conversions = 0;
  bool equals = false;
  bool lineFeed = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%') {
      // A lone "%" at the end is refused.
      if (i + 1 >= format.size()) return false;
      char next = format[++i];
      if (next == '%') continue;
      // Any conversion other than "%s", or a third "%s", is refused.
      if (next != 's' || conversions == 2) return false;
      // The second "%s" must come after an "=" that follows the first.
      if (conversions == 1 && !equals) return false;
      ++conversions;
    } else if (c == '=' && conversions == 1) {
      equals = true;
    } else if (c == '\n' && conversions == 2) {
      lineFeed = true;
    }
  }
  return conversions == 2 && equals && lineFeed;
}

// The text of a whole section: its header (when named) and its keys in slot order. False with
// the error state set when the hash cannot be enumerated.
bool SectionText(const char *section, const SzHash *hash, const char *format, std::string &out) {
  // A null name writes no header, only the key lines, as QLIBCSzHashToFile does for a bare hash.
  if (section != nullptr) {
    // A line feed in the name would start a line of its own ("x]\n[global" adds a section).
    if (!qlibi::FitsOnLine(section)) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return false;
    }
    out.append("[").append(section).append("]\n");
  }
  // A null hash gives the header alone.
  if (hash == nullptr) return true;
  // The key list's address is passed to QLIBCSzHashEnumKey, which may replace it; ListOwner frees
  // whichever list it ends up holding.
  ListOwner keys{QLIBCSzListAlloc(512)};
  if (keys.list == nullptr || QLIBCSzHashEnumKey(hash, &keys.list) < 0) return false;
  std::string_view fmt = format != nullptr ? format : kDefaultFormat;
  for (uint32_t i = 0; i < keys.list->count; ++i) {
    const char *key = QLIBCSzListGet(keys.list, static_cast<int>(i));
    const char *value = QLIBCSzHashGetValue(hash, key);
    // A key with no value is written as "key=" in the default format.
    if (value == nullptr) value = "";
    // One bad key or value refuses the whole section; every caller discards the partly built text.
    if (!qlibi::FitsOnLine(key) || !qlibi::FitsOnLine(value)) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return false;
    }
    qlibi::AppendLineFormat(out, fmt, key, value);
  }
  return true;
}

// Opens a target that must be a regular file for reading.
FilePtr OpenRegular(const char *path) {
  FilePtr fp(hmx::OpenForReading(path));
  if (!fp) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return nullptr;
  }
  struct stat st {};
  // Checked on the opened descriptor, so the test applies to the very file that will be read.
  if (fstat(fileno(fp.get()), &st) != 0) {
    QLIBI_ERR(ERR_STAT_FAILED);
    return nullptr;
  }
  // Directories, devices and pipes are refused like a failed open.
  if (!S_ISREG(st.st_mode)) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return nullptr;
  }
  return fp;
}

// The checked arguments of the single-value operations: logs the first one missing.
bool ValueArgumentsGiven(const char *path, const char *section, const char *key,
                         const void *value) {
  // Checked in argument order; the log names only the first null one, using the condition text
  // stored with it.
  const struct {
    const void *arg;
    const char *condition;
  } checks[] = {{path, "((void *)0) != szFile"},
                {section, "((void *)0) != szSection"},
                {key, "((void *)0) != szKey"},
                {value, "((void *)0) != szValue"}};
  for (const auto &check : checks) {
    if (check.arg == nullptr) {
      QLIBI_LOG_INVALID_ARG(check.condition, 0);
      return false;
    }
  }
  return true;
}

// Finds the header line of the section in a block of whole lines: the offset of the line after
// it, or npos. Searching the block for "[name]" first keeps most lines from being looked at.
size_t FindHeaderInBlock(std::string_view block, std::string_view name, std::string_view needle) {
  // A match counts only at the start of a line. In "a=[x]\n[x]\n" the hit at offset 2 follows "="
  // and is skipped, the one at 6 is checked, and 10 is returned.
  for (size_t pos = block.find(needle); pos != std::string_view::npos;
       pos = block.find(needle, pos + 1)) {
    if (pos != 0 && block[pos - 1] != '\n') continue;
    size_t end = block.find('\n', pos);
    // The block's last line may lack a line feed; it then runs to the block's end.
    end = end == std::string_view::npos ? block.size() : end + 1;
    if (IsHeaderOf(HeaderText(block.substr(pos, end - pos)), name)) return end;
  }
  return std::string_view::npos;
}

// Merges the first matching section into the caller's hash: blocks are searched for the header,
// the rest of that block is taken line by line, then plain line reading continues until a line
// starting with "[" or end of file.
int GetSection(const char *path, const char *section, SzHash **pHash) {
  FilePtr fp = OpenRegular(path);
  if (!fp) return -1;
  const std::string_view name(section);
  const std::string needle = "[" + std::string(name) + "]";
  hmx::LineReader reader(fp.get());
  std::string key;
  std::string value;
  // One line of the section: 1 when it is the next header (the section ends), -1 on failure.
  auto take = [&](std::string_view line) {
    // Any line starting with "[" ends the section, even one that IsHeader would not accept.
    if (!line.empty() && line[0] == '[') return 1;
    std::string_view text = CText(line);
    size_t eq = text.find('=');
    // Lines without "=" and lines with an empty key are skipped without error.
    if (eq == std::string_view::npos) return 0;
    // The first "=" splits, so " a = b=c " gives key "a" and value "b=c".
    std::string_view k = qlibi::TrimView(text.substr(0, eq));
    if (k.empty()) return 0;
    key.assign(k);
    value.assign(qlibi::TrimView(text.substr(eq + 1)));
    return QLIBCSzHashSetValue(pHash, key.c_str(), value.c_str()) < 0 ? -1 : 0;
  };
  bool inside = false;
  bool ended = false;
  std::string_view block;
  while (!inside && reader.NextBlock(block)) {
    size_t start = FindHeaderInBlock(block, name, needle);
    if (start == std::string_view::npos) continue;
    inside = true;
    // The rest of this block holds the section's first lines.
    while (start < block.size() && !ended) {
      size_t end = block.find('\n', start);
      end = end == std::string_view::npos ? block.size() : end + 1;
      int rc = take(block.substr(start, end - start));
      if (rc < 0) return -1;
      ended = rc == 1;
      start = end;
    }
  }
  std::string_view line;
  // Runs only when the header was found and its block ended inside the section.
  while (inside && !ended && reader.Next(line)) {
    int rc = take(line);
    if (rc < 0) return -1;
    ended = rc == 1;
  }
  // A read failure fails the call even after keys were already added to the hash.
  if (reader.Failed()) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  // The count of the whole hash, including keys the caller put there before; 0 when the section is
  // missing or has no keys.
  return static_cast<int>((*pHash)->keyCount);
}

// With QLIBC_SECTION_WRITE each matching header is replaced by the hash's text (named newName when
// given), otherwise the section is removed. Returns 1 when found, 0 when not, -1 on error.
int ModifySection(const char *path, const char *section, const char *newName, const SzHash *hash,
                  int flags, const char *format, const hmx::SectionWrite &how = {}) {
  const bool write = (flags & QLIBC_SECTION_WRITE) != 0;
  if (write && !QLIBCFileCheckFormat(format)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::string replacement;
  // Built before the file is opened, so an invalid name, key or value leaves the file untouched.
  if (write && !SectionText(newName != nullptr ? newName : section, hash, format, replacement)) {
    return -1;
  }
  const bool append = write && how.appendMissing;
  hmx::Rewrite rw(ERR_READ_FAILED);
  switch (rw.OpenTarget(path)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing:
      if (append) {
        // Only when appending is a missing file created, owned by the effective user and group.
        rw.SetNewFile(path, geteuid(), getegid(), 0644);
        break;
      }
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    case hmx::Rewrite::Open::kFailed:
      return -1;
    default:
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
  }
  if (rw.CreateTemp(how.tempPath) < 0) return -1;
  const std::string_view name(section);
  std::string_view line;
  bool inside = false;
  bool found = false;
  while (rw.NextLine(line)) {
    std::string_view text = HeaderText(line);
    bool keep = true;
    // Every header of that name is handled, so a section listed twice gets the replacement written
    // twice and both old bodies dropped.
    if (IsHeaderOf(text, name)) {
      inside = found = true;
      keep = false;
      if (write && !rw.Write(replacement)) return -1;
    } else if (IsHeader(text)) {
      // Another header ends the section; lines after it are copied unchanged.
      inside = false;
    } else if (inside) {
      // Comments of a replaced or removed section survive, after its new keys.
      keep = IsComment(line);
    }
    if (keep && !rw.Write(line)) return -1;
  }
  if (rw.ReadFailed()) return -1;
  if (!found && append) {
    // A last line without a line feed gets one first, so the appended header starts its own line.
    if ((rw.LastLineUnterminated() && !rw.Write("\n")) || !rw.Write(replacement)) return -1;
  }
  // The rewritten file is committed even when the section was not found.
  if (rw.Commit() != 0) return -1;
  if (!found) {
    // An appended section still returns 0, but without an error.
    if (!append) QLIBI_ERR(ERR_NOT_FOUND);
    return 0;
  }
  return 1;
}

// Appends the section only when no header of that name exists: 0 when one does, 1 when appended.
// "a+" creates a missing file and reads from its start; "e" sets close-on-exec.
int AddSection(const char *path, const char *section, const SzHash *hash, const char *format) {
  if (!QLIBCFileCheckFormat(format)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // The section's text first: one that cannot be written leaves the file (or its absence) alone.
  std::string sectionText;
  if (!SectionText(section, hash, format, sectionText)) return -1;
  FilePtr fp(fopen(path, "a+e"));
  if (!fp) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  struct stat st {};
  if (fstat(fileno(fp.get()), &st) != 0) {
    QLIBI_ERR(ERR_STAT_FAILED);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  const std::string_view name(section);
  bool empty = true;
  bool lastHadNewline = true;
  {
    hmx::LineReader reader(fp.get());
    std::string_view line;
    while (reader.Next(line)) {
      // An existing section returns 0 with the file unchanged.
      if (IsHeaderOf(HeaderText(line), name)) return 0;
    }
    if (reader.Failed()) {
      QLIBI_ERR(ERR_READ_FAILED);
      return -1;
    }
    empty = reader.Empty();
    lastHadNewline = reader.LastHadNewline();
  }
  std::string text;
  // An empty file also gets a line feed first, so the new header follows a blank line.
  if (empty || !lastHadNewline) text.push_back('\n');
  text += sectionText;
  bool ok = fseek(fp.get(), 0, SEEK_END) == 0 &&
            fwrite(text.data(), 1, text.size(), fp.get()) == text.size() && fflush(fp.get()) == 0 &&
            fsync(fileno(fp.get())) == 0;
  // The stream is released before closing so it is closed once and its close error is counted.
  if (fclose(fp.release()) != 0) ok = false;
  if (!ok) {
    QLIBI_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  return 1;
}

// Appends to the caller's list the text between the first "[" and last "]" of each header,
// untrimmed inside; "[ a ]" lists " a " and "[]" lists an empty name. Returns the list's whole
// count.
int EnumSection(const char *path, SzList **pList) {
  FilePtr fp = OpenRegular(path);
  if (!fp) return -1;
  hmx::LineReader reader(fp.get());
  std::string_view line;
  std::string name;
  while (reader.Next(line)) {
    std::string_view text = HeaderText(line);
    if (!IsHeader(text)) continue;
    if (line.size() > kMaxListedHeader) {
      QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    std::string_view trimmed = qlibi::TrimView(text);
    size_t open = trimmed.find('[');
    size_t close = trimmed.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
      continue;
    }
    name.assign(trimmed.substr(open + 1, close - open - 1));
    if (QLIBCSzListPush(pList, name.c_str()) < 0) return -1;
  }
  if (reader.Failed()) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  return static_cast<int>((*pList)->count);
}
}  // namespace

extern "C" {

int QLIBCFileCheckFormat(const char *format) {
  // A null format means the default one and is accepted.
  if (format == nullptr || FormatAccepted(format)) return 1;
  QLIBI_ERR(ERR_BAD_FORMAT);
  return 0;
}

int QLIBCSzHashToFile(FILE *out, const char *section, const SzHash *hash, const char *format) {
  if (out == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (!QLIBCFileCheckFormat(format)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    std::string text;
    if (!SectionText(section, hash, format, text)) return -1;
    // One fwrite with no flush; a short write fails the call, leaving part of the text in the
    // stream.
    if (fwrite(text.data(), 1, text.size(), out) != text.size()) {
      QLIBI_ERR(ERR_WRITE_FAILED);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileGetSection(const char *path, const char *section, SzHash **pHash) {
  // *pHash must already be an allocated hash; the section's keys are added into it.
  if (path == nullptr || section == nullptr || pHash == nullptr || *pHash == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return GetSection(path, section, pHash);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *value,
                             int cbValue) {
  if (!ValueArgumentsGiven(path, section, key, value)) return -1;
  if (cbValue <= 0) {
    QLIBI_LOG_INVALID_ARG("0 < cbValue", cbValue);
    return -1;
  }
  HashOwner owner{QLIBCSzHashAlloc(kValueHashSize)};
  if (owner.hash == nullptr) return -1;
  // An empty section counts as missing here, as GetSection returns 0 for it.
  if (QLIBCFileGetSection(path, section, &owner.hash) <= 0) {
    QLIBI_ERR(ERR_SECTION_NOT_FOUND);
    return -1;
  }
  const char *found = QLIBCSzHashGetValue(owner.hash, key);
  if (found == nullptr) {
    QLIBI_ERR(ERR_NOT_FOUND);
    return -1;
  }
  // A longer value is cut to cbValue - 1 bytes without error.
  snprintf(value, static_cast<size_t>(cbValue), "%s", found);
  return 0;
}

int QLIBCFileEnumSection(const char *path, SzList **pList) {
  if (path == nullptr || pList == nullptr || *pList == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return EnumSection(path, pList);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileAddSection(const char *path, const char *section, const SzHash *hash,
                        const char *format) {
  if (path == nullptr || section == nullptr || hash == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return AddSection(path, section, hash, format);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileModifySection(const char *path, const char *section, const char *newName,
                           const SzHash *hash, int flags, const char *format) {
  // newName may be null, which keeps the section's name.
  if (path == nullptr || section == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  try {
    return ModifySection(path, section, newName, hash, flags, format);
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

int QLIBCFileSetSection(const char *path, const char *section, const char *newName,
                        const SzHash *hash, const char *format) {
  if (hash == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return QLIBCFileModifySection(path, section, newName, hash, QLIBC_SECTION_WRITE, format);
}

// Flags 0: the header and non-comment lines are dropped; the section's comments stay where it
// stood.
int QLIBCFileRemoveSection(const char *path, const char *section) {
  return QLIBCFileModifySection(path, section, nullptr, nullptr, 0, nullptr);
}

int QLIBCFileSetSectionValue(const char *path, const char *section, const char *key,
                             const char *value, const char *format) {
  if (!ValueArgumentsGiven(path, section, key, value)) return -1;
  if (format == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != szFormat", 0);
    return -1;
  }
  HashOwner owner{QLIBCSzHashAlloc(kValueHashSize)};
  if (owner.hash == nullptr) return -1;
  // The section must exist and hold at least one key, or nothing is written.
  if (QLIBCFileGetSection(path, section, &owner.hash) <= 0) return -1;
  if (QLIBCSzHashSetValue(&owner.hash, key, value) < 0) return -1;
  // All keys are rewritten in slot order with the given format, so their old spacing and order are
  // not kept; only a replaced section (result 1) counts as success.
  return QLIBCFileSetSection(path, section, nullptr, owner.hash, format) == 1 ? 0 : -1;
}

}  // extern "C"

namespace hmx {

int SetSection(const char *path, const char *section, const SzHash *hash, const char *format,
               const SectionWrite &how) {
  if (path == nullptr || section == nullptr || hash == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // Same as QLIBCFileSetSection, but with how's options (appending a missing section, temp path)
  // and run inside hmx::Boundary.
  return hmx::Boundary(kSrc, __LINE__, [&] {
    return ModifySection(path, section, nullptr, hash, QLIBC_SECTION_WRITE, format, how);
  });
}

}  // namespace hmx
