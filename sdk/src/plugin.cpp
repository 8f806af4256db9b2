// The plug-in runner: finds the scripts of an event that declare a compatible interface version
// and runs them before ("--pre") and after ("--post") a change, each with a clean environment
// and a time limit.
#include "zovasdk/plugin.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/file_util.h"
#include "hmx/log.h"
#include "hmx/plugin.h"
#include "hmx/process.h"
#include "hmx/stop_signals.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "qlibc/file_util.h"
#include "qlibc/proc.h"
#include "qlibc/szlist.h"

namespace {
constexpr const char kSrc[] = "plugin";

constexpr const char *kEventDirFormats[] = {"/usr/libexec/%s", "/usr/local/libexec/%s"};
constexpr std::size_t kPathMax = 4096;
constexpr int kContainerBytes = 1024;

// Error codes of this unit.
constexpr int kErrAllocFailed = 0x0100;     // the script list or the variable hash
constexpr int kErrNotRegular = 0x0700;      // a script that is not a regular file
constexpr int kErrForkFailed = 0x9700;      // the runner's child could not be made
constexpr int kErrRunnerFailed = 0x8000;    // the runner's child did not end with status 0
constexpr int kChildEnvironmentFailed = 1;  // exit status of a child that could not set it up

constexpr hmx::plugin::Module kModules[] = {
    {"share", 2, 0}, {"user", 1, 0},           {"service", 1, 0}, {"net", 1, 0},
    {"group", 1, 0}, {"task_scheduler", 1, 0}, {"dirsvs", 1, 0},
};

// A stop request to the runner child (the signal), taken between scripts.
volatile sig_atomic_t gRunnerStop = 0;
void OnRunnerStop(int sig) { gRunnerStop = sig; }

// The runner child's stop signals: a handler instead of the caller's action (the scripts start
// with the default action again), unless the caller ignores the signal.
void CatchRunnerStop() { hmx::CatchStopSignals(OnRunnerStop); }

const char *Text(const char *s) { return s != nullptr ? s : "(null)"; }
const char *ErrFile() {
  const char *file = QLIBCErrorFileGet();
  return file != nullptr ? file : "";
}

// The caller's error state, put back when an operation succeeds: a successful hook leaves the
// caller's error state as it was.
class SavedErrorState {
 public:
  SavedErrorState()
      : code_(QLIBCErrorGet()), file_(QLIBCErrorFileGet()), line_(QLIBCErrorLineGet()) {}
  void Restore() const { QLIBCErrorSetAt(code_, file_, line_); }

 private:
  int code_;
  const char *file_;
  int line_;
};

// "%d" as scanf reads it: blanks, a sign, digits. False when there is no number or it does not
// fit an int.
bool ReadInt(const char *&p, int &value) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT_MAX || v < INT_MIN) return false;
  value = static_cast<int>(v);
  return true;
}

// Reads "MAJOR.MINOR" as "%d.%d" does.
bool ParseVersion(const char *text, int &major, int &minor) {
  const char *p = text;
  if (!ReadInt(p, major) || *p != '.') return false;
  ++p;
  return ReadInt(p, minor);
}

using hmx::IsRegularFile;

// Asks one script for its version ("SCRIPT --sdk-mod-ver") and judges the answer.
hmx::plugin::Script Probe(const hmx::plugin::Module &module, const std::string &path) {
  using hmx::plugin::Verdict;
  hmx::plugin::Script script;
  script.path = path;
  if (!IsRegularFile(path.c_str())) {
    QLIBI_ERR(kErrNotRegular);
    script.verdict = Verdict::kNotRegular;
    return script;
  }
  static const std::string pathVar = std::string("PATH=") + hmx::plugin::kScriptPath;
  const char *env[] = {pathVar.c_str(), nullptr};
  hmx::RunOptions options;
  options.envp = env;
  options.timeoutMs = hmx::plugin::kScriptTimeLimitSec * 1000;
  options.maxOutput = hmx::plugin::kAnswerMax;
  // A file that is not executable or not a program is told apart from a script without answer.
  options.execFailureFails = true;
  std::string out;
  hmx::RunResult run = hmx::RunCapture({path, "--sdk-mod-ver"}, out, options);
  script.stoppedAtLimit = run.timedOut;
  if (!run.started) {
    script.startErrno = errno;
    QLIBI_ERR(ERR_OPEN_FAILED);
    script.verdict = Verdict::kNotStarted;
    return script;
  }
  if (out.empty()) {
    QLIBI_ERR(ERR_READ_FAILED);
    script.verdict = Verdict::kNoAnswer;
    return script;
  }
  // The first line, as a C string (a NUL byte ends it).
  std::string line = out.substr(0, out.find('\n'));
  line.resize(strlen(line.c_str()));
  QLIBCStrTrimSpace(line.data(), nullptr);
  line.resize(strlen(line.c_str()));
  script.answer = line;
  if (!ParseVersion(line.c_str(), script.major, script.minor)) {
    script.verdict = Verdict::kNoVersion;
  } else if (script.major != module.major) {
    script.verdict = Verdict::kWrongMajor;
  } else if (script.minor > module.minor) {
    script.verdict = Verdict::kMinorTooHigh;
  } else {
    script.verdict = Verdict::kRuns;
  }
  return script;
}

int Init(QLIBCPluginContext *ctx, const char *module, const char *event) {
  if (ctx == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  *ctx = QLIBCPluginContext{};
  if (module == nullptr || event == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  hmx::SzListOwner scripts(kContainerBytes);
  hmx::SzHashOwner vars(kContainerBytes);
  if (!scripts || !vars) {
    QLIBI_ERR(kErrAllocFailed);
    return -1;
  }
  const hmx::plugin::Module *found = hmx::plugin::FindModule(module);
  if (found == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::vector<hmx::plugin::Script> probed;
  if (hmx::plugin::ScanEvent(*found, event, probed) != 0) return -1;
  for (const auto &script : probed) {
    if (script.verdict != hmx::plugin::Verdict::kRuns) continue;
    if (QLIBCSzListPush(scripts.addr(), script.path.c_str()) < 0) return -1;
  }
  ctx->pScripts = scripts.release();
  ctx->pVars = vars.release();
  ctx->fInit = 1;
  return 0;
}

// Writes one report record ("RESULT LIMIT NOTREGULAR PATH" and a NUL byte).
void Report(int fd, const std::string &path, const hmx::plugin::RunEnd &end) {
  if (fd < 0) return;
  std::string record = std::to_string(end.result) + " " + (end.stoppedAtLimit ? "1" : "0") + " " +
                       (end.notRegular ? "1" : "0") + " " + path;
  record.push_back('\0');
  const char *p = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The runner's child: the scripts' environment, then every script in turn. Its exit status.
int RunScripts(int phase, const QLIBCPluginContext *ctx, int reportFd) {
  return hmx::Boundary(
      kSrc, __LINE__,
      [&] {
        CatchRunnerStop();
        if (clearenv() != 0 || setenv("PATH", hmx::plugin::kScriptPath, 1) != 0) {
          return kChildEnvironmentFailed;
        }
        hmx::SzListOwner names(kContainerBytes);
        if (!names || ctx->pVars == nullptr || QLIBCSzHashEnumKey(ctx->pVars, names.addr()) < 0) {
          return kChildEnvironmentFailed;
        }
        for (int i = 0; i < names.count(); ++i) {
          const char *name = QLIBCSzListGet(names.get(), i);
          const char *value = QLIBCSzHashGetValue(ctx->pVars, name);
          if (name == nullptr || value == nullptr || setenv(name, value, 1) != 0) {
            return kChildEnvironmentFailed;
          }
        }
        char arg[32];
        snprintf(arg, sizeof arg, "%s", phase == QLIBC_PLUGIN_PRE ? "--pre" : "--post");
        const int count = ctx->pScripts != nullptr ? static_cast<int>(ctx->pScripts->count) : 0;
        for (int i = 0; i < count && gRunnerStop == 0; ++i) {
          const char *path = QLIBCSzListGet(ctx->pScripts, i);
          if (path == nullptr) continue;
          hmx::plugin::RunEnd end;
          if (!IsRegularFile(path)) {
            QLIBI_ERR(kErrNotRegular);
            end.notRegular = true;
            end.result = -1;
          } else {
            QLIBCErrorSetAt(0, nullptr, 0);  // to tell a stop at the time limit from exit status 0
            end.result = QLIBCProcTimedExecWithEnv(hmx::plugin::kScriptTimeLimitSec, path, arg,
                                                   static_cast<const char *>(nullptr));
            end.stoppedAtLimit = end.result == 0 && QLIBCErrorGet() == ERR_TIMEOUT;
          }
          if (end.result == -1) {
            QLIBI_LOG("%s:%d Fail to execute service plugin script (%s %d) [0x%04X %s:%d]", path,
                      phase, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
          }
          Report(reportFd, path, end);
        }
        return gRunnerStop != 0 ? 128 + gRunnerStop : 0;
      },
      kChildEnvironmentFailed);
}

int RunAction(int phase, const QLIBCPluginContext *ctx, int reportFd,
              volatile sig_atomic_t *runner) {
  if (ctx == nullptr || (phase != QLIBC_PLUGIN_PRE && phase != QLIBC_PLUGIN_POST)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (ctx->fInit == 0) return 0;
  const int pid = QLIBCProcFork();
  if (pid < 0) {
    QLIBI_ERR(kErrForkFailed);
    return -1;
  }
  if (pid == 0) _exit(RunScripts(phase, ctx, reportFd));
  if (runner != nullptr) *runner = pid;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (runner != nullptr) *runner = 0;
  // A runner ended by a signal did not get through its scripts: that is a failure too.
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    QLIBI_ERR(kErrRunnerFailed);
    return -1;
  }
  return 0;
}

}  // namespace

namespace hmx::plugin {

const Module *Modules(std::size_t *count) {
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}

const Module *FindModule(const char *name) {
  if (name == nullptr) return nullptr;
  for (const Module &m : kModules) {
    if (strcmp(m.name, name) == 0) return &m;
  }
  return nullptr;
}

bool EventDirs(const char *event, std::vector<std::string> &dirs) {
  dirs.clear();
  if (event == nullptr || *event == '\0' || strchr(event, '/') != nullptr ||
      strcmp(event, ".") == 0 || strcmp(event, "..") == 0) {
    return false;
  }
  for (const char *format : kEventDirFormats) {
    char dir[kPathMax];
    if (snprintf(dir, sizeof dir, format, event) >= static_cast<int>(sizeof dir)) return false;
    dirs.emplace_back(dir);
  }
  return true;
}

const char *VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kRuns:
      return "runs";
    case Verdict::kNotRegular:
      return "not a regular file";
    case Verdict::kNotStarted:
      return "cannot be started";
    case Verdict::kNoAnswer:
      return "no answer";
    case Verdict::kNoVersion:
      return "no version";
    case Verdict::kWrongMajor:
      return "wrong major";
    case Verdict::kMinorTooHigh:
      return "minor too high";
  }
  return "?";
}

int ScanEvent(const Module &module, const char *event, std::vector<Script> &scripts,
              const volatile sig_atomic_t *stop) {
  std::vector<std::string> dirs;
  if (!EventDirs(event, dirs)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  for (const std::string &dir : dirs) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    hmx::SzListOwner names(kContainerBytes);
    if (!names) {
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    if (QLIBCFileEnumDir(dir.c_str(), nullptr, names.addr(), QLIBC_ENUM_FILE) < 0) {
      QLIBI_LOG("%s:%d Plugin file enum fail!:%s[0x%04X %s:%d]", dir.c_str(), QLIBCErrorGet(),
                ErrFile(), QLIBCErrorLineGet());
      return -1;
    }
    for (int i = 0; i < names.count(); ++i) {
      if (stop != nullptr && *stop != 0) return 0;
      std::string path = dir + "/" + QLIBCSzListGet(names.get(), i);
      if (path.size() >= kPathMax) continue;
      scripts.push_back(Probe(module, path));
    }
  }
  return 0;
}

int Action(int phase, const QLIBCPluginContext *ctx, int reportFd, volatile sig_atomic_t *runner) {
  int rc = hmx::Boundary(kSrc, __LINE__, [&] { return RunAction(phase, ctx, reportFd, runner); });
  if (rc != 0) {
    QLIBI_LOG("%s:%d Plugin action Failed [0x%04X %s:%d]", QLIBCErrorGet(), ErrFile(),
              QLIBCErrorLineGet());
  }
  return rc;
}

bool ParseReportLine(const std::string &line, RunEnd &end, std::string &path) {
  int limit = 0;
  int notRegular = 0;
  int consumed = 0;
  if (sscanf(line.c_str(), "%d %d %d %n", &end.result, &limit, &notRegular, &consumed) != 3 ||
      consumed == 0) {
    return false;
  }
  end.stoppedAtLimit = limit != 0;
  end.notRegular = notRegular != 0;
  path = line.substr(static_cast<std::size_t>(consumed));
  return true;
}

}  // namespace hmx::plugin

extern "C" {

int QLIBCPluginInit(QLIBCPluginContext *pCtx, const char *szModule, const char *szEvent) {
  SavedErrorState saved;
  int rc = hmx::Boundary(kSrc, __LINE__, [&] { return Init(pCtx, szModule, szEvent); });
  if (rc == 0) {
    saved.Restore();
    return 0;
  }
  QLIBI_LOG("%s:%d Plugin init Failed (module %s envent %s) [0x%04X %s:%d]", Text(szModule),
            Text(szEvent), QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
  return -1;
}

int QLIBCPluginSetArg(QLIBCPluginContext *pCtx, const char *szName, const char *szValue) {
  SavedErrorState saved;
  // A name with "=" would set another variable than the one named.
  if (pCtx == nullptr || pCtx->pVars == nullptr || szName == nullptr || *szName == '\0' ||
      strchr(szName, '=') != nullptr || szValue == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (QLIBCSzHashSetValue(&pCtx->pVars, szName, szValue) < 0) return -1;
  saved.Restore();
  return 0;
}

int QLIBCPluginSetArgInt(QLIBCPluginContext *pCtx, const char *szName, int value) {
  char text[1024];
  snprintf(text, sizeof text, "%d", value);
  return QLIBCPluginSetArg(pCtx, szName, text);
}

int QLIBCPluginAction(int phase, QLIBCPluginContext *pCtx) {
  SavedErrorState saved;
  if (hmx::plugin::Action(phase, pCtx, -1) != 0) return -1;
  saved.Restore();
  return 0;
}

int QLIBCPluginExit(QLIBCPluginContext *pCtx) {
  if (pCtx == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  QLIBCSzListFree(pCtx->pScripts);
  QLIBCSzHashFree(pCtx->pVars);
  *pCtx = QLIBCPluginContext{};
  return 0;
}

}  // extern "C"
