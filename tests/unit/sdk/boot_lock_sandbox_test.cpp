// The boot-partition lock, on an appliance: its boot partition, semaphore and install count.
#include "zovasdk/boot_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;

constexpr char kMountPoint[] = "/tmp/bootmnt";
constexpr char kFlagFile[] = "/proc/sys/kernel/zova_install_flag";

// The boot semaphore's value, or -1 when there is no such set.
int SemValue() {
  int id = semget(ZOVA_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// How many processes wait for the boot semaphore.
int SemWaiters() {
  int id = semget(ZOVA_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? 0 : semctl(id, 0, GETNCNT);
}

// The file system type mounted at the mount point, or "" when nothing is.
std::string MountedType() {
  std::ifstream in("/proc/mounts");
  std::string line;
  std::string type;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, dir, fstype;
    fields >> dev >> dir >> fstype;
    if (dir == kMountPoint) type = fstype;
  }
  return type;
}

char FlagByte() {
  std::string text = ReadFile(kFlagFile);
  return text.empty() ? '\0' : text[0];
}

bool HasLine(const LogCapture &log, const std::string &pattern) {
  std::regex re(pattern);
  for (const std::string &line : log.Lines())
    if (std::regex_match(line, re)) return true;
  return false;
}

// Waits, without a deadline of its own (the test's time-out bounds it), until `n` processes
// wait for the semaphore.
void AwaitWaiters(int n) {
  while (SemWaiters() < n) usleep(1000);
}

// A child that runs `body` and exits with its result.
template <typename Body>
pid_t Child(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An appliance with a boot partition.
class BootSandbox : public hmx::test::Sandbox {
 public:
  BootSandbox() { BootFile("zImage", "old kernel"); }
};

TEST(BootLock, UnlockMountsAndLockReleases) {
  BootSandbox sb;
  if (!hmx::test::InSandbox()) {
    hmx::test::SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(sb, &run);
    EXPECT_EQ(run.BootFile("zImage"), "new kernel");
    return;
  }
  LogCapture log;
  ASSERT_EQ(ZOVABootUnlock(), 0);
  EXPECT_EQ(MountedType(), "ext2");
  EXPECT_EQ(SemValue(), 0);
  EXPECT_EQ(FlagByte(), '1');
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "old kernel");
  hmx::test::WriteFile("/tmp/bootmnt/zImage", "new kernel");

  EXPECT_EQ(ZOVABootLock(), 0);
  EXPECT_EQ(MountedType(), "");
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(FlagByte(), '0');
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];

  // Again: the pair can be repeated.
  ASSERT_EQ(ZOVABootMountSet(nullptr, ZOVA_BOOT_MOUNT), 0);
  EXPECT_EQ(ZOVABootMountSet(nullptr, ZOVA_BOOT_UMOUNT), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, SemaphoreIsCreatedOnceWithValueOne) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_EQ(SemValue(), -1);
  int first = -1, second = -1;
  ASSERT_EQ(ZOVABootSemGet(&first), 1);
  EXPECT_EQ(SemValue(), 1);
  ASSERT_EQ(ZOVABootSemGet(&second), 1);
  EXPECT_EQ(first, second);
  struct semid_ds ds {};
  union {
    int val;
    struct semid_ds *buf;
  } arg;
  arg.buf = &ds;
  ASSERT_EQ(semctl(first, 0, IPC_STAT, arg), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
  EXPECT_EQ(ds.sem_nsems, 1u);
  EXPECT_EQ(ZOVABootSemGet(nullptr), 0);

  // Nothing held: nothing is given back.
  EXPECT_EQ(ZOVABootSemSignal(), 0);
  EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, LockWithoutUnlockReturnsZeroAndKeepsTheSemaphoreAtOne) {
  HMX_RUN_IN_SANDBOX();
  int id = -1;
  ASSERT_EQ(ZOVABootSemGet(&id), 1);
  LogCapture log;
  EXPECT_EQ(ZOVABootLock(), 0);
  EXPECT_EQ(ZOVABootLock(), 0);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_FALSE(HasLine(log, ".*Signal fail.*"));
}

// Another process holds the semaphore; an unlock waits until it gives it back, by signalling
// or (killHolder) by dying, when the kernel's undo gives it back.
void SecondUnlockWaitsForTheHolder(bool killHolder) {
  alarm(120);  // a waiter that never wakes ends the test instead of hanging it
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = Child([&] {
    close(go[1]);
    int id = -1;
    if (!ZOVABootSemGet(&id)) return 2;
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semop(id, &op, 1) != 0) return 3;
    char byte;
    if (read(go[0], &byte, 1) != 1) return 4;
    struct sembuf back = {0, 1, SEM_UNDO};
    return semop(id, &back, 1) == 0 ? 0 : 5;
  });
  close(go[0]);
  while (SemValue() != 0) usleep(1000);

  pid_t waiter = Child([] {
    if (ZOVABootUnlock() != 0) return 1;
    if (MountedType() != "ext2") return 2;
    return ZOVABootLock();
  });
  AwaitWaiters(1);
  EXPECT_EQ(MountedType(), "");  // still waiting, nothing mounted

  if (killHolder) {
    kill(holder, SIGKILL);
    EXPECT_EQ(ExitStatus(holder), 128 + SIGKILL);
  } else {
    ASSERT_EQ(write(go[1], "x", 1), 1);
    EXPECT_EQ(ExitStatus(holder), 0);
  }
  EXPECT_EQ(ExitStatus(waiter), 0);
  close(go[1]);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(MountedType(), "");
  alarm(0);
}

TEST(BootLock, SecondUnlockWaitsUntilTheHolderLocks) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  SecondUnlockWaitsForTheHolder(false);
}

TEST(BootLock, SecondUnlockWaitsUntilTheHolderDies) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  SecondUnlockWaitsForTheHolder(true);
}

TEST(BootLock, AlreadyMountedIsBusyAndFailsSilently) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  mkdir(kMountPoint, 0777);
  ASSERT_EQ(mount(ZOVA_BOOT_DEVICE, kMountPoint, "ext2", 0, nullptr), 0) << errno;
  LogCapture log;
  EXPECT_EQ(ZOVABootUnlock(), -1);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
  EXPECT_EQ(SemValue(), 1);  // released, and not above 1
  EXPECT_EQ(FlagByte(), '0');
  EXPECT_EQ(umount(kMountPoint), 0);
}

TEST(BootLock, DeviceWithoutFileSystemTriesVfatThenFails) {
  hmx::test::Sandbox sb;
  sb.BootRaw();
  HMX_RUN_IN_SANDBOX_WITH(sb);
  bool kernelHasVfat = ReadFile("/proc/filesystems").find("\tvfat\n") != std::string::npos;
  LogCapture log;
  EXPECT_EQ(ZOVABootUnlock(), -1);
  EXPECT_EQ(MountedType(), "");
  // ext2 refuses the device with EINVAL; the last error, the one logged, is vfat's.
  std::string errnoText = kernelHasVfat ? R"(\d+)" : std::to_string(ENODEV);
  EXPECT_TRUE(HasLine(log, R"(boot_lock\(\d+\): failed to mount boot device /dev/zovaboot2 )"
                           R"(/tmp/bootmnt \(errno:)" +
                               errnoText + R"(\))"))
      << (log.Lines().empty() ? "" : log.Lines()[0]);
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(FlagByte(), '0');
}

TEST(BootLock, MissingInstallFlagIsLoggedAndTheMountGoesOn) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(unlink(kFlagFile), 0);
  std::string openFailed = R"(boot_lock\(\d+\): failed to open /proc/sys/kernel/zova_install_flag)";
  {
    LogCapture log;
    ASSERT_EQ(ZOVABootUnlock(), 0);
    EXPECT_EQ(MountedType(), "ext2");
    EXPECT_TRUE(HasLine(log, openFailed));
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(SemValue(), 1);  // given back when the count could not be raised
  }
  {
    LogCapture log;
    EXPECT_EQ(ZOVABootLock(), 0);
    EXPECT_EQ(MountedType(), "");
    EXPECT_TRUE(HasLine(log, openFailed));
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(SemValue(), 1);  // not signalled a second time
  }
  EXPECT_EQ(ZOVABootRelease(), 0);
}

TEST(BootLock, ReleaseReportsTheDecrement) {
  HMX_RUN_IN_SANDBOX();
  EXPECT_EQ(ZOVABootRelease(), 1);
  EXPECT_EQ(FlagByte(), '0');
}

TEST(BootLock, MountPointThatCannotBeMadeFailsTheUnlock) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // A read-only /tmp in the appliance's own mount namespace.
  ASSERT_EQ(mount("none", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0) << errno;
  LogCapture log;
  EXPECT_EQ(ZOVABootUnlock(), -1);
  EXPECT_TRUE(HasLine(log, R"(boot_lock\(\d+\): failed to mkdir\.)"));
  EXPECT_EQ(SemValue(), 1);
  EXPECT_EQ(umount("/tmp"), 0);
}

TEST(BootLock, PlantedMountPointIsNeverMountedOn) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    const char *what;
    void (*plant)();
  } cases[] = {
      {"a link to /etc", [] { ASSERT_EQ(symlink("/etc", kMountPoint), 0); }},
      {"a plain file", [] { hmx::test::WriteFile(kMountPoint, "x"); }},
      {"another user's directory",
       [] {
         ASSERT_EQ(mkdir(kMountPoint, 0777), 0);
         ASSERT_EQ(chown(kMountPoint, 1000, 1000), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    LogCapture log;
    EXPECT_EQ(ZOVABootUnlock(), -1);
    EXPECT_TRUE(HasLine(
        log, R"(boot_lock\(\d+\): /tmp/bootmnt is not a directory of ours, not mounting on it)"));
    EXPECT_EQ(MountedType(), "");
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(FlagByte(), '0');
    if (unlink(kMountPoint) != 0) rmdir(kMountPoint);
  }
  ASSERT_EQ(ZOVABootUnlock(), 0);  // a directory of its own again
  EXPECT_EQ(ZOVABootLock(), 0);
}

TEST(BootLock, SemaphoreRemovedWhileHeldIsNotSignalledAgain) {
  BootSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(semctl(semget(ZOVA_BOOT_SEM_KEY, 1, 0), 0, IPC_RMID), 0);
  LogCapture log;
  EXPECT_EQ(ZOVABootLock(), 0);
  EXPECT_TRUE(HasLine(log, "Signal fail"));
  EXPECT_EQ(SemValue(), 1);  // the set made afresh, untouched
  EXPECT_EQ(MountedType(), "");
}

}  // namespace
