// Helpers of the steps that create scheduled tasks.
#pragma once

#include <memory>
#include <string>

#include "zovasched/zovasched.h"

namespace hmx::migration_steps {

struct TaskFree {
  void operator()(ZOVA_SCHED_TASK *task) const { ZOVASchedTaskFree(task); }
};
// Owns a task record.
using TaskPtr = std::unique_ptr<ZOVA_SCHED_TASK, TaskFree>;

// The "week" text of a weekday mask (bit 0 Sunday): seven characters "0" or "1", Sunday first.
inline std::string WeekText(int mask) {
  std::string week(7, '0');
  for (int day = 0; day < 7; ++day)
    if (mask & (1 << day)) week[day] = '1';
  return week;
}

}  // namespace hmx::migration_steps
