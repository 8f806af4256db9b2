// Progress records, the upgrade log and the message file on files in a temporary directory, and
// the failure-code table.
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "progress_readers.h"
#include "qlibc/file_kv.h"
#include "sandbox.h"
#include "test_util.h"
#include "updater/report.h"

namespace {
using hmx::test::LockHolder;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::RecordHead;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Each record is padded with six blanks after its second colon and overwrites the start of the
// file without truncating. "C:5:" plus six blanks written over the 12-byte "P:100:      "
// therefore leaves twelve bytes: "C:5:" and eight blanks.
TEST(ProgressFileOnAppliance, RecordsOverwriteTheStartOfTheFile) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_NE(access(kProgressFile, F_OK), 0);
  EXPECT_EQ(WriteProgress(kStageBootMedia, 100), 0);
  EXPECT_EQ(ReadFile(kProgressFile), "P:100:      ");
  EXPECT_EQ(WriteProgress(kStageStaging, 5), 0);
  EXPECT_EQ(RecordHead(ReadFile(kProgressFile)), "C:5:");
  EXPECT_EQ(ReadFile(kProgressFile), "C:5:        ");
  // A failure is stored as the negated code, so kUpdErrTooOld appears as -20 in the record.
  EXPECT_EQ(WriteProgress(kStageAnalysis, -kUpdErrTooOld), 0);
  EXPECT_EQ(RecordHead(ReadFile(kProgressFile)), "A:-20:");
}

TEST(ProgressFileOnAppliance, RecordIsSkippedWhileAnotherProcessHoldsTheLock) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_EQ(WriteProgress(kStageBootMedia, 60), 0);
  {
    LockHolder holder(kProgressFile);
    // While another process holds the lock, the record is dropped with -2. The file keeps "P:60:"
    // until the holder is destroyed, and after that the next write goes through.
    EXPECT_EQ(WriteProgress(kStageBootMedia, 70), -2);
  }
  EXPECT_EQ(ReadFile(kProgressFile), "P:60:      ");
  EXPECT_EQ(WriteProgress(kStageBootMedia, 80), 0);
  EXPECT_EQ(ReadFile(kProgressFile), "P:80:      ");
}

// "/tmp/update.progress" is a fixed name in a folder that everyone may write: what another user
// plants there (a link to a file of root's, a hard link, a file of their own, a FIFO) is never
// written through, and the planted thing stays as it was.
TEST(ProgressFileOnAppliance, PlantedFilesAreRefused) {
  HMX_RUN_IN_SANDBOX();
  const std::string victim = "/etc/victim.conf";
  const std::string kept = "secret=\"1\"\n";
  struct Case {
    const char *what;
    std::function<void()> plant;
    const char *message;
  };
  // Symbolic links, whether their target exists or not, are expected to fail with the
  // symbolic-link message. A hard link, a file owned by uid 1000 and a FIFO all fail the check
  // whose message mentions a single name.
  const Case cases[] = {
      {"a symbolic link to a file of root's",
       [&] { ASSERT_EQ(symlink(victim.c_str(), kProgressFile), 0); }, "is a symbolic link"},
      {"a symbolic link to a missing file",
       [&] { ASSERT_EQ(symlink("/etc/new.conf", kProgressFile), 0); }, "is a symbolic link"},
      {"a hard link to a file of root's",
       [&] { ASSERT_EQ(link(victim.c_str(), kProgressFile), 0); }, "with a single name"},
      {"a file of another user",
       [&] {
         WriteFile(kProgressFile, kept);
         ASSERT_EQ(chown(kProgressFile, 1000, 1000), 0);
       },
       "with a single name"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(kProgressFile, 0666), 0); }, "with a single name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The victim is rewritten and the path cleared on every pass, so one case's plant or damage
    // cannot carry over into the next.
    WriteFile(victim, kept);
    unlink(kProgressFile);
    c.plant();
    // lstat is used rather than stat, so the planted entry itself, not a link's target, is
    // compared before and after the write.
    struct stat before {};
    ASSERT_EQ(lstat(kProgressFile, &before), 0);
    LogCapture log;
    EXPECT_EQ(WriteProgress(kStageBootMedia, 40), -1);
    EXPECT_EQ(ReadFile(victim), kept);
    // A dangling link must not be followed to create its target.
    EXPECT_FALSE(std::filesystem::exists("/etc/new.conf"));
    struct stat after {};
    ASSERT_EQ(lstat(kProgressFile, &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Only regular files are read back. For the hard link and the other user's file, the contents
    // must still be the kept text.
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(kProgressFile), kept);
    }
    // Exactly one line is logged. It carries the "updater:" prefix, the path followed by a space,
    // and the case's message.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find(std::string("updater:")), std::string::npos);
    EXPECT_NE(log.Lines()[0].find(std::string(kProgressFile) + " "), std::string::npos);
    EXPECT_NE(log.Lines()[0].find(c.message), std::string::npos) << log.Lines()[0];
  }
  // The appliance's own file, once the planted one is gone, takes records again.
  unlink(kProgressFile);
  // Two writes in a row show that the file created by the first write passes the checks on the
  // second.
  EXPECT_EQ(WriteProgress(kStageBootMedia, 40), 0);
  EXPECT_EQ(ReadFile(kProgressFile), "P:40:      ");
  EXPECT_EQ(WriteProgress(kStageBootMedia, 60), 0);
  EXPECT_EQ(ReadFile(kProgressFile), "P:60:      ");
}

// A log of exactly 10000 bytes is kept, and one more byte empties it.
TEST(UpgradeLogOnAppliance, TrimmedAboveTenThousandBytes) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    size_t size;
    size_t after;
  } cases[] = {{10001, 0}, {10000, 10000}};
  for (const Case &c : cases) {
    WriteFile(kUpgradeLogFile, std::string(c.size, 'x'));
    UpgradeLogTrim();
    EXPECT_EQ(ReadFile(kUpgradeLogFile).size(), c.after) << c.size;
  }
  unlink(kUpgradeLogFile);
  // Trimming a log that does not exist must not create it.
  UpgradeLogTrim();
  EXPECT_NE(access(kUpgradeLogFile, F_OK), 0);
}

TEST(UpgradeLogOnAppliance, FailedRunLine) {
  HMX_RUN_IN_SANDBOX();
  unlink(kUpgradeLogFile);
  UpgradeLogWrite(kLogStartText);
  char failed[128];
  snprintf(failed, sizeof(failed), kLogFailedFmt, kUpdErrBootMediaSpace);
  UpgradeLogWrite(failed);
  UpgradeLogWrite(nullptr);
  // Each line starts with a stamp of four-digit year, month, day, time and a tab. The null write
  // adds nothing, so exactly two lines are expected.
  std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)";
  std::regex expected(stamp + R"(Start of the update\.\.\.\n)" + stamp +
                      R"(Failed to accomplish the update! \(errno = 16\)\n)");
  std::string contents = ReadFile(kUpgradeLogFile);
  EXPECT_TRUE(std::regex_match(contents, expected)) << contents;
}

TEST(MessageFileOnAppliance, ExtraMessageReplacesAnEarlierOne) {
  HMX_RUN_IN_SANDBOX();
  WriteFile(kMessageFile, "extramsg=\"from an earlier run\"\n");
  // The earlier extramsg line is replaced, not appended to, and the call returns 1.
  EXPECT_EQ(WriteExtraMessage(kExtraMsgSystemVolumeTooSmall), 1);
  EXPECT_EQ(ReadFile(kMessageFile),
            std::string("extramsg=\"") + kExtraMsgSystemVolumeTooSmall + "\"\n");
  // The appliance's own reader agrees.
  FILE *p = popen("/bin/get_key_value /tmp/update.message extramsg", "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  EXPECT_EQ(pclose(p), 0);
  // The appliance's own reader prints the value without quotes, followed by a line feed, and exits
  // with status 0.
  EXPECT_EQ(std::string(buf, n), std::string(kExtraMsgSystemVolumeTooSmall) + "\n");
}

}  // namespace
