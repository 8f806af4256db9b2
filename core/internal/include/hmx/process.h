// Starting programs from the project's C++ code. Together with the C operations of qlibc/proc.h
// this is the one place that forks and executes: no other module of the project calls fork,
// exec, popen, system or posix_spawn.
//
//   RunCapture   run a program (argument vector, no shell) and collect what it prints;
//   StartToFd    start a program whose output goes to a descriptor (a file), and poll it;
//   RunShell     run one command line through "/bin/sh -c" where redirection or substitution is
//                needed; every value in such a line must be constant or safely quoted
//                (ShellQuote).
//
// Children get standard input on "/dev/null". With `detach` they also lose the caller's named
// locks, run in a session of their own (so a time limit ends the whole process group, including
// anything the program left running) and work from "/".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/unique.h"

namespace hmx {

struct RunOptions {
  // The program's environment. Null: only the caller's "PATH" (as QLIBCProcExec), unless
  // inheritEnv is set, which passes the caller's whole environment.
  const char *const *envp = nullptr;
  bool inheritEnv = false;
  bool detach = true;
  // Time limit in milliseconds (< 0: none). At the limit the program (with `detach`: its whole
  // process group) gets SIGTERM, and SIGKILL shortly after.
  int timeoutMs = -1;
  // RunCapture: bytes of output kept; the rest is read and dropped (the program never blocks on
  // a full pipe).
  size_t maxOutput = 1 << 20;
  // RunCapture: also collect the standard error (else it goes to "/dev/null").
  bool captureStderr = false;
  // StartToFd: the program keeps the caller's standard input, and the caller's standard output
  // or error where outFd or errFd is -1 (instead of "/dev/null").
  bool inheritStdio = false;
  // A program name without a "/" is looked for in the directories of the caller's "PATH" (as
  // execvp does) instead of being taken as a path.
  bool searchPath = false;
  // StartToFd and RunCapture: a program that cannot be executed (missing, not executable, not a
  // program) fails the start (false / `started` false, errno saying why, the child reaped)
  // instead of showing as exit status 255.
  bool execFailureFails = false;
};

struct RunResult {
  bool started = false;   // false: the program could not be started (ERR_EXEC_FAILED is set)
  int exitCode = -1;      // 0..255 when it ended normally (255 when it could not be executed)
  int signal = 0;         // the signal that ended it, else 0
  bool timedOut = false;  // ended by the time limit
  // Ended normally with exit status 0.
  bool ok() const { return started && signal == 0 && exitCode == 0; }
};

// Runs argv[0] (a path; no search, no shell) with the vector argv and collects its standard
// output into `out`. With a time limit, output the program printed before the limit is kept.
// The result describes how it ended; waiting does not outlast the program for output that
// processes it left behind still hold open.
RunResult RunCapture(const std::vector<std::string> &argv, std::string &out,
                     const RunOptions &options = {});

// A started program that the caller polls; a child still running when its Child goes is killed
// and reaped.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Without blocking: true once the program has ended (then `result` says how).
  bool Poll(RunResult &result);
  // Waits at most `ms` milliseconds for the program to end, returning early when it does (Poll
  // then tells how it ended).
  void WaitFor(int ms) const;
  // Blocks until the program ends.
  RunResult Wait();
  // Sends sig to the program (with `detach`: to its process group).
  void Signal(int sig) const;

 private:
  friend bool StartToFd(const std::vector<std::string> &, int, int, Child &, const RunOptions &);
  pid_t pid_ = -1;
  bool group_ = false;
  UniqueFd pidfd_;  // readable once the program has ended (when the kernel offers it)
};

// Starts argv[0] with the vector argv, its standard output on outFd and its standard error on
// errFd (-1: "/dev/null" for either). The time limit of `options` does not apply (the caller
// polls). False with ERR_EXEC_FAILED set when it could not be started.
bool StartToFd(const std::vector<std::string> &argv, int outFd, int errFd, Child &child,
               const RunOptions &options = {});

// Runs command through "/bin/sh -c" with the caller's environment and standard descriptors
// (as system(3), without touching the caller's signal handling) and waits for it.
RunResult RunShell(const char *command);

// Runs argv[0] (a path) with the vector argv and the caller's environment, without a shell, and
// waits for it, as QLIBCProcExecv with fWait: its exit status (0..255), or -1 when it could not
// be started or executed or was ended by a signal (ERR_EXEC_FAILED is set when it could not be
// started).
int RunProgram(std::initializer_list<const char *> argv);

// `text` as one shell word: in single quotes, with each ' written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace hmx
