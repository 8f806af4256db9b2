// The NTP line editor on an appliance, on this machine's own ntpsec configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/timezone.h"

namespace {

using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::Sandbox;
using hmx::test::WriteFile;

constexpr char kNtpConf[] = "/etc/ntp.conf";
constexpr char kShipped[] = "/etc/ntpsec/ntp.conf";

std::vector<std::string> Lines(const std::string &text) {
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
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The configuration with the edit applied by hand: `at` replaced by `with` (empty: removed).
std::string Edited(const std::string &text, std::size_t at, const std::string *with) {
  std::vector<std::string> lines = Lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == at) {
      if (with != nullptr) out += *with + "\n";
    } else {
      out += lines[i] + "\n";
    }
  }
  return out;
}

std::size_t FirstLineWith(const std::string &text, const std::string &pattern) {
  std::vector<std::string> lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty() && lines[i][0] != '#' && lines[i].find(pattern) != std::string::npos)
      return i;
  return std::string::npos;
}

class TimeUpdateConf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kShipped, R_OK) != 0) GTEST_SKIP() << "no ntpsec configuration on this machine";
  }
};

// Replace the first matching line, append a missing one, delete one: each changes exactly that
// line of a real configuration (comments mentioning the pattern never count).
TEST_F(TimeUpdateConf, EditsOneLineOfARealConfiguration) {
  Sandbox sb;
  sb.RootFile(kNtpConf, ReadFile(kShipped), 0640);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string shipped = ReadFile(kNtpConf);
  ASSERT_NE(shipped.find("# server"), std::string::npos) << "commented examples expected";

  const std::string server = "server time.example.net iburst";
  ASSERT_EQ(ZOVATimeUpdateConf("pool", server.c_str()), 0);
  std::string expected = Edited(shipped, FirstLineWith(shipped, "pool"), &server);
  EXPECT_EQ(ReadFile(kNtpConf), expected);

  ASSERT_EQ(ZOVATimeUpdateConf("server ", "server other.example.net"), 0);
  const std::string other = "server other.example.net";
  expected = Edited(expected, FirstLineWith(expected, "server "), &other);
  EXPECT_EQ(ReadFile(kNtpConf), expected);

  ASSERT_EQ(ZOVATimeUpdateConf("logfile", "logfile /var/log/ntp.log"), 0);
  expected += "logfile /var/log/ntp.log\n";
  EXPECT_EQ(ReadFile(kNtpConf), expected);

  ASSERT_EQ(ZOVATimeUpdateConf("driftfile", nullptr), 0);
  expected = Edited(expected, FirstLineWith(expected, "driftfile"), nullptr);
  EXPECT_EQ(ReadFile(kNtpConf), expected);
  // Nothing left to delete: success, not a byte changed.
  ASSERT_EQ(ZOVATimeUpdateConf("driftfile", nullptr), 0);
  EXPECT_EQ(ReadFile(kNtpConf), expected);

  struct stat st {};
  ASSERT_EQ(stat(kNtpConf, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TimeUpdateConf, EdgeCases) {
  Sandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  QLIBCErrorSet(0);
  EXPECT_EQ(ZOVATimeUpdateConf(nullptr, "server x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Lines().empty());

  // No configuration at all: looking for the line fails.
  unlink(kNtpConf);
  EXPECT_EQ(ZOVATimeUpdateConf("server", "server x"), -1);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("time_update_conf (", 0), 0u) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find(") Failed to get line in ntp.conf (0x900)"), std::string::npos)
      << log.Lines()[0];

  // A matching line longer than the line buffer is replaced all the same; CRLF lines and a last
  // line without line feed are kept as they are.
  const std::string longLine = "server " + std::string(200, 'a') + ".example.net iburst";
  WriteFile(kNtpConf, "# ntp\r\n" + longLine + "\nrestrict default\r\ntinker panic 0");
  EXPECT_EQ(ZOVATimeUpdateConf("server", "server short.example.net"), 0);
  EXPECT_EQ(ReadFile(kNtpConf),
            "# ntp\r\nserver short.example.net\nrestrict default\r\ntinker panic 0");
  EXPECT_EQ(ZOVATimeUpdateConf("tinker", nullptr), 0);
  EXPECT_EQ(ReadFile(kNtpConf), "# ntp\r\nserver short.example.net\nrestrict default\r\n");
  // Appended as a line of its own, also after a last line without line feed.
  WriteFile(kNtpConf, "restrict default");
  EXPECT_EQ(ZOVATimeUpdateConf("server", "server a"), 0);
  EXPECT_EQ(ReadFile(kNtpConf), "restrict default\nserver a\n");

  // The configuration is a folder: no line can be read.
  unlink(kNtpConf);
  ASSERT_EQ(mkdir(kNtpConf, 0755), 0);
  LogCapture log2;
  EXPECT_EQ(ZOVATimeUpdateConf("server", nullptr), -1);
  ASSERT_EQ(log2.Lines().size(), 1u);
  EXPECT_NE(log2.Lines()[0].find(") Failed to remove line in ntp.conf (0x"), std::string::npos)
      << log2.Lines()[0];
}

// "/etc/ntp.conf" as a link: one to a file is edited in its file and stays a link; a dangling
// link or a loop is an error for every edit, logged, and nothing is made behind the link.
TEST(TimeUpdateConfLinks, EditsThroughALinkOrFails) {
  Sandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  constexpr char kReal[] = "/etc/ntp.real";
  const std::string kText = "driftfile /var/lib/ntp/drift\r\nserver old.example.net iburst\r\n";
  const struct {
    const char *pattern;
    const char *line;
    std::string result;
    const char *message;  // logged when the link leads nowhere
  } edits[] = {
      {"server", "server new.example.net",
       "driftfile /var/lib/ntp/drift\r\nserver new.example.net\n",
       ") Failed to get line in ntp.conf (0x"},
      {"restrict", "restrict default", kText + "restrict default\n",
       ") Failed to get line in ntp.conf (0x"},
      {"driftfile", nullptr, "server old.example.net iburst\r\n",
       ") Failed to remove line in ntp.conf (0x"},
  };
  for (const auto &e : edits) {
    SCOPED_TRACE(e.pattern);
    unlink(kNtpConf);
    WriteFile(kReal, kText);
    ASSERT_EQ(symlink("ntp.real", kNtpConf), 0);
    EXPECT_EQ(ZOVATimeUpdateConf(e.pattern, e.line), 0);
    struct stat st {};
    ASSERT_EQ(lstat(kNtpConf, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(kReal), e.result);
    for (const char *target : {"ntp.real", "ntp.conf"}) {  // dangling, then a loop
      SCOPED_TRACE(target);
      unlink(kReal);
      unlink(kNtpConf);
      ASSERT_EQ(symlink(target, kNtpConf), 0);
      LogCapture log;
      EXPECT_EQ(ZOVATimeUpdateConf(e.pattern, e.line), -1);
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_NE(log.Lines()[0].find(e.message), std::string::npos) << log.Lines()[0];
      EXPECT_NE(access(kReal, F_OK), 0);
      ASSERT_EQ(lstat(kNtpConf, &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  }
}

}  // namespace
