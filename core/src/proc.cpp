// Process execution: programs run with and without a time limit, quiet and detached children,
// the process listing, pid files and the kernel-module check.
#include "qlibc/proc.h"

#include "hmx/boundary.h"
#include "hmx/file_util.h"
#include "hmx/file_write.h"
#include "hmx/process.h"
#include "hmx/unique.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "file_lock_internal.h"
#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "proc";

constexpr const char kDevNull[] = "/dev/null";
constexpr const char kProcDir[] = "/proc";
constexpr const char kModuleDir[] = "/sys/module";
// Exit status of a child whose program could not be executed (it ends with exit(-1)).
constexpr int kExecFailedStatus = 255;
constexpr int kMaxTimedArgs = 30;

// ---- Child preparation ---------------------------------------------------------------------

// Puts "/dev/null" on descriptors 0, 1 and 2. When it cannot be opened the descriptors stay as
// they are; when it lands on one of them (a closed standard descriptor) that one is kept.
// System calls only (it also runs in a child that shares the caller's memory).
__attribute__((no_sanitize("address", "undefined"))) void RedirectStdToDevNull() {
  int fd = open(kDevNull, O_RDWR);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) dup2(fd, target);
  }
  if (fd > 2) close(fd);
}

// The named locks of the lock table (28) fit.
constexpr int kMaxLockFds = 32;

// Everything a new child needs to run its program, prepared by the caller. The child shares the
// caller's memory until it runs the program or ends (as after vfork, which saves copying the
// caller's address space), so it only reads this plan and makes system calls.
struct ChildPlan {
  const char *path = nullptr;
  char *const *argv = nullptr;
  char *const *envp = nullptr;
  // Close the caller's named locks, start a new session and work from "/".
  bool detach = false;
  // A program that cannot be executed ends the child by SIGABRT instead of exit status 255.
  bool abortOnExecFailure = false;
  // Descriptors for the program's standard output and error (-1: "/dev/null"); both above 2.
  int stdoutFd = -1;
  int stderrFd = -1;
  // Keep the caller's standard descriptors (the shell runner) instead of "/dev/null".
  bool keepStdio = false;
  int lockFds[kMaxLockFds] = {};
  int lockFdCount = 0;
  sigset_t callerMask{};
  // Set by the child (shared memory) to the errno of a failed execve, else left at 0.
  mutable int execErrno = 0;
};

// The child's side. Not instrumented: it runs on its own small stack in the caller's memory.
__attribute__((no_sanitize("address", "undefined"))) int RunChild(void *arg) {
  const ChildPlan &plan = *static_cast<const ChildPlan *>(arg);
  // The caller's signal handlers must not run here: every caught signal goes back to its
  // default action (as it would at exec anyway), then the caller's signal mask is restored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction act {};
    if (sigaction(sig, nullptr, &act) != 0) continue;
    if (act.sa_handler == SIG_IGN || act.sa_handler == SIG_DFL) continue;
    act.sa_handler = SIG_DFL;
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
  sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);

  if (!plan.keepStdio) RedirectStdToDevNull();
  if (plan.stdoutFd >= 0) dup2(plan.stdoutFd, 1);
  if (plan.stderrFd >= 0) dup2(plan.stderrFd, 2);
  if (plan.detach) {
    // The program keeps none of the caller's named locks. Closing (not unlocking) leaves the
    // caller's locks in force; the caller's lock table is not touched.
    for (int i = 0; i < plan.lockFdCount; ++i) close(plan.lockFds[i]);
    setsid();
    if (chdir("/") != 0) {
      // The program then starts in the caller's directory; nothing better can be done here.
    }
  }
  execve(plan.path, plan.argv, plan.envp);
  plan.execErrno = errno;
  if (plan.abortOnExecFailure) {
    struct rlimit noCore {};  // no core file for it
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
  }
  _exit(kExecFailedStatus);
}

// Starts a child that runs the plan: its pid, or -1 (errno set) when none could be started.
pid_t StartChild(ChildPlan &plan) {
  if (plan.detach) {
    plan.lockFdCount = std::min(QLIBILockHeldFds(plan.lockFds, kMaxLockFds), kMaxLockFds);
  }
  constexpr size_t kStackSize = 64 * 1024;
  void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No signal handler of the caller may run in the child before it has reset them.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &plan.callerMask);
  pid_t pid = clone(RunChild, static_cast<char *>(stack) + kStackSize,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int err = errno;
  sigprocmask(SIG_SETMASK, &plan.callerMask, nullptr);
  munmap(stack, kStackSize);  // the child has left it: it runs its program or has ended
  errno = err;
  return pid;
}

// ---- Waiting ---------------------------------------------------------------------------------

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for the child, repeating interrupted waits: its exit code, -1 when it was ended by a
// signal or the wait failed; a child already reaped elsewhere (ECHILD) gives echildResult.
int WaitExitCode(pid_t pid, int echildResult) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return ExitCodeOf(status);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) return echildResult;
    return -1;
  }
}

// While it lives, the children of this process can be waited for: SIGCHLD has neither the
// SA_NOCLDWAIT flag nor the "ignore" disposition (with either, the kernel reaps children itself
// and their exit codes are lost). The caller's action is restored afterwards.
class WaitableChildren {
 public:
  WaitableChildren() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
    const bool ignored = (saved_.sa_flags & SA_SIGINFO) == 0 && saved_.sa_handler == SIG_IGN;
    if ((saved_.sa_flags & SA_NOCLDWAIT) == 0 && !ignored) return;
    struct sigaction waitable = saved_;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) waitable.sa_handler = SIG_DFL;
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
  }
  ~WaitableChildren() {
    if (changed_) sigaction(SIGCHLD, &saved_, nullptr);
  }
  WaitableChildren(const WaitableChildren &) = delete;
  WaitableChildren &operator=(const WaitableChildren &) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

// ---- Timed execution -----------------------------------------------------------------------

// Write end of the notification pipe while a timed execution runs, else -1. The SIGCHLD handler
// writes one byte into it whenever a child of the process ends.
volatile sig_atomic_t g_notifyFd = -1;

void NotifyChildEnded(int) {
  const int savedErrno = errno;
  const int fd = g_notifyFd;
  if (fd >= 0) {
    const char byte = 1;
    ssize_t n = write(fd, &byte, 1);
    (void)n;  // a full pipe already says the same
  }
  errno = savedErrno;
}

// The notification pipe and the SIGCHLD handler of one timed execution. The caller's SIGCHLD
// action is restored before the pipe is closed, so the handler never writes to a stale
// descriptor.
class ChildEndNotifier {
 public:
  ChildEndNotifier() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    g_notifyFd = fds_[1];
    struct sigaction act {};
    act.sa_handler = NotifyChildEnded;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NOCLDSTOP;
    installed_ = sigaction(SIGCHLD, &act, &saved_) == 0;
  }
  ~ChildEndNotifier() {
    if (installed_) sigaction(SIGCHLD, &saved_, nullptr);
    g_notifyFd = -1;
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  ChildEndNotifier(const ChildEndNotifier &) = delete;
  ChildEndNotifier &operator=(const ChildEndNotifier &) = delete;

  bool ok() const { return installed_; }
  int readFd() const { return fds_[0]; }
  void Drain() const {
    char buf[64];
    while (read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction saved_ {};
  bool installed_ = false;
};

// Ends a child that outran its time: SIGTERM, a short grace, SIGKILL, then reaps it. The child
// leads a session of its own, so the signals go to its whole process group: what the program
// started and left running (a shell's "sleep", a background job) ends with it.
void KillAndReap(pid_t pid) {
  for (int sig : {SIGTERM, SIGKILL}) {
    kill(-pid, sig);
    kill(pid, sig);  // should it have left its group
    if (sig == SIGTERM) usleep(500);
  }
  WaitExitCode(pid, 0);
}

// Waits for the child for at most the time limit. Returns its exit code (ECHILD: 0), or 0 with
// ERR_TIMEOUT recorded when the limit ended it. Another child of the process ending first only
// wakes the wait; the limit still holds for this one. SIGCHLD is let through while waiting even
// when the caller blocks it, so that the end of the child is seen at once.
int WaitWithTimeLimit(pid_t pid, const ChildEndNotifier &notifier, unsigned long seconds) {
  using Clock = std::chrono::steady_clock;
  constexpr unsigned long kMaxSeconds = 100UL * 365 * 24 * 3600;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(static_cast<long long>(std::min(seconds, kMaxSeconds)));
  sigset_t waitMask;
  sigprocmask(SIG_SETMASK, nullptr, &waitMask);
  sigdelset(&waitMask, SIGCHLD);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCodeOf(status);
    if (r < 0 && errno == ECHILD) return 0;
    if (r < 0 && errno != EINTR) return -1;

    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      KillAndReap(pid);
      QLIBI_ERR(ERR_TIMEOUT);
      return 0;
    }
    struct pollfd pfd {};
    pfd.fd = notifier.readFd();
    pfd.events = POLLIN;
    struct timespec timeout {};
    timeout.tv_sec = static_cast<time_t>(left / 1000000000);
    timeout.tv_nsec = static_cast<long>(left % 1000000000);
    int n = ppoll(&pfd, 1, &timeout, &waitMask);
    if (n > 0) {
      notifier.Drain();
    } else if (n < 0 && errno != EINTR) {
      return WaitExitCode(pid, 0);
    }
  }
}

// ---- Process listing -----------------------------------------------------------------------

using UniqueFd = hmx::UniqueFd;

// The command line of a process as `ps` and `pgrep -f` show it: the arguments joined by spaces
// with control characters shown as '?'; a process without arguments (a kernel thread, a zombie)
// shows as its name in brackets. False when the process is gone.
bool ReadCommandText(const std::string &pidDir, std::string &text) {
  if (!hmx::ReadWholeFile((pidDir + "/cmdline").c_str(), text)) return false;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!text.empty()) {
    for (char &c : text) {
      if (c == '\0') {
        c = ' ';
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        c = '?';
      }
    }
    return true;
  }
  std::string stat;
  if (!hmx::ReadWholeFile((pidDir + "/stat").c_str(), stat)) return false;
  // "pid (name) S ...": the name may itself hold parentheses, so take the last ')'.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  text = "[" + stat.substr(open + 1, close - open - 1) + "]";
  if (close + 2 < stat.size() && stat[close + 2] == 'Z') text += " <defunct>";
  return true;
}

// Calls visit(pid, command text) for every process, in ascending pid order. False when the
// process directory cannot be read.
template <typename Visit>
bool ForEachProcess(Visit visit) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(kProcDir), closedir);
  if (dir == nullptr) return false;
  std::vector<int> pids;
  bool readOk = true;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir.get());
    if (entry == nullptr) {
      readOk = errno == 0;
      break;
    }
    const char *name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    char *end = nullptr;
    long pid = strtol(name, &end, 10);
    if (*end == '\0' && pid > 0 && pid <= INT_MAX) pids.push_back(static_cast<int>(pid));
  }
  dir.reset();
  if (!readOk) return false;
  std::sort(pids.begin(), pids.end());
  std::string text;
  for (int pid : pids) {
    if (!ReadCommandText(std::string(kProcDir) + "/" + std::to_string(pid), text)) continue;
    if (!visit(pid, text)) break;
  }
  return true;
}

class Regex {
 public:
  explicit Regex(const char *pattern) {
    ok_ = regcomp(&re_, pattern, REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~Regex() {
    if (ok_) regfree(&re_);
  }
  Regex(const Regex &) = delete;
  Regex &operator=(const Regex &) = delete;
  bool ok() const { return ok_; }
  bool Matches(const std::string &text) const {
    return regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t re_{};
  bool ok_ = false;
};

// ---- Pid files -------------------------------------------------------------------------------

// The pid at the start of the text (after blanks): 0 when there is none or it is out of range.
int ParsePid(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  long long value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return 0;
  }
  return digits == 0 ? 0 : static_cast<int>(value);
}

// The pid of a pid file; 0 when it holds none, -1 when it cannot be read.
int ReadPidFile(const char *path) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  char buf[64];
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  return ParsePid(std::string_view(buf, static_cast<size_t>(n)));
}

// ---- Process status --------------------------------------------------------------------------

// The value of a "Tag:\tvalue" line of a status file, or null when the tag is absent.
const std::string *StatusValue(const std::vector<std::pair<std::string, std::string>> &fields,
                               std::string_view tag) {
  for (const auto &field : fields) {
    if (field.first == tag) return &field.second;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int QLIBCProcExec(const char *szProg, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4) {
  if (szProg == nullptr || *szProg == '\0') {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    // Everything the child needs is built here, so that it only makes system calls.
    const char *argv[6] = {szProg};
    int argc = 1;
    for (const char *arg : {szArg1, szArg2, szArg3, szArg4}) {
      if (arg == nullptr) break;
      argv[argc++] = arg;
    }
    argv[argc] = nullptr;
    std::string pathVar;
    const char *envp[2] = {nullptr, nullptr};
    if (const char *path = getenv("PATH")) {
      pathVar = std::string("PATH=") + path;
      envp[0] = pathVar.c_str();
    }

    ChildPlan plan;
    plan.path = szProg;
    plan.argv = const_cast<char *const *>(argv);
    plan.envp = const_cast<char *const *>(envp);
    plan.detach = true;
    int rc;
    {
      WaitableChildren waitable;
      pid_t pid = StartChild(plan);
      rc = pid < 0 ? -1 : WaitExitCode(pid, 0);
    }
    if (rc == -1) QLIBI_ERR(ERR_EXEC_FAILED);
    return rc;
  });
}

int QLIBCProcExecv(const char *szProg, char *const argv[], int fWait) {
  if (szProg == nullptr || *szProg == '\0' || argv == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  ChildPlan plan;
  plan.path = szProg;
  plan.argv = argv;
  plan.envp = environ;
  plan.abortOnExecFailure = true;
  WaitableChildren waitable;
  if (fWait) {
    pid_t pid = StartChild(plan);
    return pid < 0 ? -1 : WaitExitCode(pid, -1);
  }
  // Nobody will wait for the program: it runs as a grandchild that init adopts, so that it
  // never lingers as a zombie of the caller. The intermediate child only starts it.
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(StartChild(plan) < 0 ? 1 : 0);
  return WaitExitCode(pid, -1) == 0 ? 0 : -1;
}

int QLIBCProcTimedExecWithEnv(unsigned long ulSecTimeout, const char *szfProg, ...) {
  if (!(0 < ulSecTimeout)) {
    QLIBI_LOG_INVALID_ARG("0 < ulSecTimeout", ulSecTimeout);
    return -1;
  }
  if (szfProg == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szfProg", 0);
    return -1;
  }
  if (*szfProg == '\0') {
    QLIBI_LOG_INVALID_ARG("0 != *szfProg", *szfProg);
    return -1;
  }
  const char *argv[kMaxTimedArgs + 2] = {szfProg};
  int argc = 1;
  va_list args;
  va_start(args, szfProg);
  while (argc <= kMaxTimedArgs) {
    const char *arg = va_arg(args, const char *);
    if (arg == nullptr) break;
    argv[argc++] = arg;
  }
  va_end(args);
  argv[argc] = nullptr;

  int rc;
  {
    // The notifier also makes the children waitable: its handler replaces an ignoring action.
    ChildEndNotifier notifier;
    if (!notifier.ok()) {
      QLIBI_LOG("%s:%d cannot watch for the end of children, errno=%m");
      QLIBI_ERR(ERR_EXEC_FAILED);
      return -1;
    }
    ChildPlan plan;
    plan.path = szfProg;
    plan.argv = const_cast<char *const *>(argv);
    plan.envp = environ;
    plan.detach = true;
    pid_t pid = StartChild(plan);
    rc = pid < 0 ? -1 : WaitWithTimeLimit(pid, notifier, ulSecTimeout);
  }
  if (rc == -1) QLIBI_ERR(ERR_EXEC_FAILED);
  return rc;
}

int QLIBCProcFork(void) {
  pid_t pid = fork();
  if (pid < 0) {
    QLIBI_LOG("%s:%d fork error, errno=%m");
    QLIBI_ERR(ERR_EXEC_FAILED);
    return -1;
  }
  if (pid == 0) RedirectStdToDevNull();
  return pid;
}

int QLIBCProcForkNoWaitChild(void) {
  pid_t pid = fork();
  if (pid < 0) {
    QLIBI_LOG("%s:%d fork error, errno=%m");
    QLIBI_ERR(ERR_EXEC_FAILED);
    return -1;
  }
  if (pid > 0) {
    // Reap exactly the intermediate child (never another child of the caller); its status
    // says whether the detached process was started.
    if (WaitExitCode(pid, 0) != 0) {
      QLIBI_ERR(ERR_EXEC_FAILED);
      return -1;
    }
    return 1;
  }
  pid_t grandchild = fork();
  if (grandchild < 0) {
    QLIBI_LOG("%s:%d Failed to fork(). errno=[%d/%m]", errno);
    _exit(255);
  }
  if (grandchild > 0) _exit(0);
  RedirectStdToDevNull();
  sleep(1);
  return 0;
}

int QLIBCProcGetByPid(int pid, QLIBCProcInfo **ppInfo) {
  if (pid < 1 || ppInfo == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    const std::string path = std::string(kProcDir) + "/" + std::to_string(pid) + "/status";
    std::string contents;
    if (!hmx::ReadWholeFile(path.c_str(), contents)) {
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    // The fields are found by their tags: their line numbers differ between kernels.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view rest(contents);
    while (!rest.empty()) {
      size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.remove_prefix(1);
      }
      fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    auto info = static_cast<QLIBCProcInfo *>(calloc(1, sizeof(QLIBCProcInfo)));
    if (info == nullptr) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    info->pid = pid;
    auto fail = [&](const char *tag, int line) {
      QLIBCErrorSetAt(ERR_SYSCALL_FAILED, kSrc, line);
      QLIBILog(LOG_ERR, "%s:%d Fail to parse %s from %s[0x%04X %s:%d]", kSrc, line, tag,
               path.c_str(), QLIBCErrorGet(), QLIBCErrorFileGet(), QLIBCErrorLineGet());
      free(info);
      return -1;
    };
    const std::string *name = StatusValue(fields, "Name");
    if (name == nullptr || name->empty()) return fail("Name", __LINE__);
    snprintf(info->szName, sizeof info->szName, "%s", name->c_str());
    const std::string *state = StatusValue(fields, "State");
    if (state == nullptr || state->empty()) return fail("State", __LINE__);
    info->state = state->front();
    const std::string *ppid = StatusValue(fields, "PPid");
    if (ppid == nullptr || sscanf(ppid->c_str(), "%d", &info->ppid) != 1) {
      return fail("PPid", __LINE__);
    }
    const std::string *uid = StatusValue(fields, "Uid");
    if (uid == nullptr || sscanf(uid->c_str(), "%d\t%d", &info->uid, &info->euid) != 2) {
      return fail("Uid", __LINE__);
    }
    const std::string *gid = StatusValue(fields, "Gid");
    if (gid == nullptr || sscanf(gid->c_str(), "%d\t%d", &info->gid, &info->egid) != 2) {
      return fail("Gid", __LINE__);
    }
    *ppInfo = info;
    return 0;
  });
}

void QLIBCProcInfoFree(QLIBCProcInfo *pInfo) { free(pInfo); }

int QLIBCPs(const char *szPattern, int *pPids, int cPids) {
  if (szPattern == nullptr || cPids < 0 || (pPids == nullptr && cPids > 0)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    Regex re(szPattern);
    if (!re.ok()) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return -1;
    }
    int count = 0;
    bool listed = ForEachProcess([&](int pid, const std::string &text) {
      if (!re.Matches(text)) return true;
      if (count < cPids) pPids[count] = pid;
      ++count;
      return true;
    });
    if (!listed) {
      QLIBI_ERR(ERR_READ_FAILED);
      return -1;
    }
    return count;
  });
}

int QLIBCProcIsProcAlive(const char *szPattern) { return QLIBCPs(szPattern, nullptr, 0) > 0; }

int QLIBCProcIsRunning(const char *szName) {
  if (szName == nullptr || *szName == '\0') return 0;
  return hmx::Boundary(
      kSrc, __LINE__,
      [&] {
        bool found = false;
        ForEachProcess([&](int, const std::string &text) {
          found = text.find(szName) != std::string::npos;
          return !found;
        });
        return found ? 1 : 0;
      },
      0);
}

int QLIBCProcAlive(int pid) {
  // 0 and negative numbers name process groups, not a process.
  if (pid < 1) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int QLIBCProcPidFileWrite(const char *szPath) {
  if (szPath == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  char text[24];
  snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
  const hmx::NewFile created{0666, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true};
  return hmx::Boundary(kSrc, __LINE__, [&] { return hmx::ReplaceFile(szPath, text, created); });
}

int QLIBCProcPidFileRead(const char *szPath) {
  if (szPath == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  int pid = ReadPidFile(szPath);
  if (pid < 0) QLIBI_ERR(ERR_OPEN_FAILED);
  return pid;
}

int QLIBCProcSignalByPidFile(const char *szPath, int sig) {
  if (szPath == nullptr || sig < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  int pid = ReadPidFile(szPath);
  if (pid <= 0) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  if (kill(pid, sig) != 0) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return -1;
  }
  return 0;
}

int QLIBCProcIsAliveByPidFile(const char *szPath) {
  if (szPath == nullptr) return 0;
  int pid = ReadPidFile(szPath);
  return pid > 0 && kill(pid, 0) == 0 ? 1 : 0;
}

int QLIBCProcModuleIsLoad(const char *szModule) {
  // A module name is one path component: "../x" or "." must not reach another directory.
  if (szModule == nullptr || *szModule == '\0' || strchr(szModule, '/') != nullptr ||
      strcmp(szModule, ".") == 0 || strcmp(szModule, "..") == 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  char path[256];
  if (snprintf(path, sizeof path, "%s/%s", kModuleDir, szModule) >= static_cast<int>(sizeof path)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    if (errno == ENOENT) return 0;
    QLIBI_ERR(ERR_STAT_FAILED);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) return 1;
  QLIBI_ERR(ERR_NOT_A_DIRECTORY);
  return -1;
}

}  // extern "C"

// ---- Runners for the project's C++ code (hmx/process.h) ---------------------------------------

namespace hmx {
namespace {

RunResult ResultOf(int status) {
  RunResult r;
  r.started = true;
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

// Waits for pid, repeating interrupted waits. A child that was reaped elsewhere (ECHILD) counts as
// a failure: its status is unknown.
RunResult WaitResult(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return ResultOf(status);
    if (r < 0 && errno == EINTR) continue;
    RunResult unknown;
    unknown.started = true;
    return unknown;
  }
}

// The first executable file named `name` in the directories of the caller's "PATH" (execvp's
// default list without one); empty when there is none.
std::string SearchPath(const std::string &name) {
  const char *env = getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Argument and environment vectors that stay valid while the child starts.
struct Vectors {
  std::vector<char *> argv;
  std::string pathVar;
  std::string found;
  const char *pathEnv[2] = {nullptr, nullptr};

  Vectors(const std::vector<std::string> &args, const RunOptions &options, ChildPlan &plan) {
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    plan.path = args[0].c_str();
    if (options.searchPath && args[0].find('/') == std::string::npos) {
      found = SearchPath(args[0]);
      if (!found.empty()) plan.path = found.c_str();
    }
    plan.keepStdio = options.inheritStdio;
    plan.argv = argv.data();
    if (options.envp != nullptr) {
      plan.envp = const_cast<char *const *>(options.envp);
    } else if (options.inheritEnv) {
      plan.envp = environ;
    } else {
      if (const char *path = getenv("PATH")) {
        pathVar = std::string("PATH=") + path;
        pathEnv[0] = pathVar.c_str();
      }
      plan.envp = const_cast<char *const *>(pathEnv);
    }
    plan.detach = options.detach;
  }
};

void SignalChild(pid_t pid, bool group, int sig) {
  if (pid <= 0) return;
  kill(group ? -pid : pid, sig);
}

// SIGTERM, a short grace, SIGKILL, then the wait.
RunResult StopChild(pid_t pid, bool group) {
  SignalChild(pid, group, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      SignalChild(pid, group, SIGKILL);  // whatever it left in its group
      return ResultOf(status);
    }
    if (r < 0 && errno != EINTR) break;
    usleep(5000);
  }
  SignalChild(pid, group, SIGKILL);
  return WaitResult(pid);
}

int PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A descriptor above 2 for the same file (a child's standard descriptors are replaced first).
int AboveStd(int fd, UniqueFd &keep) {
  if (fd < 0 || fd > 2) return fd;
  keep.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return keep.get();
}

}  // namespace

RunResult RunCapture(const std::vector<std::string> &argv, std::string &out,
                     const RunOptions &options) {
  out.clear();
  RunResult result;
  if (argv.empty() || argv[0].empty()) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    QLIBI_ERR(ERR_EXEC_FAILED);
    return result;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  UniqueFd low;
  int writeFd = AboveStd(writeEnd.get(), low);

  ChildPlan plan;
  Vectors vectors(argv, options, plan);
  plan.stdoutFd = writeFd;
  if (options.captureStderr) plan.stderrFd = writeFd;

  WaitableChildren waitable;
  pid_t pid = StartChild(plan);
  writeEnd.Reset();
  low.Reset();
  if (pid < 0) {
    QLIBI_ERR(ERR_EXEC_FAILED);
    return result;
  }
  if (options.execFailureFails && plan.execErrno != 0) {
    WaitResult(pid);
    QLIBI_ERR(ERR_EXEC_FAILED);
    errno = plan.execErrno;
    return result;
  }
  const bool group = options.detach;
  UniqueFd pidfd(PidFdOpen(pid));
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const bool limited = options.timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  bool pipeOpen = true;
  char buf[16384];
  auto drain = [&] {
    for (;;) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        size_t room = options.maxOutput > out.size() ? options.maxOutput - out.size() : 0;
        out.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) pipeOpen = false;
      return;
    }
  };
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      drain();  // what it printed before it ended; not what processes it left behind print
      return ResultOf(status);
    }
    if (r < 0 && errno != EINTR) {
      drain();
      result.started = true;
      return result;
    }
    int waitMs = 20;  // without a pidfd the end of the program is looked for this often
    if (pidfd.valid()) waitMs = -1;
    if (limited) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        drain();
        result = StopChild(pid, group);
        result.timedOut = true;
        return result;
      }
      waitMs = waitMs < 0 ? static_cast<int>(std::min<long long>(left, INT_MAX))
                          : std::min<int>(waitMs, static_cast<int>(left));
    }
    struct pollfd pfds[2] = {};
    int n = 0;
    if (pipeOpen) pfds[n++] = {readEnd.get(), POLLIN, 0};
    if (pidfd.valid()) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (n == 0) {
      usleep(static_cast<useconds_t>(waitMs < 0 ? 20000 : waitMs * 1000));
      continue;
    }
    if (poll(pfds, static_cast<nfds_t>(n), waitMs) > 0 && pipeOpen &&
        (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      drain();
    }
  }
}

Child::~Child() {
  if (pid_ > 0) StopChild(pid_, group_);
}

Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), pidfd_(std::move(other.pidfd_)) {}

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    if (pid_ > 0) StopChild(pid_, group_);
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

void Child::WaitFor(int ms) const {
  if (pid_ <= 0 || ms <= 0) return;
  if (pidfd_.valid()) {
    struct pollfd p {
      pidfd_.get(), POLLIN, 0
    };
    if (poll(&p, 1, ms) >= 0) return;
  }
  usleep(static_cast<useconds_t>(ms) * 1000);
}

bool Child::Poll(RunResult &result) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  result = r == pid_ ? ResultOf(status) : RunResult{true, -1, 0, false};
  pid_ = -1;
  pidfd_.Reset();
  return true;
}

RunResult Child::Wait() {
  if (pid_ <= 0) return RunResult{};
  RunResult r = WaitResult(pid_);
  pid_ = -1;
  pidfd_.Reset();
  return r;
}

void Child::Signal(int sig) const { SignalChild(pid_, group_, sig); }

bool StartToFd(const std::vector<std::string> &argv, int outFd, int errFd, Child &child,
               const RunOptions &options) {
  if (argv.empty() || argv[0].empty()) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return false;
  }
  UniqueFd lowOut, lowErr;
  ChildPlan plan;
  Vectors vectors(argv, options, plan);
  plan.stdoutFd = AboveStd(outFd, lowOut);
  plan.stderrFd = AboveStd(errFd, lowErr);
  pid_t pid = StartChild(plan);
  if (pid < 0) {
    QLIBI_ERR(ERR_EXEC_FAILED);
    return false;
  }
  if (options.execFailureFails && plan.execErrno != 0) {
    WaitResult(pid);
    QLIBI_ERR(ERR_EXEC_FAILED);
    errno = plan.execErrno;
    return false;
  }
  child = Child();
  child.pid_ = pid;
  child.group_ = options.detach;
  child.pidfd_.Reset(PidFdOpen(pid));
  return true;
}

RunResult RunShell(const char *command) {
  RunResult result;
  if (command == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return result;
  }
  const char *argv[] = {"sh", "-c", command, nullptr};
  ChildPlan plan;
  plan.path = "/bin/sh";
  plan.argv = const_cast<char *const *>(argv);
  plan.envp = environ;
  plan.keepStdio = true;
  WaitableChildren waitable;
  pid_t pid = StartChild(plan);
  if (pid < 0) {
    QLIBI_ERR(ERR_EXEC_FAILED);
    return result;
  }
  return WaitResult(pid);
}

int RunProgram(std::initializer_list<const char *> argv) {
  std::vector<const char *> vector(argv);
  vector.push_back(nullptr);
  if (vector[0] == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return QLIBCProcExecv(vector[0], const_cast<char *const *>(vector.data()), 1);
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace hmx
