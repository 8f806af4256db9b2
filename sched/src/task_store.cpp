// Task records as key-value sets: reading a task section into a record, the stored form of a
// record, defaults, and the one-pass reader of the task file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "hmx/log.h"
#include "hmx/section_line.h"
#include "hmx/text_view.h"
#include "hmx/unique.h"
#include "sched_internal.h"
#include "zovasdk/strcrypt.h"

namespace zovasched {
namespace {
constexpr const char kSrc[] = "task_store";
constexpr char kCmdKey[] = "cmd";

// The section reader's rules for blanks, quotes and NUL bytes.
using qlibi::CText;
using qlibi::IsSectionSpace;
using qlibi::TrimView;

// A signed field: the leading decimal number (after blanks, with a sign), 0 without one; values
// beyond 32 bits are held at the nearest limit.
int32_t SignedPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSectionSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT32_MAX) + 1) v = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

// An unsigned field: the whole text is a decimal number of 32 bits.
bool WholeUnsigned(std::string_view text, uint32_t &value) {
  if (text.empty()) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// "cmd" is stored in Base64: the whole stored text is decoded, then cut to the field.
bool DecodeCommand(std::string_view stored, ZOVA_SCHED_TASK *task) {
  std::string text(stored);
  std::string plain(text.size() / 4 * 3 + 4, '\0');
  int n = ZOVAEncodingBase64Decode(text.c_str(), plain.data(), static_cast<int>(plain.size()));
  if (n < 0) {
    QLIBI_LOG("%s:%d Base64 decoding failed. [%s] [0x%04X %s:%d]", text.c_str(), QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    QLIBI_ERR(ERR_BAD_FORMAT);
    return false;
  }
  plain.resize(static_cast<size_t>(n));
  CopyText(task->szCmd, sizeof task->szCmd, CText(plain));
  return true;
}

// Sets one field from its stored text. False (ERR_BAD_FORMAT) for an unsigned field that is not
// a whole number or a "cmd" that is not Base64.
bool SetField(const Field &f, std::string_view text, ZOVA_SCHED_TASK *task) {
  switch (f.kind) {
    case Kind::kSint:
    case Kind::kFlag:
      *IntAt(task, f) = SignedPrefix(text);
      return true;
    case Kind::kUint:
      if (!WholeUnsigned(text, *UintAt(task, f))) {
        QLIBI_ERR(ERR_BAD_FORMAT);
        return false;
      }
      return true;
    case Kind::kState:
    case Kind::kType:
      for (const ZOVA_SCHED_ENUM *e = EnumTable(f.kind); e->szName != nullptr; ++e) {
        if (text == e->szName) {
          *IntAt(task, f) = e->value;
          break;
        }
      }
      return true;
    case Kind::kText:
      if (std::strcmp(f.key, kCmdKey) == 0) return DecodeCommand(text, task);
      CopyText(TextAt(task, f), f.size, CText(text));
      return true;
    case Kind::kCtext:
      CopyText(TextAt(task, f), f.size, CText(text));
      return true;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> HashSource::Get(size_t index) const {
  const char *v = hash_ != nullptr ? QLIBCSzHashGetValue(hash_, kFields[index].key) : nullptr;
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

SectionSource::SectionSource(const Section &section) : values_(kFieldCount) {
  for (const auto &[key, value] : section.values) {
    const size_t i = FieldIndex(key);
    if (i < kFieldCount) values_[i] = value;
  }
}

std::optional<std::string_view> SectionSource::Get(size_t index) const { return values_[index]; }

bool FillTask(const ValueSource &values, ZOVA_SCHED_TASK *task) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    const Field &f = kFields[i];
    if (!f.stored) continue;
    std::optional<std::string_view> v = values.Get(i);
    if (!v) {
      if (f.required) {
        QLIBI_ERR(ERR_NOT_FOUND);
        return false;
      }
      v = f.def;
    }
    if (!SetField(f, *v, task)) return false;
  }
  return true;
}

ZOVA_SCHED_TASK *NewTask(int32_t backend) {
  auto *task = static_cast<ZOVA_SCHED_TASK *>(calloc(1, sizeof(ZOVA_SCHED_TASK)));
  if (task == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (size_t i = 0; i < kFieldCount; ++i) SetField(kFields[i], kFields[i].def, task);
  task->backend = backend;
  return task;
}

bool TaskToHash(const ZOVA_SCHED_TASK *task, SzHash **hash) {
  std::string encoded;
  char number[32];
  for (size_t i = 0; i < kFieldCount; ++i) {
    const Field &f = kFields[i];
    if (!f.stored) continue;
    const char *value = number;
    switch (f.kind) {
      case Kind::kSint:
      case Kind::kFlag:
        snprintf(number, sizeof number, "%ld", static_cast<long>(*IntAt(task, f)));
        break;
      case Kind::kUint:
        snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(*UintAt(task, f)));
        break;
      case Kind::kState:
      case Kind::kType:
        value = ZOVASchedEnumName(EnumTable(f.kind), *IntAt(task, f));
        if (value == nullptr) return false;
        break;
      case Kind::kText:
      case Kind::kCtext: {
        const char *text = TextAt(task, f);
        const size_t len = strnlen(text, f.size);
        if (std::strcmp(f.key, kCmdKey) == 0) {
          encoded.assign(len / 3 * 4 + 8, '\0');
          if (ZOVAEncodingBase64Encode(text, static_cast<int>(len), encoded.data(),
                                       static_cast<int>(encoded.size())) < 0) {
            QLIBI_LOG("%s:%d Base64 encoding failed. [%.*s] [0x%04X %s:%d]", static_cast<int>(len),
                      text, QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
            return false;
          }
          value = encoded.c_str();
        } else {
          // The task file is line-based: a line break would end the value and start a line
          // of its own (another key or a section of its own).
          if (std::memchr(text, '\n', len) != nullptr || std::memchr(text, '\r', len) != nullptr) {
            QLIBI_LOG("%s:%d Value of [%s] holds a line break; it cannot be stored.", f.key);
            QLIBI_ERR(ERR_INVALID_ARGUMENT);
            return false;
          }
          // Texts are terminated; one filling its whole field is cut like a setter cuts it.
          encoded.assign(text, len < f.size ? len : f.size - 1);
          value = encoded.c_str();
        }
        break;
      }
    }
    if (QLIBCSzHashSetValue(hash, f.key, value) < 0) {
      QLIBI_LOG("%s:%d Set hash value failed. key:[%s], val:[%s]. [0x%04X %s:%d]", f.key, value,
                QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      return false;
    }
  }
  return true;
}

std::vector<Section> ParseSections(std::string_view text) {
  std::vector<Section> sections;
  std::unordered_set<std::string_view> seen;
  Section *current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = CText(text.substr(pos, next - pos));
    pos = next;
    if (!line.empty() && line[0] == '[') {
      current = nullptr;
      size_t last = line.size();
      while (last > 0 && IsSectionSpace(line[last - 1])) --last;
      if (last < 2 || line[last - 1] != ']') continue;  // not a header: the body has ended
      std::string_view name = line.substr(1, last - 2);
      if (!seen.insert(name).second) continue;  // a name met again: its first section counts
      sections.push_back(Section{name, {}});
      current = &sections.back();
      continue;
    }
    if (current == nullptr) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimView(line.substr(0, eq));
    if (key.empty()) continue;
    current->values.emplace_back(key, TrimView(line.substr(eq + 1)));
  }
  return sections;
}

bool ReadWholeFile(const char *path, std::string &content) {
  hmx::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  content.clear();
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace zovasched
