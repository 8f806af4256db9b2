/*
 * Checks the library's error reporting from a test's side: the table of message words for each
 * error code, the stored error code with its file and line, the appender and clearer of the error
 * log file, and the log sink that tests capture. The first test reads the public error header at
 * run time, so a code added there without words of its own fails it. The stored-error tests show
 * that only the setters and failing calls change the stored code, and a successful call leaves it
 * alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hmx/error_text.h"
#include "qlibc.h"
#include "test_util.h"

namespace {

// Every code the public header defines has words of its own, so no message needs its number.
TEST(ErrorText, EveryCodeOfTheHeaderHasItsOwnWords) {
  std::ifstream header(HMX_SOURCE_DIR "/core/include/qlibc/error.h");
  ASSERT_TRUE(header.good());
  // Matches only lines of the form "#define ERR_NAME 0x…", capturing the name for messages and the
  // hexadecimal value, which is parsed in base 16 below.
  const std::regex define(R"(^#define (ERR_\w+) (0x[0-9A-Fa-f]+)\b)");
  std::set<std::string> texts;
  int codes = 0;
  for (std::string line; std::getline(header, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, define)) continue;
    ++codes;
    const char *text = hmx::ErrorText(std::stoi(m[2].str(), nullptr, 16));
    ASSERT_NE(text, nullptr) << m[1];
    // set::insert reports false in .second when the same text is already present, so two codes
    // that share words fail here.
    EXPECT_TRUE(texts.insert(text).second) << m[1] << ": " << text << " is not its own";
  }
  // Guards against the regex or the header path matching nothing, which would let the loop pass
  // without checking a single code.
  EXPECT_GT(codes, 30);
  EXPECT_EQ(hmx::ErrorText(0), nullptr);
  EXPECT_EQ(hmx::ErrorText(0x1234), nullptr);
  char buf[32];
  // With a buffer, an unknown code is formatted into it instead of giving null; a known code still
  // gives its fixed words.
  EXPECT_STREQ(hmx::ErrorText(0x1234, buf), "failed (error 0x1234)");
  EXPECT_STREQ(hmx::ErrorText(ERR_OPEN_FAILED, buf), "cannot open");
}

TEST(ErrorState, SetAndSetAtKeepOnlyWhatTheyAreGiven) {
  QLIBCErrorSetAt(ERR_OPEN_FAILED, "somewhere", 42);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_STREQ(QLIBCErrorFileGet(), "somewhere");
  EXPECT_EQ(QLIBCErrorLineGet(), 42);

  // The plain setter stores no file or line, so those read back as null and 0 rather than keeping
  // the values set just before.
  QLIBCErrorSet(ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCErrorGet(), 0x0D00);
  EXPECT_EQ(QLIBCErrorFileGet(), nullptr);
  EXPECT_EQ(QLIBCErrorLineGet(), 0);
}

TEST(ErrorState, SuccessfulCallLeavesEarlierFailureInPlace) {
  hmx::test::TempDir dir;
  QLIBCErrorSetAt(ERR_NOT_FOUND, "earlier", 9);
  // The log write succeeds, and the test then checks that the earlier code and file are still in
  // place.
  ASSERT_EQ(QLIBCErrorLogSet(dir.Path("log").c_str(), "fine"), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_STREQ(QLIBCErrorFileGet(), "earlier");
}

TEST(ErrorLog, AppendsTextUnchangedWithLineFeed) {
  hmx::test::TempDir dir;
  std::string log = dir.Path("update.log");
  // The "%" and "%s" come back literally, so the text is written as given and never used as a
  // format string.
  ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), "100% done %s"), 0);
  ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), "second"), 0);
  EXPECT_EQ(hmx::test::ReadFile(log), "100% done %s\nsecond\n");
}

TEST(ErrorLog, FailuresSetTheirCodes) {
  EXPECT_EQ(QLIBCErrorLogSet(nullptr, "x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCErrorLogSet("/nonexistent-dir/x/log", "x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

TEST(ErrorLog, ClearEmptiesAndKeepsMode) {
  hmx::test::TempDir dir;
  std::string log = dir.Path("log");
  hmx::test::WriteFile(log, "old contents\n");
  // The mode is set after writing, so the later stat shows whether clearing kept it rather than
  // recreating the file.
  ASSERT_EQ(chmod(log.c_str(), 0640), 0);
  QLIBCErrorLogClear(log.c_str());
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Clearing a path that does not exist creates it as an empty file.
  QLIBCErrorLogClear(dir.Path("new").c_str());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("new")));
  // A null path is only called; nothing is checked except that the call returns.
  QLIBCErrorLogClear(nullptr);
}

TEST(LogSeam, SinkSeesFormattedMessages) {
  hmx::test::LogCapture capture;
  // The capture receives the fully formatted line, with no priority tag or prefix added.
  QLIBILog(LOG_ERR, "%s:%d hello %s", "src", 3, "world");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "src:3 hello world");
}

}  // namespace
