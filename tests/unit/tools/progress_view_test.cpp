// hmx-progress: reading and drawing progress records, the failure report, and the tool as a
// whole process against a progress file written by the updater's own writer.
#include "progress_view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_util.h"
#include "updater/report.h"

namespace {

using hmx::progress::ParseRecord;
using hmx::progress::Record;
using hmx::progress::RenderLine;

TEST(ProgressView, ParsesTheRecordUpToTheSecondColon) {
  struct Case {
    std::string_view text;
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
      {"X:5:      ", std::nullopt},  // not a stage letter
      {std::string_view("\0:5:      ", 10), std::nullopt},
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
      hmx::progress::FailureReport('A', 16, message),
      std::string("code 16: error_bootmedia_space (") + UpdateErrorInfoGet(16)->meaning + ")");
  hmx::test::WriteFile(message, "extramsg=\"Please upgrade to HMX 4.0 first.\"\n");
  EXPECT_EQ(hmx::progress::FailureReport('A', 20, message),
            std::string("code 20: error_update_unknown (") + UpdateErrorInfoGet(20)->meaning +
                ")\nextramsg: Please upgrade to HMX 4.0 first.");
  EXPECT_NE(hmx::progress::FailureReport('A', 77, message).find("unknown failure code"),
            std::string::npos);
  // The message file explains only the refusals of the analysis that write it: for any other
  // failure what it holds is an earlier run's, and is not shown.
  for (auto [stage, code] : {std::pair{'A', 12}, {'P', 16}, {'C', 26}, {'A', 7}}) {
    SCOPED_TRACE(std::string(1, stage) + std::to_string(code));
    EXPECT_EQ(hmx::progress::FailureReport(stage, code, message).find("extramsg"),
              std::string::npos);
  }
  // An escape sequence in the message file reaches the terminal as text.
  hmx::test::WriteFile(message, "extramsg=\"\033[2J\033]0;x\007gone\"\n");
  EXPECT_EQ(hmx::progress::FailureReport('A', 16, message),
            std::string("code 16: error_bootmedia_space (") + UpdateErrorInfoGet(16)->meaning +
                ")\nextramsg: \\x1b[2J\\x1b]0;x\\x07gone");
  EXPECT_EQ(hmx::progress::FailureReport('A', -2147483648LL, message),
            "code -2147483648: unknown failure code");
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
  // A command that writes records the way the updater does (in place, under the file's lock,
  // never truncated).
  hmx::test::WriteFile(
      dir.Path("run.sh"),
      "p=\"$1\"\n"
      "printf 'P:100:      ' >\"$p\"\n"
      "printf 'A:0:' | flock \"$p\" dd of=\"$p\" conv=notrunc 2>/dev/null\n"
      "printf 'A:-16:      ' | flock \"$p\" dd of=\"$p\" conv=notrunc 2>/dev/null\n"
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
  // A command that writes the final record of a success in place, as the updater does.
  const std::string success = "-- sh -c \"printf 'R:0:      ' | flock " + dir.Path("progress") +
                              " dd of=" + dir.Path("progress") + " conv=notrunc 2>/dev/null\"";
  ToolRun run = RunTool(dir, success);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[########################################] 100% completed\n");
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(RunTool(dir, "-- sh -c 'exit 3'").status, 3);
  EXPECT_EQ(RunTool(dir, "-- sh -c 'kill -9 $$'").status, 128 + 9);
  run = RunTool(dir, "-- /nonexistent/program");
  EXPECT_EQ(run.status, 127);
  EXPECT_NE(run.err.find("/nonexistent/program: No such file or directory"), std::string::npos)
      << run.err;
  run = RunTool(dir, "-- no-such-program-anywhere");
  EXPECT_EQ(run.status, 127);
  EXPECT_NE(run.err.find("no-such-program-anywhere: command not found"), std::string::npos)
      << run.err;
  // A program found through PATH, with its arguments.
  EXPECT_EQ(RunTool(dir, "-- test 1 = 1").status, 0);
  EXPECT_EQ(RunTool(dir, "-- test 1 = 2").status, 1);

  // Without a command: ends at the final record, with its code.
  EXPECT_EQ(RunTool(dir, "").status, 0);
  hmx::test::WriteFile(dir.Path("progress"), "A:-10:      ");
  run = RunTool(dir, "");
  EXPECT_EQ(run.status, 10);
  EXPECT_NE(run.err.find("code 10: error_version"), std::string::npos) << run.err;
  // A code that an exit status cannot hold still ends as a failure, never as its low byte.
  for (const auto &[record, code] : {std::pair{"P:-255:", "255"},
                                     {"P:-256:", "256"},
                                     {"C:-768:", "768"},
                                     {"A:-2147483648:", "2147483648"}}) {
    hmx::test::WriteFile(dir.Path("progress"), record);
    run = RunTool(dir, "");
    EXPECT_EQ(run.status, 255) << record;
    EXPECT_NE(run.err.find(std::string("code ") + code + ": unknown failure code"),
              std::string::npos)
        << record << run.err;
    EXPECT_NE(run.out.find(std::string("failed (code ") + code + ")"), std::string::npos)
        << run.out;
  }

  for (const char *bad : {"--bogus", "--timeout", "--timeout 0", "--timeout -1", "--timeout x",
                          "--timeout 5 -- true"}) {
    run = RunTool(dir, bad);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find("usage: hmx-progress"), std::string::npos) << bad;
  }
  run = RunTool(dir, "--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--timeout SECONDS"), std::string::npos);
  EXPECT_NE(run.out.find("ends on C:0"), std::string::npos) << "the final-looking C:0 is explained";
}

// Without a command, a file that holds no record to show is waited for, saying why, until
// --timeout gives up; nothing makes it hang (a FIFO is never opened for a blocking read).
TEST(ProgressTool, SaysWhatItWaitsForAndGivesUpAtTheTimeout) {
  hmx::test::TempDir dir;
  const std::string path = dir.Path("progress");
  struct Case {
    const char *what;
    void (*make)(const std::string &path);
    const char *reason;
  };
  const Case cases[] = {
      {"missing", [](const std::string &) {}, "no such file yet"},
      {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, "it is a directory"},
      {"FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, "it is not a regular file"},
      {"empty", [](const std::string &p) { hmx::test::WriteFile(p, ""); },
       "it holds no progress record"},
      {"text", [](const std::string &p) { hmx::test::WriteFile(p, "hello world\n"); },
       "it holds no progress record"},
      {"binary",
       [](const std::string &p) {
         hmx::test::WriteFile(p, std::string("\x7f"
                                             "ELF\0\1:5:\xff",
                                             10));
       },
       "it holds no progress record"},
      {"unknown stage", [](const std::string &p) { hmx::test::WriteFile(p, "X:5:      "); },
       "it holds no progress record"},
  };
  for (const Case &c : cases) {
    std::filesystem::remove_all(path);
    c.make(path);
    ToolRun run = RunTool(dir, "--timeout 0.3");
    EXPECT_EQ(run.status, 124) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find("hmx-progress: waiting for " + path + " ... (" + c.reason + ")\n"),
              std::string::npos)
        << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("gave up after 0.3 seconds"), std::string::npos) << c.what;
  }
  std::filesystem::remove_all(path);

  // A file that appears later is shown as soon as it holds a record.
  std::string cmd = "(sleep 0.4; printf 'R:0:      ' >" + path + ") &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ToolRun run = RunTool(dir, "--timeout 20");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[########################################] 100% completed\n");
  EXPECT_EQ(run.err, "hmx-progress: waiting for " + path + " ... (no such file yet)\n");
}

// C:0 is both the start of staging and the final record of a run that could not read the
// installed version: only --timeout ends the wait on it, and the message says what it may mean.
TEST(ProgressTool, AFinalLookingC0EndsAtTheTimeout) {
  hmx::test::TempDir dir;
  hmx::test::WriteFile(dir.Path("progress"), "C:0:      ");
  ToolRun run = RunTool(dir, "--timeout 0.3");
  EXPECT_EQ(run.status, 124);
  EXPECT_EQ(run.out, "[----------------------------------------]   0% staging and configuration\n");
  EXPECT_NE(run.err.find("the last record was C:0 (staging and configuration)"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("C:0 is also the final record of a successful run"), std::string::npos)
      << run.err;

  // A record that keeps changing is not given up on.
  std::string cmd = "p=" + dir.Path("progress") +
                    "; (for v in 1 2 3 4 5 6 7 8; do sleep 0.1; printf \"C:$v:      \" >$p; done;"
                    " printf 'R:0:      ' >$p) &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  run = RunTool(dir, "--timeout 0.5");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("100% completed"), std::string::npos) << run.out;
}

// With a command, the record an earlier run left is not the command's: it is never shown, and
// never taken for the command's outcome.
TEST(ProgressTool, WithACommandAnEarlierRunsRecordIsIgnored) {
  hmx::test::TempDir dir;
  const std::string path = dir.Path("progress");
  // Written as the updater writes: under the file's lock, so no look lands inside a write.
  const std::string write = "| flock " + path + " dd of=" + path + " conv=notrunc 2>/dev/null";
  struct Case {
    const char *stale;
    std::string script;
    int status;
    std::string out;
    const char *err;  // a part of standard error
  };
  const Case cases[] = {
      {"A:-16:      ", "exit 0", 0, "", "sh wrote no progress record to "},
      {"A:-16:      ", "sleep 0.2; printf 'R:0:      ' " + write, 0,
       "[########################################] 100% completed\n", ""},
      {"R:0:      ", "printf 'A:-12:      ' " + write + "; exit 12", 12,
       "[----------------------------------------] failed (code 12) analysis\n",
       "code 12: error_company"},
      // The same record written again by the command is the command's.
      {"A:-16:      ", "printf 'A:-16:      ' " + write + "; exit 16", 16,
       "[----------------------------------------] failed (code 16) analysis\n",
       "code 16: error_bootmedia_space"},
      // After a moment without a record of its own it says what it waits for.
      {"A:-16:      ", "sleep 1.5; printf 'R:0:      ' " + write, 0,
       "[########################################] 100% completed\n",
       "waiting for PROGRESS ... (its record A:-16 was written before sh started)"},
  };
  for (const Case &c : cases) {
    hmx::test::WriteFile(path, c.stale);
    hmx::test::WriteFile(dir.Path("run.sh"), c.script + "\n");
    ToolRun run = RunTool(dir, "-- sh " + dir.Path("run.sh"));
    EXPECT_EQ(run.status, c.status) << c.script << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.script;
    std::string err = c.err;
    if (size_t at = err.find("PROGRESS"); at != std::string::npos) err.replace(at, 8, path);
    EXPECT_NE(run.err.find(err), std::string::npos) << c.script << "\n" << run.err;
  }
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
