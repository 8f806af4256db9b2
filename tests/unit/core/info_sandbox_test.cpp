// The system settings file operations: "/etc/zovainfo.conf", its defaults, snapshots under
// "/tmp" and the settings lock. Run inside the appliance sandbox only.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;

// kInfo is the file the setter and the snapshot functions read and rewrite; kDefaults is the only
// file the max-disks, default-yes and capability queries are given here.
constexpr const char kInfo[] = "/etc/zovainfo.conf";
constexpr const char kDefaults[] = "/etc.defaults/zovainfo.conf";

// Gives the child's exit code, 128 plus the signal number if a signal ended it, or -1 if waitpid
// fails; for example, a child killed by SIGKILL (9) gives 137.
int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(InfoSetKeyValue, WritesQuotedValueUnderTheSettingsLock) {
  hmx::test::Sandbox sb;
  sb.RootFile(kInfo, "hostname=\"nas\"\nnote=\"x\"\n", 0640);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // An existing key keeps its place in the file and gets the new value; a new key is appended at
  // the end, and every value is written in double quotes.
  ASSERT_EQ(QLIBCINFOSetKeyValue("note", "two words"), 0);
  ASSERT_EQ(QLIBCINFOSetKeyValue("added", "1"), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nnote=\"two words\"\nadded=\"1\"\n");
  struct stat st {};
  ASSERT_EQ(stat(kInfo, &st), 0);
  // The rewrite must keep the file's permission bits, here 0640, instead of leaving a file with a
  // default mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The lock is free again afterwards.
  int fd = open("/tmp/lock/lock_zovainfo", O_RDONLY);
  ASSERT_GE(fd, 0);
  // A non-blocking exclusive flock succeeds only if no other open file description still holds the
  // lock, so this shows the setter released it.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  // A null key or value fails with -1, and the file is left as it was.
  EXPECT_EQ(QLIBCINFOSetKeyValue(nullptr, "v"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCINFOSetKeyValue("k", nullptr), -1);
}

TEST(InfoSetKeyValue, GivesUpWhenAnotherProcessHoldsTheLockLongerThanFiveSeconds) {
  hmx::test::Sandbox sb;
  sb.RootFile(kInfo, "hostname=\"nas\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  if (holder == 0) {
    // The child exits with 3 if it cannot take the lock, and the parent's WaitExit check then
    // fails, so a lock that was never held cannot pass as a timeout.
    if (QLIBCFileLock(QLIBC_LOCK_ZOVAINFO | LOCK_EX | LOCK_NB, 0) != 0) _exit(3);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c;
  // Blocking on the ready pipe makes sure the child already holds the lock before the parent tries
  // to set a value.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Clearing the error first means the ERR_LOCK_FAILED check sees only what this call set.
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCINFOSetKeyValue("hostname", "other"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\n");
  (void)!write(done[1], "x", 1);
  EXPECT_EQ(WaitExit(holder), 0);
  // Once the child has exited, its lock is gone and the same set succeeds.
  EXPECT_EQ(QLIBCINFOSetKeyValue("hostname", "other"), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"other\"\n");
}

TEST(InfoSnapshot, CopiesOneValueUnderTmpAndReadsItBack) {
  hmx::test::Sandbox sb;
  // The value is 64 'v' bytes, which needs 65 bytes with the terminator and so cannot fit the
  // 64-byte buffer.
  sb.RootFile(kInfo, "hostname=\"nas-1\"\nlong=\"" + std::string(64, 'v') + "\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(QLIBCINFOCopyKeyValueToTmp("hostname"), 0);
  // The snapshot holds the bare value, with no quotes and no newline.
  EXPECT_EQ(ReadFile("/tmp/hostname"), "nas-1");
  EXPECT_NE(access("/tmp/hostname.tmp", F_OK), 0);
  char buf[64] = "untouched";
  EXPECT_EQ(QLIBCINFOGetKeyValueFromTmp("hostname", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "nas-1");
  // A size of 4 keeps 3 characters plus the terminator, so "nas-1" is cut to "nas".
  EXPECT_EQ(QLIBCINFOGetKeyValueFromTmp("hostname", buf, 4), 0);
  EXPECT_STREQ(buf, "nas");

  // An absent key, or a value too long for the 64-byte buffer: no file at all.
  EXPECT_EQ(QLIBCINFOCopyKeyValueToTmp("absent"), -1);
  EXPECT_NE(access("/tmp/absent", F_OK), 0);
  EXPECT_EQ(QLIBCINFOCopyKeyValueToTmp("long"), -1);
  EXPECT_NE(access("/tmp/long", F_OK), 0);
  strcpy(buf, "untouched");
  EXPECT_EQ(QLIBCINFOGetKeyValueFromTmp("absent", buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "untouched");

  // The key names a file directly under /tmp, nothing else.
  for (const char *key : {"../etc/passwd", "a/b", "..", ".", ""}) {
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCINFOCopyKeyValueToTmp(key), -1) << key;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT) << key;
    EXPECT_EQ(QLIBCINFOGetKeyValueFromTmp(key, buf, sizeof(buf)), -1) << key;
  }
  EXPECT_EQ(QLIBCINFOCopyKeyValueToTmp(nullptr), -1);
  EXPECT_EQ(QLIBCINFOGetKeyValueFromTmp("hostname", nullptr, 8), -1);
}

TEST(InfoSnapshot, NeverWritesThroughALinkPlantedUnderTheTemporaryName) {
  hmx::test::Sandbox sb;
  sb.RootFile(kInfo, "hostname=\"nas\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  hmx::test::WriteFile("/tmp/victim", "precious");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/hostname.tmp"), 0);
  hmx::test::LogCapture log;
  // The copy writes first under NAME.tmp. When that name is a symlink, the copy fails instead of
  // writing to the link's target.
  EXPECT_EQ(QLIBCINFOCopyKeyValueToTmp("hostname"), -1);
  EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(" failed to create/truncate file /tmp/hostname.tmp"),
            std::string::npos);
}

TEST(InfoDefaults, MaxDisksAndYesValues) {
  hmx::test::Sandbox sb;
  sb.RootFile(kDefaults,
              "maxdisks=\"4\"\nsupportfoo=\"Yes\"\nsupportbar=\"no\"\nsupportlong=\"yes please\"\n"
              "supportyess=\"yess\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  EXPECT_EQ(QLIBCConfMaxDisksGet(), 4);
  // "Yes" counts as yes, so the comparison ignores case.
  EXPECT_TRUE(QLIBCConfIsDefaultYes("supportfoo"));
  EXPECT_FALSE(QLIBCConfIsDefaultYes("supportbar"));
  // The whole value must be yes: "yes please" and "yess" both give false.
  EXPECT_FALSE(QLIBCConfIsDefaultYes("supportlong"));
  EXPECT_FALSE(QLIBCConfIsDefaultYes("supportyess"));
  EXPECT_FALSE(QLIBCConfIsDefaultYes("absent"));
  EXPECT_FALSE(QLIBCConfIsDefaultYes(nullptr));
}

TEST(InfoDefaults, MaxDisksMissingLogsAndGivesZero) {
  hmx::test::Sandbox sb;
  sb.RootFile(kDefaults, "supportraid=\"yes\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  hmx::test::LogCapture log;
  // A missing maxdisks gives 0 and logs exactly one line that starts with "info:".
  EXPECT_EQ(QLIBCConfMaxDisksGet(), 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("info:", 0), 0u) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find(" Failed to QLIBCFileGetKeyValue(/etc.defaults/zovainfo.conf,"
                                "maxdisks)"),
            std::string::npos)
      << log.Lines()[0];
}

TEST(InfoCapabilities, UpperCaseYesCounts) {
  hmx::test::Sandbox sb;
  sb.RootFile(kDefaults, "supportraid=\"YES\"\nsupportraidgroup=\"no\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  EXPECT_EQ(QLIBCConfSupportRaid(), 1);
  EXPECT_EQ(QLIBCConfSupportRaidGroup(), 0);
}

TEST(InfoCapabilities, AnswersAreAskedOnceAndKept) {
  hmx::test::Sandbox sb;
  sb.RootFile(kDefaults, "supportraid=\"no\"\nsupportraidgroup=\"yes\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  EXPECT_EQ(QLIBCConfSupportRaid(), 0);
  hmx::test::WriteFile(kDefaults, "supportraid=\"yes\"\nsupportraidgroup=\"yes\"\n");
  // Each capability keeps its first answer, so rewriting the defaults file at 168 does not change
  // SupportRaid.
  EXPECT_EQ(QLIBCConfSupportRaid(), 0);       // cached
  // SupportRaidGroup has a cache of its own and was not asked before, so it reads the rewritten
  // file.
  EXPECT_EQ(QLIBCConfSupportRaidGroup(), 1);  // its own cache, asked now
  EXPECT_EQ(QLIBCConfSupportRaidGroup(), 1);
}

TEST(InfoCapabilities, StaysNoWhenTheCommandCouldNotRun) {
  hmx::test::Sandbox sb;
  sb.RootFile(kDefaults, "supportraid=\"yes\"\nsupportraidgroup=\"yes\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(rename("/bin/get_key_value", "/bin/get_key_value.away"), 0);
  // With /bin/get_key_value moved away, the query answers 0. That 0 is kept after the program
  // comes back, while SupportRaidGroup, asked only afterwards, still gets 1.
  EXPECT_EQ(QLIBCConfSupportRaid(), 0);
  ASSERT_EQ(rename("/bin/get_key_value.away", "/bin/get_key_value"), 0);
  EXPECT_EQ(QLIBCConfSupportRaid(), 0);
  EXPECT_EQ(QLIBCConfSupportRaidGroup(), 1);
}

}  // namespace
