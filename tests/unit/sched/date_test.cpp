// Calendar dates, next trigger times and the task list's sort.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sched_internal.h"
#include "sched_test_util.h"
#include "test_util.h"
#include "zovasched/zovasched.h"

namespace {
using hmx::sched_test::TaskPtr;
using hmx::test::LogCapture;

// Dates of these tests are in UTC (a zone without daylight saving); the process's zone is its
// own, so the machine's is not touched.
class Dates : public ::testing::Test {
 protected:
  // Saves the process's TZ and switches it to UTC, then calls tzset so that the library's
  // local-time conversions use the new zone from this test on.
  void SetUp() override {
    const char *tz = getenv("TZ");
    // getenv's pointer can be invalidated by the setenv below, so the old value is copied into a
    // std::string first; an absent TZ is kept apart from an empty one by hadTz_.
    saved_ = tz != nullptr ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Puts TZ back as it was: the old text if there was one, otherwise unset, because setting it to
  // an empty string is not the same as having no TZ at all; tzset reloads the zone either way.
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

// Builds a date with weekday 0 and lets ZOVASchedDateNormalize roll the fields over and fill in
// the weekday. A failed normalization fails the calling test, but the date is still returned.
ZOVA_SCHED_DATE Date(uint32_t y, uint32_t m, uint32_t d, uint32_t h = 0, uint32_t min = 0) {
  ZOVA_SCHED_DATE date{y, m, d, 0, h, min};
  EXPECT_EQ(ZOVASchedDateNormalize(&date), 0);
  return date;
}

// Weekday 0 is Sunday here, so 4 is Thursday: 1 May 2025 and 29 Feb 2024 are both Thursdays.
TEST_F(Dates, NormalizeRollsOverAndFillsTheWeekday) {
  ZOVA_SCHED_DATE d = Date(2025, 4, 31, 10, 5);  // 31 April
  EXPECT_EQ(d.year, 2025u);
  EXPECT_EQ(d.month, 5u);
  EXPECT_EQ(d.day, 1u);
  EXPECT_EQ(d.weekday, 4u);  // a Thursday
  EXPECT_EQ(d.hour, 10u);
  EXPECT_EQ(d.minute, 5u);
  // Traced: minute 60 becomes one more hour, hour 24 plus that gives hour 25, which is one more
  // day and 01:00, and day 33 of December is 2 January of the next year.
  d = Date(2024, 12, 32, 24, 60);  // past the year's end, hour 24, minute 60
  EXPECT_EQ(d.year, 2025u);
  EXPECT_EQ(d.month, 1u);
  EXPECT_EQ(d.day, 2u);
  EXPECT_EQ(d.hour, 1u);
  EXPECT_EQ(d.minute, 0u);
  // 2023 is not a leap year, so 29 February rolls over to 1 March; in 2024 the same date stays as
  // it is.
  d = Date(2023, 2, 29);
  EXPECT_EQ(d.month, 3u);
  EXPECT_EQ(d.day, 1u);
  d = Date(2024, 2, 29);
  EXPECT_EQ(d.day, 29u);
  EXPECT_EQ(d.weekday, 4u);
  // A year this large cannot be converted, so normalization returns -1 with ERR_EXEC_FAILED;
  // LogCapture holds its message. A null date also gives -1.
  ZOVA_SCHED_DATE huge{4000000000u, 1, 1, 0, 0, 0};
  LogCapture log;
  EXPECT_EQ(ZOVASchedDateNormalize(&huge), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_EXEC_FAILED);
  EXPECT_EQ(ZOVASchedDateNormalize(nullptr), -1);
}

// Hours and minutes play no part: a and b differ only in the time and compare equal. The result is
// -1, 0 or 1, and the year is weighed before the month, so December 2024 sorts before February
// 2025.
TEST_F(Dates, CompareLooksAtTheDateOnly) {
  ZOVA_SCHED_DATE a{2025, 3, 1, 0, 23, 59};
  ZOVA_SCHED_DATE b{2025, 3, 1, 0, 0, 0};
  ZOVA_SCHED_DATE c{2025, 2, 28, 0, 0, 0};
  EXPECT_EQ(ZOVASchedDateCompare(&a, &b), 0);
  EXPECT_EQ(ZOVASchedDateCompare(&a, &c), 1);
  EXPECT_EQ(ZOVASchedDateCompare(&c, &a), -1);
  ZOVA_SCHED_DATE y{2024, 12, 31, 0, 0, 0};
  EXPECT_EQ(ZOVASchedDateCompare(&y, &c), -1);
  LogCapture log;
  // The error is cleared first, so the ERR_INVALID_ARGUMENT checked at the end can only have come
  // from the null arguments.
  QLIBCErrorSet(0);
  EXPECT_EQ(ZOVASchedDateCompare(nullptr, &a), -1);
  // Each failed check logs its condition as the source spells it, so the two pointers leave
  // different texts on the last log line.
  EXPECT_NE(log.Lines().back().find("(((void *)0) != pDate1)"), std::string::npos);
  EXPECT_EQ(ZOVASchedDateCompare(&a, nullptr), -1);
  EXPECT_NE(log.Lines().back().find("(NULL != pDate2)"), std::string::npos);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

// The process runs in UTC, so the year from gmtime_r of the time read just before the call must
// match the year ZOVASchedDateNow gives; month and weekday are only checked against their upper
// bounds.
TEST_F(Dates, NowIsTheLocalTime) {
  ZOVA_SCHED_DATE now{};
  time_t before = time(nullptr);
  ASSERT_EQ(ZOVASchedDateNow(&now), 0);
  struct tm tm {};
  gmtime_r(&before, &tm);
  EXPECT_EQ(now.year, static_cast<uint32_t>(tm.tm_year + 1900));
  EXPECT_LE(now.month, 12u);
  EXPECT_LE(now.weekday, 6u);
}

// One case of the next trigger table: a label for the trace, the task's schedule fields, the time
// it is asked at, and the expected text in the form "YYYY-MM-DD HH:MM", or "N/A" when no run is to
// come.
struct TriggerCase {
  const char *what;
  int type;
  const char *week;
  uint32_t runHour, runMin, repeat, lastWork;
  uint32_t startY, startM, startD;
  ZOVA_SCHED_DATE now;
  const char *expected;
};

TEST_F(Dates, NextTriggerTimes) {
  const int D = ZOVA_SCHED_TYPE_DAILY, W = ZOVA_SCHED_TYPE_WEEKLY, M = ZOVA_SCHED_TYPE_MONTHLY,
            Y = ZOVA_SCHED_TYPE_YEARLY, O = ZOVA_SCHED_TYPE_ONCE;
  // Worked examples. Repeating every 3 hours from 08:30 up to hour 20 gives 08:30, 11:30, 14:30,
  // 17:30 and 20:30, so 12:00 gives 14:30, 20:29 gives 20:30 and 20:31 gives 08:30 of the next
  // day. A repeat that would pass hour 23 ends with 23:00. A last work hour before the run hour
  // leaves only the run itself. Week text starts with Sunday, an all-zero week gives a date 8 days
  // on, and a short text counts only the days it holds. A monthly 31st asked on 30 April is
  // normalized to 1 May. A yearly 29 February falls on 1 March in a common year. A type outside
  // the list still returns 0 and gives "N/A".
  const TriggerCase cases[] = {
      {"daily 22:00 at 21:59", D, "1111111", 22, 0, 0, 0, 0, 0, 0, Date(2025, 6, 10, 21, 59),
       "2025-06-10 22:00"},
      {"daily 22:00 at 22:00 (equal is not later)", D, "1111111", 22, 0, 0, 0, 0, 0, 0,
       Date(2025, 6, 10, 22, 0), "2025-06-11 22:00"},
      {"repeat 3h to 20 at 12:00", D, "1111111", 8, 30, 3, 20, 0, 0, 0, Date(2025, 6, 10, 12, 0),
       "2025-06-10 14:30"},
      {"repeat 3h to 20 at 20:31", D, "1111111", 8, 30, 3, 20, 0, 0, 0, Date(2025, 6, 10, 20, 31),
       "2025-06-11 08:30"},
      {"repeat 3h to 20 at 20:29", D, "1111111", 8, 30, 3, 20, 0, 0, 0, Date(2025, 6, 10, 20, 29),
       "2025-06-10 20:30"},
      {"repeat past 23 stops at 23", D, "1111111", 20, 0, 3, 30, 0, 0, 0, Date(2025, 6, 10, 23, 30),
       "2025-06-11 20:00"},
      {"last work hour before the run hour", D, "1111111", 9, 0, 2, 5, 0, 0, 0,
       Date(2025, 6, 10, 9, 30), "2025-06-11 09:00"},
      {"daily over the year's end", D, "1111111", 1, 0, 0, 0, 0, 0, 0, Date(2025, 12, 31, 23, 0),
       "2026-01-01 01:00"},
      {"daily into a leap day", D, "1111111", 6, 0, 0, 0, 0, 0, 0, Date(2024, 2, 28, 7, 0),
       "2024-02-29 06:00"},
      // 2025-06-10 is a Tuesday.
      {"weekly all zero: 8 days", W, "0000000", 8, 0, 0, 0, 0, 0, 0, Date(2025, 6, 10, 9, 0),
       "2025-06-18 08:00"},
      {"weekly today still to come", W, "0010000", 8, 0, 0, 0, 0, 0, 0, Date(2025, 6, 10, 7, 0),
       "2025-06-10 08:00"},
      {"weekly today over: next week", W, "0010000", 8, 0, 0, 0, 0, 0, 0, Date(2025, 6, 10, 9, 0),
       "2025-06-17 08:00"},
      {"weekly Mon and Fri from Tue", W, "0100010", 8, 0, 0, 0, 0, 0, 0, Date(2025, 6, 10, 9, 0),
       "2025-06-13 08:00"},
      {"weekly Sunday over the month's end", W, "1000000", 3, 0, 0, 0, 0, 0, 0,
       Date(2025, 5, 31, 4, 0), "2025-06-01 03:00"},
      {"weekly short week text", W, "01", 8, 0, 0, 0, 0, 0, 0, Date(2025, 6, 10, 9, 0),
       "2025-06-16 08:00"},
      {"monthly 31st asked 30 April", M, "", 5, 15, 0, 0, 2025, 1, 31, Date(2025, 4, 30, 10, 0),
       "2025-05-01 05:15"},
      {"monthly on its day, time to come", M, "", 5, 15, 0, 0, 2025, 1, 10, Date(2025, 6, 10, 5, 0),
       "2025-06-10 05:15"},
      {"monthly on its day, time over", M, "", 5, 15, 0, 0, 2025, 1, 10, Date(2025, 6, 10, 6, 0),
       "2025-07-10 05:15"},
      {"monthly before its day", M, "", 5, 15, 0, 0, 2025, 1, 20, Date(2025, 6, 10, 6, 0),
       "2025-06-20 05:15"},
      {"monthly over the year's end", M, "", 0, 5, 0, 0, 2025, 1, 15, Date(2025, 12, 20, 6, 0),
       "2026-01-15 00:05"},
      {"monthly before the start date", M, "", 5, 15, 0, 0, 2026, 3, 31, Date(2025, 6, 10, 6, 0),
       "2026-03-31 05:15"},
      {"once tomorrow", O, "", 7, 45, 0, 0, 2025, 6, 11, Date(2025, 6, 10, 23, 0),
       "2025-06-11 07:45"},
      {"once yesterday", O, "", 7, 45, 0, 0, 2025, 6, 9, Date(2025, 6, 10, 1, 0), "N/A"},
      {"once today, to come", O, "", 7, 45, 0, 0, 2025, 6, 10, Date(2025, 6, 10, 7, 0),
       "2025-06-10 07:45"},
      {"once today, over", O, "", 7, 45, 0, 0, 2025, 6, 10, Date(2025, 6, 10, 8, 0), "N/A"},
      {"yearly 29 Feb asked March before a leap year", Y, "", 0, 0, 0, 0, 2020, 2, 29,
       Date(2027, 3, 1, 0, 0), "2028-02-29 00:00"},
      {"yearly 29 Feb asked March before a common year", Y, "", 0, 0, 0, 0, 2020, 2, 29,
       Date(2025, 3, 1, 0, 0), "2026-03-01 00:00"},
      {"yearly later this year", Y, "", 12, 0, 0, 0, 2020, 12, 31, Date(2025, 6, 10, 0, 0),
       "2025-12-31 12:00"},
      {"yearly on its day, over", Y, "", 12, 0, 0, 0, 2020, 6, 10, Date(2025, 6, 10, 13, 0),
       "2026-06-10 12:00"},
      {"type out of its list", 9, "", 12, 0, 0, 0, 2020, 6, 10, Date(2025, 6, 10, 13, 0), "N/A"},
  };
  // SCOPED_TRACE puts the case's label on any failure inside this pass of the loop.
  for (const TriggerCase &c : cases) {
    SCOPED_TRACE(c.what);
    TaskPtr t(zovasched::NewTask(ZOVA_SCHED_BACKEND_SCHEDULE));
    t->type = c.type;
    // szWeek holds 8 bytes, and every week text in the table has at most 7 characters, so strcpy
    // stays inside the field.
    std::strcpy(t->szWeek, c.week);
    t->runHour = c.runHour;
    t->runMin = c.runMin;
    t->repeatHour = c.repeat;
    t->lastWorkHour = c.lastWork;
    t->startYear = c.startY;
    t->startMonth = c.startM;
    t->startDay = c.startD;
    // NextTriggerAt takes the time explicitly, so each case is fixed; ZOVASchedTaskNextTrigger,
    // tested below, uses the current time.
    ASSERT_EQ(zovasched::NextTriggerAt(t.get(), c.now), 0);
    EXPECT_STREQ(t->szNextTriggerTime, c.expected);
  }
}

// A default task's next trigger from the current time is 16 characters long, the length of
// "YYYY-MM-DD HH:MM".
TEST_F(Dates, NextTriggerOfNowAndItsFailures) {
  TaskPtr t(zovasched::NewTask(ZOVA_SCHED_BACKEND_SCHEDULE));
  ASSERT_EQ(ZOVASchedTaskNextTrigger(t.get()), 0);
  EXPECT_EQ(std::strlen(t->szNextTriggerTime), 16u) << t->szNextTriggerTime;
  EXPECT_EQ(ZOVASchedTaskNextTrigger(nullptr), -1);
  // A date the calendar cannot hold fails with both messages.
  t->type = ZOVA_SCHED_TYPE_MONTHLY;
  // Start day 4000000000 cannot be normalized, so NextTriggerAt fails. It logs the normalization's
  // own message and then its caller's, which names the task id 77 in brackets, and both carry the
  // same error code.
  t->startYear = 1;
  t->startDay = 4000000000u;
  t->id = 77;
  LogCapture log;
  EXPECT_EQ(zovasched::NextTriggerAt(t.get(), Date(2025, 6, 10)), -1);
  std::string all;
  for (const auto &l : log.Lines()) all += l + "\n";
  EXPECT_NE(all.find("date normalization failed. [0x2A00"), std::string::npos) << all;
  EXPECT_NE(all.find("get trigger date failed. [77] [0x2A00"), std::string::npos) << all;
}

// ---- Sort --------------------------------------------------------------------------------------

ZOVA_SCHED_TASK *Chain(const std::vector<std::pair<int32_t, std::string>> &items) {
  // The items are walked from the back and each new task is put in front of the head, so the
  // finished list keeps the vector's order. The owner is the id cast to unsigned, so -5 becomes
  // 4294967291.
  ZOVA_SCHED_TASK *head = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    ZOVA_SCHED_TASK *t = zovasched::NewTask(ZOVA_SCHED_BACKEND_SCHEDULE);
    t->id = it->first;
    ZOVASchedTaskSetName(t, it->second.c_str());
    t->owner = static_cast<uint32_t>(it->first);
    t->pNext = head;
    head = t;
  }
  return head;
}

// The names in list order, each followed by one space, so the expected strings end with a space.
std::string Order(const ZOVA_SCHED_TASK *list) {
  std::string s;
  for (; list != nullptr; list = list->pNext) s += std::string(list->szName) + " ";
  return s;
}

// The sort is stable: a1 and a2 share id 1 and keep their input order. A flag of 1 sorts
// ascending, and any other value sorts descending.
TEST_F(Dates, SortIsStableAndCanReverse) {
  ZOVA_SCHED_TASK *list = Chain({{3, "c"}, {1, "a1"}, {2, "b"}, {1, "a2"}, {-5, "neg"}});
  ASSERT_EQ(ZOVASchedTaskListSort(&list, "id", 1), 0);
  EXPECT_EQ(Order(list), "neg a1 a2 b c ");
  // Unsigned: -5 is the largest owner.
  ASSERT_EQ(ZOVASchedTaskListSort(&list, "owner", 1), 0);
  EXPECT_EQ(Order(list), "a1 a2 b c neg ");
  // Text in byte order; any flag other than 1 gives the reverse.
  ASSERT_EQ(ZOVASchedTaskListSort(&list, "name", 0), 0);
  // Descending by name also turns a2 before a1, because their names differ. Sorting again with
  // flag 7 gives the same descending order.
  EXPECT_EQ(Order(list), "neg c b a2 a1 ");
  ASSERT_EQ(ZOVASchedTaskListSort(&list, "name", 7), 0);
  EXPECT_EQ(Order(list), "neg c b a2 a1 ");
  ASSERT_EQ(ZOVASchedTaskListSort(&list, "name", 1), 0);
  EXPECT_EQ(Order(list), "a1 a2 b c neg ");
  // A key that is not a record key: -1, no message, list unchanged.
  LogCapture log;
  // An unknown key is refused before any change: -1, nothing logged and the list as it was.
  EXPECT_EQ(ZOVASchedTaskListSort(&list, "colour", 1), -1);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(Order(list), "a1 a2 b c neg ");
  ZOVASchedTaskListFree(list);

  // A list whose head is null counts as an invalid argument. Its message goes to the LogCapture
  // opened above, so it is the last line there.
  ZOVA_SCHED_TASK *empty = nullptr;
  QLIBCErrorSet(0);
  EXPECT_EQ(ZOVASchedTaskListSort(&empty, "id", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_NE(log.Lines().back().find("(NULL != *pTaskList)"), std::string::npos);
  ZOVASchedTaskListFree(nullptr);
}

// 2000 tasks with ids 0, 1, 2 in turn, each named by its index. After sorting by id, the ids never
// fall, and within one id the names rise, which shows the input order is kept across long runs of
// equal keys.
TEST_F(Dates, SortOfManyEqualKeysKeepsTheirOrder) {
  std::vector<std::pair<int32_t, std::string>> items;
  for (int i = 0; i < 2000; ++i) items.emplace_back(i % 3, std::to_string(i));
  ZOVA_SCHED_TASK *list = Chain(items);
  ASSERT_EQ(ZOVASchedTaskListSort(&list, "id", 1), 0);
  // Both trackers start at -1, below every id and index, so the first task passes the checks.
  int last = -1;
  int lastId = -1;
  for (const ZOVA_SCHED_TASK *t = list; t != nullptr; t = t->pNext) {
    int n = std::atoi(t->szName);
    if (t->id == lastId) {
      EXPECT_GT(n, last);
    }
    EXPECT_GE(t->id, lastId);
    last = n;
    lastId = t->id;
  }
  ZOVASchedTaskListFree(list);
}

}  // namespace
