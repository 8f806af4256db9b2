// The plug-in runner on an appliance: real shell scripts in "/usr/libexec/EVENT" and
// "/usr/local/libexec/EVENT", their version answers, environment, order and time limits.
#include "zovasdk/plugin.h"

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/error.h"
#include "qlibc/file_lock.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::Sandbox;
using Clock = std::chrono::steady_clock;

constexpr char kRunLog[] = "/tmp/plugin.log";
constexpr char kEvent[] = "task_edit";
constexpr char kLibexec[] = "/usr/libexec/task_edit/";
constexpr char kLocalLibexec[] = "/usr/local/libexec/task_edit/";

// A hook that answers `answer` (a shell word) to "--sdk-mod-ver" and otherwise records its name
// and argument in the run log, then does `body`.
std::string Hook(const std::string &answer, const std::string &body = "") {
  return "#!/bin/sh\n"
         "if [ \"$1\" = --sdk-mod-ver ]; then printf '%s\\n' " +
         answer +
         "; exit 0; fi\n"
         "echo \"$(basename \"$0\") $1\" >> " +
         kRunLog + "\n" + body;
}

std::vector<std::string> Scripts(const QLIBCPluginContext &ctx) {
  std::vector<std::string> paths;
  for (int i = 0; ctx.pScripts != nullptr && i < static_cast<int>(ctx.pScripts->count); ++i)
    paths.emplace_back(QLIBCSzListGet(ctx.pScripts, i));
  return paths;
}

std::vector<std::string> Lines(const std::string &text, char sep = '\n') {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == sep) {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The caller's error state, to check that successful calls leave it alone.
void MarkErrorState() { QLIBCErrorSetAt(ERR_NOT_FOUND, "caller", 42); }
void ExpectErrorStateKept() {
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  ASSERT_NE(QLIBCErrorFileGet(), nullptr);
  EXPECT_STREQ(QLIBCErrorFileGet(), "caller");
  EXPECT_EQ(QLIBCErrorLineGet(), 42);
}

// Which answers make a script run, per module: the module's major and a minor not above its own.
TEST(PluginInit, KeepsScriptsWithACompatibleVersion) {
  Sandbox sb;
  struct Case {
    const char *name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"v10", "1.0"},
      {"v11", "1.1"},
      {"v20", "2.0"},
      {"v09", "0.9"},
      {"padded", "'  \"1.0\"  '"},  // blanks and one pair of quotes are trimmed
      {"extra", "'1.0 beta'"},      // "%d.%d" reads the numbers, the rest does not matter
      {"word", "one.zero"},
      {"empty_line", "''"},
      {"negative", "'-1.0'"},
      {"overflow", "99999999999.0"},
  };
  for (const Case &c : cases) sb.RootFile(std::string(kLibexec) + c.name, Hook(c.answer), 0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);

  auto runs = [&](const char *module) {
    QLIBCPluginContext ctx;
    EXPECT_EQ(QLIBCPluginInit(&ctx, module, kEvent), 0) << module;
    std::vector<std::string> names;
    for (const auto &path : Scripts(ctx)) names.push_back(path.substr(path.rfind('/') + 1));
    std::sort(names.begin(), names.end());
    QLIBCPluginExit(&ctx);
    return names;
  };
  EXPECT_EQ(runs("task_scheduler"), (std::vector<std::string>{"extra", "padded", "v10"}));
  EXPECT_EQ(runs("user"), (std::vector<std::string>{"extra", "padded", "v10"}));
  EXPECT_EQ(runs("share"), (std::vector<std::string>{"v20"}));
  EXPECT_FALSE(hmx::test::ReadFile(kRunLog).size()) << "init only asks for the version";
}

// Scripts that answer badly or not at all are left out, and init neither hangs nor waits for
// what they leave running.
TEST(PluginInit, SurvivesScriptsThatAnswerBadly) {
  Sandbox sb;
  const std::string dir = kLibexec;
  sb.RootFile(dir + "good", Hook("1.0"), 0755);
  sb.RootFile(dir + "silent", "#!/bin/sh\nexit 0\n", 0755);
  sb.RootFile(dir + "garbage", "#!/bin/sh\nprintf '\\377\\376\\000\\001\\n'\n", 0755);
  sb.RootFile(dir + "huge", "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' 7\n", 0755);
  sb.RootFile(dir + "never", "#!/bin/sh\nexec sleep 30\n", 0755);
  // Answers, then leaves a child behind that keeps the answer's pipe open.
  sb.RootFile(dir + "forks", "#!/bin/sh\necho 1.0\nsleep 30 &\nexit 0\n", 0755);
  sb.RootFile(dir + "not_executable", Hook("1.0"), 0644);
  sb.RootFile(dir + "crashes", "#!/bin/sh\nkill -SEGV $$\n", 0755);
  sb.RootDir(dir + "folder");
  sb.RootSymlink(dir + "link", dir + "good");
  sb.RootSymlink(dir + "dangling", "/nowhere");
  HMX_RUN_IN_SANDBOX_WITH(sb);

  QLIBCPluginContext ctx;
  const auto start = Clock::now();
  ASSERT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), 0);
  const double took = SecondsSince(start);
  std::vector<std::string> scripts = Scripts(ctx);
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{dir + "forks", dir + "good", dir + "link"}));
  // Only "never" runs into the 2-second limit.
  EXPECT_GT(took, 1.9);
  EXPECT_LT(took, 6.0);
  EXPECT_EQ(QLIBCPluginExit(&ctx), 0);
  EXPECT_EQ(ctx.pScripts, nullptr);
  EXPECT_EQ(ctx.pVars, nullptr);
  EXPECT_EQ(ctx.fInit, 0);
}

// Both folders, "/usr/libexec" first; PRE and POST each run every script once, in order.
TEST(PluginAction, RunsBothFoldersInOrder) {
  Sandbox sb;
  sb.RootFile(std::string(kLibexec) + "a", Hook("1.0"), 0755);
  sb.RootFile(std::string(kLocalLibexec) + "b", Hook("1.0"), 0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);

  MarkErrorState();
  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), 0);
  EXPECT_EQ(Scripts(ctx), (std::vector<std::string>{std::string(kLibexec) + "a",
                                                    std::string(kLocalLibexec) + "b"}));
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "TASK_ID", "7"), 0);
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx), 0);
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx), 0);
  EXPECT_EQ(QLIBCPluginExit(&ctx), 0);
  ExpectErrorStateKept();
  EXPECT_EQ(ReadFile(kRunLog), "a --pre\nb --pre\na --post\nb --post\n");
}

// A script sees PATH and the context's variables, nothing of the caller's environment, none of
// the caller's named locks, and a variable set between PRE and POST.
TEST(PluginAction, ScriptSeesOnlyItsEnvironment) {
  Sandbox sb;
  // Records its environment and descriptors for the version query and for each run.
  sb.RootFile(std::string(kLibexec) + "env",
              "#!/bin/sh\n"
              "tr '\\0' '\\n' < /proc/$$/environ > /tmp/env$1\n"
              "ls -l /proc/$$/fd/ > /tmp/fds$1\n"
              "[ \"$1\" = --sdk-mod-ver ] && echo 1.0\n"
              "exit 0\n",
              0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);

  setenv("CALLER_SECRET", "hunter2", 1);
  ASSERT_EQ(QLIBCFileLock(QLIBC_LOCK_ZOVAINFO | LOCK_EX | LOCK_NB, 5), 0);
  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), 0);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "TASK_NAME", "nightly backup; $(reboot)\nline 2"), 0);
  EXPECT_EQ(QLIBCPluginSetArgInt(&ctx, "TASK_ID", -12), 0);
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx), 0);
  EXPECT_EQ(QLIBCPluginSetArgInt(&ctx, "RESULT", 0), 0);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "TASK_ID", "13"), 0);  // a later set replaces the value
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx), 0);
  EXPECT_EQ(QLIBCPluginExit(&ctx), 0);
  EXPECT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);

  auto sorted = [](std::string text) {
    std::vector<std::string> lines = Lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::string path =
      "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/zova/sbin:/usr/zova/bin:/usr/local/sbin:"
      "/usr/local/bin";
  EXPECT_EQ(sorted(ReadFile("/tmp/env--sdk-mod-ver")), (std::vector<std::string>{path}));
  EXPECT_EQ(ReadFile("/tmp/fds--sdk-mod-ver").find("/tmp/lock"), std::string::npos);
  EXPECT_EQ(sorted(ReadFile("/tmp/env--pre")),
            (std::vector<std::string>{path, "TASK_ID=-12", "TASK_NAME=nightly backup; $(reboot)",
                                      "line 2"}));
  EXPECT_EQ(sorted(ReadFile("/tmp/env--post")),
            (std::vector<std::string>{path, "RESULT=0", "TASK_ID=13",
                                      "TASK_NAME=nightly backup; $(reboot)", "line 2"}));
  for (const char *phase : {"--pre", "--post"}) {
    std::string fds = ReadFile(std::string("/tmp/fds") + phase);
    EXPECT_EQ(fds.find("/tmp/lock"), std::string::npos) << fds;
    EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;
  }
}

// A script that outruns its 2 seconds is stopped; the action still succeeds and the next script
// runs. A script that fails or is killed does not fail the action either.
TEST(PluginAction, StopsASleepingScriptAndGoesOn) {
  Sandbox sb;
  sb.RootFile(std::string(kLibexec) + "sleeper", Hook("1.0", "sleep 10\n"), 0755);
  sb.RootFile(std::string(kLocalLibexec) + "fails", Hook("1.0", "exit 3\n"), 0755);
  sb.RootFile(std::string(kLocalLibexec) + "dies", Hook("1.0", "kill -KILL $$\n"), 0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);

  MarkErrorState();
  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), 0);
  ASSERT_EQ(Scripts(ctx).size(), 3u);
  const auto start = Clock::now();
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx), 0);
  const double took = SecondsSince(start);
  EXPECT_GT(took, 1.9);
  EXPECT_LT(took, 4.0);
  ExpectErrorStateKept();
  std::vector<std::string> ran = Lines(ReadFile(kRunLog));
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"dies --pre", "fails --pre", "sleeper --pre"}));
  EXPECT_EQ(system("pgrep -x sleep > /dev/null"), 256) << "the sleeping script is gone";
  QLIBCPluginExit(&ctx);
}

// The runner itself is killed midway (here by a script): the scripts after it never ran, so the
// action fails with 0x8000 and says so, instead of passing for a clean run.
TEST(PluginAction, ARunnerKilledMidwayFails) {
  Sandbox sb;
  sb.RootFile(std::string(kLibexec) + "killer", Hook("1.0", "kill -KILL $PPID\nsleep 1\n"), 0755);
  sb.RootFile(std::string(kLocalLibexec) + "after", Hook("1.0"), 0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);

  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), 0);
  LogCapture log;
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx), -1);
  EXPECT_EQ(QLIBCErrorGet(), 0x8000);
  EXPECT_EQ(ReadFile(kRunLog), "killer --pre\n");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("plugin:", 0), 0u) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find(" Plugin action Failed [0x8000 plugin:"), std::string::npos)
      << log.Lines()[0];
  QLIBCPluginExit(&ctx);
}

// A script removed (or replaced by a folder) between init and the action is reported and
// skipped; the others run.
TEST(PluginAction, SkipsAScriptThatIsGone) {
  Sandbox sb;
  sb.RootFile(std::string(kLibexec) + "gone", Hook("1.0"), 0755);
  sb.RootFile(std::string(kLocalLibexec) + "stays", Hook("1.0"), 0755);
  HMX_RUN_IN_SANDBOX_WITH(sb);

  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), 0);
  ASSERT_EQ(unlink((std::string(kLibexec) + "gone").c_str()), 0);
  ASSERT_EQ(mkdir((std::string(kLibexec) + "gone").c_str(), 0755), 0);
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx), 0);
  EXPECT_EQ(ReadFile(kRunLog), "stays --post\n");
  QLIBCPluginExit(&ctx);
}

// Without plug-in folders for the event nothing runs and everything succeeds.
TEST(PluginAction, NoFoldersNoScripts) {
  HMX_RUN_IN_SANDBOX();
  MarkErrorState();
  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "share", "no_such_event"), 0);
  EXPECT_EQ(ctx.fInit, 1);
  EXPECT_TRUE(Scripts(ctx).empty());
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, &ctx), 0);
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_POST, &ctx), 0);
  EXPECT_EQ(QLIBCPluginExit(&ctx), 0);
  ExpectErrorStateKept();
}

// A plug-in "folder" that is a file cannot be listed: init fails and says why.
TEST(PluginInit, FailsWhenAFolderCannotBeListed) {
  Sandbox sb;
  sb.RootFile("/usr/local/libexec/task_edit", "not a folder\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  QLIBCPluginContext ctx;
  EXPECT_EQ(QLIBCPluginInit(&ctx, "task_scheduler", kEvent), -1);
  EXPECT_EQ(ctx.fInit, 0);
  EXPECT_EQ(ctx.pScripts, nullptr);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].rfind("plugin:", 0), 0u);
  EXPECT_NE(log.Lines()[0].find(" Plugin file enum fail!:/usr/local/libexec/task_edit[0x0900 "),
            std::string::npos)
      << log.Lines()[0];
  EXPECT_NE(log.Lines()[1].find(" Plugin init Failed (module task_scheduler envent task_edit) "
                                "[0x0900 "),
            std::string::npos)
      << log.Lines()[1];
}

// Argument checks need no appliance: they fail before any folder is read.
TEST(PluginArgs, RefusesBadArguments) {
  LogCapture log;
  QLIBCPluginContext ctx;
  memset(&ctx, 0x5a, sizeof ctx);
  EXPECT_EQ(QLIBCPluginInit(&ctx, "no_such_module", kEvent), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ctx.fInit, 0) << "the context is cleared";
  EXPECT_EQ(ctx.pScripts, nullptr);
  EXPECT_EQ(QLIBCPluginInit(nullptr, "share", kEvent), -1);
  EXPECT_EQ(QLIBCPluginInit(&ctx, nullptr, kEvent), -1);
  EXPECT_EQ(QLIBCPluginInit(&ctx, "share", nullptr), -1);
  // An event is one folder name: anything else would reach other folders.
  for (const char *event : {"", ".", "..", "../../bin", "a/b"}) {
    EXPECT_EQ(QLIBCPluginInit(&ctx, "share", event), -1) << event;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines()[0].find(" Plugin init Failed (module no_such_module envent task_edit) "
                                "[0x0D00 plugin:"),
            std::string::npos)
      << log.Lines()[0];

  QLIBCPluginContext fresh{};
  EXPECT_EQ(QLIBCPluginAction(3, &fresh), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, nullptr), -1);
  EXPECT_NE(log.Lines().back().find(" Plugin action Failed [0x0D00 plugin:"), std::string::npos)
      << log.Lines().back();
  // Never initialised: nothing runs, no error.
  MarkErrorState();
  EXPECT_EQ(QLIBCPluginAction(QLIBC_PLUGIN_PRE, &fresh), 0);
  ExpectErrorStateKept();

  EXPECT_EQ(QLIBCPluginSetArg(&fresh, "A", "1"), -1) << "no variable hash";
  EXPECT_EQ(QLIBCPluginExit(nullptr), -1);
  EXPECT_EQ(QLIBCPluginExit(&fresh), 0);
}

TEST(PluginArgs, SetArgChecksTheName) {
  HMX_RUN_IN_SANDBOX();
  QLIBCPluginContext ctx;
  ASSERT_EQ(QLIBCPluginInit(&ctx, "net", "no_such_event"), 0);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "", "x"), -1);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, nullptr, "x"), -1);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "A", nullptr), -1);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "A=B", "x"), -1) << "would set A to B=x";
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCPluginSetArg(&ctx, "EMPTY", ""), 0);
  EXPECT_EQ(QLIBCPluginSetArgInt(&ctx, "MIN", -2147483647 - 1), 0);
  EXPECT_STREQ(QLIBCSzHashGetValue(ctx.pVars, "MIN"), "-2147483648");
  // Many variables grow the hash; all of them stay.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(QLIBCPluginSetArgInt(&ctx, ("V" + std::to_string(i)).c_str(), i), 0);
  EXPECT_STREQ(QLIBCSzHashGetValue(ctx.pVars, "V299"), "299");
  EXPECT_EQ(QLIBCPluginExit(&ctx), 0);
}

}  // namespace
