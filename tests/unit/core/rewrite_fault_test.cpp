// The promise of every rewrite, checked from outside with strace's fault injection: when write,
// fsync, fchown, fchmod, close or rename of the new contents fails, the writer fails with its
// code, the target is byte-identical and no temporary file is left.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

constexpr const char kStrace[] = "/usr/bin/strace";
constexpr const char kTraced[] = "openat,write,fsync,fchown,fchmod,close,rename";

struct Writer {
  const char *mode;
  const char *contents;
};

const Writer kWriters[] = {
    {"kv", "a=1\nb=old\nc=3\n"},
    {"section", "[t]\n\tb=1\n[s]\n\ta=1\n\tb=old\n# note\n"},
    {"line", "a=1\nb=old\nc=3\n"},
    {"section-tmp", "[t]\n\tb=1\n[s]\n\ta=1\n\tb=old\n# note\n"},
};

struct Fault {
  const char *syscall;
  const char *error;
  int code;
};

const Fault kFaults[] = {
    {"write", "ENOSPC", ERR_WRITE_FAILED}, {"fsync", "EIO", ERR_WRITE_FAILED},
    {"fchown", "EPERM", ERR_WRITE_FAILED}, {"fchmod", "EPERM", ERR_WRITE_FAILED},
    {"close", "EIO", ERR_WRITE_FAILED},    {"rename", "EXDEV", ERR_RENAME_FAILED},
};

// Runs the driver under strace with the given options; returns the driver's exit status.
int RunTraced(const std::vector<std::string> &straceArgs, const char *mode,
              const std::string &target) {
  std::vector<std::string> args = {kStrace, "-f", "-qq"};
  args.insert(args.end(), straceArgs.begin(), straceArgs.end());
  args.insert(args.end(), {HMX_FAULT_DRIVER, mode, target});
  pid_t pid = fork();
  if (pid == 0) {
    // LeakSanitizer cannot run under ptrace.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Call {
  std::string name;
  std::string args;
  long result;
};

std::vector<Call> ParseTrace(const std::string &path) {
  static const std::regex kLine(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+))");
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kLine)) calls.push_back({m[1], m[2], std::stol(m[3])});
  }
  return calls;
}

// The number (from 1, counting only calls of that name, as strace's when= does) of the call
// that works on the temporary file: its descriptor for write, fsync, fchown, fchmod and close,
// its name for rename. 0 when there is none.
int CallNumber(const std::vector<Call> &calls, const std::string &name, const std::string &target) {
  std::string tempFd;
  std::string tempName;
  for (const Call &c : calls) {
    if (c.name == "openat" && c.args.find("\"" + target + ".") != std::string::npos &&
        c.args.find("O_EXCL") != std::string::npos) {
      tempFd = std::to_string(c.result);
      size_t start = c.args.find('"') + 1;
      tempName = c.args.substr(start, c.args.find('"', start) - start);
      break;
    }
  }
  if (tempFd.empty()) return 0;
  int number = 0;
  for (const Call &c : calls) {
    if (c.name != name) continue;
    ++number;
    bool onTemp = name == "rename" ? c.args.rfind("\"" + tempName + "\"", 0) == 0
                                   : c.args == tempFd || c.args.rfind(tempFd + ",", 0) == 0;
    if (onTemp) return number;
  }
  return 0;
}

TEST(RewriteFaults, FailedStepLeavesTargetIdenticalAndNoTemporaryFile) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace not installed";
  TempDir scratch;
  const std::string trace = scratch.Path("trace");
  for (const Writer &w : kWriters) {
    // A plain trace first, to find which call of each kind works on the temporary file (the
    // dynamic loader's calls count too).
    std::vector<int> numbers;
    {
      TempDir probe;
      std::string target = probe.Path("target");
      WriteFile(target, w.contents);
      ASSERT_EQ(RunTraced({"-o", trace, "-e", std::string("trace=") + kTraced}, w.mode, target), 0)
          << w.mode;
      ASSERT_NE(ReadFile(target), w.contents) << w.mode;
      std::vector<Call> calls = ParseTrace(trace);
      for (const Fault &f : kFaults) {
        numbers.push_back(CallNumber(calls, f.syscall, target));
        ASSERT_GT(numbers.back(), 0)
            << w.mode << " makes no " << f.syscall << " on its temporary file";
      }
    }
    for (size_t i = 0; i < std::size(kFaults); ++i) {
      const Fault &f = kFaults[i];
      TempDir dir;
      std::string target = dir.Path("target");
      WriteFile(target, w.contents);
      std::string inject = std::string("inject=") + f.syscall + ":error=" + f.error +
                           ":when=" + std::to_string(numbers[i]);
      int status =
          RunTraced({"-o", "/dev/null", "-e", std::string("trace=") + f.syscall, "-e", inject},
                    w.mode, target);
      EXPECT_EQ(status, f.code >> 8) << w.mode << ": failed " << f.syscall;
      EXPECT_EQ(ReadFile(target), w.contents) << w.mode << ": failed " << f.syscall;
      EXPECT_EQ(dir.List(), std::vector<std::string>{"target"})
          << w.mode << ": failed " << f.syscall;
    }
  }
}

}  // namespace
