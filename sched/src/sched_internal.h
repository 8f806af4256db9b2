// The pieces of libzovasched that its modules share: the field table in C++ form, reading and
// writing records as key-value sets, the task file reader, next trigger times at a given moment,
// and the backend registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qlibc/szlist.h"
#include "zovasched/zovasched.h"

namespace zovasched {

// The clock and the week of a schedule.
constexpr uint32_t kLastHour = 23;
constexpr uint32_t kLastMinute = 59;
constexpr unsigned kDaysInWeek = 7;

// ---- The field table ------------------------------------------------------------------------

enum class Kind { kSint, kUint, kFlag, kState, kType, kText, kCtext };

struct Field {
  Kind kind;
  const char *key;
  size_t offset;  // of the member in ZOVA_SCHED_TASK
  size_t size;    // bytes of an inline text
  bool stored;
  bool required;
  const char *def;     // default, as stored text
  const char *plugin;  // plug-in variable suffix, or ""
};

extern const Field kFields[];
extern const size_t kFieldCount;

// The field of a record key, or null.
const Field *FindField(std::string_view key);
// The index in kFields of a record key, or kFieldCount.
size_t FieldIndex(std::string_view key);

inline int32_t *IntAt(ZOVA_SCHED_TASK *task, const Field &f) {
  return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(task) + f.offset);
}
inline const int32_t *IntAt(const ZOVA_SCHED_TASK *task, const Field &f) {
  return reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(task) + f.offset);
}
inline uint32_t *UintAt(ZOVA_SCHED_TASK *task, const Field &f) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(task) + f.offset);
}
inline const uint32_t *UintAt(const ZOVA_SCHED_TASK *task, const Field &f) {
  return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(task) + f.offset);
}
inline char *TextAt(ZOVA_SCHED_TASK *task, const Field &f) {
  return reinterpret_cast<char *>(task) + f.offset;
}
inline const char *TextAt(const ZOVA_SCHED_TASK *task, const Field &f) {
  return reinterpret_cast<const char *>(task) + f.offset;
}

// Copies text into a record's text field, cut to its size less one.
void CopyText(char *dest, size_t size, std::string_view text);

// The enumeration table of a field kind (kState, kType).
const ZOVA_SCHED_ENUM *EnumTable(Kind kind);

// ---- Records as key-value sets ----------------------------------------------------------------

// Where the values of a task section come from: the value of field number `index` (in kFields),
// or nothing when its key is missing.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual std::optional<std::string_view> Get(size_t index) const = 0;
};

// A string hash (a section read by QLIBCFileGetSection, a set of defaults).
class HashSource : public ValueSource {
 public:
  explicit HashSource(const SzHash *hash) : hash_(hash) {}
  std::optional<std::string_view> Get(size_t index) const override;

 private:
  const SzHash *hash_;
};

// One section of the task file as read in one pass; a later line of a key wins.
struct Section {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> values;
};

class SectionSource : public ValueSource {
 public:
  // Looks every line's key up once; a later line of a key wins.
  explicit SectionSource(const Section &section);
  std::optional<std::string_view> Get(size_t index) const override;

 private:
  std::vector<std::optional<std::string_view>> values_;  // by field index
};

// Fills the stored fields of the record from the values: a missing required key fails
// (ERR_NOT_FOUND), a missing optional key takes its default, an enumeration name out of its list
// leaves the field as it was, an unsigned value must be a whole decimal number (ERR_BAD_FORMAT),
// a signed value is read as a decimal prefix, text is cut to its field. "cmd" is stored in
// Base64 and decoded here (a failure is logged; ERR_BAD_FORMAT). The next trigger time is not
// computed. False with the error state set.
bool FillTask(const ValueSource &values, ZOVA_SCHED_TASK *task);

// The stored fields of the record as a key-value set ("cmd" in Base64). A text that holds a
// line break cannot be stored (ERR_INVALID_ARGUMENT). False with the error state set and the
// failure logged.
bool TaskToHash(const ZOVA_SCHED_TASK *task, SzHash **hash);

// A new record with the table's defaults for every field, the given backend and id -1; null
// with ERR_OUT_OF_MEMORY.
ZOVA_SCHED_TASK *NewTask(int32_t backend);

// ---- The task file --------------------------------------------------------------------------

// The sections of a [section] file in one pass, read as the section reader reads each: a header
// line starts with "[" and ends (before blanks) with "]", its name is the text between the first
// "[" and the last "]"; a body runs to the next line starting with "["; body lines are split at
// the first "=", key and value trimmed of blanks and one pair of enclosing double quotes. A name
// that occurs again is read from its first occurrence only. The views point into `text`.
std::vector<Section> ParseSections(std::string_view text);

// The whole content of a file: true, or false with errno set (ENOENT for a missing file).
bool ReadWholeFile(const char *path, std::string &content);

// ---- Dates ----------------------------------------------------------------------------------

// Next trigger time of the task as of `now` (a normalised date), written into the record.
int NextTriggerAt(ZOVA_SCHED_TASK *task, const ZOVA_SCHED_DATE &now);

// True when character i (0 Sunday to 6 Saturday) of the task's "week" selects the day: it is
// present and not "0".
bool WeekHasDay(const ZOVA_SCHED_TASK *task, unsigned day);

// ---- Backends -------------------------------------------------------------------------------

using TaskFilter = ZOVA_SCHED_TASK_FILTER;

// The operation table of one backend (slot order of the registry).
struct Backend {
  int32_t id = 0;
  const char *name = nullptr;
  int (*sync)() = nullptr;
  int (*create)(ZOVA_SCHED_TASK *task) = nullptr;
  int (*edit)(ZOVA_SCHED_TASK *task) = nullptr;
  int (*del)(int32_t id) = nullptr;
  int (*getDefault)(ZOVA_SCHED_TASK *task) = nullptr;
  bool (*idTest)(int32_t id) = nullptr;  // null: every identifier
  int (*getById)(int32_t id, ZOVA_SCHED_TASK *task) = nullptr;
  int (*run)(const ZOVA_SCHED_TASK *task, int *status, char *comment, int cbComment) = nullptr;
  int (*list)(ZOVA_SCHED_TASK **list, TaskFilter filter, void *ctx) = nullptr;
};

// Registration of the two backends: checks the name and fills the slots; 0 or -1.
int ZovaScheduleInit(Backend *backend, const char *name);
// True when a backend is registered under its own name; a mismatch is logged
// (ERR_INVALID_ARGUMENT).
bool BackendNameIs(const char *given, const char *own);
int ZovaAutoPowerInit(Backend *backend, const char *name);

// Builds the registry on first use: 0, or -1 (the registry stays empty and is tried again).
int RegistryInit();
// The registered backends in registry order (after a successful RegistryInit).
const Backend *Backends(size_t *count);
// The backend of that identifier, or null.
const Backend *FindBackend(int32_t id);

// Appends `tail` (a list in its order) to the end of *list.
void AppendList(ZOVA_SCHED_TASK **list, ZOVA_SCHED_TASK *tail);

// Run status of a finished command (ZOVA_SCHED_RUN_*) with its comment.
struct RunOutcome {
  bool started;
  int exitCode;
  int signal;
};
void RunStatus(const RunOutcome &outcome, int *status, char *comment, int cbComment);

// The task lines of the crontab rebuild for the ordinary backend's tasks now; false with the
// error state set when the tasks cannot be listed.
bool CrontabTaskLines(std::string &lines);

}  // namespace zovasched

namespace zovasched {

// The defaults of the ordinary backend with the given task name: id -1, run time 00:00, start
// date 0-0-0, empty application and command, enabled, daily; every other field the table's.
// The next trigger time is computed. 0 or -1.
int ScheduleDefaults(ZOVA_SCHED_TASK *task, const char *name);

}  // namespace zovasched
