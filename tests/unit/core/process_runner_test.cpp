// The runners of hmx/process.h and the whole-file writers of hmx/file_write.h.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hmx/file_write.h"
#include "hmx/process.h"
#include "hmx/unique.h"
#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Each case runs a script through RunCapture and checks how it ended and what reached standard
// output. A program killed by a signal reports exitCode -1 together with the signal number, as the
// SIGKILL case shows. The last case shows that standard error is not captured by default.
TEST(RunCapture, CollectsOutputAndHowTheProgramEnded) {
  struct Case {
    const char *script;
    int exitCode;
    int signal;
    const char *out;
  } cases[] = {
      {"printf 'a b\\nc'", 0, 0, "a b\nc"},
      {"echo x; exit 3", 3, 0, "x\n"},
      {"echo y; kill -9 $$", -1, SIGKILL, "y\n"},
      {"echo to-stderr >&2", 0, 0, ""},
  };
  for (const Case &c : cases) {
    std::string out;
    hmx::RunResult r = hmx::RunCapture({"/bin/sh", "-c", c.script}, out);
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
  }
  std::string out;
  hmx::RunOptions withErr;
  // With captureStderr set, text the program writes to standard error also lands in out.
  withErr.captureStderr = true;
  EXPECT_TRUE(hmx::RunCapture({"/bin/sh", "-c", "echo e >&2"}, out, withErr).ok());
  EXPECT_EQ(out, "e\n");
}

TEST(RunCapture, MissingProgramIsExitStatus255) {
  std::string out;
  // A program that cannot be executed still counts as started. Its failure shows only as exit
  // status 255, which ok() rejects.
  hmx::RunResult r = hmx::RunCapture({"/nonexistent/program"}, out);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_FALSE(r.ok());
}

TEST(RunCapture, KeepsOnlyMaxOutputAndNeverBlocksTheProgram) {
  std::string out;
  hmx::RunOptions opt;
  // Only the first 10 of the million bytes are kept. ok() holding, and the later echo to standard
  // error running, mean the program was never left stuck on a full pipe.
  opt.maxOutput = 10;
  hmx::RunResult r =
      hmx::RunCapture({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done >&2"}, out, opt);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(out.size(), 10u);
}

TEST(RunCapture, TimeLimitEndsTheProgramAndWhatItLeftRunning) {
  TempDir dir;
  const std::string marker = dir.Path("grandchild");
  std::string out;
  hmx::RunOptions opt;
  // The 300 ms limit is far below the script's sleep 30. The 10 s bound on took leaves slack for a
  // slow machine while still proving the limit acted.
  opt.timeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after 2 s unless the whole group is ended.
  hmx::RunResult r = hmx::RunCapture(
      {"/bin/sh", "-c", "(sleep 2; touch " + marker + ") & echo started; sleep 30"}, out, opt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  // Output written before the time limit struck is kept.
  EXPECT_EQ(out, "started\n");
  EXPECT_LT(took, std::chrono::seconds(10));
  // Waiting 2.5 s passes the grandchild's 2 s sleep, so a grandchild that survived the time limit
  // would have created the marker by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the grandchild outlived the time limit";
}

TEST(RunCapture, ReturnsWhenTheProgramEndsEvenIfALeftoverHoldsItsOutput) {
  std::string out;
  auto start = std::chrono::steady_clock::now();
  hmx::RunOptions opt;
  opt.detach = false;  // the leftover is not killed with a group
  // The backgrounded sleep 3 inherits the output pipe. A runner that waited for end of output
  // would take about 3 s, so the 2 s bound shows it returns when the shell itself exits.
  hmx::RunResult r = hmx::RunCapture({"/bin/sh", "-c", "sleep 3 & echo 1.0"}, out, opt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(out, "1.0\n");
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(RunCapture, EnvironmentIsOnlyPathUnlessAsked) {
  // The variable is set in this process so its absence from env's listing shows the child's
  // environment is not inherited.
  setenv("HMX_RUNNER_TEST", "leak", 1);
  std::string out;
  ASSERT_TRUE(hmx::RunCapture({"/usr/bin/env"}, out).ok());
  EXPECT_EQ(out.find("HMX_RUNNER_TEST"), std::string::npos);
  const char *env[] = {"A=1", nullptr};
  hmx::RunOptions opt;
  opt.envp = env;
  ASSERT_TRUE(hmx::RunCapture({"/usr/bin/env"}, out, opt).ok());
  // Given envp, that list is the whole environment, so env prints exactly A=1.
  EXPECT_EQ(out, "A=1\n");
  unsetenv("HMX_RUNNER_TEST");
}

TEST(StartToFd, OutputGoesToTheFileWhileTheCallerPolls) {
  TempDir dir;
  const std::string path = dir.Path("out");
  hmx::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  hmx::Child child;
  ASSERT_TRUE(
      hmx::StartToFd({"/bin/sh", "-c", "echo one; sleep 0.2; echo two"}, fd.get(), -1, child));
  hmx::RunResult r;
  int polls = 0;
  // Poll returns false while the program runs and fills r once it has ended. The 0.2 s sleep
  // against 20 ms waits makes at least one false result certain.
  while (!child.Poll(r)) {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(polls, 0);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST(StartToFd, ChildStillRunningIsKilledWhenItsOwnerGoes) {
  pid_t pid;
  {
    hmx::Child child;
    ASSERT_TRUE(hmx::StartToFd({"/bin/sleep", "30"}, -1, -1, child));
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  // kill with signal 0 still succeeds on an unreaped zombie. Its failure therefore shows the
  // Child's destruction both ended and reaped the program.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(StartToFd, SearchPathInheritedStdioAndExecFailures) {
  TempDir dir;
  const std::string path = dir.Path("out");
  hmx::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  // The caller's standard output (here: the file) is the program's with inheritStdio.
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fd.get(), 1), 0);
  hmx::RunOptions opt;
  opt.inheritStdio = true;
  opt.searchPath = true;
  opt.execFailureFails = true;
  hmx::Child child;
  // searchPath lets the bare name "echo" be found through PATH.
  bool started = hmx::StartToFd({"echo", "found"}, -1, -1, child, opt);
  hmx::RunResult r = child.Wait();
  // Standard output is restored before any assertion, so a failing check cannot send the test's
  // own report into the file.
  dup2(saved, 1);
  close(saved);
  ASSERT_TRUE(started);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(ReadFile(path), "found\n");

  // A program that cannot be executed fails the start with the reason, and leaves no child.
  errno = 0;
  // With execFailureFails, an exec failure makes the start return false with errno and the library
  // error set, and no child remains running.
  EXPECT_FALSE(hmx::StartToFd({"hmx-no-such-program"}, -1, -1, child, opt));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(QLIBCErrorGet(), ERR_EXEC_FAILED);
  EXPECT_FALSE(child.running());
  const std::string plain = dir.Path("plain");
  WriteFile(plain, "not a program");
  // Without an execute bit the exec fails with EACCES rather than ENOENT.
  chmod(plain.c_str(), 0644);
  errno = 0;
  EXPECT_FALSE(hmx::StartToFd({plain}, -1, -1, child, opt));
  EXPECT_EQ(errno, EACCES);
  // Without the option the program's failure shows as exit status 255.
  ASSERT_TRUE(hmx::StartToFd({"/nonexistent/program"}, -1, -1, child));
  EXPECT_EQ(child.Wait().exitCode, 255);
}

TEST(StartToFd, WaitForReturnsWhenTheProgramEnds) {
  hmx::Child child;
  ASSERT_TRUE(hmx::StartToFd({"/bin/sleep", "0.1"}, -1, -1, child));
  auto start = std::chrono::steady_clock::now();
  // WaitFor returns when the 0.1 s sleep ends, long before its 5000 ms limit.
  child.WaitFor(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  hmx::RunResult r;
  EXPECT_TRUE(child.Poll(r));
  EXPECT_TRUE(r.ok());
}

// Unlike RunCapture, RunProgram reports both a signal death and an exec failure as -1.
TEST(RunProgram, ExitStatusOrMinusOne) {
  EXPECT_EQ(hmx::RunProgram({"/bin/sh", "-c", "exit 4"}), 4);
  EXPECT_EQ(hmx::RunProgram({"/bin/true"}), 0);
  EXPECT_EQ(hmx::RunProgram({"/bin/sh", "-c", "kill -9 $$"}), -1);
  EXPECT_EQ(hmx::RunProgram({"/nonexistent/program"}), -1);
}

TEST(RunShell, RunsThroughTheShellAndQuotesSafely) {
  TempDir dir;
  // The name holds a quote, a $(...) substitution, a semicolon and backticks. ShellQuote must turn
  // it into one literal word, so the shell creates exactly this file instead of running any of it.
  const std::string odd = dir.Path("it's a $(name); `x`");
  std::string cmd = "printf %s ok > " + hmx::ShellQuote(odd);
  EXPECT_TRUE(hmx::RunShell(cmd.c_str()).ok());
  EXPECT_EQ(ReadFile(odd), "ok");
  EXPECT_EQ(hmx::RunShell("exit 7").exitCode, 7);
  EXPECT_EQ(hmx::RunShell("kill -TERM $$").signal, SIGTERM);
}

TEST(ReplaceFile, ReplacesContentKeepsModeAndCreatesNewFiles) {
  TempDir dir;
  const std::string path = dir.Path("f");
  WriteFile(path, "old\n");
  chmod(path.c_str(), 0640);
  ASSERT_EQ(hmx::ReplaceFile(path.c_str(), "new\n"), 0);
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Replacing an existing file keeps its mode 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string fresh = dir.Path("fresh");
  hmx::NewFile attrs;
  attrs.mode = 0600;
  ASSERT_EQ(hmx::ReplaceFile(fresh.c_str(), "x", attrs), 0);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Exactly two entries remain, so the replace left no temporary file behind.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"f", "fresh"}));

  // A directory cannot be opened as the target, so the call returns -1 with ERR_OPEN_FAILED.
  EXPECT_EQ(hmx::ReplaceFile(dir.path().c_str(), "x"), -1);  // a directory
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

TEST(AppendFile, AppendsAndCreates) {
  TempDir dir;
  const std::string path = dir.Path("log");
  ASSERT_EQ(hmx::AppendFile(path.c_str(), "a\n"), 0);
  ASSERT_EQ(hmx::AppendFile(path.c_str(), "b\n"), 0);
  EXPECT_EQ(ReadFile(path), "a\nb\n");
  // The parent directory does not exist, so the append cannot create the file and returns -1.
  EXPECT_EQ(hmx::AppendFile(dir.Path("no/such/dir").c_str(), "x"), -1);
}

}  // namespace
