// hmx-progress [--progress FILE] [--message FILE] [-- COMMAND...]: shows an upgrade's progress
// in a terminal the way the appliance's user interface does, by polling the progress file.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hmx/process.h"
#include "progress_view.h"
#include "updater/report.h"

namespace {

using hmx::progress::Record;

constexpr const char kUsage[] =
    "usage: hmx-progress [--progress FILE] [--message FILE] [-- COMMAND...]\n"
    "Polls the updater's progress file about ten times a second and draws a bar with the stage\n"
    "(analysis, boot media, staging and configuration, completed) and its value.\n"
    "With COMMAND, runs it and ends when it ends; without, ends at a completed or failed record.\n"
    "On failure prints the failure code, its message key with an explanation, and the message\n"
    "file's \"extramsg\".\n"
    "  --progress FILE  the progress file (default /tmp/update.progress)\n"
    "  --message FILE   the message file (default /tmp/update.message)\n"
    "  --help           this text\n"
    "Exit status: COMMAND's (128 + N when signal N ended it); without COMMAND the failure code\n"
    "read (0 on success); 2 on a usage error, 127 when COMMAND cannot be started.\n";

constexpr useconds_t kPollUs = 100000;
constexpr int kBarWidth = 40;
// Tries of the last read after the command ended, should a writer hold the lock just then.
constexpr int kFinalReadTries = 50;

class Display {
 public:
  Display() : tty_(isatty(STDOUT_FILENO) == 1) {}
  void Show(const Record &r) {
    if (last_ && *last_ == r) return;
    last_ = r;
    std::string line = hmx::progress::RenderLine(r, kBarWidth);
    if (tty_)
      printf("\r%s\033[K", line.c_str());
    else
      printf("%s\n", line.c_str());
    fflush(stdout);
  }
  void Finish() {
    if (tty_ && last_) printf("\n");
    fflush(stdout);
  }
  const std::optional<Record> &last() const { return last_; }

 private:
  bool tty_;
  std::optional<Record> last_;
};

// Starts the command as the shell would: looked for in "PATH", with this program's environment,
// directory and terminal.
bool StartCommand(char **argv, hmx::Child &child) {
  std::vector<std::string> args;
  for (char **a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  hmx::RunOptions options;
  options.inheritEnv = true;
  options.inheritStdio = true;
  options.detach = false;
  options.searchPath = true;
  options.execFailureFails = true;
  return hmx::StartToFd(args, -1, -1, child, options);
}

int ExitOf(const hmx::RunResult &result) {
  if (result.signal != 0) return 128 + result.signal;
  if (result.exitCode >= 0) return result.exitCode;
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string progressFile = kProgressFile;
  std::string messageFile = kMessageFile;
  static const option kLong[] = {{"progress", required_argument, nullptr, 'p'},
                                 {"message", required_argument, nullptr, 'm'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  for (int opt; (opt = getopt_long(argc, argv, "+", kLong, nullptr)) != -1;) {
    switch (opt) {
      case 'p':
        progressFile = optarg;
        break;
      case 'm':
        messageFile = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }
  char **command = optind < argc ? argv + optind : nullptr;

  hmx::Child child;
  if (command != nullptr && !StartCommand(command, child)) {
    fprintf(stderr, "hmx-progress: %s: %s\n", command[0], strerror(errno));
    return 127;
  }
  const bool ranCommand = command != nullptr;

  Display display;
  hmx::RunResult result;
  bool ended = false;
  while (!ended) {
    if (auto r = hmx::progress::ReadRecord(progressFile)) display.Show(*r);
    if (ranCommand) {
      ended = child.Poll(result);
    } else if (display.last() &&
               (display.last()->value < 0 || display.last()->stage == kStageCompleted)) {
      ended = true;
    }
    if (!ended) usleep(kPollUs);
  }
  // The record the command left last.
  for (int i = 0; ranCommand && i < kFinalReadTries; ++i) {
    if (auto r = hmx::progress::ReadRecord(progressFile)) {
      display.Show(*r);
      break;
    }
    usleep(kPollUs / 10);
  }
  display.Finish();

  int code = display.last() && display.last()->value < 0 ? -display.last()->value : 0;
  int exitStatus = ranCommand ? ExitOf(result) : code;
  if (code != 0) {
    fprintf(stderr, "hmx-progress: the update failed in stage %s: %s\n",
            hmx::progress::StageName(display.last()->stage).c_str(),
            hmx::progress::FailureReport(code, messageFile).c_str());
  } else if (exitStatus != 0) {
    fprintf(stderr, "hmx-progress: %s ended with status %d\n", command[0], exitStatus);
  }
  return exitStatus;
}
