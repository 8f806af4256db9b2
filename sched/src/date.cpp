// Calendar dates, the next trigger time of a task, and the task list's sort and release.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "sched_internal.h"

namespace zovasched {
namespace {
// Source tag passed to hmx::BoundaryVoid by the sort.
constexpr const char kSrc[] = "date";
// Written as the next trigger time when no run will come.
constexpr char kNotAvailable[] = "N/A";
// Cap on the number of run times that RunTimes returns for one day.
constexpr size_t kMaxRunTimes = 32;
// Limits that keep every field within the calendar conversion's int fields.
constexpr uint32_t kMaxYear = 1000000;
constexpr uint32_t kMaxField = 1000000;

// Converts the 1900-based year and 0-based month of struct tm back to a full year and months 1 to
// 12; the weekday comes from tm_wday.
void FromTm(const struct tm &tm, ZOVA_SCHED_DATE *date) {
  date->year = static_cast<uint32_t>(tm.tm_year + 1900);
  date->month = static_cast<uint32_t>(tm.tm_mon + 1);
  date->day = static_cast<uint32_t>(tm.tm_mday);
  date->weekday = static_cast<uint32_t>(tm.tm_wday);
  date->hour = static_cast<uint32_t>(tm.tm_hour);
  date->minute = static_cast<uint32_t>(tm.tm_min);
}

// mktime rolls fields that are out of range into a real date, for example month 13 of 2024 gives
// January 2025. tm_isdst -1 lets it choose daylight saving itself. The limits are checked first
// because the unsigned fields are cast to int.
int Normalize(ZOVA_SCHED_DATE *date) {
  if (date->year > kMaxYear || date->month > kMaxField || date->day > kMaxField ||
      date->hour > kMaxField || date->minute > kMaxField) {
    // Set so that the %m in the log message reports an overflow.
    errno = EOVERFLOW;
    QLIBI_LOG("%s:%d localtime failed. %m");
    QLIBI_ERR(ERR_EXEC_FAILED);
    return -1;
  }
  struct tm tm {};
  tm.tm_year = static_cast<int>(date->year) - 1900;
  tm.tm_mon = static_cast<int>(date->month) - 1;
  tm.tm_mday = static_cast<int>(date->day);
  tm.tm_hour = static_cast<int>(date->hour);
  tm.tm_min = static_cast<int>(date->minute);
  tm.tm_isdst = -1;
  // mktime can return -1 for a valid time, so only a changed errno counts as failure.
  errno = 0;
  if (mktime(&tm) == static_cast<time_t>(-1) && errno != 0) {
    QLIBI_LOG("%s:%d localtime failed. %m");
    QLIBI_ERR(ERR_EXEC_FAILED);
    return -1;
  }
  FromTm(tm, date);
  return 0;
}

// Only year, month and day are compared; hour, minute and weekday are ignored.
int CompareDates(const ZOVA_SCHED_DATE &a, const ZOVA_SCHED_DATE &b) {
  if (a.year != b.year) return a.year < b.year ? -1 : 1;
  if (a.month != b.month) return a.month < b.month ? -1 : 1;
  if (a.day != b.day) return a.day < b.day ? -1 : 1;
  return 0;
}

// The date comes from d, the time from the separate arguments. Example: 2025-03-07 with 9 and 5
// gives "2025-03-07 09:05".
void WriteTrigger(ZOVA_SCHED_TASK *task, const ZOVA_SCHED_DATE &d, uint32_t hour, uint32_t minute) {
  snprintf(task->szNextTriggerTime, sizeof task->szNextTriggerTime, "%04u-%02u-%02u %02u:%02u",
           d.year, d.month, d.day, hour, minute);
}

// The run times of a day as hour * 100 + minute: the run hour, then every repeat hour up to the
// last work hour (at most 32 times, none after hour 23).
std::vector<uint32_t> RunTimes(const ZOVA_SCHED_TASK *task) {
  // Example: run 8:30, repeat 4, last work hour 18 gives 830, 1230 and 1630, since 20 is past 18.
  // The times ascend, which NextTriggerAt relies on. The loop counter is 64 bits, so adding the
  // repeat hours cannot wrap.
  std::vector<uint32_t> times;
  times.push_back(task->runHour * 100 + task->runMin);
  if (task->repeatHour == 0) return times;
  // The limit is at least the run hour and at most kLastHour.
  const uint32_t last = std::min(std::max(task->runHour, task->lastWorkHour), kLastHour);
  for (uint64_t h = uint64_t{task->runHour} + task->repeatHour;
       h <= last && times.size() < kMaxRunTimes; h += task->repeatHour) {
    times.push_back(static_cast<uint32_t>(h) * 100 + task->runMin);
  }
  return times;
}

// Leaves the next trigger time as it was.
int TriggerFailed(const ZOVA_SCHED_TASK *task) {
  QLIBI_LOG("%s:%d get trigger date failed. [%ld] [0x%04X %s:%d]", static_cast<long>(task->id),
            QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
  return -1;
}

}  // namespace

// szWeek has one character per weekday, indexed by weekday (0 Sunday). A day counts unless its
// character is '0' or lies past the end of the text.
bool WeekHasDay(const ZOVA_SCHED_TASK *task, unsigned day) {
  return day < kDaysInWeek && day < strnlen(task->szWeek, sizeof task->szWeek) &&
         task->szWeek[day] != '0';
}

// First looks for a run later on today, then for the date of the next run day. It expects now to
// be normalised, because the weekday is read.
int NextTriggerAt(ZOVA_SCHED_TASK *task, const ZOVA_SCHED_DATE &now) {
  // A run time that no day has never comes.
  if (task->runHour > kLastHour || task->runMin > kLastMinute) {
    CopyText(task->szNextTriggerTime, sizeof task->szNextTriggerTime, kNotAvailable);
    return 0;
  }
  // The task's start date, with a zero time of day.
  const ZOVA_SCHED_DATE start{task->startYear, task->startMonth, task->startDay, 0, 0, 0};
  bool today = false;
  switch (task->type) {
    case ZOVA_SCHED_TYPE_ONCE:
    case ZOVA_SCHED_TYPE_MONTHLY:
    case ZOVA_SCHED_TYPE_YEARLY: {
      // Before the start date, the first run is on the start date at the run time.
      const int cmp = CompareDates(now, start);
      if (cmp < 0) {
        WriteTrigger(task, start, task->runHour, task->runMin);
        return 0;
      }
      // On the start date itself every type in this group may still run today; after it, a once
      // task never runs today, a monthly task runs on the same day of the month and a yearly task
      // on the same month and day.
      if (cmp == 0) {
        today = true;
      } else if (task->type == ZOVA_SCHED_TYPE_MONTHLY) {
        today = now.day == start.day;
      } else if (task->type == ZOVA_SCHED_TYPE_YEARLY) {
        today = now.month == start.month && now.day == start.day;
      }
      break;
    }
    case ZOVA_SCHED_TYPE_DAILY:
      today = true;
      break;
    case ZOVA_SCHED_TYPE_WEEKLY:
      today = WeekHasDay(task, now.weekday);
      break;
    default:
      break;
  }
  if (today) {
    // The comparison is strict, so a run in the current minute counts as passed. Example: at 12:30
    // with the times 830, 1230 and 1630, the result is 16:30 today.
    const uint32_t current = now.hour * 100 + now.minute;
    for (uint32_t t : RunTimes(task)) {
      if (t > current) {
        WriteTrigger(task, now, t / 100, t % 100);
        return 0;
      }
    }
  }
  // The date of the next run day; it is normalised at noon (a time every day has) and then
  // given the run time.
  ZOVA_SCHED_DATE next = now;
  next.hour = 12;
  next.minute = 0;
  switch (task->type) {
    case ZOVA_SCHED_TYPE_DAILY:
      next.day += 1;
      break;
    case ZOVA_SCHED_TYPE_WEEKLY: {
      unsigned add = 8;
      // Finds the first marked weekday 1 to 7 days ahead; 7 is the same weekday next week.
      for (unsigned i = 1; i <= kDaysInWeek; ++i) {
        if (WeekHasDay(task, (now.weekday + i) % kDaysInWeek)) {
          add = i;
          break;
        }
      }
      next.day += add;
      break;
    }
    case ZOVA_SCHED_TYPE_MONTHLY:
      // Takes the start's day of this month if it is still ahead, otherwise of next month.
      // Normalize handles rollovers: from 2025-04-10 with start day 31, the date 2025-04-31
      // becomes 2025-05-01.
      next.day = start.day;
      if (now.day >= start.day) next.month += 1;
      break;
    case ZOVA_SCHED_TYPE_YEARLY: {
      next.month = start.month;
      next.day = start.day;
      // This year's anniversary if it is after today, otherwise next year's.
      if (CompareDates(next, now) <= 0) next.year += 1;
      break;
    }
    // A once task reaches this point only when it is past its start date, or when its start day
    // has no run left.
    default:  // once, and a type out of its list
      CopyText(task->szNextTriggerTime, sizeof task->szNextTriggerTime, kNotAvailable);
      return 0;
  }
  // Normalize also rolls month 13 or day overflow into a real date and fills in its weekday.
  if (Normalize(&next) != 0) {
    QLIBI_LOG("%s:%d date normalization failed. [0x%04X %s:%d]", QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return TriggerFailed(task);
  }
  WriteTrigger(task, next, task->runHour, task->runMin);
  return 0;
}

}  // namespace zovasched

extern "C" {

using zovasched::kSrc;

int ZOVASchedDateNow(ZOVA_SCHED_DATE *pDate) {
  if (pDate == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pDate", 0);
    return -1;
  }
  // The date comes from local time through localtime_r.
  time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) {
    QLIBI_LOG("%s:%d localtime failed. %m");
    QLIBI_ERR(ERR_EXEC_FAILED);
    return -1;
  }
  zovasched::FromTm(tm, pDate);
  return 0;
}

int ZOVASchedDateNormalize(ZOVA_SCHED_DATE *pDate) {
  if (pDate == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pDate", 0);
    return -1;
  }
  return zovasched::Normalize(pDate);
}

int ZOVASchedDateCompare(const ZOVA_SCHED_DATE *pDate1, const ZOVA_SCHED_DATE *pDate2) {
  if (pDate1 == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pDate1", 0);
    return -1;
  }
  if (pDate2 == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != pDate2", 0);
    return -1;
  }
  return zovasched::CompareDates(*pDate1, *pDate2);
}

int ZOVASchedTaskNextTrigger(ZOVA_SCHED_TASK *pTask) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTask", 0);
    return -1;
  }
  ZOVA_SCHED_DATE now{};
  if (ZOVASchedDateNow(&now) != 0) {
    QLIBI_LOG("%s:%d get date failed. [0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
    return zovasched::TriggerFailed(pTask);
  }
  // A date from localtime is already normal, so it is not normalised again.
  return zovasched::NextTriggerAt(pTask, now);
}

int ZOVASchedTaskNextTriggerAt(ZOVA_SCHED_TASK *pTask, const ZOVA_SCHED_DATE *pNow) {
  if (pTask == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pTask", 0);
    return -1;
  }
  if (pNow == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pNow", 0);
    return -1;
  }
  // A copy, so the caller's date stays untouched; normalising recomputes the weekday from the
  // date.
  ZOVA_SCHED_DATE now = *pNow;
  if (zovasched::Normalize(&now) != 0) return zovasched::TriggerFailed(pTask);
  return zovasched::NextTriggerAt(pTask, now);
}

int ZOVASchedTaskListSort(ZOVA_SCHED_TASK **ppList, const char *szKey, int fAscending) {
  // An empty list is rejected, not treated as sorted.
  if (ppList == nullptr || *ppList == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != *pTaskList", 0);
    return -1;
  }
  if (szKey == nullptr) {
    QLIBI_LOG_INVALID_ARG("NULL != szKey", 0);
    return -1;
  }
  const zovasched::Field *f = zovasched::FindField(szKey);
  if (f == nullptr) return -1;
  size_t count = 0;
  for (ZOVA_SCHED_TASK *t = *ppList; t != nullptr; t = t->pNext) ++count;
  // An array of record pointers: the records are relinked, never copied.
  auto **tasks = static_cast<ZOVA_SCHED_TASK **>(calloc(count, sizeof(ZOVA_SCHED_TASK *)));
  if (tasks == nullptr) {
    QLIBI_LOG("%s:%d calloc [%d] failed. %m", static_cast<int>(count));
    QLIBI_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  size_t i = 0;
  for (ZOVA_SCHED_TASK *t = *ppList; t != nullptr; t = t->pNext) tasks[i++] = t;
  // A stable sort puts the records in the order that swapping neighbours which compare greater
  // until no pair does gives: equal records keep their order.
  auto less = [f](const ZOVA_SCHED_TASK *a, const ZOVA_SCHED_TASK *b) {
    switch (f->kind) {
      case zovasched::Kind::kUint:
        return *zovasched::UintAt(a, *f) < *zovasched::UintAt(b, *f);
      case zovasched::Kind::kText:
      case zovasched::Kind::kCtext:
        return std::strcmp(zovasched::TextAt(a, *f), zovasched::TextAt(b, *f)) < 0;
      default:
        return *zovasched::IntAt(a, *f) < *zovasched::IntAt(b, *f);
    }
  };
  // Sorting touches only the array, so a false result from hmx::BoundaryVoid leaves the list's
  // links as they were.
  const bool sorted =
      hmx::BoundaryVoid(kSrc, __LINE__, [&] { std::stable_sort(tasks, tasks + count, less); });
  if (!sorted) {
    free(tasks);
    return -1;
  }
  ZOVA_SCHED_TASK *head = nullptr;
  // Relinked from the back: ascending keeps the sorted order, any other flag reverses it.
  for (size_t k = 0; k < count; ++k) {
    // Each record is pushed onto the front, so ascending takes the array from its end and ends
    // with tasks[0] as the head. Descending also puts equal records in reverse of their earlier
    // order.
    ZOVA_SCHED_TASK *t = fAscending == 1 ? tasks[count - 1 - k] : tasks[k];
    t->pNext = head;
    head = t;
  }
  free(tasks);
  *ppList = head;
  return 0;
}

void ZOVASchedTaskListFree(ZOVA_SCHED_TASK *pList) {
  while (pList != nullptr) {
    // The link is read before the record is freed.
    ZOVA_SCHED_TASK *next = pList->pNext;
    free(pList);
    pList = next;
  }
}

}  // extern "C"
