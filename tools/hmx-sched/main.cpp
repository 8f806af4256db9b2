// hmx-sched: the appliance's scheduled tasks as the task scheduler library sees them, for a
// firmware engineer: the list, one task's every field, the task lines of the crontab, and a
// task's next trigger time as of a chosen moment.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hmx/one_line.h"
#include "hmx/stdout_flush.h"
#include "qlibc/error.h"
#include "qlibc/log.h"
#include "zovasched/zovasched.h"

namespace {

constexpr const char kUsage[] =
    "usage: hmx-sched [--json] [--verbose] COMMAND [ARG...]\n"
    "Shows the appliance's scheduled tasks as the task scheduler library reads them: the\n"
    "ordinary tasks of \"/tmp/scheduled_tasks\" (the working copy of\n"
    "\"/usr/zova/etc/scheduled_tasks\") and the power-on and power-off times of\n"
    "\"/etc/power_sched.conf\". Nothing is written.\n"
    "Commands:\n"
    "  list                       one line per task: id, backend, name, type, state, schedule,\n"
    "                             next trigger time, command\n"
    "  show ID                    every field of the task\n"
    "  crontab                    the task lines that the crontab rebuild would write now\n"
    "  next ID [--at 'YYYY-MM-DD HH:MM']\n"
    "                             the task's next trigger time as of now or of that moment\n"
    "                             (local time)\n"
    "Options:\n"
    "  --json      list and show print JSON (an array of tasks, one task)\n"
    "  --verbose   also print the library's messages (otherwise only in the system log)\n"
    "  --help      this text\n"
    "Exit status: 0 done; 1 a file or task could not be read or the output not written (the\n"
    "reason on stderr); 2 usage error; 3 no task has that id.\n";

// Exit statuses that kUsage documents; main returns kExitFailed whenever an exception escapes Main
// or output cannot be flushed.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoTask = 3;

// Lets a loaded task be freed by the library on every return path of Load, Show and Next.
struct TaskDeleter {
  void operator()(ZOVA_SCHED_TASK *t) const { ZOVASchedTaskFree(t); }
};
using TaskPtr = std::unique_ptr<ZOVA_SCHED_TASK, TaskDeleter>;
// Frees the whole list on every return of List, including the failure returns; a null head is
// passed to the free call as well.
struct ListOwner {
  ZOVA_SCHED_TASK *head = nullptr;
  ~ListOwner() { ZOVASchedTaskListFree(head); }
};

int Usage(const char *message) {
  fprintf(stderr, "hmx-sched: %s\nTry 'hmx-sched --help'.\n", message);
  return kExitUsage;
}

// Adds the core library's error state, its code as four hex digits and the place it was set, with
// "-" when no file is recorded.
int Failed(const char *what) {
  fprintf(stderr, "hmx-sched: %s (error 0x%04X at %s:%d)\n", what, QLIBCErrorGet(),
          QLIBCErrorFileGet() != nullptr ? QLIBCErrorFileGet() : "-", QLIBCErrorLineGet());
  return kExitFailed;
}

// The library's line feeds are stripped so that each message ends with exactly the one this
// prints.
void PrintLibraryMessage(int, const char *message, void *) {
  std::string_view m(message);
  while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  fprintf(stderr, "hmx-sched: [library] %.*s\n", static_cast<int>(m.size()), m.data());
}

const char *BackendName(int32_t backend) {
  switch (backend) {
    case ZOVA_SCHED_BACKEND_SCHEDULE:
      return "zovaschedule";
    case ZOVA_SCHED_BACKEND_AUTOPOWER:
      return "zovaautopower";
    default:
      return "none";
  }
}

std::string Field(const ZOVA_SCHED_TASK *t, const char *key) {
  // The buffer is one byte longer than the command field; a result of 0 or less gives an empty
  // string.
  std::vector<char> buf(sizeof(t->szCmd) + 1);
  int n = ZOVASchedTaskFieldGet(t, key, buf.data(), static_cast<int>(buf.size()));
  return n > 0 ? std::string(buf.data()) : std::string();
}

using hmx::OneLine;

// The schedule in words: "daily 03:15", "weekly Mon,Fri 08:00", "monthly day 31 05:15",
// "yearly 02-29 00:00", "once 2025-06-11 07:45", with " every 4h to 17" for a repeat.
std::string Schedule(const ZOVA_SCHED_TASK *t) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  char time[16];
  snprintf(time, sizeof time, "%02u:%02u", t->runHour, t->runMin);
  char buf[96];
  std::string s;
  switch (t->type) {
    case ZOVA_SCHED_TYPE_DAILY:
      s = std::string("daily ") + time;
      break;
    case ZOVA_SCHED_TYPE_WEEKLY: {
      std::string days;
      for (int d = 0; d < 7; ++d) {
        // szWeek holds one character per day, starting on Sunday; any character other than '0'
        // marks a day, and positions past its end count as off. E.g. "0100010" gives "Mon,Fri".
        if (static_cast<size_t>(d) < strnlen(t->szWeek, sizeof t->szWeek) && t->szWeek[d] != '0') {
          days += std::string(days.empty() ? "" : ",") + kDays[d];
        }
      }
      s = "weekly " + (days.empty() ? std::string("(no day)") : days) + " " + time;
      break;
    }
    case ZOVA_SCHED_TYPE_MONTHLY:
      snprintf(buf, sizeof buf, "monthly day %u %s", t->startDay, time);
      s = buf;
      break;
    case ZOVA_SCHED_TYPE_YEARLY:
      snprintf(buf, sizeof buf, "yearly %02u-%02u %s", t->startMonth, t->startDay, time);
      s = buf;
      break;
    case ZOVA_SCHED_TYPE_ONCE:
      snprintf(buf, sizeof buf, "once %04u-%02u-%02u %s", t->startYear, t->startMonth, t->startDay,
               time);
      s = buf;
      break;
    default:
      snprintf(buf, sizeof buf, "type %d %s", static_cast<int>(t->type), time);
      s = buf;
      break;
  }
  // E.g. repeatHour 4 and lastWorkHour 17 append " every 4h to 17"; a zero repeat adds nothing.
  if (t->repeatHour != 0) {
    snprintf(buf, sizeof buf, " every %uh to %u", t->repeatHour, t->lastWorkHour);
    s += buf;
  }
  return s;
}

// What the task runs: its command, or for a power task its "app args".
std::string Command(const ZOVA_SCHED_TASK *t) {
  return t->backend == ZOVA_SCHED_BACKEND_AUTOPOWER ? std::string(t->szAppArgs)
                                                    : std::string(t->szCmd);
}

// Every field of a task with its type: numbers as numbers, the rest as text.
nlohmann::ordered_json TaskJson(const ZOVA_SCHED_TASK *t) {
  nlohmann::ordered_json j;
  // The key list ends at the first null key.
  for (int i = 0; const char *key = ZOVASchedTaskFieldKey(i); ++i) {
    const std::string value = Field(t, key);
    if (ZOVASchedTaskFieldType(key) == ZOVA_SCHED_FIELD_NUMBER) {
      // An empty or non-numeric value makes std::stoll throw, which main reports with exit status
      // 1.
      j[key] = std::stoll(value);
    } else {
      j[key] = value;
    }
  }
  j["backend name"] = BackendName(t->backend);
  j["schedule"] = Schedule(t);
  return j;
}

// Indents by 2 and keeps non-ASCII characters as UTF-8 instead of escaping them.
std::string Dump(const nlohmann::ordered_json &j) {
  // Bytes that are not UTF-8 (a name, a command) are shown as U+FFFD instead of failing.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

int List(bool json) {
  ListOwner list;
  if (ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_NONE, nullptr, nullptr) < 0) {
    return Failed("cannot list the tasks");
  }
  // Sorting is skipped for an empty list, which prints just the header or "[]".
  if (list.head != nullptr && ZOVASchedTaskListSort(&list.head, "id", 1) != 0) {
    return Failed("cannot sort the tasks");
  }
  if (json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const ZOVA_SCHED_TASK *t = list.head; t != nullptr; t = t->pNext) {
      all.push_back(TaskJson(t));
    }
    printf("%s\n", Dump(all).c_str());
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "BACKEND", "NAME", "TYPE", "STATE", "SCHEDULE", "NEXT", "COMMAND"}};
  for (const ZOVA_SCHED_TASK *t = list.head; t != nullptr; t = t->pNext) {
    rows.push_back({std::to_string(t->id), BackendName(t->backend), OneLine(t->szName),
                    Field(t, "type"), Field(t, "state"), Schedule(t),
                    std::string(t->szNextTriggerTime), OneLine(Command(t))});
  }
  // Widths cover every column except the last, which is never padded, so no line ends in blanks.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t c = 0; c + 1 < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the column's width plus two blanks, e.g. "ID" in a width-2 column is followed by 2
      // blanks.
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
  return 0;
}

// A task identifier: a whole decimal number of 32 bits, digits only (no blanks or sign).
bool ParseId(const char *text, int32_t &id) {
  char *end = nullptr;
  errno = 0;
  // strtoll would accept leading blanks and a sign, so the first character must be a digit; an
  // empty text fails here too.
  if (*text < '0' || *text > '9') return false;
  long long v = strtoll(text, &end, 10);
  // Trailing characters, an overflow of long long, or a value above INT32_MAX (e.g. "2147483648")
  // are rejected.
  if (*end != '\0' || errno != 0 || v > INT32_MAX) return false;
  id = static_cast<int32_t>(v);
  return true;
}

// Loads a task: 0, or the exit status of the failure (printed).
int Load(const char *idText, TaskPtr &task) {
  int32_t id = 0;
  if (!ParseId(idText, id) || id < 0) return Usage("ID must be a task identifier (0 or more)");
  task.reset(ZOVASchedTaskAlloc());
  if (!task) return Failed("cannot make a task record");
  if (ZOVASchedTaskLoad(id, task.get()) != 0) {
    // Only the not-found error of the core library gives status 3; any other load failure gives 1.
    if (QLIBCErrorGet() == ERR_NOT_FOUND) {
      fprintf(stderr, "hmx-sched: no task has the id %s\n", idText);
      return kExitNoTask;
    }
    return Failed("cannot read the task");
  }
  return 0;
}

int Show(const char *idText, bool json) {
  TaskPtr task;
  if (int rc = Load(idText, task); rc != 0) return rc;
  if (json) {
    printf("%s\n", Dump(TaskJson(task.get())).c_str());
    return 0;
  }
  printf("%-24s %s\n", "backend name", BackendName(task->backend));
  for (int i = 0; const char *key = ZOVASchedTaskFieldKey(i); ++i) {
    printf("%-24s %s\n", key, OneLine(Field(task.get(), key)).c_str());
  }
  printf("%-24s %s\n", "schedule", Schedule(task.get()).c_str());
  return 0;
}

int Crontab() {
  char *lines = nullptr;
  if (ZOVASchedCrontabTaskLines(&lines) != 0) return Failed("cannot build the crontab lines");
  // The text is printed as the library built it, with no line feed added.
  fputs(lines, stdout);
  free(lines);
  return 0;
}

// "YYYY-MM-DD HH:MM" with a real date and time.
bool ParseMoment(const char *text, ZOVA_SCHED_DATE &date) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0;
  int used = 0;
  // The length check and %n together require all 16 characters in exact form: "2025-6-11 07:45"
  // has 15 and fails, and nothing may follow the minutes.
  if (std::strlen(text) != 16 ||
      sscanf(text, "%4u-%2u-%2u %2u:%2u%n", &y, &mo, &d, &h, &mi, &used) != 5 || used != 16 ||
      mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || y < 1900) {
    return false;
  }
  date = ZOVA_SCHED_DATE{y, mo, d, 0, h, mi};
  ZOVA_SCHED_DATE check = date;
  // Normalization moves a date past the month's end into another day or month, e.g. 2025-04-31
  // into May, so the comparison after it rejects that date.
  if (ZOVASchedDateNormalize(&check) != 0) return false;
  return check.day == d && check.month == mo;  // no 31 April
}

int Next(const char *idText, const char *at) {
  TaskPtr task;
  if (int rc = Load(idText, task); rc != 0) return rc;
  // Without --at the trigger time stored with the task is printed as loaded; with --at the library
  // recomputes it in the task before printing.
  if (at != nullptr) {
    ZOVA_SCHED_DATE now{};
    if (!ParseMoment(at, now)) return Usage("--at needs a moment 'YYYY-MM-DD HH:MM'");
    if (ZOVASchedTaskNextTriggerAt(task.get(), &now) != 0) {
      return Failed("cannot compute the next trigger time");
    }
  }
  printf("%s\n", task->szNextTriggerTime);
  return 0;
}

int Main(int argc, char **argv) {
  bool json = false;
  bool verbose = false;
  const char *at = nullptr;
  // Options may stand before or after the command and its arguments.
  std::vector<const char *> words;
  // The options are collected first; the command is checked only after the whole line is read, so
  // --help wins over any other error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--at") {
      if (i + 1 >= argc) return Usage("--at needs a moment 'YYYY-MM-DD HH:MM'");
      at = argv[++i];
    } else if (a.rfind("--at=", 0) == 0) {
      at = argv[i] + 5;
    } else if (a == "--") {
      // After "--" every argument is a word, even one starting with '-'.
      for (++i; i < argc; ++i) words.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option '" + std::string(a) + "'").c_str());
    } else {
      words.push_back(argv[i]);
    }
  }
  if (words.empty()) return Usage("a command is needed");
  // The sink is set before any command runs, so the messages of the load or list call are shown as
  // well.
  if (verbose) QLIBISetLogSink(PrintLibraryMessage, nullptr);
  const std::string_view command = words[0];
  const size_t extra = words.size() - 1;
  // The --at check comes before command dispatch, so "list --at X" is a usage error rather than
  // being ignored.
  if (at != nullptr && command != "next") return Usage("--at belongs to next");
  if (command == "list" && extra == 0) return List(json);
  if (command == "show" && extra == 1) return Show(words[1], json);
  if (command == "crontab" && extra == 0) return Crontab();
  if (command == "next" && extra == 1) return Next(words[1], at);
  // A known command with the wrong number of words gets its own message instead of "unknown
  // command".
  if (command == "list" || command == "show" || command == "crontab" || command == "next") {
    return Usage("wrong number of arguments");
  }
  return Usage("unknown command");
}

}  // namespace

int main(int argc, char **argv) {
  // Stays kExitFailed when Main throws, so an exception ends with status 1.
  int status = kExitFailed;
  try {
    status = Main(argc, argv);
  } catch (const std::exception &e) {
    fprintf(stderr, "hmx-sched: %s\n", e.what());
  }
  // What was printed must have reached its reader (a full disk, a closed pipe).
  if (!hmx::StdoutFlushed("hmx-sched: cannot write the output")) return kExitFailed;
  // An earlier status, including one from a usage error, is returned only when the flush
  // succeeded.
  return status;
}
