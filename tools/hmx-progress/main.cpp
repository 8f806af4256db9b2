// hmx-progress [--progress FILE] [--message FILE] [--timeout SECONDS] [-- COMMAND...]: shows an
// upgrade's progress in a terminal the way the appliance's user interface does, by polling the
// progress file.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/process.h"
#include "progress_view.h"
#include "updater/report.h"

namespace {

using hmx::progress::Record;
using hmx::progress::Sample;
using Clock = std::chrono::steady_clock;

constexpr const char kUsage[] =
    "usage: hmx-progress [--progress FILE] [--message FILE] [--timeout SECONDS] [-- COMMAND...]\n"
    "Polls the updater's progress file about ten times a second and draws a bar with the stage\n"
    "(analysis, boot media, staging and configuration, completed) and its value.\n"
    "On failure prints the failure code, its message key with an explanation, and for the\n"
    "refusals that the message file explains (codes 16 and 20 of the analysis) its\n"
    "\"extramsg\". While the file holds no record to show (missing, a directory, no record in\n"
    "it) it says on standard error what it waits for and why.\n"
    "\n"
    "With COMMAND, runs it and ends when it ends; a record written before COMMAND started\n"
    "belongs to an earlier run and is not shown.\n"
    "Without COMMAND, ends at a completed record (R) or a failed one (a negative value). A\n"
    "successful run that could not read the installed system's version ends on C:0, which is\n"
    "also the record of the start of staging: nothing tells the two apart, so such a run is\n"
    "ended only by --timeout.\n"
    "\n"
    "  --progress FILE    the progress file (default /tmp/update.progress)\n"
    "  --message FILE     the message file (default /tmp/update.message)\n"
    "  --timeout SECONDS  without COMMAND: give up when the file has not changed for SECONDS\n"
    "                     (a decimal number, fractions allowed); by default it waits on\n"
    "  --help             this text\n"
    "Exit status: COMMAND's (128 + N when signal N ended it); without COMMAND the failure code\n"
    "read (0 on success, 255 for a code above 255); 124 when --timeout ended the wait; 2 on a\n"
    "usage error, 127 when COMMAND cannot be started.\n";

constexpr useconds_t kPollUs = 100000;
constexpr int kBarWidth = 40;
// Tries of the last read after the command ended, should a writer hold the lock just then.
constexpr int kFinalReadTries = 50;
// With a command, the first records are a moment away: say what it waits for only after this.
constexpr auto kCommandGrace = std::chrono::seconds(1);
constexpr int kStatusTimedOut = 124;
constexpr int kStatusUsage = 2;
constexpr int kStatusNotStarted = 127;
constexpr int kStatusMaxCode = 255;

class Display {
 public:
  Display() : tty_(isatty(STDOUT_FILENO) == 1) {}
  void Show(const Record &r) {
    if (last_ && *last_ == r) return;
    last_ = r;
    std::string line = hmx::progress::RenderLine(r, kBarWidth);
    if (tty_) {
      printf("\r%s\033[K", line.c_str());
      open_ = true;
    } else {
      printf("%s\n", line.c_str());
    }
    fflush(stdout);
  }
  // Ends the bar's line on a terminal, before a message or at the end.
  void Finish() {
    if (open_) printf("\n");
    open_ = false;
    fflush(stdout);
  }
  const std::optional<Record> &last() const { return last_; }

 private:
  bool tty_;
  bool open_ = false;
  std::optional<Record> last_;
};

int Usage(const char *message) {
  fprintf(stderr, "hmx-progress: %s\n", message);
  fputs(kUsage, stderr);
  return kStatusUsage;
}

// SECONDS of --timeout: a finite number above zero.
std::optional<double> ParseSeconds(const char *text) {
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0 || v > 1e9)
    return std::nullopt;
  return v;
}

// Starts the command as the shell would: looked for in "PATH", with this program's environment,
// directory and terminal. False with errno saying why it could not be started.
bool StartCommand(const std::vector<std::string> &command, hmx::Child &child) {
  hmx::RunOptions options;
  options.inheritEnv = true;
  options.inheritStdio = true;
  options.detach = false;
  options.searchPath = true;
  options.execFailureFails = true;
  return hmx::StartToFd(command, -1, -1, child, options);
}

std::string RecordText(const Record &r) {
  return std::string(1, r.stage) + ":" + std::to_string(r.value);
}

// Says on standard error what it waits for, once for each new reason.
class Waiting {
 public:
  Waiting(const std::string &file, Display &display) : file_(file), display_(display) {}
  void Say(const std::string &reason) {
    if (reason == said_) return;
    said_ = reason;
    display_.Finish();
    fprintf(stderr, "hmx-progress: waiting for %s ... (%s)\n", file_.c_str(), reason.c_str());
  }
  // A record is shown: a later wait is news again.
  void Clear() { said_.clear(); }
  const std::string &reason() const { return said_; }

 private:
  const std::string &file_;
  Display &display_;
  std::string said_;
};

}  // namespace

int main(int argc, char **argv) {
  std::string progressFile = kProgressFile;
  std::string messageFile = kMessageFile;
  std::optional<double> timeout;
  static const option kLong[] = {{"progress", required_argument, nullptr, 'p'},
                                 {"message", required_argument, nullptr, 'm'},
                                 {"timeout", required_argument, nullptr, 't'},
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
      case 't':
        timeout = ParseSeconds(optarg);
        if (!timeout) return Usage("--timeout needs a number of seconds above 0");
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs(kUsage, stderr);
        return kStatusUsage;
    }
  }
  std::vector<std::string> command(argv + optind, argv + argc);
  if (!command.empty() && timeout)
    return Usage("--timeout applies without COMMAND (with one, the command's end ends the wait)");

  // The record in the file before the command starts belongs to an earlier run.
  Sample before;
  for (int i = 0; !command.empty() && i < kFinalReadTries; ++i) {
    before = hmx::progress::ReadSample(progressFile);
    if (before.state != Sample::State::kBusy) break;
    usleep(kPollUs / 10);
  }
  hmx::Child child;
  if (!command.empty() && !StartCommand(command, child)) {
    const bool searched = command[0].find('/') == std::string::npos;
    fprintf(stderr, "hmx-progress: %s: %s\n", command[0].c_str(),
            searched && errno == ENOENT ? "command not found" : std::strerror(errno));
    return kStatusNotStarted;
  }

  Display display;
  Waiting waiting(progressFile, display);
  const Clock::time_point begin = Clock::now();
  Clock::time_point lastChange = begin;
  Sample shown;
  // One look at the file: shows a record that may be shown, else says why there is none.
  auto look = [&](bool quiet) {
    Sample s = hmx::progress::ReadSample(progressFile);
    if (s.state == Sample::State::kBusy) return s;
    std::string reason = hmx::progress::WaitReason(s);
    if (s.state == Sample::State::kRecord) {
      if (command.empty() || !hmx::progress::SameWrite(s, before)) {
        if (!hmx::progress::SameWrite(s, shown)) lastChange = Clock::now();
        shown = s;
        display.Show(s.record);
        waiting.Clear();
        return s;
      }
      reason =
          "its record " + RecordText(s.record) + " was written before " + command[0] + " started";
    }
    if (!quiet) waiting.Say(reason);
    return s;
  };

  hmx::RunResult result;
  bool ended = false;
  bool timedOut = false;
  while (!ended) {
    const bool grace = !command.empty() && Clock::now() - begin < kCommandGrace;
    look(grace);
    if (child.running()) {
      ended = child.Poll(result);
    } else if (display.last() &&
               (display.last()->value < 0 || display.last()->stage == kStageCompleted)) {
      ended = true;
    } else if (timeout &&
               std::chrono::duration<double>(Clock::now() - lastChange).count() >= *timeout) {
      ended = timedOut = true;
    }
    if (!ended) usleep(kPollUs);
  }
  // The record the command left last.
  for (int i = 0; !command.empty() && i < kFinalReadTries; ++i) {
    if (look(true).state != Sample::State::kBusy) break;
    usleep(kPollUs / 10);
  }
  display.Finish();

  // The failure code read; an exit status holds 0 to 255, so a code above that (never one of
  // the updater's) ends with 255 rather than with its low byte, which could read as success.
  const long long code = display.last() && display.last()->value < 0
                             ? -static_cast<long long>(display.last()->value)
                             : 0;
  int exitStatus = code > kStatusMaxCode ? kStatusMaxCode : static_cast<int>(code);
  if (!command.empty()) {
    exitStatus = result.signal != 0 ? 128 + result.signal : result.exitCode;
  } else if (timedOut) {
    exitStatus = kStatusTimedOut;
  }
  if (code != 0) {
    fprintf(stderr, "hmx-progress: the update failed in stage %s: %s\n",
            hmx::progress::StageName(display.last()->stage).c_str(),
            hmx::progress::FailureReport(display.last()->stage, code, messageFile).c_str());
  } else if (timedOut) {
    fprintf(stderr, "hmx-progress: gave up after %g seconds without a change of %s", *timeout,
            progressFile.c_str());
    if (display.last()) {
      fprintf(stderr, "; the last record was %s (%s)\n", RecordText(*display.last()).c_str(),
              hmx::progress::StageName(display.last()->stage).c_str());
      if (display.last()->stage == kStageStaging && display.last()->value == 0)
        fprintf(stderr,
                "hmx-progress: C:0 is also the final record of a successful run that could not "
                "read the installed system's version\n");
    } else if (!waiting.reason().empty()) {
      fprintf(stderr, " (%s)\n", waiting.reason().c_str());
    } else {
      fputc('\n', stderr);
    }
  } else if (!command.empty() && !display.last()) {
    fprintf(stderr, "hmx-progress: %s wrote no progress record to %s\n", command[0].c_str(),
            progressFile.c_str());
  }
  if (code == 0 && !command.empty() && exitStatus != 0)
    fprintf(stderr, "hmx-progress: %s ended with status %d\n", command[0].c_str(), exitStatus);
  return exitStatus;
}
