// hmx-plugin: for the developers of packages that hook into the system's changes. Shows which
// plug-in scripts of an event the system library would run, and why not, and runs them the way
// the library does, saying how each one ended.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hmx/file_util.h"
#include "hmx/one_line.h"
#include "hmx/plugin.h"
#include "hmx/stop_signals.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/log.h"
#include "zovasdk/plugin.h"

namespace {

namespace plugin = hmx::plugin;

constexpr int kExitOk = 0;
constexpr int kExitScriptFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "usage: hmx-plugin list MODULE EVENT\n"
    "       hmx-plugin run MODULE EVENT --pre|--post [NAME=VALUE ...]\n"
    "The system library runs the executable scripts of an event's plug-in folders,\n"
    "\"/usr/libexec/EVENT\" and then \"/usr/local/libexec/EVENT\", before (--pre) and after\n"
    "(--post) a change, when the first line that a script prints for \"--sdk-mod-ver\" is a\n"
    "version MAJOR.MINOR with the module's major version and a minor one not above the module's.\n"
    "  list   one line per regular file of the folders, in the order the library finds them:\n"
    "         PATH, the version it answered (\"-\" for none) and \"runs\" or \"skipped: WHY\"\n"
    "         (wrong major, minor too high, no version, no answer, cannot be started, not a\n"
    "         regular file); \"(stopped at the limit)\" when the answer took too long\n"
    "  run    runs the scripts that declare a compatible version as the library does: one after\n"
    "         the other, each with \"--pre\" or \"--post\", output to /dev/null, \"/\" as working\n"
    "         folder, an environment of PATH and the NAME=VALUE pairs only, at most 2 seconds\n"
    "         each; prints PATH and how it ended (\"exit N\", \"stopped at the limit\", \"killed "
    "or\n"
    "         not started\", \"not a regular file\")\n"
    "  --help  this text\n"
    "Control characters in a path or an answer, and bytes outside ASCII in an answer, are\n"
    "written as escapes (\\n, \\t, \\xNN).\n"
    "Stopped with SIGINT, SIGTERM or SIGHUP, the script being asked or run still ends within its\n"
    "time limit, no further script starts, and hmx-plugin ends by that signal.\n"
    "Exit status: 0 when every script runs (list) or ended with exit status 0 (run); 1 when a\n"
    "script would not run or did not end well; 2 on a usage error or when the folders cannot be\n"
    "read. The library's messages go to standard error.\n";

// The usage text with the module table.
void PrintUsage(FILE *out) {
  fputs(kUsage, out);
  std::size_t count = 0;
  const plugin::Module *modules = plugin::Modules(&count);
  fputs("Modules and their versions:", out);
  for (std::size_t i = 0; i < count; ++i) {
    fprintf(out, " %s %d.%d", modules[i].name, modules[i].major, modules[i].minor);
  }
  fputs("\n(the scheduler's task edits: module task_scheduler, events task_edit and task_create)\n",
        out);
}

// A stop request (SIGINT, SIGTERM, SIGHUP): passed on to the runner child of `run`, which lets
// the script that runs end within its time limit and starts no other; `list` asks no further
// script. Ending at once would leave the script running without a limit.
volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gRunner = 0;
void OnStop(int sig) {
  gStop = sig;
  // gRunner holds the pid of the runner child of `run`, which plugin::Action writes through the
  // pointer it is given. While it is 0, the handler only records the signal and forwards nothing;
  // once it is set, the same signal is passed on to that child.
  if (gRunner > 0) kill(gRunner, sig);
}

// After a stop request: says so and ends by that signal.
int EndStopped(const char *what) {
  // The signal is read once so that the message and the ending use the same number. stdout is
  // flushed first so that the lines already printed come out before the process ends.
  const int sig = gStop;
  fflush(stdout);
  fprintf(stderr, "hmx-plugin: stopped by signal %d (%s); %s\n", sig, strsignal(sig), what);
  hmx::EndBySignal(sig);
  // Reached only if EndBySignal returns. It gives the status a shell shows for a signal, e.g. 128
  // + 15 = 143 for SIGTERM.
  return 128 + sig;
}

int Usage(const char *error) {
  fprintf(stderr,
          "hmx-plugin: %s\n"
          "usage: hmx-plugin list MODULE EVENT\n"
          "       hmx-plugin run MODULE EVENT --pre|--post [NAME=VALUE ...]\n"
          "Try 'hmx-plugin --help' for more.\n",
          error);
  return kExitUsage;
}

// The library's messages on standard error.
void ToStderr(int, const char *message, void *) {
  // The library may end a message with its own newlines. Stripping them gives each message exactly
  // one line with the prefix. The level and the user pointer are not used.
  std::string text = message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  fprintf(stderr, "hmx-plugin: %s\n", text.c_str());
}

// A script's version answer on one line, its bytes outside ASCII as \xNN too: a byte-order mark
// or a look-alike digit before "1.0" is why the library finds no version there, and printed as
// it is it cannot be seen.
std::string ShownAnswer(const std::string &answer) {
  std::string shown;
  // OneLine has already escaped the control characters, so this loop only turns bytes at or above
  // 0x80 into \xNN. A UTF-8 byte-order mark therefore prints as \xef\xbb\xbf.
  for (char c : hmx::OneLine(answer)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      shown += c;
    } else {
      // "\xff" plus its terminator takes 5 bytes, so 8 leaves room.
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", u);
      shown += esc;
    }
  }
  return shown;
}

const plugin::Module *ModuleOrUsage(const char *name) {
  // An unknown name is reported here, and each caller then returns the usage status 2.
  const plugin::Module *module = plugin::FindModule(name);
  if (module == nullptr) fprintf(stderr, "hmx-plugin: unknown module \"%s\"\n", name);
  return module;
}

int List(const plugin::Module &module, const char *event) {
  std::vector<plugin::Script> scripts;
  // &gStop lets the scan stop between scripts after a stop request. A failure is reported with the
  // library's error code in hex and ends with status 2.
  if (plugin::ScanEvent(module, event, scripts, &gStop) != 0) {
    fprintf(stderr, "hmx-plugin: cannot read the plug-in folders of \"%s\" [0x%04X]\n",
            hmx::OneLine(event).c_str(), QLIBCErrorGet());
    return kExitUsage;
  }
  // A stop can leave the list empty, so "no scripts" is claimed only when no stop came. An empty
  // list still ends with status 0, because rc stays kExitOk.
  if (scripts.empty() && gStop == 0) {
    const std::string shown = hmx::OneLine(event);
    fprintf(stderr, "hmx-plugin: no scripts in /usr/libexec/%s or /usr/local/libexec/%s\n",
            shown.c_str(), shown.c_str());
  }
  int rc = kExitOk;
  for (const plugin::Script &s : scripts) {
    std::string why = s.verdict == plugin::Verdict::kRuns
                          ? "runs"
                          : std::string("skipped: ") + plugin::VerdictText(s.verdict);
    // For a version mismatch the module's own version is appended, e.g. "(NAME is 3.1)", so it can
    // be compared with the answer column.
    if (s.verdict == plugin::Verdict::kWrongMajor || s.verdict == plugin::Verdict::kMinorTooHigh) {
      why += " (" + std::string(module.name) + " is " + std::to_string(module.major) + "." +
             std::to_string(module.minor) + ")";
    }
    if (s.verdict == plugin::Verdict::kNotStarted && s.startErrno != 0) {
      why += std::string(" (") + strerror(s.startErrno) + ")";
    }
    if (s.stoppedAtLimit) why += " (stopped at the limit)";
    printf("%s\t%s\t%s\n", hmx::OneLine(s.path).c_str(),
           s.answer.empty() ? "-" : ShownAnswer(s.answer).c_str(), why.c_str());
    // Every script is still printed; any verdict other than "runs" only turns the final status
    // into 1.
    if (s.verdict != plugin::Verdict::kRuns) rc = kExitScriptFailed;
  }
  // A stop outranks rc: the process ends by the signal even if every listed script runs.
  if (gStop != 0) return EndStopped("the scripts after the last one shown were not asked");
  return rc;
}

// Reads the whole report the runner wrote.
std::string ReadReport(int fd) {
  std::string text;
  // The runner's writes leave the offset at the end, so the file is rewound first. If lseek fails,
  // the text stays empty and no script is printed.
  if (lseek(fd, 0, SEEK_SET) == 0) hmx::ReadAll(fd, text);
  return text;
}

int Run(const char *moduleName, const char *event, int phase,
        const std::vector<std::pair<std::string, std::string>> &vars) {
  QLIBCPluginContext ctx;
  if (QLIBCPluginInit(&ctx, moduleName, event) != 0) return kExitUsage;
  // The guard is built only after QLIBCPluginInit succeeds. Every later return calls
  // QLIBCPluginExit, but a failed init never does.
  struct Exit {
    QLIBCPluginContext *ctx;
    ~Exit() { QLIBCPluginExit(ctx); }
  } exitGuard{&ctx};
  for (const auto &[name, value] : vars) {
    if (QLIBCPluginSetArg(&ctx, name.c_str(), value.c_str()) != 0) {
      fprintf(stderr, "hmx-plugin: cannot set %s\n", name.c_str());
      return kExitUsage;
    }
  }
  // MFD_CLOEXEC closes the report in any program started by exec. The report is read back after
  // Action returns.
  hmx::UniqueFd report(memfd_create("hmx-plugin-report", MFD_CLOEXEC));
  if (!report.valid()) {
    fprintf(stderr, "hmx-plugin: cannot make the report: %s\n", strerror(errno));
    return kExitUsage;
  }
  // A failed Action is a usage error only without a stop request. After a stop, whatever the
  // report holds is still printed, and the process ends by the signal.
  if (plugin::Action(phase, &ctx, report.get(), &gRunner) != 0 && gStop == 0) return kExitUsage;
  const std::string text = ReadReport(report.get());
  if ((ctx.pScripts == nullptr || ctx.pScripts->count == 0) && gStop == 0) {
    fprintf(stderr, "hmx-plugin: no script of \"%s\" declares a version that %s runs\n",
            hmx::OneLine(event).c_str(), moduleName);
  }
  int rc = kExitOk;
  size_t start = 0;
  // The report holds entries ended by NUL bytes; a last entry without a NUL runs to the end of the
  // text. Entries that ParseReportLine rejects are skipped without a line or a status change.
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    plugin::RunEnd runEnd;
    std::string path;
    if (plugin::ParseReportLine(text.substr(start, end - start), runEnd, path)) {
      std::string how;
      // The checks go in order: not a regular file, then the time limit, then a negative result,
      // and only then the exit code. Any outcome other than "exit 0" makes the status 1.
      if (runEnd.notRegular) {
        how = "not a regular file";
      } else if (runEnd.stoppedAtLimit) {
        how = "stopped at the limit";
      } else if (runEnd.result < 0) {
        how = "killed or not started";
      } else {
        how = "exit " + std::to_string(runEnd.result);
      }
      printf("%s\t%s\n", hmx::OneLine(path).c_str(), how.c_str());
      if (how != "exit 0") rc = kExitScriptFailed;
    }
    start = end + 1;
  }
  if (gStop != 0) return EndStopped("the scripts after the last one shown did not run");
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  // --help or -h anywhere wins over everything else, so "run M E --pre --help" prints the help and
  // ends with 0.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout);
      return kExitOk;
    }
  }
  if (argc < 2) return Usage("a command is needed");
  // The log sink and the stop handlers are installed only once a command is known. Usage errors
  // about a missing command are therefore printed before any library call.
  QLIBISetLogSink(ToStderr, nullptr);
  hmx::CatchStopSignals(OnStop);
  const std::string command = argv[1];
  if (command == "list") {
    if (argc != 4) return Usage("list takes MODULE and EVENT");
    const plugin::Module *module = ModuleOrUsage(argv[2]);
    if (module == nullptr) return kExitUsage;
    return List(*module, argv[3]);
  }
  if (command == "run") {
    if (argc < 5) return Usage("run takes MODULE, EVENT and --pre or --post");
    // Only the name is checked here. Run passes the name itself to QLIBCPluginInit, which finds
    // the module again.
    if (ModuleOrUsage(argv[2]) == nullptr) return kExitUsage;
    int phase;
    if (strcmp(argv[4], "--pre") == 0) {
      phase = QLIBC_PLUGIN_PRE;
    } else if (strcmp(argv[4], "--post") == 0) {
      phase = QLIBC_PLUGIN_POST;
    } else {
      return Usage("the phase is --pre or --post");
    }
    std::vector<std::pair<std::string, std::string>> vars;
    for (int i = 5; i < argc; ++i) {
      // The split is at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets A to an empty
      // value. An empty name such as "=x" is a usage error.
      const char *eq = strchr(argv[i], '=');
      if (eq == nullptr || eq == argv[i]) {
        // The temporary string lives until the end of the full expression, so the pointer that
        // Usage prints stays valid.
        return Usage((std::string("not NAME=VALUE: ") + argv[i]).c_str());
      }
      vars.emplace_back(std::string(argv[i], static_cast<std::size_t>(eq - argv[i])),
                        std::string(eq + 1));
    }
    return Run(argv[2], argv[3], phase, vars);
  }
  // Any first argument other than list or run, including an option other than --help, comes here.
  return Usage(("unknown command \"" + command + "\"").c_str());
}
