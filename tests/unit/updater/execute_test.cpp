// UPDTExecute: a command line through the shell, judged by its exit status.
#include "updater/execute.h"

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(UpdtExecute, SucceedsOnlyWhenTheCommandExitsWithZero) {
  struct Case {
    const char *cmd;
    int result;
    const char *log;  // the logged failure, or "" for none
  };
  const Case cases[] = {
      {"true", 0, ""},
      {"exit 0", 0, ""},
      {"exit 3", -1, "updater_lib:"},
      {"exit 255", -1, "UPDTExecute("},
      {"/nonexistent/program", -1, "failed to execute cmd=[/nonexistent/program], ret = 127"},
      // A command ended by a signal did not finish its work.
      {"kill -9 $$", -1, "failed to execute cmd=[kill -9 $$], killed by signal 9"},
      {"kill -TERM $$", -1, "killed by signal 15"},
  };
  for (const Case &c : cases) {
    hmx::test::LogCapture log;
    EXPECT_EQ(UPDTExecute(c.cmd), c.result) << c.cmd;
    if (c.log[0] == '\0') {
      EXPECT_TRUE(log.Lines().empty()) << c.cmd;
    } else {
      ASSERT_EQ(log.Lines().size(), 1u) << c.cmd;
      EXPECT_NE(log.Lines()[0].find(c.log), std::string::npos) << log.Lines()[0];
    }
  }
}

TEST(UpdtExecute, MissingCommandFails) {
  hmx::test::LogCapture log;
  EXPECT_EQ(UPDTExecute(nullptr), -1);
}

TEST(UpdtExecute, RunsRedirectionsThroughTheShell) {
  hmx::test::TempDir dir;
  std::string cmd = "printf 'a b' > '" + dir.Path("out") + "'";
  EXPECT_EQ(UPDTExecute(cmd.c_str()), 0);
  EXPECT_EQ(hmx::test::ReadFile(dir.Path("out")), "a b");
}

}  // namespace
