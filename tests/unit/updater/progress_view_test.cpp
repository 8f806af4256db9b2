// hmx-progress: reading and drawing progress records, the failure report, and the tool as a
// whole process against a progress file written by the updater's own writer.
#include "progress_view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_util.h"
#include "updater/report.h"

namespace {

using hmx::progress::ParseRecord;
using hmx::progress::Record;
using hmx::progress::RenderLine;

TEST(ProgressView, ParsesTheRecordUpToTheSecondColon) {
  struct Case {
    const char *text;
    std::optional<Record> record;
  };
  const Case cases[] = {
      {"P:100:      ", Record{'P', 100}},
      {"C:5:      0:      ", Record{'C', 5}},  // a shorter record over a longer one
      {"A:-12:      ", Record{'A', -12}},
      {"R:0:", Record{'R', 0}},
      {"", std::nullopt},
      {"P", std::nullopt},
      {"P:40", std::nullopt},
      {"P:x:      ", std::nullopt},
      {"P;40:      ", std::nullopt},
      {"P:99999999999:", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(ParseRecord(c.text), c.record) << c.text;
}

TEST(ProgressView, DrawsTheBarWithTheStageName) {
  EXPECT_EQ(RenderLine({'P', 40}, 10), "[####------]  40% boot media");
  EXPECT_EQ(RenderLine({'A', 0}, 4), "[----]   0% analysis");
  EXPECT_EQ(RenderLine({'C', 70}, 10), "[#######---]  70% staging and configuration");
  EXPECT_EQ(RenderLine({'R', 0}, 4), "[####] 100% completed");
  EXPECT_EQ(RenderLine({'P', -21}, 4), "[----] failed (code 21) boot media");
}

TEST(ProgressView, FailureReportNamesTheKeyAndTheExtraMessage) {
  hmx::test::TempDir dir;
  std::string message = dir.Path("update.message");
  EXPECT_EQ(
      hmx::progress::FailureReport(16, message),
      std::string("code 16: error_bootmedia_space (") + UpdateErrorInfoGet(16)->meaning + ")");
  hmx::test::WriteFile(message, "extramsg=\"Please upgrade to HMX 4.0 first.\"\n");
  EXPECT_EQ(hmx::progress::FailureReport(20, message),
            std::string("code 20: error_update_unknown (") + UpdateErrorInfoGet(20)->meaning +
                ")\nextramsg: Please upgrade to HMX 4.0 first.");
  EXPECT_NE(hmx::progress::FailureReport(77, message).find("unknown failure code"),
            std::string::npos);
}

// The tool as a process: its standard output, error and exit status.
struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun RunTool(const hmx::test::TempDir &dir, const std::string &args) {
  std::string out = dir.Path("out"), err = dir.Path("err");
  std::string cmd = std::string(HMX_BINARY_DIR "/bin/hmx-progress") + " --progress " +
                    dir.Path("progress") + " --message " + dir.Path("message") + " " + args + " >" +
                    out + " 2>" + err + " </dev/null";
  int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, hmx::test::ReadFile(out), hmx::test::ReadFile(err)};
}

TEST(ProgressTool, RunsTheCommandAndReportsItsFailure) {
  hmx::test::TempDir dir;
  hmx::test::WriteFile(dir.Path("message"),
                       "extramsg=\"Insufficient capacity for update. Please make sure the volume "
                       "has at least 12.00 MB available.\"\n");
  // A command that writes records the way the updater does (in place, never truncated).
  hmx::test::WriteFile(dir.Path("run.sh"),
                       "p=\"$1\"\n"
                       "printf 'P:100:      ' >\"$p\"\n"
                       "printf 'A:0:' | dd of=\"$p\" conv=notrunc 2>/dev/null\n"
                       "printf 'A:-16:      ' | dd of=\"$p\" conv=notrunc 2>/dev/null\n"
                       "exit 16\n");
  ToolRun run = RunTool(dir, "-- sh " + dir.Path("run.sh") + " " + dir.Path("progress"));
  EXPECT_EQ(run.status, 16);
  EXPECT_NE(run.out.find("failed (code 16) analysis"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("code 16: error_bootmedia_space"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("extramsg: Insufficient capacity for update."), std::string::npos)
      << run.err;
}

TEST(ProgressTool, ExitStatusIsTheCommandsOrTheCodeRead) {
  hmx::test::TempDir dir;
  hmx::test::WriteFile(dir.Path("progress"), "R:0:      ");
  ToolRun run = RunTool(dir, "-- true");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[########################################] 100% completed\n");
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(RunTool(dir, "-- sh -c 'exit 3'").status, 3);
  EXPECT_EQ(RunTool(dir, "-- sh -c 'kill -9 $$'").status, 128 + 9);
  EXPECT_EQ(RunTool(dir, "-- /nonexistent/program").status, 127);

  // Without a command: ends at the final record, with its code.
  EXPECT_EQ(RunTool(dir, "").status, 0);
  hmx::test::WriteFile(dir.Path("progress"), "A:-10:      ");
  run = RunTool(dir, "");
  EXPECT_EQ(run.status, 10);
  EXPECT_NE(run.err.find("code 10: error_version"), std::string::npos) << run.err;

  EXPECT_EQ(RunTool(dir, "--bogus").status, 2);
  EXPECT_EQ(RunTool(dir, "--help").status, 0);
}

// The tool polls while a writer rewrites the record as fast as it can: the writer, which gives
// up after about 7 ms of a busy lock, never loses a record to the reader.
TEST(ProgressTool, NeverMakesTheWriterDropARecord) {
  hmx::test::TempDir dir;
  std::string progress = dir.Path("progress");
  hmx::test::WriteFile(progress, "A:0:      ");
  std::string tool = HMX_BINARY_DIR "/bin/hmx-progress";
  std::string message = dir.Path("message");
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(tool.c_str(), tool.c_str(), "--progress", progress.c_str(), "--message", message.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int dropped = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string rec = "C:" + std::to_string(i % 71) + ":      ";
    if (WriteFileLocked(progress.c_str(), rec.c_str(), 1) != 0) ++dropped;
  }
  EXPECT_EQ(dropped, 0);
  // The final record ends the tool (it polls about ten times a second).
  EXPECT_EQ(WriteFileLocked(progress.c_str(), "R:0:      ", 1), 0);
  int status = -1;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50 * 1000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "hmx-progress did not end at the final record";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
