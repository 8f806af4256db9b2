// Crontab schedule lines as text: reading a line into a schedule record, building the line of a
// record, and the pid-file reader of the cron daemon's signal.
#include <gtest/gtest.h>

#include <string>

#include "hmx/crontab_line.h"
#include "qlibc/error.h"
#include "sched_test_util.h"
#include "test_util.h"
#include "zovasdk/schedule.h"

namespace {
using hmx::sched_test::Schedule;
using hmx::test::LogCapture;
using zovasdk::BuildScheduleLine;
using zovasdk::ParseCrondPid;
using zovasdk::ParseScheduleLine;

struct ReadCase {
  const char *line;
  bool ok;
  int weekdays, first, last, step, minute, runs;
  const char *command;
  const char *message;  // a text the log must hold, or ""
};

TEST(CrontabLine, ReadsTheFieldsOfEveryShape) {
  const ReadCase cases[] = {
      // The documented example: two-word command, weekdays 1 and 3.
      {"0\t3\t*\t*\t1,3\troot\t/usr/bin/backup -a \"x\"", true, 10, 3, 3, 0, 0, 1,
       "/usr/bin/backup", ""},
      {"15\t8-20/4\t*\t*\t*\troot\t/bin/x", true, 127, 8, 20, 4, 15, 4, "/bin/x", ""},
      {"5\t0-23/1\t*\t*\t0,1,2,3,4,5,6\troot\tcmd", true, 127, 0, 23, 1, 5, 24, "cmd", ""},
      // 7 is Sunday again and is ignored; 9 is logged and ignored.
      {"0\t1\t*\t*\t0,7\troot\tc", true, 1, 1, 1, 0, 0, 1, "c", ""},
      {"0\t1\t*\t*\t9\troot\tc", true, 0, 1, 1, 0, 0, 1, "c", "wday field exceeded. : 9"},
      // Day names and ranges are not day numbers: logged and ignored (never Sunday).
      {"0\t1\t*\t*\tmon\troot\tc", true, 0, 1, 1, 0, 0, 1, "c", "not a day number. : mon"},
      {"0\t1\t*\t*\t1-5\troot\tc", true, 0, 1, 1, 0, 0, 1, "c", "not a day number. : 1-5"},
      {"0\t1\t*\t*\t2,,4\troot\tc", true, 20, 1, 1, 0, 0, 1, "c", "not a day number. : "},
      // Blanks instead of tabs, and a carriage return at the end, are white space.
      {"30 4 * * 1 root /bin/run\r", true, 2, 4, 4, 0, 30, 1, "/bin/run", ""},
      // No user field: the schedule reads, the command stays empty.
      {"0\t3\t*\t*\t1\t/bin/cmd", true, 2, 3, 3, 0, 0, 1, "", ""},
      // Hour fields that the reader refuses: a plain range, a star, a star with a step, three
      // digits, a list, trailing text after the step.
      {"0\t8-20\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field format error. : 8-20"},
      {"0\t*\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field format error. : *"},
      {"0\t*/2\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field format error. : */2"},
      {"0\t100\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field format error"},
      {"0\t1,2\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field format error"},
      {"0\t8-20/4x\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field format error"},
      {"0\t24\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field exceeded. : "},
      {"0\t1-30/2\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "hour field exceeded"},
      // Day of month or month set, minute "*/5", a comment's text, an empty line: the fields
      // stop matching and the hour or weekday field stays empty.
      {"0\t3\t1\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "is empty"},
      {"*/5\t3\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "is empty"},
      {"", false, 0, 0, 0, 0, 0, 0, "", "is empty"},
      {"0\t3\t*\t*", false, 0, 0, 0, 0, 0, 0, "", "is empty"},
      {"99999999999\t3\t*\t*\t*\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "is empty"},
      // Fields longer than 19 characters.
      {"0\t1\t*\t*\t0,1,2,3,4,5,6,0,1,2,3\troot\tc", false, 0, 0, 0, 0, 0, 0, "", "too long"},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    ZOVASCHEDULE s{};
    std::fill(std::begin(s.command), std::end(s.command), 'x');
    ASSERT_EQ(ParseScheduleLine(c.line, &s, "ZOVAScheduleGet"), c.ok);
    std::string all;
    for (const auto &l : log.Lines()) all += l + "\n";
    if (*c.message != '\0') {
      EXPECT_NE(all.find(c.message), std::string::npos) << all;
      EXPECT_NE(all.find("ZOVAScheduleGet("), std::string::npos) << all;
    } else {
      EXPECT_EQ(all, "");
    }
    if (!c.ok) continue;
    EXPECT_EQ(s.weekdays, c.weekdays);
    EXPECT_EQ(s.firstHour, c.first);
    EXPECT_EQ(s.lastHour, c.last);
    EXPECT_EQ(s.hourStep, c.step);
    EXPECT_EQ(s.minute, c.minute);
    EXPECT_EQ(s.runsPerDay, c.runs);
    EXPECT_STREQ(s.command, c.command);
  }
}

TEST(CrontabLine, BuildsTheLineOfAValidSchedule) {
  const struct {
    ZOVASCHEDULE s;
    const char *line;
  } cases[] = {
      {Schedule(127, 3, 0, 3, 0, "/bin/x -a"), "0\t3\t*\t*\t*\troot\t/bin/x -a"},
      {Schedule(10, 8, 4, 20, 5, "c"), "5\t8-20/4\t*\t*\t1,3\troot\tc"},
      // A step with one hour is written as that hour alone.
      {Schedule(1, 8, 4, 8, 59, "c"), "59\t8\t*\t*\t0\troot\tc"},
      {Schedule(0x40 | 0x1, 23, 0, 23, 0, "c"), "0\t23\t*\t*\t0,6\troot\tc"},
      // Bits above the seven days do not count.
      {Schedule(0xff, 1, 0, 1, 0, "c"), "0\t1\t*\t*\t*\troot\tc"},
  };
  for (const auto &c : cases) {
    std::string line;
    ASSERT_TRUE(BuildScheduleLine(c.s, "ZOVAScheduleSet", line));
    EXPECT_EQ(line, c.line);
    // What is written reads back as the same schedule.
    ZOVASCHEDULE back{};
    ASSERT_TRUE(ParseScheduleLine(line, &back, "ZOVAScheduleGet"));
    EXPECT_EQ(back.weekdays, c.s.weekdays & 127);
    EXPECT_EQ(back.firstHour, c.s.firstHour);
    EXPECT_EQ(back.minute, c.s.minute);
  }
}

TEST(CrontabLine, RefusesInvalidSchedulesWithTheTimeOrCommandMessage) {
  const ZOVASCHEDULE bad[] = {
      Schedule(0, 3, 0, 3, 0, "c"),       // no weekday
      Schedule(0x80, 3, 0, 3, 0, "c"),    // no weekday of the seven
      Schedule(127, 9, 0, 8, 0, "c"),     // last hour before the first
      Schedule(127, 3, 0, 3, 60, "c"),    // minute 60
      Schedule(127, -1, 0, 3, 0, "c"),    // negative hour
      Schedule(127, 3, 24, 23, 0, "c"),   // step out of range
      Schedule(127, 3, 0, 24, 0, "c"),    // last hour out of range
      Schedule(127, 3, 0, 3, 0, ""),      // no command
      Schedule(127, 3, 0, 3, 0, "a\nb"),  // a line break would add a crontab line
      Schedule(127, 3, 0, 3, 0, "a\rb"),
  };
  for (const ZOVASCHEDULE &s : bad) {
    SCOPED_TRACE(s.command);
    LogCapture log;
    QLIBCErrorSet(0);
    std::string line;
    EXPECT_FALSE(BuildScheduleLine(s, "ZOVAScheduleSetNoHup", line));
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("ZOVAScheduleSetNoHup(", 0), 0u) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find("): time or command error "), std::string::npos);
  }
  // The documented message with its values: first hour, minute, step, last hour, command.
  LogCapture log;
  std::string line;
  EXPECT_FALSE(BuildScheduleLine(Schedule(127, 9, 2, 8, 7, "cmd"), "ZOVAScheduleSet", line));
  EXPECT_NE(log.Lines()[0].find("): time or command error 9,7,2,8,cmd"), std::string::npos);
}

TEST(CrontabLine, RefusesALineOver1023CharactersInsteadOfCuttingTheCommand) {
  std::string cmd(1010, 'c');
  std::string line;
  QLIBCErrorSet(0);
  LogCapture log;
  EXPECT_FALSE(BuildScheduleLine(Schedule(127, 1, 0, 1, 0, cmd.c_str()), "op", line));
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  cmd.resize(1023 - std::string("0\t1\t*\t*\t*\troot\t").size());
  EXPECT_TRUE(BuildScheduleLine(Schedule(127, 1, 0, 1, 0, cmd.c_str()), "op", line));
  EXPECT_EQ(line.size(), 1023u);
}

TEST(CrontabLine, PidFileMustHoldOnePlainPositiveNumber) {
  const struct {
    const char *text;
    int pid;
  } cases[] = {
      {"123\n", 123},
      {"  42  \n", 42},
      {"7", 7},
      {"", 0},
      {"\n", 0},
      {"abc\n", 0},
      {"12abc\n", 0},
      {"-5\n", 0},
      {"0\n", 0},
      {"+5\n", 0},
      {"12 13\n", 0},
      {"99999999999999\n", 0},
      {"2147483648\n", 0},
      {"2147483647\n", 2147483647},
      {"`reboot`\n", 0},
      {"$(id)\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCrondPid(c.text), c.pid);
  }
  // A NUL byte is not a blank.
  EXPECT_EQ(ParseCrondPid(std::string_view("1\n\0x", 4)), 0);
}

}  // namespace
