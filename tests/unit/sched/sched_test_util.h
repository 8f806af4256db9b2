// Helpers shared by the task scheduler's tests: owners of task records and lists, the log as one
// text, and a crontab schedule record.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "test_util.h"
#include "zovasched/zovasched.h"
#include "zovasdk/schedule.h"

namespace hmx::sched_test {

struct TaskDeleter {
  void operator()(ZOVA_SCHED_TASK *t) const { ZOVASchedTaskFree(t); }
};
using TaskPtr = std::unique_ptr<ZOVA_SCHED_TASK, TaskDeleter>;

// Owns a task list.
struct ListPtr {
  ZOVA_SCHED_TASK *head = nullptr;
  ~ListPtr() { ZOVASchedTaskListFree(head); }
  int Count() const {
    int n = 0;
    for (const ZOVA_SCHED_TASK *t = head; t != nullptr; t = t->pNext) ++n;
    return n;
  }
};

// Every captured message, one per line.
inline std::string AllLog(const hmx::test::LogCapture &log) {
  std::string all;
  for (const auto &l : log.Lines()) all += l + "\n";
  return all;
}

inline ZOVASCHEDULE Schedule(int weekdays, int first, int step, int last, int minute,
                             const char *cmd) {
  ZOVASCHEDULE s{};
  s.weekdays = weekdays;
  s.firstHour = first;
  s.hourStep = step;
  s.lastHour = last;
  s.minute = minute;
  std::snprintf(s.command, sizeof s.command, "%s", cmd);
  return s;
}

}  // namespace hmx::sched_test
