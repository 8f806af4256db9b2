// hmx-plugin on an appliance, on the same kind of scripts as the library's tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::RunProgram;
using hmx::test::Sandbox;
using hmx::test::TempDir;

const std::string kTool = std::string(HMX_BINARY_DIR) + "/bin/hmx-plugin";
// The folders searched for an event's scripts; the trailing slash lets a path be built as folder
// plus name, and this folder is expected to be listed first.
constexpr char kLibexec[] = "/usr/libexec/task_edit/";
constexpr char kLocalLibexec[] = "/usr/local/libexec/task_edit/";

// Builds a script that prints answer when asked with --sdk-mod-ver and otherwise runs body. The
// answer is pasted unquoted after echo, so any shell quotes inside it decide what is printed.
std::string Hook(const std::string &answer, const std::string &body = "exit 0\n") {
  return "#!/bin/sh\nif [ \"$1\" = --sdk-mod-ver ]; then echo " + answer + "; exit 0; fi\n" + body;
}

// The static TempDir makes every call in the process share one working folder.
hmx::test::RunResult Tool(const std::vector<std::string> &args) {
  static TempDir dir;
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(dir, argv);
}

// Sorting lets comparisons ignore the order in which scripts are reported. Text after the last
// line feed is dropped, so "a\nb" gives only "a".
std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// One script per verdict. Under /usr/libexec the scripts differ in their version answer or in
// whether they can be started. Under /usr/local/libexec all answer 1.0 and differ only in how a
// run ends.
void Fixture(Sandbox &sb) {
  const std::string a = kLibexec, b = kLocalLibexec;
  sb.RootFile(a + "good", Hook("1.0"), 0755);
  sb.RootFile(a + "newer", Hook("1.1"), 0755);
  sb.RootFile(a + "share_only", Hook("2.0"), 0755);
  sb.RootFile(a + "garbage", Hook("hello"), 0755);
  sb.RootFile(a + "silent", "#!/bin/sh\nexit 0\n", 0755);
  // The list expects this script stopped, so the tool's limit on the version query must be under
  // these 5 seconds.
  sb.RootFile(a + "slow", "#!/bin/sh\nsleep 5\necho 1.0\n", 0755);
  sb.RootFile(a + "plain", Hook("1.0"), 0644);
  // A line feed in the name and a tab in the answer are both expected back escaped, so each script
  // stays on one tab-separated line.
  sb.RootFile(a + "two\nlines", Hook("'1.0\tx'"), 0755);
  sb.RootDir(a + "folder");
  // "1.0" after a byte-order mark, as an editor may save it: no version, and the list shows why.
  sb.RootFile(a + "bom", "#!/bin/sh\nprintf '\\357\\273\\2771.0\\n'\n", 0755);
  sb.RootFile(b + "fails", Hook("1.0", "exit 3\n"), 0755);
  sb.RootFile(b + "sleeps", Hook("1.0", "sleep 10\n"), 0755);
  // Dumps its own environment, one variable per line, to /tmp/env for the run test to compare.
  sb.RootFile(b + "env", Hook("1.0", "tr '\\0' '\\n' < /proc/$$/environ > /tmp/env\n"), 0755);
}

TEST(HmxPlugin, ListSaysWhyAScriptDoesNotRun) {
  Sandbox sb;
  Fixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  auto r = Tool({"list", "task_scheduler", "task_edit"});
  // Skipped scripts make the tool exit 1; a missing event folder further down gives 0 instead.
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string a = kLibexec, b = kLocalLibexec;
  EXPECT_EQ(SortedLines(r.out),
            SortedLines(a + "good\t1.0\truns\n" +                                              //
                        a + "newer\t1.1\tskipped: minor too high (task_scheduler is 1.0)\n" +  //
                        a + "share_only\t2.0\tskipped: wrong major (task_scheduler is 1.0)\n" + a +
                        "garbage\thello\tskipped: no version\n" +  //
                        a + "silent\t-\tskipped: no answer\n" +    //
                        a + "slow\t-\tskipped: no answer (stopped at the limit)\n" + a +
                        "plain\t-\tskipped: cannot be started (Permission denied)\n" +  //
                        a + "two\\nlines\t1.0\\tx\truns\n" +                            //
                        a + "bom\t\\xef\\xbb\\xbf1.0\tskipped: no version\n" +          //
                        b + "fails\t1.0\truns\n" + b + "sleeps\t1.0\truns\n" +          //
                        b + "env\t1.0\truns\n"));
  // "/usr/libexec" comes first.
  EXPECT_LT(r.out.find(kLibexec), r.out.find(kLocalLibexec));

  r = Tool({"list", "share", "task_edit"});
  EXPECT_NE(r.out.find(a + "share_only\t2.0\truns\n"), std::string::npos) << r.out;
  r = Tool({"list", "share", "no_such_event"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no scripts in /usr/libexec/no_such_event"), std::string::npos);
  // The line feed in the event name is escaped, and the message names both searched folders.
  r = Tool({"list", "share", "no\nsuch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "hmx-plugin: no scripts in /usr/libexec/no\\nsuch or /usr/local/libexec/no\\nsuch\n");
}

TEST(HmxPlugin, RunSaysHowEachScriptEnded) {
  Sandbox sb;
  Fixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // Each pair is split at its first '=', so TASK receives the value a=b c.
  auto r = Tool({"run", "task_scheduler", "task_edit", "--post", "RESULT=0", "TASK=a=b c"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string a = kLibexec, b = kLocalLibexec;
  EXPECT_EQ(SortedLines(r.out),
            SortedLines(a + "good\texit 0\n" + a + "two\\nlines\texit 0\n" + b + "fails\texit 3\n" +
                        b + "sleeps\tstopped at the limit\n" + b + "env\texit 0\n"));
  // The environment is exactly a fixed PATH plus the given pairs; sorting removes any dependence
  // on variable order.
  EXPECT_EQ(SortedLines(ReadFile("/tmp/env")),
            SortedLines("PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/zova/sbin:/usr/zova/bin:"
                        "/usr/local/sbin:/usr/local/bin\nRESULT=0\nTASK=a=b c\n"));

  r = Tool({"run", "share", "task_edit", "--pre"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, a + "share_only\texit 0\n");
}

TEST(HmxPlugin, UsageAndErrors) {
  Sandbox sb;
  sb.RootFile("/usr/local/libexec/broken", "a file, not a folder\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // Each set is a usage error: no command, an unknown command, module or phase, a missing event or
  // phase, a pair without '=' or with an empty key, and an event name that climbs out of the
  // folders. Each must give exit 2, empty stdout and a prefixed message.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {},
           {"show"},
           {"list", "task_scheduler"},
           {"list", "nope", "task_edit"},
           {"run", "task_scheduler", "task_edit"},
           {"run", "task_scheduler", "task_edit", "--during"},
           {"run", "task_scheduler", "task_edit", "--pre", "NOVALUE"},
           {"run", "task_scheduler", "task_edit", "--pre", "=x"},
           {"list", "task_scheduler", "../../bin"},
       }) {
    auto r = Tool(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("hmx-plugin: "), std::string::npos);
  }
  // An event path that is a file fails with status 2 and the library's enumeration message.
  auto r = Tool({"list", "task_scheduler", "broken"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Plugin file enum fail!:/usr/local/libexec/broken"), std::string::npos)
      << r.err;
  r = Tool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: hmx-plugin list MODULE EVENT"), std::string::npos);
  EXPECT_NE(r.out.find("task_scheduler 1.0"), std::string::npos);
}

}  // namespace
