// The scheduled-task record's fields: the table in C++ form, the generated setters and getters,
// the enumeration tables, and any field as text by its key.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hmx/log.h"
#include "sched_internal.h"
#include "zovasched/zovasched.h"

namespace zovasched {

// These names let ZOVA_SCHED_KIND_##kind turn the bare kind token of each field-list entry into a
// Kind value.
#define ZOVA_SCHED_KIND_SINT Kind::kSint
#define ZOVA_SCHED_KIND_UINT Kind::kUint
#define ZOVA_SCHED_KIND_FLAG Kind::kFlag
#define ZOVA_SCHED_KIND_STATE Kind::kState
#define ZOVA_SCHED_KIND_TYPE Kind::kType
#define ZOVA_SCHED_KIND_TEXT Kind::kText
#define ZOVA_SCHED_KIND_CTEXT Kind::kCtext
// Each field-list entry becomes one Field. The stored and required columns are reduced to bool
// with != 0.
#define ZOVA_SCHED_FIELD_ENTRY(kind, member, Name, key, size, stored, required, def, plugin) \
  {ZOVA_SCHED_KIND_##kind,                                                                   \
   key,                                                                                      \
   offsetof(ZOVA_SCHED_TASK, member),                                                        \
   size,                                                                                     \
   (stored) != 0,                                                                            \
   (required) != 0,                                                                          \
   def,                                                                                      \
   plugin},

// The table follows the order of ZOVA_SCHED_TASK_FIELDS. That order is shared by kKeys, so field
// number i means the same entry in both.
const Field kFields[] = {ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_FIELD_ENTRY)};
const size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

#undef ZOVA_SCHED_FIELD_ENTRY

// Every inline text member has the size the table gives it.
#define ZOVA_SCHED_CHECK_SIZE(kind, member, Name, key, size, stored, required, def, plugin) \
  static_assert(                                                                            \
      (ZOVA_SCHED_KIND_##kind != Kind::kText && ZOVA_SCHED_KIND_##kind != Kind::kCtext) ||  \
          sizeof(ZOVA_SCHED_TASK::member) == (size),                                        \
      "text member size");
// For text and constant-text kinds the member's sizeof must equal the table's size. This keeps the
// table-driven strnlen in ZOVASchedTaskFieldGet and the sizeof-driven accessors in step.
ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_CHECK_SIZE)
#undef ZOVA_SCHED_CHECK_SIZE

namespace {
#define ZOVA_SCHED_FIELD_KEY(kind, member, Name, key, size, stored, required, def, plugin) key,
// kKeys is built from the same list as kFields, so kKeys[i] is the key of kFields[i].
constexpr std::string_view kKeys[] = {ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_FIELD_KEY)};
#undef ZOVA_SCHED_FIELD_KEY
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// The keys in byte order with their field numbers, for a binary search.
constexpr auto kSortedKeys = [] {
  // The array is sorted at compile time. Pairs compare by key and then by field number, so if two
  // entries shared a key, lower_bound would land on the lower number.
  std::array<std::pair<std::string_view, size_t>, kKeyCount> sorted{};
  for (size_t i = 0; i < kKeyCount; ++i) sorted[i] = {kKeys[i], i};
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}();
}  // namespace

// Binary search over kSortedKeys with an exact, case-sensitive byte comparison. A key not in the
// table, including the empty key, gives kFieldCount.
size_t FieldIndex(std::string_view key) {
  auto it = std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), key,
                             [](const auto &entry, std::string_view k) { return entry.first < k; });
  return it != kSortedKeys.end() && it->first == key ? it->second : kFieldCount;
}

const Field *FindField(std::string_view key) {
  const size_t i = FieldIndex(key);
  return i < kFieldCount ? &kFields[i] : nullptr;
}

// The text is cut to size - 1 bytes and always NUL-terminated, so size must be at least 1. For
// example, size 8 with a 10-byte text copies 7 bytes and writes the NUL at dest[7]. The n > 0 test
// skips memcpy for an empty view.
void CopyText(char *dest, size_t size, std::string_view text) {
  size_t n = std::min(text.size(), size - 1);
  if (n > 0) std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

// Any kind other than kState gets the type table, so this only gives a meaningful answer for
// kState and kType.
const ZOVA_SCHED_ENUM *EnumTable(Kind kind) {
  return kind == Kind::kState ? ZOVASchedTaskStateTable : ZOVASchedTaskTypeTable;
}

}  // namespace zovasched

using zovasched::CopyText;

// ---- Generated accessors ----------------------------------------------------------------------
//
// Argument failures log the checked-argument message with the failed condition and set
// ERR_INVALID_ARGUMENT, with the source name of the setters or of the getters.

namespace {
constexpr const char kSrc[] = "zovasched";
constexpr const char kSetterSrc[] = "zovaschedsetter";
constexpr const char kGetterSrc[] = "zovaschedgetter";

// False after logging the failed condition.
bool Checked(const char *src, int line, bool ok, const char *condition, int value) {
  if (ok) return true;
  QLIBILog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", src, line, condition, value);
  QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, src, line);
  return false;
}
// #cond turns the literal condition into the log text, and __LINE__ is the line where the macro is
// used.
#define HMX_CHECKED(src, cond, value) Checked(src, __LINE__, (cond), #cond, (value))

bool SetterArgs(const ZOVA_SCHED_TASK *pTask) {
  return HMX_CHECKED(kSetterSrc, ((void *)0) != pTask, 0);
}
bool SetterArgs(const ZOVA_SCHED_TASK *pTask, const char *szVal) {
  return SetterArgs(pTask) && HMX_CHECKED(kSetterSrc, ((void *)0) != szVal, 0);
}
// The checks are joined with &&, so only the first failing condition is logged. Here pVal is
// checked before pTask.
bool GetterArgs(const void *pVal, const ZOVA_SCHED_TASK *pTask) {
  return HMX_CHECKED(kGetterSrc, ((void *)0) != pVal, 0) &&
         HMX_CHECKED(kGetterSrc, ((void *)0) != pTask, 0);
}
// The positive-cbBuf check is what lets the text getters hand cbBuf to CopyText, which needs a
// size of at least 1.
bool GetterArgs(const char *szBuf, int cbBuf, const ZOVA_SCHED_TASK *pTask) {
  return HMX_CHECKED(kGetterSrc, ((void *)0) != szBuf, 0) &&
         HMX_CHECKED(kGetterSrc, 0 < cbBuf, 0) && HMX_CHECKED(kGetterSrc, ((void *)0) != pTask, 0);
}
// This is used by the Is* queries, which return 0 on a bad argument, so a null record reads as
// "no".
bool TestArgs(const ZOVA_SCHED_TASK *pTask) {
  return HMX_CHECKED(kGetterSrc, ((void *)0) != pTask, 0);
}
}  // namespace

extern "C" {

// Each entry expands with a trailing comma, so the {-1, nullptr} sentinel follows directly. Every
// lookup stops at the null name.
#define ZOVA_SCHED_TYPE_ENTRY(ID, Word, name, value) {value, name},
#define ZOVA_SCHED_STATE_ENTRY(ID, name, value) {value, name},
const ZOVA_SCHED_ENUM ZOVASchedTaskTypeTable[] = {
    ZOVA_SCHED_TYPES(ZOVA_SCHED_TYPE_ENTRY){-1, nullptr}};
const ZOVA_SCHED_ENUM ZOVASchedTaskStateTable[] = {
    ZOVA_SCHED_STATES(ZOVA_SCHED_STATE_ENTRY){-1, nullptr}};
#undef ZOVA_SCHED_TYPE_ENTRY
#undef ZOVA_SCHED_STATE_ENTRY

// Each SINT field gets a ZOVASchedTaskSet<Name> and ZOVASchedTaskGet<Name> pair, which copy the
// int32_t member as it is.
#define ZOVA_SCHED_DEFINE_SINT(member, Name)                                \
  int ZOVASchedTaskSet##Name(ZOVA_SCHED_TASK *pTask, int32_t val) {         \
    if (!SetterArgs(pTask)) return -1;                                      \
    pTask->member = val;                                                    \
    return 0;                                                               \
  }                                                                         \
  int ZOVASchedTaskGet##Name(int32_t *pVal, const ZOVA_SCHED_TASK *pTask) { \
    if (!GetterArgs(pVal, pTask)) return -1;                                \
    *pVal = pTask->member;                                                  \
    return 0;                                                               \
  }
#define ZOVA_SCHED_DEFINE_UINT(member, Name)                                 \
  int ZOVASchedTaskSet##Name(ZOVA_SCHED_TASK *pTask, uint32_t val) {         \
    if (!SetterArgs(pTask)) return -1;                                       \
    pTask->member = val;                                                     \
    return 0;                                                                \
  }                                                                          \
  int ZOVASchedTaskGet##Name(uint32_t *pVal, const ZOVA_SCHED_TASK *pTask) { \
    if (!GetterArgs(pVal, pTask)) return -1;                                 \
    *pVal = pTask->member;                                                   \
    return 0;                                                                \
  }
// Only exactly 1 counts as set, both on the way in and on the way out. For example, setting 2
// stores 0, and a member holding 2 reads back as 0.
#define ZOVA_SCHED_DEFINE_FLAG(member, Name)                                \
  int ZOVASchedTaskSet##Name(ZOVA_SCHED_TASK *pTask, int32_t val) {         \
    if (!SetterArgs(pTask)) return -1;                                      \
    pTask->member = val == 1 ? 1 : 0;                                       \
    return 0;                                                               \
  }                                                                         \
  int ZOVASchedTaskGet##Name(int32_t *pVal, const ZOVA_SCHED_TASK *pTask) { \
    if (!GetterArgs(pVal, pTask)) return -1;                                \
    *pVal = pTask->member == 1 ? 1 : 0;                                     \
    return 0;                                                               \
  }
// State fields share the flag handling, so their setters and getters only ever produce 0 or 1.
#define ZOVA_SCHED_DEFINE_STATE(member, Name) ZOVA_SCHED_DEFINE_FLAG(member, Name)
// strnlen is bounded by the member's size, so the read never runs past the member. The copy is cut
// to cbBuf - 1 with no sign of truncation; for example, a 10-character text with cbBuf 4 yields 3
// characters and returns 0.
#define ZOVA_SCHED_DEFINE_TEXT_GETTER(member, Name)                                           \
  int ZOVASchedTaskGet##Name(char *szBuf, int cbBuf, const ZOVA_SCHED_TASK *pTask) {          \
    if (!GetterArgs(szBuf, cbBuf, pTask)) return -1;                                          \
    CopyText(szBuf, static_cast<size_t>(cbBuf),                                               \
             std::string_view(pTask->member, strnlen(pTask->member, sizeof(pTask->member)))); \
    return 0;                                                                                 \
  }
// szVal is read as a C string and cut to the member's size less one.
#define ZOVA_SCHED_DEFINE_TEXT(member, Name)                              \
  int ZOVASchedTaskSet##Name(ZOVA_SCHED_TASK *pTask, const char *szVal) { \
    if (!SetterArgs(pTask, szVal)) return -1;                             \
    CopyText(pTask->member, sizeof(pTask->member), szVal);                \
    return 0;                                                             \
  }                                                                       \
  ZOVA_SCHED_DEFINE_TEXT_GETTER(member, Name)
// Constant-text fields get only the getter; no setter is generated for them.
#define ZOVA_SCHED_DEFINE_CTEXT(member, Name) ZOVA_SCHED_DEFINE_TEXT_GETTER(member, Name)
// Each type entry gets a ZOVASchedTaskSetType<Word> that writes its value into pTask->type and a
// ZOVASchedTaskIsType<Word> that returns 1 on an exact match.
#define ZOVA_SCHED_DEFINE_ONE_TYPE(ID, Word, name, value)       \
  int ZOVASchedTaskSetType##Word(ZOVA_SCHED_TASK *pTask) {      \
    if (!SetterArgs(pTask)) return -1;                          \
    pTask->type = (value);                                      \
    return 0;                                                   \
  }                                                             \
  int ZOVASchedTaskIsType##Word(const ZOVA_SCHED_TASK *pTask) { \
    if (!TestArgs(pTask)) return 0;                             \
    return pTask->type == (value) ? 1 : 0;                      \
  }
// The type field ignores its member and Name and expands into one Set/Is pair per entry of
// ZOVA_SCHED_TYPES.
#define ZOVA_SCHED_DEFINE_TYPE(member, Name) ZOVA_SCHED_TYPES(ZOVA_SCHED_DEFINE_ONE_TYPE)
// This dispatches on the kind token to the matching ZOVA_SCHED_DEFINE_<kind> macro.
#define ZOVA_SCHED_DEFINE(kind, member, Name, key, size, stored, required, def, plugin) \
  ZOVA_SCHED_DEFINE_##kind(member, Name)

ZOVA_SCHED_TASK_FIELDS(ZOVA_SCHED_DEFINE)

int ZOVASchedTaskIsNew(const ZOVA_SCHED_TASK *pTask) {
  // An id of -1 marks a record that ZOVASchedTaskSave would create rather than edit.
  if (!TestArgs(pTask)) return 0;
  return pTask->id == -1 ? 1 : 0;
}

// ---- Enumerations and fields by key -----------------------------------------------------------

const char *ZOVASchedEnumName(const ZOVA_SCHED_ENUM *pTable, int value) {
  if (pTable == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTable", 0);
    return nullptr;
  }
  // The search is linear up to the sentinel, and the first entry with the value wins. If none
  // matches, ERR_NOT_FOUND is set and null returned.
  for (const ZOVA_SCHED_ENUM *e = pTable; e->szName != nullptr; ++e) {
    if (e->value == value) return e->szName;
  }
  QLIBI_ERR(ERR_NOT_FOUND);
  return nullptr;
}

int ZOVASchedEnumValue(const ZOVA_SCHED_ENUM *pTable, const char *szName) {
  if (pTable == nullptr || szName == nullptr) {
    QLIBI_LOG_INVALID_ARG(pTable == nullptr ? "((void *)0) != pTable" : "((void *)0) != szName", 0);
    return -1;
  }
  // Names are matched with strcmp, so the match is exact and case-sensitive.
  for (const ZOVA_SCHED_ENUM *e = pTable; e->szName != nullptr; ++e) {
    if (std::strcmp(e->szName, szName) == 0) return e->value;
  }
  QLIBI_ERR(ERR_NOT_FOUND);
  return -1;
}

// The return value is the text length plus one for the NUL, so a caller can compare it with cbBuf
// to detect a cut. For example, a 10-character field with cbBuf 4 gives 3 characters and returns
// 11. An unknown key returns 0 with ERR_NOT_FOUND, and a bad argument returns -1.
int ZOVASchedTaskFieldGet(const ZOVA_SCHED_TASK *pTask, const char *szKey, char *szBuf, int cbBuf) {
  if (!GetterArgs(szBuf, cbBuf, pTask)) return -1;
  if (szKey == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szKey", 0);
    return -1;
  }
  const zovasched::Field *f = zovasched::FindField(szKey);
  if (f == nullptr) {
    QLIBI_ERR(ERR_NOT_FOUND);
    return 0;
  }
  // 32 bytes hold any 32-bit value in decimal, sign included.
  char number[32];
  std::string_view text;
  switch (f->kind) {
    case zovasched::Kind::kSint:
    case zovasched::Kind::kFlag:
      // Flags are printed as the raw stored number, without the 0/1 reduction that their getters
      // apply.
      snprintf(number, sizeof number, "%ld", static_cast<long>(*zovasched::IntAt(pTask, *f)));
      text = number;
      break;
    case zovasched::Kind::kUint:
      snprintf(number, sizeof number, "%lu",
               static_cast<unsigned long>(*zovasched::UintAt(pTask, *f)));
      text = number;
      break;
    case zovasched::Kind::kState:
    case zovasched::Kind::kType: {
      const int32_t value = *zovasched::IntAt(pTask, *f);
      const ZOVA_SCHED_ENUM *table = zovasched::EnumTable(f->kind);
      const char *name = nullptr;
      // Unlike ZOVASchedEnumName, the loop does not stop at a match, so a value listed twice
      // yields its last name. A value not in the table is printed as its number.
      for (const ZOVA_SCHED_ENUM *e = table; e->szName != nullptr; ++e) {
        if (e->value == value) name = e->szName;
      }
      if (name == nullptr) {
        snprintf(number, sizeof number, "%ld", static_cast<long>(value));
        name = number;
      }
      text = name;
      break;
    }
    case zovasched::Kind::kText:
    case zovasched::Kind::kCtext: {
      const char *t = zovasched::TextAt(pTask, *f);
      text = std::string_view(t, strnlen(t, f->size));
      break;
    }
  }
  CopyText(szBuf, static_cast<size_t>(cbBuf), text);
  // The result is capped at INT_MAX so that adding one for the NUL cannot overflow int.
  return text.size() >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size()) + 1;
}

int ZOVASchedTaskFieldType(const char *szKey) {
  // A null or unknown key gives 0. Signed, unsigned and flag kinds all report as numbers.
  const zovasched::Field *f = szKey != nullptr ? zovasched::FindField(szKey) : nullptr;
  if (f == nullptr) return 0;
  switch (f->kind) {
    case zovasched::Kind::kState:
    case zovasched::Kind::kType:
      return ZOVA_SCHED_FIELD_NAME;
    case zovasched::Kind::kText:
    case zovasched::Kind::kCtext:
      return ZOVA_SCHED_FIELD_TEXT;
    default:
      return ZOVA_SCHED_FIELD_NUMBER;
  }
}

const char *ZOVASchedTaskFieldKey(int i) {
  // Keys come in table order, so a caller can step i up from 0 until null to list every key.
  if (i < 0 || static_cast<size_t>(i) >= zovasched::kFieldCount) return nullptr;
  return zovasched::kFields[i].key;
}

}  // extern "C"
