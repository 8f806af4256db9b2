// The record-log conversion: record logs written by an independent writer (a Python struct
// script) become text logs with one line per record that has a message, oldest first, in the
// appliance's zone; broken logs of every shape convert as far as they can and never crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "hmx/process.h"
#include "hmx/unique.h"
#include "migration_steps/migrate_steps.h"
#include "migration_steps/record_log.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using hmx::migration_steps::ConvertRecordLog;
using hmx::migration_steps::EventTexts;
using hmx::migration_steps::ForEachLogRecord;
using hmx::migration_steps::LocalTimeFormatter;
using hmx::migration_steps::LogRecord;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;

const std::string kWriter = HMX_SOURCE_DIR "/tests/fixtures/recordlog/write_record_log.py";

// Events of two sections (0x11100000 and 0x22200000).
const char kEvents[] =
    "[11100000]\n"
    "11100001=Shared folder @1 was created by @2.\n"
    "11100002=User @1 logged in from @2 (@3).\n"
    "11100003=Mail to @1 failed: @x @\n"
    "11100004=\n"
    "[22200000]\n"
    "22200001=Backup task @1 finished.\n";

// Runs the Python writer: the layout (JSON) into the record log at path.
void WriteRecordLog(const TempDir &dir, const std::string &path, const std::string &layout) {
  const std::string json = dir.Path("layout.json");
  WriteFile(json, layout);
  std::string out;
  hmx::RunOptions options;
  options.captureStderr = true;
  hmx::RunResult r = hmx::RunCapture({"/usr/bin/python3", kWriter, path, json}, out, options);
  ASSERT_TRUE(r.ok()) << out;
}

// The text log lines of a record log converted with the events above.
Lines Convert(const TempDir &dir, const std::string &input, bool expectOk = true) {
  WriteFile(dir.Path("events"), kEvents);
  EventTexts texts(dir.Path("events"));
  const std::string output = dir.Path("out.log");
  auto result = ConvertRecordLog(input.c_str(), output.c_str(), texts);
  EXPECT_EQ(result.ok, expectOk);
  Lines lines;
  std::string text = ReadFile(output);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "unterminated last line";
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The process's zone for the conversions of a test.
class Zone {
 public:
  explicit Zone(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

constexpr char kRecords[] = R"({"records": [
  {"level": 3, "time": 1700000000, "event": 286261249, "text1": "SYSTEM", "text2": "admin",
   "args": ["music", "admin"]},
  {"level": 2, "time": 1690000000, "event": 286261250, "text1": "", "text2": "guest",
   "args": ["guest", "10.0.0.7"]},
  {"level": 0, "time": 1700000061, "event": 572522497, "text2": "SYSTEM", "args": ["daily"]},
  {"level": 1, "time": 1700000062, "event": 286261251, "text2": "SYSTEM",
   "args": ["root@nas", "", "", "unused"]},
  {"level": 7, "time": 1700000063, "event": 286261252, "text2": "SYSTEM"},
  {"level": 3, "time": 1700000064, "event": 286261253, "text2": "SYSTEM"},
  {"level": 3, "time": 1700000065, "event": 858783745, "text2": "SYSTEM"},
  {"level": 2, "time": 1700000066, "event": 572522497, "text2": "line\nfeed",
   "args": ["a\nb"]}
])";

const Lines kExpected = {
    "err\t2023/11/14 23:13:20\tadmin:\tShared folder music was created by admin.",
    "warning\t2023/07/22 06:26:40\tguest:\tUser guest logged in from 10.0.0.7 (@3).",
    "info\t2023/11/14 23:14:21\tSYSTEM:\tBackup task daily finished.",
    "info\t2023/11/14 23:14:22\tSYSTEM:\tMail to root@nas failed: @x @",
    // 11100004 has an empty text, 11100005 no key, 33300001 no section: no lines.
    "warning\t2023/11/14 23:14:26\tline feed:\tBackup task a b finished.",
};

TEST(RecordLog, ConvertsAPythonWrittenLogInTheLocalZone) {
  Zone zone("Europe/Amsterdam");
  TempDir dir;
  const std::string log = dir.Path("zovasys.log");
  WriteRecordLog(dir, log, std::string(kRecords) + R"(, "gap": 40})");
  LogCapture capture;
  EXPECT_EQ(Convert(dir, log), kExpected);
  EXPECT_EQ(capture.Lines(), (Lines{"event 11100005 not found in 11100000",
                                    "section 33300000 not found in " + dir.Path("events")}));
  // The record log itself is left to the caller.
  EXPECT_TRUE(fs::exists(log));
}

TEST(RecordLog, AWrappedLogIsWrittenOldestFirst) {
  Zone zone("Europe/Amsterdam");
  TempDir dir;
  const std::string log = dir.Path("zovasys.log");
  for (int wrap : {1, 3, 7}) {
    SCOPED_TRACE(wrap);
    WriteRecordLog(dir, log, std::string(kRecords) + R"(, "wrap": )" + std::to_string(wrap) + "}");
    EXPECT_EQ(Convert(dir, log), kExpected);
  }
  // The newest record ends where a length 0 stands before the oldest.
  WriteRecordLog(dir, log, std::string(kRecords) + R"(, "wrap": 2, "gap": 2})");
  EXPECT_EQ(Convert(dir, log), kExpected);
  // A start offset equal to the end offset is an empty log.
  WriteRecordLog(dir, log, std::string(kRecords) + R"(, "wrap": 2, "gap": 0})");
  EXPECT_EQ(Convert(dir, log), Lines{});
}

// A record as bytes: length, payload of the fixed fields and the texts.
std::string Record(uint16_t level, uint32_t time, uint32_t event, const std::string &text2,
                   const std::string &arg1 = "") {
  std::string payload;
  auto put16 = [&](uint16_t v) { payload.append({char(v & 0xFF), char(v >> 8)}); };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v & 0xFFFF));
    put16(static_cast<uint16_t>(v >> 16));
  };
  put16(level);
  put32(time);
  put16(0);
  put16(static_cast<uint16_t>(text2.size()));
  put32(event);
  put16(static_cast<uint16_t>(arg1.size()));
  put16(0);
  put16(0);
  put16(0);
  payload += text2 + arg1;
  const uint16_t length = static_cast<uint16_t>(payload.size() + 2);
  return std::string{char(length & 0xFF), char(length >> 8)} + payload;
}

std::string Header(int32_t start, int32_t end) {
  std::string h(8, 'H');
  for (int32_t v : {start, end})
    for (int i = 0; i < 4; ++i)
      h.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
  return h;
}

std::string Len(uint16_t length) { return {char(length & 0xFF), char(length >> 8)}; }

TEST(RecordLog, BrokenLogsConvertAsFarAsTheyCan) {
  Zone zone("UTC");
  const std::string a = Record(3, 0, 0x22200001, "A", "a");  // 30 bytes
  const std::string b = Record(2, 60, 0x22200001, "B", "b");
  const std::string c = Record(1, 120, 0x22200001, "C", "c");
  const std::string lineA = "err\t1970/01/01 00:00:00\tA:\tBackup task a finished.";
  const std::string lineB = "warning\t1970/01/01 00:01:00\tB:\tBackup task b finished.";
  const std::string lineC = "info\t1970/01/01 00:02:00\tC:\tBackup task c finished.";
  const int32_t n = static_cast<int32_t>(a.size());
  ASSERT_EQ(n, 26);
  // A record whose texts claim more than its payload holds.
  std::string tooLong = b;
  tooLong[8] = 100;
  struct Case {
    const char *name;
    std::string bytes;
    Lines lines;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"shorter than the header", "HHHHHHHH\x10\0\0", {}},
      {"no records", Header(16, 16), {}},
      {"linear", Header(16, 16 + 3 * n) + a + b + c, {lineA, lineB, lineC}},
      {"end offset inside the last record",
       Header(16, 16 + 2 * n + 1) + a + b + c,
       {lineA, lineB, lineC}},
      {"end offset past the file", Header(16, 1 << 30) + a + b, {lineA, lineB}},
      {"negative start", Header(-20, 16 + n) + a, {}},
      {"negative offsets", Header(-30, -1) + a, {}},
      {"start past the file", Header(1 << 30, 1 << 30) + a, {}},
      {"start inside the header", Header(0, 16 + n) + a, {}},  // length 0x4848 is too long
      {"length 0 ends the chain", Header(16, 16 + 3 * n) + a + Len(0) + b, {lineA}},
      {"length 1 ends the chain", Header(16, 16 + 3 * n) + a + Len(1) + b, {lineA}},
      {"length past the end of the file", Header(16, 16 + 3 * n) + a + Len(200) + "xx", {lineA}},
      {"texts longer than the payload", Header(16, 16 + 3 * n) + a + tooLong + c, {lineA, lineC}},
      {"payload shorter than its fields",
       Header(16, 16 + 3 * n) + a + Len(10) + "12345678" + c,
       {lineA, lineC}},
      // Wrapped: newest from 16, oldest at the end.
      {"wrapped", Header(16 + n + 2, 16 + n) + c + Len(0) + a + b, {lineA, lineB, lineC}},
      {"wrapped with end 16", Header(18, 16) + Len(0) + a + b, {lineA, lineB}},
      {"wrapped, length 0 after the oldest",
       Header(16 + n + 2, 16 + n) + c + Len(0) + a + Len(0),
       {lineA, lineC}},
      {"wrapped, length 1 after the start ends the log",
       Header(16 + n + 2, 16 + n) + c + Len(0) + a + Len(1),
       {lineA}},
      {"wrapped, short read at the end",
       Header(16 + n + 2, 16 + n) + c + Len(0) + a + Len(90) + "x",
       {lineA, lineC}},
      {"wrapped, negative end", Header(16, -5) + a, {lineA}},
  };
  TempDir dir;
  const std::string log = dir.Path("zovasys.log");
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    WriteFile(log, t.bytes);
    EXPECT_EQ(Convert(dir, log), t.lines);
  }
}

TEST(RecordLog, EachRecordIsReadOnceAndNothingOutsideTheFile) {
  // Every record length from 0 to 300 at the start of a log of 256 bytes: the walk reports only
  // records that the file holds, in increasing positions, and ends.
  TempDir dir;
  const std::string log = dir.Path("rec.log");
  for (int length = 0; length <= 300; ++length) {
    std::string bytes = Header(16, 256) + Len(static_cast<uint16_t>(length));
    bytes.resize(256, '\x02');  // then records of length 0x0202
    WriteFile(log, bytes);
    hmx::UniqueFd fd(open(log.c_str(), O_RDONLY));
    hmx::migration_steps::RecordLogStats stats;
    ASSERT_TRUE(ForEachLogRecord(
        fd.get(), [](const LogRecord &) {}, &stats));
    const uint64_t expected = length >= 2 && length <= 240 ? 1 : 0;
    EXPECT_EQ(stats.records, expected) << length;
  }
  // Not a regular file.
  hmx::UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(ForEachLogRecord(fd.get(), [](const LogRecord &) {}));
}

TEST(RecordLog, MessagesReplaceTheirPlaceholdersOnce) {
  struct Case {
    const char *text;
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {"@1 and @2", {"music", "admin"}, "music and admin"},
      {"@3 stays", {"a", "b"}, "@3 stays"},
      {"@5 @0 @a @@1 @", {"x"}, "@5 @0 @a @x @"},
      // Room for the text and each argument once: a longer result is cut.
      {"@1@1@1@1", {"abc"}, "abcabcabcab"},
      {"@4@3@2@1", {"1", "2", "3", "4"}, "4321"},
      {"@1", {"@2", "x"}, "@2"},  // arguments are not expanded again
      {"", {"a"}, ""},
  };
  for (const Case &c : cases) {
    std::string_view args[4];
    for (size_t i = 0; i < c.args.size(); ++i) args[i] = c.args[i];
    std::string out;
    hmx::migration_steps::FormatEventMessage(c.text, args, out);
    EXPECT_EQ(out, c.message) << c.text;
  }
}

TEST(RecordLog, EventTextsAreReadOncePerSection) {
  TempDir dir;
  WriteFile(dir.Path("events"), kEvents);
  EventTexts texts(dir.Path("events"));
  LogCapture capture;
  EXPECT_EQ(texts.Lookup(0x11100001), "Shared folder @1 was created by @2.");
  EXPECT_EQ(texts.Lookup(0x33300001), "");
  EXPECT_EQ(texts.Lookup(0x11100009), "");
  // From now on the file is not needed for these sections: every answer comes from the cache.
  ASSERT_EQ(unlink(dir.Path("events").c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(texts.Lookup(0x11100002), "User @1 logged in from @2 (@3).");
    EXPECT_EQ(texts.Lookup(0x11100009), "");
    EXPECT_EQ(texts.Lookup(0x33300002), "");
  }
  EXPECT_EQ(capture.Lines(), (Lines{"section 33300000 not found in " + dir.Path("events"),
                                    "event 11100009 not found in 11100000"}));
  // A section first met now, with the file gone.
  EXPECT_EQ(texts.Lookup(0x22200001), "");
}

TEST(RecordLog, LocalTimeMatchesTheSystemConversion) {
  // The minute cache agrees with localtime for every second around changes of the clock, in
  // zones with whole-hour, half-hour and odd offsets, walking forward and back.
  const time_t starts[] = {1679792340 - 120, 1698541200 - 120, 0, 1700000000};
  for (const char *tz : {"Europe/Amsterdam", "Asia/Kolkata", "Africa/Monrovia", "UTC"}) {
    Zone zone(tz);
    LocalTimeFormatter formatter;
    for (time_t start : starts) {
      for (int step : {1, -1, 37}) {
        for (int i = 0; i < 300; ++i) {
          const time_t t = start + static_cast<time_t>(i) * step;
          char got[20];
          ASSERT_TRUE(formatter.Format(t, got));
          struct tm tm {};
          localtime_r(&t, &tm);
          char want[32];
          strftime(want, sizeof(want), "%Y/%m/%d %H:%M:%S", &tm);
          ASSERT_STREQ(got, want) << tz << " " << t;
        }
      }
    }
  }
}

// The whole step on the appliance: every log of the list, in order; the record logs go once
// their text logs are on disk; logs that cannot be converted stay.
TEST(ConvertLogFiles, ConvertsEveryRecordLogOfTheList) {
  TempDir fixtures;
  hmx::test::Sandbox sb;
  WriteRecordLog(fixtures, sb.RootPath("/var/log/zovasys.log"), std::string(kRecords) + "}");
  WriteRecordLog(fixtures, sb.RootPath("/var/log/zovaeye.log"),
                 std::string(kRecords) + R"(, "wrap": 4})");
  WriteRecordLog(fixtures, sb.RootPath("/var/log/zovabackup.log"), R"({"records": []})");
  sb.RootFile("/var/log/zovaconn.log/keep", "a folder where a log should be");
  sb.RootFile("/usr/zova/zovasdk/texts/enu/events", kEvents);
  fs::copy_file("/usr/share/zoneinfo/Europe/Amsterdam", sb.RootPath("/etc/localtime"),
                fs::copy_options::overwrite_existing);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture capture;
  ASSERT_EQ(ConvertLogFiles(), 0);
  std::string expected;
  for (const auto &line : kExpected) expected += line + "\n";
  EXPECT_EQ(ReadFile("/var/log/zovalog/zovasys.log"), expected);
  EXPECT_EQ(ReadFile("/var/log/zovalog/zovaeye.log"), expected);
  EXPECT_EQ(ReadFile("/var/log/zovalog/zovabackup.log"), "");
  for (const char *gone :
       {"/var/log/zovasys.log", "/var/log/zovaeye.log", "/var/log/zovabackup.log"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::exists("/var/log/zovaconn.log/keep"));
  EXPECT_FALSE(fs::exists("/var/log/zovalog/zovaconn.log"));
  struct stat st {};
  ASSERT_EQ(stat("/var/log/zovalog", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat("/var/log/zovalog/zovasys.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Lines steps;
  for (const auto &line : capture.Lines())
    if (line.rfind("updater_lib:", 0) == 0) steps.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(steps, (Lines{"Log Convert /var/log/zovasys.log to /var/log/zovalog/zovasys.log",
                          "Log Convert /var/log/zovaconn.log to /var/log/zovalog/zovaconn.log",
                          "input log file open failed [21]",
                          "Log Convert /var/log/zovabackup.log to /var/log/zovalog/zovabackup.log",
                          "Log Convert /var/log/zovaeye.log to /var/log/zovalog/zovaeye.log"}));
  // Nothing left to convert: a second run changes nothing.
  ASSERT_EQ(ConvertLogFiles(), 0);
  EXPECT_EQ(ReadFile("/var/log/zovalog/zovasys.log"), expected);

  // A folder that cannot be made.
  fs::remove_all("/var/log/zovalog");
  WriteFile("/var/log/zovalog", "");
  fs::remove_all("/var/log");
  fs::create_directories("/var");
  WriteFile("/var/log", "not a folder");
  EXPECT_EQ(ConvertLogFiles(), -1);
}

}  // namespace
