// The plug-in runner's building blocks, shared by the library's QLIBCPlugin* operations and the
// hmx-plugin tool (which shows what the library would do, script by script).
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "zovasdk/plugin.h"

namespace hmx::plugin {

// "PATH" of every plug-in script; nothing else of the caller's environment reaches a script.
constexpr char kScriptPath[] =
    "/sbin:/bin:/usr/sbin:/usr/bin:/usr/zova/sbin:/usr/zova/bin:/usr/local/sbin:/usr/local/bin";
// Time limit of one script, for its version answer and for each of its runs.
constexpr int kScriptTimeLimitSec = 2;
// The version answer that counts: the first line, at most this many bytes.
constexpr std::size_t kAnswerMax = 1023;

struct Module {
  const char *name;
  int major;
  int minor;
};

// The module of the table with exactly this name, or null.
const Module *FindModule(const char *name);
// The module table, in order, and its size.
const Module *Modules(std::size_t *count);

// The plug-in folders of an event ("/usr/libexec/EVENT", then "/usr/local/libexec/EVENT").
// False when the event is not usable as one folder name (empty, ".", "..", holds a "/" or is
// too long): it would name another folder.
bool EventDirs(const char *event, std::vector<std::string> &dirs);

// What the scan found out about one script.
enum class Verdict {
  kRuns,          // declares a compatible version: it is run
  kNotRegular,    // not a regular file (any more)
  kNotStarted,    // it could not be started
  kNoAnswer,      // it printed nothing on "--sdk-mod-ver"
  kNoVersion,     // its first line is not "MAJOR.MINOR"
  kWrongMajor,    // a major version other than the module's
  kMinorTooHigh,  // the module's major version with a higher minor one
};

struct Script {
  std::string path;
  Verdict verdict = Verdict::kNoAnswer;
  std::string answer;  // the first line of the answer, trimmed
  int major = 0;
  int minor = 0;
  bool stoppedAtLimit = false;  // the version query ran into the time limit
  int startErrno = 0;           // kNotStarted: why it could not be started (0: not known)
};

// A short text for a verdict ("runs", "wrong major", ...).
const char *VerdictText(Verdict verdict);

// Scans the event's plug-in folders as QLIBCPluginInit does: every regular file, in listing
// order, folder by folder, asked for its version. Folders that do not exist are skipped. 0, or -1
// with the error state set (a folder that cannot be listed is logged). Once `*stop` is non-zero
// no further script is asked (the one being asked ends within its time limit).
int ScanEvent(const Module &module, const char *event, std::vector<Script> &scripts,
              const volatile sig_atomic_t *stop = nullptr);

// How one script's run ended.
struct RunEnd {
  bool notRegular = false;      // it was not a regular file any more: not run
  int result = 0;               // QLIBCProcTimedExecWithEnv's result (exit status, or -1)
  bool stoppedAtLimit = false;  // ended by the time limit
};

// QLIBCPluginAction with a report: when reportFd >= 0, the child writes one line per script to
// it, "RESULT LIMIT NOTREGULAR PATH\n" (RESULT the run's result, LIMIT and NOTREGULAR 0 or 1).
// 0, or -1 with the error state set; logs as QLIBCPluginAction does. While the runner child
// lives its pid is in `*runner` (when given; 0 otherwise), so that a signal handler can pass a
// stop request on to it.
//
// The runner child takes SIGINT, SIGTERM and SIGHUP (unless they are ignored) as a stop request:
// the script that runs still ends within its time limit (a runner ended at once would leave it
// running without one), no further script starts, and the runner ends with 128 + the signal, so
// the action fails.
int Action(int phase, const QLIBCPluginContext *ctx, int reportFd,
           volatile sig_atomic_t *runner = nullptr);

// Parses one report line: false when it is not one.
bool ParseReportLine(const std::string &line, RunEnd &end, std::string &path);

}  // namespace hmx::plugin
