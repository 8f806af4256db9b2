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

// The record is formatted into a 32-byte buffer, and a non-positive return fails the test. The
// string is built from the buffer up to its first NUL.
std::string Record(char stage, int32_t value) {
  char buf[32];
  EXPECT_GT(FormatProgressRecord(stage, value, buf, sizeof(buf)), 0);
  return buf;
}

TEST(ProgressRecord, FormatsStageValueAndBlanks) {
  struct Case {
    char stage;
    int32_t value;
    const char *text;
  } cases[] = {
      {'A', 0, "A:0:      "},
      {'P', 100, "P:100:      "},
      {'C', 5, "C:5:      "},
      {'P', -21, "P:-21:      "},
      {'A', -13, "A:-13:      "},
      {'R', 0, "R:0:      "},
      {'C', INT_MIN, "C:-2147483648:      "},
  };
  for (const Case &c : cases) EXPECT_EQ(Record(c.stage, c.value), c.text) << c.text;

  char small[8];
  // "P:100:      " needs 12 characters plus a terminator, so an 8-byte buffer is refused with -1
  // rather than filled with a cut record.
  EXPECT_EQ(FormatProgressRecord('P', 100, small, sizeof(small)), -1);
}

TEST(WriteFileLocked, CreatesMissingFileAndOverwritesInPlace) {
  TempDir dir;
  std::string path = dir.Path("update.progress");
  // The third argument chooses between trying the lock once (0) and waiting for it (1). Here the
  // file does not exist yet and is created.
  ASSERT_EQ(WriteFileLocked(path.c_str(), Record('P', 100).c_str(), 1), 0);
  EXPECT_EQ(ReadFile(path), "P:100:      ");

  // A shorter record over a longer one: the file keeps its length, the reader's part is new.
  ASSERT_EQ(WriteFileLocked(path.c_str(), Record('C', 5).c_str(), 1), 0);
  std::string contents = ReadFile(path);
  EXPECT_EQ(contents.size(), std::string("P:100:      ").size());
  EXPECT_EQ(RecordHead(contents), "C:5:");
  EXPECT_EQ(contents, "C:5:        ");

  // Text is written unchanged, without a line feed.
  ASSERT_EQ(WriteFileLocked(path.c_str(), "x%sy", 0), 0);
  // Only four bytes are compared because the file keeps the 12-byte length from the earlier
  // records. "%s" stays literal, so the text is not used as a format.
  EXPECT_EQ(ReadFile(path).substr(0, 4), "x%sy");
}

TEST(WriteFileLocked, OpenFailures) {
  TempDir dir;
  // A missing parent directory and a path that is a directory both give -1, and nothing is left
  // behind in the temporary directory.
  EXPECT_EQ(WriteFileLocked(dir.Path("missing/update.progress").c_str(), "A:0:", 1), -1);
  EXPECT_EQ(WriteFileLocked(dir.path().c_str(), "A:0:", 1), -1);  // a directory
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST(WriteFileLocked, BusyLockDropsTheRecord) {
  TempDir dir;
  std::string path = dir.Path("update.progress");
  WriteFile(path, "P:60:      ");
  {
    LockHolder holder(path);
    // Without waiting, and after the whole wait (the lock stays held throughout).
    EXPECT_EQ(WriteFileLocked(path.c_str(), "P:70:      ", 0), -2);
    EXPECT_EQ(WriteFileLocked(path.c_str(), "P:70:      ", 1), -2);
    EXPECT_EQ(ReadFile(path), "P:60:      ");
  }
  EXPECT_EQ(WriteFileLocked(path.c_str(), "P:70:      ", 0), 0);
  EXPECT_EQ(ReadFile(path), "P:70:      ");
}

TEST(WriteFileLocked, LockIsFreeAfterTheWrite) {
  TempDir dir;
  std::string path = dir.Path("update.progress");
  ASSERT_EQ(WriteFileLocked(path.c_str(), "A:10:      ", 0), 0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A nonblocking exclusive lock on a fresh descriptor succeeds, so the writer does not leave the
  // lock held after returning.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(WriteFileLocked, ReaderUnderSharedLockSeesTheRecord) {
  // The user interface's side: flock(1) with a shared lock, then read.
  TempDir dir;
  std::string path = dir.Path("update.progress");
  ASSERT_EQ(WriteFileLocked(path.c_str(), Record('P', 40).c_str(), 1), 0);
  // flock(1) takes a shared lock and then runs cat, so the full ten-character record is read while
  // the writer is locked out.
  std::string cmd = "flock -s '" + path + "' cat '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "P:40:      ");
}

TEST(WriteFileLocked, FailedWriteIsReported) {
  // A file-size limit makes the write fail; in a child, so the limit stays there.
  TempDir dir;
  std::string path = dir.Path("update.progress");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGXFSZ is ignored so that going past the 4-byte limit makes the write fail instead of
    // killing the child. The writer is then expected to return -3 for the 12-byte record.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4, 4};
    setrlimit(RLIMIT_FSIZE, &lim);
    // The result travels back in the exit status, since an expectation checked in the forked child
    // would not count in the parent's test.
    _exit(WriteFileLocked(path.c_str(), "P:100:      ", 1) == -3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateErrorTable, KeysOfEveryCode) {
  // Runs of codes that share a key, as the user interface's tables list them.
  struct Run {
    int first, last;
    const char *key;
  } runs[] = {
      {0, 0, "upgrade_success"},
      {1, 3, "error_dirop"},
      {4, 5, "error_bootmediaop"},
      {6, 6, "error_read_ver"},
      {7, 7, "error_read_patch_ver"},
      {8, 8, "error_read_mod"},
      {9, 9, "error_read_patch_mod"},
      {10, 10, "error_version"},
      {11, 11, "error_model"},
      {12, 12, "error_company"},
      {13, 13, "error_patch"},
      {14, 14, "error_update_unknown"},
      {15, 15, "error_bkp_bootmedia"},
      {16, 16, "error_bootmedia_space"},
      {17, 17, "error_update_unknown"},
      {18, 19, "error_bootmediaop"},
      {20, 22, "error_update_unknown"},
      {23, 23, "error_memory"},
      {24, 24, "error_reboot"},
      {25, 25, "error_ha_remote"},
      {26, 26, "error_patch"},
      {27, 31, "error_update_unknown"},
      {32, 32, "error_mkfs"},
      {33, 33, "error_patch"},
      {34, 35, "error_mkfs"},
      {36, 40, "error_update_unknown"},
      {41, 41, "error_apply_lock"},
      {42, 45, "error_update_unknown"},
      {46, 46, "error_download"},
      {47, 47, "error_update_unknown"},
      {48, 48, "error_upgrade_local_volume_abnormal"},
      {49, 49, "error_ha_is_not_healthy"},
      {50, 50, "error_update_unknown"},
  };
  // next is the code the following run must begin with. The runs must therefore cover every code
  // from 0 with no gap or overlap, and end exactly at kUpdateErrorCount, which is 51.
  int next = 0;
  for (const Run &r : runs) {
    ASSERT_EQ(r.first, next);
    for (int code = r.first; code <= r.last; ++code) {
      ASSERT_NE(UpdateErrorKey(code), nullptr) << code;
      EXPECT_STREQ(UpdateErrorKey(code), r.key) << code;
      const UpdateErrorInfo *info = UpdateErrorInfoGet(code);
      ASSERT_NE(info, nullptr);
      // Every code needs a non-empty meaning, which the failure report prints.
      EXPECT_NE(std::string(info->meaning), "") << code;
    }
    next = r.last + 1;
  }
  EXPECT_EQ(next, kUpdateErrorCount);
  // Codes outside 0..50, including the int extremes, get null from both lookups.
  for (int code : {-1, 51, INT_MIN, INT_MAX}) {
    EXPECT_EQ(UpdateErrorKey(code), nullptr) << code;
    EXPECT_EQ(UpdateErrorInfoGet(code), nullptr) << code;
  }
}

TEST(UpgradeLog, TrimEmptiesOnlyALogAboveTheLimit) {
  TempDir dir;
  struct Case {
    size_t size;
    bool emptied;
  } cases[] = {{10001, true}, {10000, false}, {0, false}, {20000, true}};
  for (const Case &c : cases) {
    std::string path = dir.Path("zovaupdate.log");
    WriteFile(path, std::string(c.size, 'x'));
    chmod(path.c_str(), 0640);
    updt::LogFileTrim(path.c_str(), kUpgradeLogMaxBytes);
    EXPECT_EQ(ReadFile(path).size(), c.emptied ? 0u : c.size) << c.size;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 0640 mode set before trimming must survive the trim.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // A missing log stays missing.
  std::string missing = dir.Path("absent.log");
  updt::LogFileTrim(missing.c_str(), kUpgradeLogMaxBytes);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST(UpgradeLog, LinesAreTimeStampedAndAppended) {
  TempDir dir;
  std::string path = dir.Path("zovaupdate.log");
  WriteFile(path, "earlier\n");
  updt::LogFileWriteLine(path.c_str(), kLogStartText);
  // A null line writes nothing at all, not even a stamp.
  updt::LogFileWriteLine(path.c_str(), nullptr);  // nothing
  char failed[128];
  snprintf(failed, sizeof(failed), kLogFailedFmt, 16);
  updt::LogFileWriteLine(path.c_str(), failed);
  // The "%" passes through unchanged, so the line is not treated as a format.
  updt::LogFileWriteLine(path.c_str(), "100% done");  // written unchanged

  std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)";
  std::regex expected("earlier\n" + stamp + R"(Start of the update\.\.\.\n)" + stamp +
                      R"(Failed to accomplish the update! \(errno = 16\)\n)" + stamp +
                      "100% done\n");
  std::string contents = ReadFile(path);
  EXPECT_TRUE(std::regex_match(contents, expected)) << contents;
}

TEST(MessageFile, ExtraMessageIsAQuotedKeyValueLine) {
  TempDir dir;
  std::string path = dir.Path("update.message");
  // The value is written in quotes on an extramsg line, and success returns 1.
  ASSERT_EQ(updt::MessageFileSet(path.c_str(), kExtraMsgUpgradeTo40), 1);
  EXPECT_EQ(ReadFile(path), "extramsg=\"Please upgrade to HMX 4.0 first.\"\n");

  // An earlier message is replaced; other keys stay.
  WriteFile(path, "title=\"x\"\nextramsg=\"old\"\n");
  // Only the extramsg line is replaced. The title line stays where it was.
  ASSERT_EQ(updt::MessageFileSet(path.c_str(), kExtraMsgUpgradeTo22), 1);
  EXPECT_EQ(ReadFile(path), "title=\"x\"\nextramsg=\"Please upgrade to HMX 2.2 first.\"\n");

  // What the user interface reads back, through the library and through a shell.
  char value[256] = {};
  // The library reads the value back without its quotes.
  EXPECT_GT(QLIBCFileGetKeyValue(path.c_str(), kExtraMsgKey, value, sizeof(value), 0), 0);
  EXPECT_STREQ(value, kExtraMsgUpgradeTo22);
  // The file is also sourced by sh, with the path passed as $0, and extramsg is printed with
  // printf %s. This checks that the quoting is valid shell.
  std::string cmd = "sh -c '. \"$0\"; printf %s \"$extramsg\"' '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), kExtraMsgUpgradeTo22);
}

TEST(MessageFile, FailureIsLogged) {
  TempDir dir;
  hmx::test::LogCapture log;
  std::string path = dir.Path("missing/update.message");
  // With no parent directory the call gives -1 and logs exactly one line.
  EXPECT_EQ(updt::MessageFileSet(path.c_str(), "x"), -1);
  ASSERT_EQ(log.Lines().size(), 1u);
  // rfind with position 0 checks that the line begins with the prefix. The rest must name the
  // file, the key and a hex error code.
  EXPECT_EQ(log.Lines()[0].rfind("updater:", 0), 0u) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("QLIBCFileSetKeyValue fail szFile=[" + path +
                                "], szKey=[extramsg], zovaerr=[0x"),
            std::string::npos)
      << log.Lines()[0];
}

// The fixed files of a run, on an appliance.

}  // namespace
