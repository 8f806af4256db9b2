// The ordinary task backend "zovaschedule" (identifier -2): tasks in the task file
// "/usr/zova/etc/scheduled_tasks" and its working copy "/tmp/scheduled_tasks", one section per
// task named by its identifier, run by the system crontab through "/tmp/zovaschedtask".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/process.h"
#include "hmx/szowner.h"
#include "hmx/unique.h"
#include "qlibc/file_section.h"
#include "qlibc/file_util.h"
#include "sched_internal.h"
#include "zovasdk/schedule.h"

namespace zovasched {
namespace {
constexpr const char kSrc[] = "zovaschedule";
constexpr char kName[] = "zovaschedule";

constexpr char kTaskFile[] = "/usr/zova/etc/scheduled_tasks";
constexpr char kWorkingCopy[] = "/tmp/scheduled_tasks";
constexpr char kTempBase[] = "/tmp/scheduled_tasks.tmp";
constexpr char kCrontab[] = ZOVA_CRONTAB_FILE;
constexpr char kCrondPidFile[] = ZOVA_CROND_PID_FILE;
constexpr char kTaskRunner[] = "/tmp/zovaschedtask";
constexpr mode_t kTaskFileMode = 0644;
constexpr int kHashSize = 4096;

void LogError(const char *what) {
  QLIBI_LOG("%s:%d %s [0x%04X %s:%d]", what, QLIBCErrorGet(), QLIBCErrorFileGet(),
            QLIBCErrorLineGet());
}

// The file that a write starts from: the working copy, or, when the system has not made it,
// the persistent task file, so that a write never drops the stored tasks. Empty: neither.
const char *WriteSource() {
  if (QLIBCFileExist(kWorkingCopy) == 1) return kWorkingCopy;
  if (QLIBCFileExist(kTaskFile) == 1) return kTaskFile;
  return nullptr;
}

// The identifier that a section of the task file stores a task under: its name, a decimal
// number of 32 bits written as "%ld" writes it (digits only, no leading zero). A task is read,
// changed, deleted and run by this name, so it also is the identifier of the task read from the
// section, whatever its "id" key holds. False for any other name: no operation can reach such a
// section.
bool SectionId(std::string_view name, int32_t &id) {
  if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  id = static_cast<int32_t>(value);
  return true;
}

// The identifier a new task gets: the first free one after the smallest, 1 when the smallest is
// 2 or more or there is no task. -1 when the task file cannot be read.
long AllocateId() {
  const char *source = WriteSource();
  if (source == nullptr) return 1;
  std::string text;
  if (!ReadWholeFile(source, text)) {
    QLIBI_LOG("%s:%d Read [%s] failed. %m", source);
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  std::vector<long> ids;
  for (const Section &s : ParseSections(text)) {
    int32_t id = 0;
    if (SectionId(s.name, id) && id > 0) ids.push_back(id);
  }
  if (ids.empty()) return 1;
  std::sort(ids.begin(), ids.end());
  if (ids.front() >= 2) return 1;
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    if (ids[i + 1] - ids[i] > 1) return ids[i] + 1;
  }
  return ids.back() >= INT32_MAX ? -1 : ids.back() + 1;
}

// A temporary file of this process for a write, created exclusively (never through a link that
// someone left at the name), holding `content`.
bool MakeTemp(const std::string &path, const std::string &content, const char *source) {
  unlink(path.c_str());
  hmx::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTaskFileMode));
  bool ok = fd.valid();
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    if (source != nullptr) {
      QLIBI_LOG("%s:%d Copy sched conf failed. [%s] -> [%s] [0x%04X %s:%d]", source, path.c_str(),
                QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
    } else {
      QLIBI_LOG("%s:%d QLIBCFileTouch [%s] failed. [0x%04X %s:%d]", path.c_str(), QLIBCErrorGet(),
                QLIBCErrorFileGet(), QLIBCErrorLineGet());
    }
  }
  return ok;
}

// Removes the temporary file of a write when it goes.
struct TempFile {
  std::string path;
  ~TempFile() { unlink(path.c_str()); }
};

// Writes the task under its identifier (task null: deletes the section of `id`) into a
// temporary copy of the task file, then replaces the persistent file and the working copy with
// it. 1 written, 0 (delete only) no such task, -1 failure.
int WriteTask(const ZOVA_SCHED_TASK *task, long id) {
  char section[32];
  snprintf(section, sizeof section, "%ld", id);
  TempFile temp{std::string(kTempBase) + "." + std::to_string(getpid())};
  const char *source = WriteSource();
  std::string content;
  if (source != nullptr && !ReadWholeFile(source, content)) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    QLIBI_LOG("%s:%d Copy sched conf failed. [%s] -> [%s] [0x%04X %s:%d]", source,
              temp.path.c_str(), QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  if (task == nullptr && source == nullptr) return 0;
  if (!MakeTemp(temp.path, content, source)) return -1;
  if (task != nullptr) {
    hmx::SzHashOwner hash(kHashSize);
    if (!hash || !TaskToHash(task, hash.addr())) {
      LogError("Init hash from task failed.");
      return -1;
    }
    int rc = QLIBCFileSetSection(temp.path.c_str(), section, nullptr, hash.get(), nullptr);
    if (rc < 0) {
      QLIBI_LOG("%s:%d Save section [%s] to [%s] failed. [0x%04X %s:%d]", section,
                temp.path.c_str(), QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      return -1;
    }
    if (rc == 0 && QLIBCFileAddSection(temp.path.c_str(), section, hash.get(), nullptr) < 0) {
      QLIBI_LOG("%s:%d Add section [%s] to [%s] failed. [0x%04X %s:%d]", section, temp.path.c_str(),
                QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      return -1;
    }
  } else {
    int rc = QLIBCFileRemoveSection(temp.path.c_str(), section);
    if (rc < 0) {
      QLIBI_LOG("%s:%d QLIBCFileRemoveSection [%s] from [%s] failed.[0x%04X %s:%d]", section,
                temp.path.c_str(), QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      return -1;
    }
    if (rc == 0) return 0;
  }
  std::string written;
  if (!ReadWholeFile(temp.path.c_str(), written)) {
    QLIBI_ERR(ERR_READ_FAILED);
    LogError("Read the written task file failed.");
    return -1;
  }
  for (const char *dest : {kTaskFile, kWorkingCopy}) {
    if (hmx::ReplaceFile(dest, written, hmx::NewFile{kTaskFileMode}) != 0) {
      QLIBI_LOG("%s:%d Copy sched conf failed. [%s] -> [%s] [0x%04X %s:%d]", temp.path.c_str(),
                dest, QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      return -1;
    }
  }
  return 1;
}

// The crontab line of one task (with its line feed), or false when it gets none: a task that is
// not enabled, or one whose schedule cron cannot read (that would make cron refuse the whole
// crontab), which is logged.
bool TaskLine(const ZOVA_SCHED_TASK *t, std::string &line) {
  if (t->state != ZOVA_SCHED_STATE_ENABLED) return false;
  bool valid = t->runMin <= kLastMinute && t->runHour <= kLastHour;
  std::string days;
  char buf[64];
  switch (t->type) {
    case ZOVA_SCHED_TYPE_ONCE:
    case ZOVA_SCHED_TYPE_YEARLY:
      valid = valid && t->startDay >= 1 && t->startDay <= 31 && t->startMonth >= 1 &&
              t->startMonth <= 12;
      snprintf(buf, sizeof buf, "%u\t%u\t*\t", t->startDay, t->startMonth);
      days = buf;
      break;
    case ZOVA_SCHED_TYPE_WEEKLY: {
      std::string list;
      for (unsigned d = 0; d < kDaysInWeek; ++d) {
        if (!WeekHasDay(t, d)) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(d);
      }
      valid = valid && !list.empty();
      days = "*\t*\t" + list + "\t";
      break;
    }
    case ZOVA_SCHED_TYPE_MONTHLY:
      valid = valid && t->startDay >= 1 && t->startDay <= 31;
      snprintf(buf, sizeof buf, "%u\t*\t*\t", t->startDay);
      days = buf;
      break;
    case ZOVA_SCHED_TYPE_DAILY:
      days = "*\t*\t*\t";
      break;
    default:
      valid = false;
      break;
  }
  if (!valid) {
    QLIBI_LOG("%s:%d Task [%ld] has a schedule cron cannot read; it gets no crontab line.",
              static_cast<long>(t->id));
    return false;
  }
  if (t->repeatHour == 0) {
    snprintf(buf, sizeof buf, "%u\t%u\t", t->runMin, t->runHour);
    line = buf;
  } else {
    // The run hour and every repeat hour after it up to the last work hour (hours end at 23).
    const uint32_t last = std::min(std::max(t->runHour, t->lastWorkHour), kLastHour);
    std::string hours;
    for (uint64_t h = t->runHour; h <= last; h += t->repeatHour) {
      if (!hours.empty()) hours += ',';
      hours += std::to_string(h);
    }
    line = std::to_string(t->runMin) + "\t" + hours + "\t";
  }
  snprintf(buf, sizeof buf, "root\t%s --run id=%ld\n", kTaskRunner, static_cast<long>(t->id));
  line += days;
  line += buf;
  return true;
}

// ---- The operation slots -----------------------------------------------------------------------

int GetDefault(ZOVA_SCHED_TASK *task) {
  long id = AllocateId();
  if (id < 0) return -1;
  char name[64];
  snprintf(name, sizeof name, "Task %ld", id);
  return ScheduleDefaults(task, name);
}

int GetById(int32_t id, ZOVA_SCHED_TASK *task) {
  task->state = ZOVA_SCHED_STATE_NOT_EXISTED;
  task->backend = ZOVA_SCHED_BACKEND_SCHEDULE;
  // A missing working copy (or a link to nothing) holds no task; one that is there but cannot be
  // read (a link loop, a folder) fails below, as it fails a listing.
  struct stat st {};
  if (stat(kWorkingCopy, &st) != 0 && errno == ENOENT) return 0;
  char section[32];
  snprintf(section, sizeof section, "%ld", static_cast<long>(id));
  hmx::SzHashOwner hash(kHashSize);
  if (!hash) return -1;
  int keys = QLIBCFileGetSection(kWorkingCopy, section, hash.addr());
  if (keys < 0) {
    QLIBI_LOG("%s:%d Get section [%s] from [%s] failed. [0x%04X %s:%d]", section, kWorkingCopy,
              QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  if (keys == 0) return 0;
  if (!FillTask(HashSource(hash.get()), task)) {
    LogError("Init task from hash failed.");
    return -1;
  }
  task->id = id;  // the section's name, whatever its "id" key holds
  task->backend = ZOVA_SCHED_BACKEND_SCHEDULE;
  if (ZOVASchedTaskNextTrigger(task) != 0) return -1;
  return 1;
}

// Reads every task section of the working copy: each goes into the record that `record(name)`
// gives (null: out of memory, the reading ends with -1); a section that cannot be converted or
// has no next trigger time is logged and passed to `drop`, every other one to `keep`, with its
// backend set. The number kept, or -1. A missing working copy has no tasks.
template <typename Record, typename Keep, typename Drop>
int ReadTasks(Record record, Keep keep, Drop drop) {
  std::string text;
  if (!ReadWholeFile(kWorkingCopy, text)) {
    if (errno == ENOENT) return 0;
    QLIBI_LOG("%s:%d Read [%s] failed. %m", kWorkingCopy);
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  const std::vector<Section> sections = ParseSections(text);
  if (sections.empty()) return 0;
  // One moment for every task of the listing.
  ZOVA_SCHED_DATE now{};
  if (ZOVASchedDateNow(&now) != 0) {
    LogError("get date failed.");
    return -1;
  }
  int count = 0;
  for (const Section &s : sections) {
    int32_t id = 0;
    if (!SectionId(s.name, id)) {
      QLIBI_LOG("%s:%d Section [%.*s] of [%s] is not named by a task id; skipped.",
                static_cast<int>(s.name.size()), s.name.data(), kWorkingCopy);
      continue;
    }
    ZOVA_SCHED_TASK *task = record(s.name);
    if (task == nullptr) {
      QLIBI_LOG("%s:%d malloc ZOVA_SCHED_TASK failed. key:[%.*s]", static_cast<int>(s.name.size()),
                s.name.data());
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    task->state = ZOVA_SCHED_STATE_DISABLED;  // a name out of its list leaves these
    task->type = ZOVA_SCHED_TYPE_ONCE;
    task->szNextTriggerTime[0] = '\0';
    task->pNext = nullptr;
    if (!FillTask(SectionSource(s), task)) {
      LogError("Init task from hash failed.");
      drop(task);
      continue;
    }
    if (task->id != id) {
      QLIBI_LOG("%s:%d Task [%ld] is stored with id=%ld; it keeps the id of its section.",
                static_cast<long>(id), static_cast<long>(task->id));
      task->id = id;
    }
    if (NextTriggerAt(task, now) != 0) {
      QLIBI_LOG("%s:%d Failed to obtain next trigger time. id:[%ld]. [0x%04X %s:%d]",
                static_cast<long>(task->id), QLIBCErrorGet(), QLIBCErrorFileGet(),
                QLIBCErrorLineGet());
      drop(task);
      continue;
    }
    task->backend = ZOVA_SCHED_BACKEND_SCHEDULE;
    if (keep(task)) ++count;
  }
  return count;
}

int List(ZOVA_SCHED_TASK **list, TaskFilter filter, void *ctx) {
  ZOVA_SCHED_TASK *collected = nullptr;
  int count = ReadTasks(
      // Every field of a listed record is written (texts up to their terminating zero), so it is
      // not cleared first: of its 35 KB only the pages that hold a field's start are touched.
      [](std::string_view) {
        return static_cast<ZOVA_SCHED_TASK *>(malloc(sizeof(ZOVA_SCHED_TASK)));
      },
      [&](ZOVA_SCHED_TASK *task) {
        if (filter != nullptr && filter(task, ctx) == 0) {
          free(task);
          return false;
        }
        task->pNext = collected;  // each new record in front
        collected = task;
        return true;
      },
      [](ZOVA_SCHED_TASK *task) { free(task); });
  if (count < 0) {
    ZOVASchedTaskListFree(collected);
    return -1;
  }
  AppendList(list, collected);
  return count;
}

int Sync() {
  std::string lines;
  if (!CrontabTaskLines(lines)) return -1;
  hmx::Rewrite rw(ERR_WRITE_FAILED);
  switch (rw.OpenTarget(kCrontab)) {
    case hmx::Rewrite::Open::kOk:
      break;
    case hmx::Rewrite::Open::kMissing:
    case hmx::Rewrite::Open::kOpenFailed:
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    case hmx::Rewrite::Open::kFailed:
      return -1;
  }
  if (rw.CreateTemp() < 0) return -1;
  std::string_view line;
  bool lastTerminated = true;
  while (rw.NextLine(line)) {
    if (line.find(kTaskRunner) != std::string_view::npos) continue;
    if (!rw.Write(line)) return -1;
    lastTerminated = !line.empty() && line.back() == '\n';
  }
  if (rw.ReadFailed()) return -1;
  // The task lines start on a line of their own.
  if (!lastTerminated && !rw.Write("\n")) return -1;
  if (!rw.Write(lines) || rw.Commit() != 0) return -1;
  if (QLIBCFileExist(kCrondPidFile) == 1 && ZOVACrondHup() != 0) {
    QLIBI_LOG("%s:%d Failed to hup crond.");
  }
  return 0;
}

// After a change of the task file: the crontab follows.
int SyncAfterChange() {
  if (Sync() != 0) {
    LogError("sync crontab failed.");
    return -1;
  }
  return 0;
}

int Create(ZOVA_SCHED_TASK *task) {
  const long id = AllocateId();
  if (id < 0) {
    LogError("set task failed. [-1]");
    return -1;
  }
  if (task->szName[0] == '\0') snprintf(task->szName, sizeof task->szName, "Task %ld", id);
  task->id = static_cast<int32_t>(id);
  if (WriteTask(task, id) != 1) {
    QLIBI_LOG("%s:%d set task failed. [%ld] [0x%04X %s:%d]", id, QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    task->id = -1;  // nothing was stored: the task is still new
    return -1;
  }
  return SyncAfterChange();
}

int Edit(ZOVA_SCHED_TASK *task) {
  if (WriteTask(task, task->id) != 1) {
    QLIBI_LOG("%s:%d set task failed. [%ld] [0x%04X %s:%d]", static_cast<long>(task->id),
              QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  return SyncAfterChange();
}

int Delete(int32_t id) {
  int rc = WriteTask(nullptr, id);
  if (rc < 0) {
    QLIBI_LOG("%s:%d set task failed. [%ld] [0x%04X %s:%d]", static_cast<long>(id), QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  if (rc == 0) return 0;
  return SyncAfterChange() == 0 ? 1 : -1;
}

int Run(const ZOVA_SCHED_TASK *task, int *status, char *comment, int cbComment) {
  hmx::RunResult r = hmx::RunShell(task->szCmd);
  RunStatus(RunOutcome{r.started, r.exitCode, r.signal}, status, comment, cbComment);
  return 0;
}

}  // namespace

int ScheduleDefaults(ZOVA_SCHED_TASK *task, const char *name) {
  const struct {
    const char *key;
    const char *value;
  } defaults[] = {
      {"id", "-1"},        {"name", name},       {"run hour", "0"},  {"run min", "0"},
      {"start year", "0"}, {"start month", "0"}, {"start day", "0"}, {"app", ""},
      {"app name", ""},    {"action", ""},       {"cmd", ""},        {"state", "enabled"},
      {"type", "daily"},
  };
  hmx::SzHashOwner hash(kHashSize);
  if (!hash) return -1;
  for (const auto &d : defaults) {
    if (QLIBCSzHashSetValue(hash.addr(), d.key, d.value) < 0) return -1;
  }
  if (!FillTask(HashSource(hash.get()), task)) return -1;
  return ZOVASchedTaskNextTrigger(task);
}

bool CrontabTaskLines(std::string &lines) {
  // The tasks are read one after another into one record; what a crontab line needs is kept.
  struct Entry {
    int32_t id;
    std::string line;  // empty: the task has none
  };
  std::vector<Entry> tasks;
  std::unique_ptr<ZOVA_SCHED_TASK, decltype(&free)> scratch(
      static_cast<ZOVA_SCHED_TASK *>(malloc(sizeof(ZOVA_SCHED_TASK))), &free);
  if (!scratch) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    LogError("get task list failed.");
    return false;
  }
  std::string line;
  int count = ReadTasks([&](std::string_view) { return scratch.get(); },
                        [&](ZOVA_SCHED_TASK *task) {
                          tasks.push_back(Entry{task->id, TaskLine(task, line) ? line : ""});
                          return true;
                        },
                        [](ZOVA_SCHED_TASK *) {});
  if (count < 0) {
    LogError("get task list failed.");
    return false;
  }
  // The tasks in the order of a listing (each new one in front), sorted by identifier with equal
  // identifiers keeping that order.
  std::reverse(tasks.begin(), tasks.end());
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Entry &a, const Entry &b) { return a.id < b.id; });
  for (const Entry &t : tasks) lines += t.line;
  return true;
}

int ZovaScheduleInit(Backend *backend, const char *name) {
  if (!BackendNameIs(name, kName)) return -1;
  // Every identifier can be an ordinary task's: no identifier test.
  *backend = Backend{backend->id, kName,   Sync,    Create, Edit, Delete,
                     GetDefault,  nullptr, GetById, Run,    List};
  return 0;
}

}  // namespace zovasched
