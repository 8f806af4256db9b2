// Helpers shared by the migration step tests: the steps' messages without their source prefix,
// files reset to a fixture, and programs run as real peers.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hmx/process.h"
#include "sandbox.h"
#include "test_util.h"

namespace hmx::test {

using Lines = std::vector<std::string>;

// Messages without their "source:line " prefix.
inline Lines Texts(const LogCapture &log) {
  Lines texts;
  for (const auto &line : log.Lines()) {
    auto space = line.find(' ');
    texts.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return texts;
}

// The messages at error and information priority without their prefix (the core library's debug
// messages left out).
inline Lines ErrorAndInfoTexts(const LogCapture &log) {
  Lines texts;
  for (size_t i = 0; i < log.Lines().size(); ++i) {
    if (log.Priorities()[i] == LOG_DEBUG) continue;
    const std::string &line = log.Lines()[i];
    auto space = line.find(' ');
    texts.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return texts;
}

// The steps' own messages (source "updater_lib") without their prefix.
inline Lines StepTexts(const LogCapture &log) {
  Lines texts;
  for (const auto &line : log.Lines()) {
    if (line.rfind("updater_lib:", 0) != 0) continue;
    auto space = line.find(' ');
    texts.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return texts;
}

// Replaces whatever is at path by a file with these contents (parents made), with `mode` when
// one is given.
inline void Reset(const std::string &path, const std::string &contents,
                  mode_t mode = static_cast<mode_t>(-1)) {
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, contents);
  if (mode != static_cast<mode_t>(-1)) chmod(path.c_str(), mode);
}

// The names in a folder, sorted.
inline Lines Entries(const std::string &dir) {
  Lines names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a program (argument vector) and returns what it printed on its standard output and
// error; *status gets its exit status (-1 when it did not end normally).
inline std::string RunPeer(const std::vector<std::string> &argv, int *status = nullptr) {
  std::string out;
  hmx::RunOptions options;
  options.captureStderr = true;
  options.inheritEnv = true;
  options.timeoutMs = 60000;
  hmx::RunResult r = hmx::RunCapture(argv, out, options);
  if (status != nullptr) *status = r.started && r.signal == 0 ? r.exitCode : -1;
  return out;
}

// Inside an appliance: starts Debian's cron daemon, lets it read "/etc/crontab" and ends it
// again. What it thought of the file is in the appliance's system log: see ExpectCronAccepted.
inline void RunCronOnce() {
  std::filesystem::remove("/var/run/crond.pid");
  hmx::Child cron;
  if (!hmx::StartToFd({"/usr/sbin/cron", "-f", "-L", "15"}, -1, -1, cron)) return;
  // The daemon writes its pid file, then reads the crontabs and logs that it runs @reboot jobs.
  for (int i = 0; i < 200 && !std::filesystem::exists("/var/run/crond.pid"); ++i) usleep(10 * 1000);
  usleep(500 * 1000);
  cron.Signal(SIGTERM);
  cron.Wait();
  std::filesystem::remove("/var/run/crond.pid");
}

// On the host, after a run that called RunCronOnce: cron read the crontab each time and found
// no line it refused.
inline void ExpectCronAccepted(const SandboxRun &run, int times = 1) {
  int reads = 0;
  for (const auto &e : run.Syslog()) {
    if (e.tag.rfind("cron", 0) != 0) continue;
    reads += e.message.find("Running @reboot jobs") != std::string::npos;
    EXPECT_EQ(e.message.find("rror"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("newline"), std::string::npos) << e.message;
  }
  EXPECT_EQ(reads, times) << "cron did not read the crontab";
}

}  // namespace hmx::test

// Runs the test inside an appliance made from sb; on the host afterwards, checks that the cron
// daemon the test started there (RunCronOnce) read the crontab and refused no line of it.
#define HMX_RUN_IN_SANDBOX_CHECKING_CRON(sb)           \
  do {                                                 \
    if (!::hmx::test::InSandbox()) {                   \
      ::hmx::test::SandboxRun run_;                    \
      ::hmx::test::RunCurrentTestInSandbox(sb, &run_); \
      ::hmx::test::ExpectCronAccepted(run_);           \
      return;                                          \
    }                                                  \
  } while (0)
