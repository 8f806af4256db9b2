// Named file locks under "/tmp/lock/": run inside the appliance sandbox only.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_lock_internal.h"
#include "qlibc.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

constexpr const char kSettingsLock[] = "/tmp/lock/lock_zovainfo";
constexpr unsigned kExclusiveNoWait = QLIBC_LOCK_ZOVAINFO | LOCK_EX | LOCK_NB;  // 0x806
constexpr unsigned kSharedNoWait = QLIBC_LOCK_ZOVAINFO | LOCK_SH | LOCK_NB;     // 0x805

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether another process could take the lock file with the flock operation right now.
bool OtherProcessCanLock(const char *path, int op) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path, O_RDONLY);
    _exit(fd >= 0 && flock(fd, op | LOCK_NB) == 0 ? 0 : 1);
  }
  return WaitExit(pid) == 0;
}

// A pipe to tell a child when to go on.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe(fds) != 0) std::abort();
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Send() { (void)!write(fds[1], "x", 1); }
  bool Receive() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

// Starts a process that holds the settings lock until told to let go (or killed).
pid_t StartHolder(Pipe &held, Pipe &release) {
  pid_t pid = fork();
  if (pid == 0) {
    if (QLIBCFileLock(kExclusiveNoWait, 0) != 0) _exit(3);
    held.Send();
    release.Receive();
    _exit(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO) == 0 ? 0 : 4);
  }
  EXPECT_TRUE(held.Receive());
  return pid;
}

// Waits until the process is blocked in flock on a lock ("->" lines of /proc/locks list the
// waiters). Gives up after a generous while so that a broken lock cannot hang the test.
bool WaitUntilBlocked(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      if (line.find("->") != std::string::npos &&
          line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(FileLock, FreeLockIsTakenAtOnceAndTheLockFilesAreMade) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_NE(access("/tmp/lock", F_OK), 0) << "the appliance starts without /tmp/lock";
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, 5), 0);
  struct stat st {};
  ASSERT_EQ(stat("/tmp/lock", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char *name : {"lock_pw", "lock_zovainfo", "lock_smb", "lock_sshd_refernce",
                           "lock_sftp_currlog", "lock_lunbkp_env"}) {
    EXPECT_TRUE(QLIBCFileExist((std::string("/tmp/lock/") + name).c_str())) << name;
  }
  EXPECT_FALSE(OtherProcessCanLock(kSettingsLock, LOCK_SH));
  EXPECT_TRUE(OtherProcessCanLock("/tmp/lock/lock_pw", LOCK_EX));
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  EXPECT_TRUE(OtherProcessCanLock(kSettingsLock, LOCK_EX));
}

TEST(FileLock, SeveralLocksInOneRequest) {
  HMX_RUN_IN_SANDBOX();
  const unsigned both = QLIBC_LOCK_SMB | QLIBC_LOCK_SFTP_CURRLOG;
  ASSERT_EQ(QLIBCFileLock(both | LOCK_EX | LOCK_NB, 0), 0);
  EXPECT_FALSE(OtherProcessCanLock("/tmp/lock/lock_smb", LOCK_SH));
  EXPECT_FALSE(OtherProcessCanLock("/tmp/lock/lock_sftp_currlog", LOCK_SH));
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_SMB), 0);
  EXPECT_TRUE(OtherProcessCanLock("/tmp/lock/lock_smb", LOCK_EX));
  EXPECT_FALSE(OtherProcessCanLock("/tmp/lock/lock_sftp_currlog", LOCK_SH));
  EXPECT_EQ(QLIBCFileUnlock(both | LOCK_EX), 0);  // the low bits are ignored
  EXPECT_TRUE(OtherProcessCanLock("/tmp/lock/lock_sftp_currlog", LOCK_EX));
  EXPECT_EQ(QLIBCFileUnlock(both), 0);  // nothing held: nothing to do
}

TEST(FileLock, NestedRequestsCountUp) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_EQ(QLIBCFileLock(kSharedNoWait, 0), 0);
  ASSERT_EQ(QLIBCFileLock(kSharedNoWait, 0), 0);
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  EXPECT_FALSE(OtherProcessCanLock(kSettingsLock, LOCK_EX));
  EXPECT_TRUE(OtherProcessCanLock(kSettingsLock, LOCK_SH));
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  EXPECT_TRUE(OtherProcessCanLock(kSettingsLock, LOCK_EX));

  // An exclusive request on a lock this process holds shared fails at once and leaves the
  // hold count as it was.
  ASSERT_EQ(QLIBCFileLock(kSharedNoWait, 0), 0);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, 5), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);
  // Also when it would block: waiting for our own shared lock would never end.
  EXPECT_EQ(QLIBCFileLock(QLIBC_LOCK_ZOVAINFO | LOCK_EX, -1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  EXPECT_TRUE(OtherProcessCanLock(kSettingsLock, LOCK_EX));

  // Exclusive first: a nested shared request only counts up.
  ASSERT_EQ(QLIBCFileLock(kExclusiveNoWait, 0), 0);
  ASSERT_EQ(QLIBCFileLock(kSharedNoWait, 0), 0);
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  EXPECT_FALSE(OtherProcessCanLock(kSettingsLock, LOCK_SH));
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  EXPECT_TRUE(OtherProcessCanLock(kSettingsLock, LOCK_EX));
}

TEST(FileLock, BusyLockFailsAfter101AttemptsFiftyMillisecondsApart) {
  HMX_RUN_IN_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  Pipe held, release;
  pid_t holder = StartHolder(held, release);

  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, 0), -1);  // time-out 0: one attempt
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);

  // Count the attempts of a second program from outside.
  hmx::test::TempDir dir;
  std::string trace = dir.Path("trace");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl("/usr/bin/strace", "strace", "-f", "-qq", "-ttt", "-e", "trace=flock", "-o",
          trace.c_str(), HMX_FAULT_DRIVER, "lock", "0x806", "5", static_cast<char *>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(WaitExit(pid), ERR_LOCK_FAILED >> 8);
  std::ifstream in(trace);
  std::string line;
  std::vector<double> attempts;
  while (std::getline(in, line)) {
    // Each failed attempt gives back what it touched (flock LOCK_UN, close) before the next.
    if (line.find("flock(") == std::string::npos || line.find("LOCK_UN") != std::string::npos) {
      continue;
    }
    EXPECT_NE(line.find("LOCK_EX|LOCK_NB) = -1 EAGAIN"), std::string::npos) << line;
    attempts.push_back(std::stod(line.substr(line.find(' ') + 1)));
  }
  EXPECT_EQ(attempts.size(), 101u);
  // The spacing is reported, not asserted: timing belongs to the benchmarks.
  if (attempts.size() > 1) {
    RecordProperty("mean_attempt_spacing_ms",
                   std::to_string((attempts.back() - attempts.front()) * 1000 /
                                  static_cast<double>(attempts.size() - 1)));
  }
  release.Send();
  EXPECT_EQ(WaitExit(holder), 0);
}

TEST(FileLock, WaiterGetsTheLockWhenTheHolderReleasesOrDies) {
  HMX_RUN_IN_SANDBOX();
  for (bool dies : {false, true}) {
    Pipe held, release;
    pid_t holder = StartHolder(held, release);
    pid_t waiter = fork();
    if (waiter == 0) {
      // Blocking exclusive request: one attempt that waits in flock.
      int rc = QLIBCFileLock(QLIBC_LOCK_ZOVAINFO | LOCK_EX, 0);
      _exit(rc == 0 && QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO) == 0 ? 0 : 1);
    }
    ASSERT_TRUE(WaitUntilBlocked(waiter)) << "the waiter never waited";
    if (dies) {
      kill(holder, SIGKILL);
      EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);
    } else {
      release.Send();
      EXPECT_EQ(WaitExit(holder), 0);
    }
    EXPECT_EQ(WaitExit(waiter), 0) << (dies ? "holder killed" : "holder released");
  }
  // A retrying waiter gets it too once the holder lets go.
  Pipe held, release;
  pid_t holder = StartHolder(held, release);
  Pipe started;
  pid_t waiter = fork();
  if (waiter == 0) {
    started.Send();
    _exit(QLIBCFileLock(kExclusiveNoWait, 5) == 0 ? 0 : 1);
  }
  ASSERT_TRUE(started.Receive());
  release.Send();
  EXPECT_EQ(WaitExit(holder), 0);
  EXPECT_EQ(WaitExit(waiter), 0);
}

TEST(FileLock, ChildrenDoNotKeepTheParentsLocks) {
  HMX_RUN_IN_SANDBOX();
  for (bool closeInChild : {true, false}) {
    // A parent takes the lock, starts a long-lived child and ends without unlocking.
    Pipe childReady, childGo, parentDone;
    pid_t parent = fork();
    if (parent == 0) {
      if (QLIBCFileLock(kExclusiveNoWait, 0) != 0) _exit(3);
      pid_t child = fork();
      if (child == 0) {
        if (closeInChild) QLIBILockCloseAllInChild();
        childReady.Send();
        childGo.Receive();
        _exit(0);
      }
      childReady.Receive();
      _exit(0);
    }
    EXPECT_EQ(WaitExit(parent), 0);
    // Only the child's inherited descriptor could hold the lock now.
    EXPECT_EQ(OtherProcessCanLock(kSettingsLock, LOCK_EX), closeInChild)
        << (closeInChild ? "closed in child" : "inherited");
    childGo.Send();
    // The child is the parent's child, reparented to this process's reaper; wait for the lock
    // to come free with the child's end.
    for (int i = 0; i < 2000 && !OtherProcessCanLock(kSettingsLock, LOCK_EX); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(OtherProcessCanLock(kSettingsLock, LOCK_EX));
  }
  // In the process that calls it, the lock held before stays held (no unlock in the child).
  ASSERT_EQ(QLIBCFileLock(kExclusiveNoWait, 0), 0);
  pid_t child = fork();
  if (child == 0) {
    QLIBILockCloseAllInChild();
    _exit(0);
  }
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_FALSE(OtherProcessCanLock(kSettingsLock, LOCK_SH));
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
}

TEST(FileLock, LockFolderProblemsAndBadRequests) {
  HMX_RUN_IN_SANDBOX();
  // The lock folder is a plain file.
  hmx::test::WriteFile("/tmp/lock", "");
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_DIR_FAILED);
  ASSERT_EQ(unlink("/tmp/lock"), 0);
  // A lock file of the table is a directory: no request can prepare the files.
  ASSERT_EQ(mkdir("/tmp/lock", 0755), 0);
  ASSERT_EQ(mkdir("/tmp/lock/lock_pw", 0755), 0);
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  ASSERT_EQ(rmdir("/tmp/lock/lock_pw"), 0);
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, 0), 0);
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);

  for (unsigned request : {QLIBC_LOCK_ZOVAINFO, QLIBC_LOCK_ZOVAINFO | LOCK_SH | LOCK_EX,
                           QLIBC_LOCK_ZOVAINFO | LOCK_NB, QLIBC_LOCK_ZOVAINFO | LOCK_UN}) {
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCFileLock(request, 0), -1) << std::hex << request;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(QLIBCFileLock(kExclusiveNoWait, -2), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

}  // namespace
