#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Pids of the children of this process, and of those that are zombies.
struct Children {
  std::vector<int> all;
  std::vector<int> zombies;
};

Children ChildrenOfSelf() {
  Children out;
  const int self = getpid();
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != self) continue;
    out.all.push_back(std::stoi(name));
    if (state == 'Z') out.zombies.push_back(std::stoi(name));
  }
  return out;
}

// Waits (without a time assertion) until the path exists and is not empty.
bool WaitForFile(const std::string &path) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the child has ended (a zombie), without reaping it.
void WaitUntilZombie(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

class SigchldAction {
 public:
  explicit SigchldAction(const struct sigaction &act) { sigaction(SIGCHLD, &act, &saved_); }
  ~SigchldAction() { sigaction(SIGCHLD, &saved_, nullptr); }
  static struct sigaction Current() {
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    return now;
  }

 private:
  struct sigaction saved_ {};
};

class ProcTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No operation leaves a child of the caller behind, let alone a zombie.
    EXPECT_EQ(ChildrenOfSelf().all, std::vector<int>{});
  }
  TempDir dir_;
};

// ---- QLIBCProcExec
// -------------------------------------------------------------------------------

TEST_F(ProcTest, ExecReturnsExitCodeOrFailure) {
  struct Case {
    const char *prog;
    const char *arg1;
    const char *arg2;
    int expected;
  } cases[] = {
      {"/bin/sh", "-c", "exit 3", 3},         {"/bin/true", nullptr, nullptr, 0},
      {"/bin/sh", "-c", "exit 255", 255},     {"/no/such/program", nullptr, nullptr, 255},
      {"true", nullptr, nullptr, 255},  // no search along PATH
      {"/bin/sh", "-c", "kill -TERM $$", -1}, {"/bin/sh", "-c", "kill -KILL $$", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.prog) + " " + (c.arg2 ? c.arg2 : ""));
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCProcExec(c.prog, c.arg1, c.arg2, nullptr, nullptr), c.expected);
    EXPECT_EQ(QLIBCErrorGet(), c.expected == -1 ? ERR_EXEC_FAILED : 0);
  }
  EXPECT_EQ(QLIBCProcExec(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST_F(ProcTest, ExecPassesArgumentsUpToFirstNull) {
  const std::string out = dir_.Path("args");
  const std::string script = "printf '%s|' \"$0\" \"$@\" > " + out;
  ASSERT_EQ(QLIBCProcExec("/bin/sh", "-c", script.c_str(), "zero", "one"), 0);
  EXPECT_EQ(ReadFile(out), "zero|one|");
  ASSERT_EQ(QLIBCProcExec("/bin/sh", "-c", script.c_str(), nullptr, "ignored"), 0);
  EXPECT_EQ(ReadFile(out), "/bin/sh|");
}

// The program sees only PATH, "/" as working directory, "/dev/null" on 0 to 2, and its own session.
TEST_F(ProcTest, ExecPreparesTheChild) {
  setenv("HMX_PROC_TEST_SECRET", "x", 1);
  const std::string out = dir_.Path("child");
  // The listings are taken in command substitutions: their redirections do not touch the shell.
  const std::string script =
      "tr '\\000' '\\n' < /proc/$$/environ > " + out + ".env; " +
      "fds=$(readlink /proc/$$/cwd /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); " +
      "echo \"$fds\" > " + out + ".fds; cut -d' ' -f6 /proc/$$/stat > " + out + ".sid; echo $$ > " +
      out + ".pid";
  ASSERT_EQ(QLIBCProcExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr), 0);
  unsetenv("HMX_PROC_TEST_SECRET");
  EXPECT_EQ(ReadFile(out + ".env"), std::string("PATH=") + getenv("PATH") + "\n");
  EXPECT_EQ(ReadFile(out + ".fds"), "/\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(ReadFile(out + ".sid"), ReadFile(out + ".pid"));  // session leader
}

TEST_F(ProcTest, ExecWithoutPathGivesEmptyEnvironment) {
  const std::string saved = getenv("PATH");
  unsetenv("PATH");
  const std::string out = dir_.Path("env");
  const std::string script = "/usr/bin/wc -c < /proc/$$/environ > " + out;
  int rc = QLIBCProcExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(out), "0\n");
}

// With SIGCHLD set so that children vanish unwaited, the exit code is still seen, and the
// caller's action is as it was afterwards.
TEST_F(ProcTest, ExecWaitsDespiteAutoReapingSigchldAction) {
  struct sigaction noWait {};
  noWait.sa_handler = SIG_DFL;
  noWait.sa_flags = SA_NOCLDWAIT;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  char sh[] = "sh", dashC[] = "-c", exit4[] = "exit 4";
  char *const exit4Args[] = {sh, dashC, exit4, nullptr};
  for (const struct sigaction &act : {noWait, ignore}) {
    SigchldAction scoped(act);
    EXPECT_EQ(QLIBCProcExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
    EXPECT_EQ(QLIBCProcExecv("/bin/sh", exit4Args, 1), 4);
    EXPECT_EQ(QLIBCProcTimedExecWithEnv(5, "/bin/sh", "-c", "exit 5", nullptr), 5);
    struct sigaction after = SigchldAction::Current();
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, act.sa_flags & SA_NOCLDWAIT);
    EXPECT_EQ(after.sa_handler, act.sa_handler);
  }
}

// ---- QLIBCProcExecv
// ------------------------------------------------------------------------------

TEST_F(ProcTest, ExecvWaitsOrDetaches) {
  char sh[] = "sh", dashC[] = "-c", exit6[] = "exit 6";
  char *const exitArgs[] = {sh, dashC, exit6, nullptr};
  EXPECT_EQ(QLIBCProcExecv("/bin/sh", exitArgs, 1), 6);

  // A program that cannot be executed ends its child by SIGABRT: -1.
  char *const missingArgs[] = {sh, nullptr};
  EXPECT_EQ(QLIBCProcExecv("/no/such/program", missingArgs, 1), -1);

  // Without waiting: 0 at once, the program runs, and the caller has no child left to reap.
  const std::string marker = dir_.Path("ran");
  std::string script = "echo $PPID > " + marker;
  char *const bgArgs[] = {sh, dashC, script.data(), nullptr};
  EXPECT_EQ(QLIBCProcExecv("/bin/sh", bgArgs, 0), 0);
  EXPECT_EQ(ChildrenOfSelf().all, std::vector<int>{});
  ASSERT_TRUE(WaitForFile(marker));
  EXPECT_NE(std::stoi(ReadFile(marker)), getpid());

  EXPECT_EQ(QLIBCProcExecv("/bin/sh", nullptr, 1), -1);
}

TEST_F(ProcTest, ExecvRedirectsOnlyStandardDescriptors) {
  const std::string out = dir_.Path("fds");
  std::string script =
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 /proc/$$/cwd); echo \"$fds\" > " +
      out;
  char sh[] = "sh", dashC[] = "-c";
  char *const args[] = {sh, dashC, script.data(), nullptr};
  ASSERT_EQ(QLIBCProcExecv("/bin/sh", args, 1), 0);
  EXPECT_EQ(ReadFile(out),
            "/dev/null\n/dev/null\n/dev/null\n" + std::filesystem::current_path().string() + "\n");
}

// ---- QLIBCProcTimedExecWithEnv ------------------------------------------------------------------

TEST_F(ProcTest, TimedExecReturnsExitCodeAndPassesEnvironment) {
  setenv("HMX_PROC_TEST_VISIBLE", "yes", 1);
  const std::string out = dir_.Path("env");
  const std::string script = "echo \"$HMX_PROC_TEST_VISIBLE $1 $2\" > " + out + "; exit 9";
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(10, "/bin/sh", "-c", script.c_str(), "sh", "a", "b", nullptr),
            9);
  unsetenv("HMX_PROC_TEST_VISIBLE");
  EXPECT_EQ(ReadFile(out), "yes a b\n");

  EXPECT_EQ(QLIBCProcTimedExecWithEnv(10, "/no/such/program", nullptr), 255);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(10, "/bin/sh", "-c", "kill -TERM $$", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_EXEC_FAILED);
}

TEST_F(ProcTest, TimedExecPassesAtMostThirtyArguments) {
  const std::string out = dir_.Path("count");
  const std::string script = "echo $# > " + out;
  const char *a = "x";
  // argv: -c SCRIPT sh + 30 more; only 30 after the program name get through.
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(10, "/bin/sh", "-c", script.c_str(), "sh", a, a, a, a, a, a,
                                      a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                                      a, a, a, nullptr),
            0);
  EXPECT_EQ(ReadFile(out), "27\n");  // 30 minus "-c", the script and $0
}

TEST_F(ProcTest, TimedExecRejectsBadArguments) {
  hmx::test::LogCapture log;
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(0, "/bin/true", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(1, nullptr), -1);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(1, ""), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_NE(log.Lines()[0].find("Invaild Argument (0 < ulSecTimeout)=[0]"), std::string::npos);
  EXPECT_NE(log.Lines()[1].find("(((void *)0) != szfProg)"), std::string::npos);
  EXPECT_NE(log.Lines()[2].find("(0 != *szfProg)"), std::string::npos);
}

// A program that ignores SIGTERM is still gone after the limit, and the SIGCHLD action of the
// caller is back in place.
TEST_F(ProcTest, TimedExecKillsProgramThatIgnoresTerm) {
  struct sigaction custom {};
  custom.sa_handler = [](int) {};
  custom.sa_flags = SA_RESTART;
  SigchldAction scoped(custom);

  const std::string pidFile = dir_.Path("pid");
  const std::string script = "echo $$ > " + pidFile + "; trap '' TERM; exec /bin/sleep 30";
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(1, "/bin/sh", "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_TIMEOUT);
  const int pid = std::stoi(ReadFile(pidFile));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(SigchldAction::Current().sa_handler, custom.sa_handler);
}

// At the limit the program's whole process group ends: a shell that waits for a command, and
// what it started in the background, are gone with it.
TEST_F(ProcTest, TimedExecEndsWhatTheProgramStarted) {
  const std::string pidFile = dir_.Path("pids");
  const std::string script =
      "/bin/sleep 30 & echo $! > " + pidFile + "; /bin/sleep 30 & echo $! >> " + pidFile + "; wait";
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(1, "/bin/sh", "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_TIMEOUT);
  std::istringstream pids(ReadFile(pidFile));
  int count = 0;
  for (int pid; pids >> pid; ++count) {
    // Killed and, orphaned, reaped by init shortly after.
    int tries = 0;
    while (kill(pid, 0) == 0 && ++tries < 200) usleep(10 * 1000);
    EXPECT_EQ(kill(pid, 0), -1) << pid;
  }
  EXPECT_EQ(count, 2);
}

// Another child of the caller that ends during the wait neither lifts the time limit nor has its
// exit status taken away.
TEST_F(ProcTest, TimedExecKeepsLimitWhenAnotherChildEnds) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    usleep(100 * 1000);
    _exit(42);
  }
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(1, "/bin/sleep", "5", nullptr), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_TIMEOUT);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// A caller that blocks SIGCHLD still has the end of its program seen at once (a wait that
// missed it would sit out the whole limit) and keeps its signal mask.
TEST_F(ProcTest, TimedExecSeesEndOfChildWhileCallerBlocksSigchld) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &saved), 0);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCProcTimedExecWithEnv(600, "/bin/sh", "-c", "exit 4", nullptr), 4);
  EXPECT_EQ(QLIBCErrorGet(), 0);
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGCHLD), 1);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

// ---- Named locks in children (the lock folder "/tmp/lock" exists only in the appliance)
// ----------

// ---- QLIBCProcFork and QLIBCProcForkNoWaitChild
// --------------------------------------------------

TEST_F(ProcTest, ForkChildHasStandardDescriptorsOnDevNull) {
  const std::string out = dir_.Path("fds");
  pid_t pid = QLIBCProcFork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string text;
    for (int fd = 0; fd <= 2; ++fd) {
      char link[64] = {};
      ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      text += (n > 0 ? std::string(link, static_cast<size_t>(n)) : "?") + "\n";
    }
    WriteFile(out, text);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ReadFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(ProcTest, ForkNoWaitChildDetachesAndReapsOnlyItsOwnChild) {
  // A child of the caller that has already ended keeps its status for the caller.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(7);
  WaitUntilZombie(other);

  const std::string out = dir_.Path("detached");
  int rc = QLIBCProcForkNoWaitChild();
  if (rc == 0) {
    char link[64] = {};
    ssize_t n = readlink("/proc/self/fd/1", link, sizeof link - 1);
    WriteFile(out + ".tmp", std::to_string(getppid()) + " " +
                                std::string(link, static_cast<size_t>(std::max<ssize_t>(n, 0))));
    rename((out + ".tmp").c_str(), out.c_str());
    _exit(0);
  }
  ASSERT_EQ(rc, 1);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  ASSERT_TRUE(WaitForFile(out));
  int ppid = 0;
  char link[64] = {};
  ASSERT_EQ(sscanf(ReadFile(out).c_str(), "%d %63s", &ppid, link), 2);
  EXPECT_NE(ppid, getpid());
  EXPECT_STREQ(link, "/dev/null");
}

// ---- Process listing
// -----------------------------------------------------------------------------

// The pids `pgrep -f PATTERN` prints, run without a shell (a shell would match the pattern too).
std::set<int> Pgrep(const std::string &pattern) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/pgrep", "pgrep", "-f", pattern.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::set<int> pids;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (eol > pos) pids.insert(std::stoi(text.substr(pos, eol - pos)));
    pos = eol + 1;
  }
  return pids;
}

std::set<int> Ps(const std::string &pattern) {
  int pids[64];
  int n = QLIBCPs(pattern.c_str(), pids, 64);
  EXPECT_GE(n, 0) << pattern;
  EXPECT_LE(n, 64);
  return std::set<int>(pids, pids + std::max(0, std::min(n, 64)));
}

// Processes with a name of their own: sleepers under a link named after the test's pid, one of
// them ended but not reaped (shown as "[name] <defunct>").
class ProcListTest : public ProcTest {
 protected:
  void SetUp() override {
    tag_ = "hmxps" + std::to_string(getpid());
    link_ = dir_.Path(tag_);
    ASSERT_EQ(symlink("/bin/sleep", link_.c_str()), 0);
    for (const char *seconds : {"3600", "3600", "9900"}) sleepers_.push_back(Start(seconds));
    zombie_ = Start("0");
    WaitUntilZombie(zombie_);
    // The sleepers have run their program once their command line shows it.
    for (pid_t pid : sleepers_) {
      while (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind(link_, 0) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  void TearDown() override {
    for (pid_t pid : sleepers_) kill(pid, SIGKILL);
    for (pid_t pid : sleepers_) waitpid(pid, nullptr, 0);
    waitpid(zombie_, nullptr, 0);
    ProcTest::TearDown();
  }
  pid_t Start(const char *seconds) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(link_.c_str(), link_.c_str(), seconds, static_cast<char *>(nullptr));
      _exit(127);
    }
    return pid;
  }

  std::string tag_;
  std::string link_;
  std::vector<pid_t> sleepers_;
  pid_t zombie_ = -1;
};

TEST_F(ProcListTest, PsFindsWhatPgrepFinds) {
  const std::vector<std::string> patterns = {
      tag_,                              // all four
      "^" + link_ + " 3600$",            // two sleepers by their whole command line
      tag_ + " (36|99)00",               // extended expressions
      "^\\[" + tag_ + "\\] <defunct>$",  // the zombie by its name
      "no-such-process-" + tag_,         // nothing
  };
  const size_t expected[] = {4, 2, 3, 1, 0};
  for (size_t i = 0; i < patterns.size(); ++i) {
    SCOPED_TRACE(patterns[i]);
    std::set<int> ours = Ps(patterns[i]);
    EXPECT_EQ(ours, Pgrep(patterns[i]));
    EXPECT_EQ(ours.size(), expected[i]);
  }
}

TEST_F(ProcListTest, PsCountsBeyondCapacityAndChecksArguments) {
  int pids[2] = {-7, -7};
  EXPECT_EQ(QLIBCPs(tag_.c_str(), pids, 1), 4);
  EXPECT_EQ(pids[0], std::min(*std::min_element(sleepers_.begin(), sleepers_.end()), zombie_));
  EXPECT_EQ(pids[1], -7);
  EXPECT_EQ(QLIBCPs(tag_.c_str(), nullptr, 0), 4);

  EXPECT_EQ(QLIBCPs(nullptr, pids, 2), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCPs(tag_.c_str(), nullptr, 2), -1);
  EXPECT_EQ(QLIBCPs("(", pids, 2), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST_F(ProcListTest, AliveAndRunningChecks) {
  EXPECT_EQ(QLIBCProcIsProcAlive((tag_ + " 9900").c_str()), 1);
  EXPECT_EQ(QLIBCProcIsProcAlive((tag_ + " 1234").c_str()), 0);
  EXPECT_EQ(QLIBCProcIsRunning((link_ + " 9900").c_str()), 1);
  EXPECT_EQ(QLIBCProcIsRunning((tag_ + " 99.0").c_str()), 0);  // plain text, not a pattern
  EXPECT_EQ(QLIBCProcIsRunning(nullptr), 0);
  EXPECT_EQ(QLIBCProcAlive(sleepers_[0]), 1);
  EXPECT_EQ(QLIBCProcAlive(getpid()), 1);
  for (int notAProcess : {0, -1, -getpgrp()}) EXPECT_EQ(QLIBCProcAlive(notAProcess), 0);
}

TEST_F(ProcListTest, GetByPidReadsStatus) {
  QLIBCProcInfo *info = nullptr;
  ASSERT_EQ(QLIBCProcGetByPid(sleepers_[0], &info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->pid, sleepers_[0]);
  EXPECT_EQ(info->ppid, getpid());
  EXPECT_EQ(std::string(info->szName), tag_.substr(0, 15));
  EXPECT_EQ(info->state, 'S');
  EXPECT_EQ(info->uid, static_cast<int>(getuid()));
  EXPECT_EQ(info->euid, static_cast<int>(geteuid()));
  EXPECT_EQ(info->gid, static_cast<int>(getgid()));
  EXPECT_EQ(info->egid, static_cast<int>(getegid()));
  QLIBCProcInfoFree(info);

  info = nullptr;
  ASSERT_EQ(QLIBCProcGetByPid(zombie_, &info), 0);
  EXPECT_EQ(info->state, 'Z');
  QLIBCProcInfoFree(info);
  QLIBCProcInfoFree(nullptr);

  EXPECT_EQ(QLIBCProcGetByPid(0, &info), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCProcGetByPid(getpid(), nullptr), -1);
  EXPECT_EQ(QLIBCProcGetByPid(INT32_MAX, &info), -1);
}

// ---- Pid files
// -----------------------------------------------------------------------------------

TEST_F(ProcTest, PidFileReadParsesOrRefuses) {
  const std::string path = dir_.Path("x.pid");
  ASSERT_EQ(QLIBCProcPidFileWrite(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), std::to_string(getpid()) + "\n");
  EXPECT_EQ(QLIBCProcPidFileRead(path.c_str()), getpid());

  struct Case {
    const char *contents;
    int expected;
  } cases[] = {
      {"123\n", 123}, {"  77", 77},        {"42 trailing", 42}, {"", 0}, {"abc\n", 0}, {"-5\n", 0},
      {"0\n", 0},     {"2147483648\n", 0}, {"99999999999", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.contents);
    WriteFile(path, c.contents);
    EXPECT_EQ(QLIBCProcPidFileRead(path.c_str()), c.expected);
  }
  EXPECT_EQ(QLIBCProcPidFileRead(dir_.Path("missing").c_str()), -1);
  EXPECT_EQ(QLIBCProcPidFileRead(nullptr), -1);
  EXPECT_EQ(QLIBCProcPidFileWrite(dir_.Path("no/dir/x.pid").c_str()), -1);
}

TEST_F(ProcTest, SignalByPidFile) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const std::string path = dir_.Path("child.pid");
  WriteFile(path, std::to_string(child) + "\n");
  EXPECT_EQ(QLIBCProcIsAliveByPidFile(path.c_str()), 1);
  EXPECT_EQ(QLIBCProcSignalByPidFile(path.c_str(), 0), 0);
  EXPECT_EQ(QLIBCProcSignalByPidFile(path.c_str(), SIGUSR1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);

  // The reaped pid is gone: kill fails.
  EXPECT_EQ(QLIBCProcIsAliveByPidFile(path.c_str()), 0);
  EXPECT_EQ(QLIBCProcSignalByPidFile(path.c_str(), 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_SYSCALL_FAILED);

  // No pid above 0 never reaches kill (0 would signal the caller's own process group).
  for (const char *contents : {"0\n", "junk\n"}) {
    WriteFile(path, contents);
    EXPECT_EQ(QLIBCProcSignalByPidFile(path.c_str(), SIGTERM), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(QLIBCProcIsAliveByPidFile(path.c_str()), 0);
  }
  EXPECT_EQ(QLIBCProcSignalByPidFile(dir_.Path("missing").c_str(), 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCProcSignalByPidFile(path.c_str(), -1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCProcSignalByPidFile(nullptr, 0), -1);
}

// ---- Module check
// --------------------------------------------------------------------------------

TEST_F(ProcTest, ModuleIsLoad) {
  EXPECT_EQ(QLIBCProcModuleIsLoad("hmx_no_such_module"), 0);
  for (const char *bad : {"", "../../etc", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(QLIBCProcModuleIsLoad(bad), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(QLIBCProcModuleIsLoad(nullptr), -1);
  // Some module directory exists on any kernel that has "/sys/module".
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/sys/module", ec)) {
    if (!entry.is_directory()) continue;
    EXPECT_EQ(QLIBCProcModuleIsLoad(entry.path().filename().c_str()), 1);
    break;
  }
}

}  // namespace
