// The advanced settings of the Windows file service ([global] of "/usr/zova/etc/smbinfo.conf"):
// reading, and writing the domain-related options through "smbinfo.conf.tmp". Every test runs
// inside the appliance sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/win.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::WriteFile;

constexpr char kSmbInfo[] = ZOVA_SMBINFO_CONF;

const char kSettings[] =
    "# written by the file service\n"
    "[global]\n"
    "    register nic=eth0,eth1\n"
    "    server signing=auto\n"
    "    enable wins=no\n"
    "[shares]\n"
    "    public=yes\n";

TEST(WinAdvanced, ReadsTheDomainOptionsOfGlobal) {
  hmx::test::Sandbox sb;
  sb.RootFile(kSmbInfo, kSettings);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  WINADVCONF conf{};
  ASSERT_EQ(ZOVAWinAdvancedGet(&conf), 0);
  EXPECT_STREQ(conf.szRegisterNic, "eth0,eth1");
  EXPECT_STREQ(conf.szServerSigning, "auto");
  EXPECT_STREQ(conf.szEnableNt4Enum, "");

  // No file, no [global]: every option absent.
  for (const char *contents : {static_cast<const char *>(nullptr), "[shares]\n    public=yes\n"}) {
    std::filesystem::remove(kSmbInfo);
    if (contents != nullptr) WriteFile(kSmbInfo, contents);
    std::memset(&conf, 'x', sizeof conf);
    ASSERT_EQ(ZOVAWinAdvancedGet(&conf), 0);
    EXPECT_STREQ(conf.szRegisterNic, "");
    EXPECT_STREQ(conf.szWinbindExpandGroups, "");
  }

  // A list longer than its field, a folder in place of the file: failures, the record untouched.
  WriteFile(kSmbInfo, "[global]\n    register nic=" + std::string(1024, 'e') + "\n");
  std::strcpy(conf.szRegisterNic, "kept");
  EXPECT_EQ(ZOVAWinAdvancedGet(&conf), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(conf.szRegisterNic, "kept");
  std::filesystem::remove(kSmbInfo);
  std::filesystem::create_directory(kSmbInfo);
  EXPECT_EQ(ZOVAWinAdvancedGet(&conf), -1);
  EXPECT_EQ(ZOVAWinAdvancedGet(nullptr), -1);
}

TEST(WinAdvanced, WritesTheDomainOptionsIntoGlobalThroughItsTemporaryFile) {
  hmx::test::Sandbox sb;
  sb.RootFile(kSmbInfo, kSettings, 0640);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // A link planted under the temporary name is not written through.
  ASSERT_EQ(symlink("/etc/victim", ZOVA_SMBINFO_CONF_TMP), 0);
  WINADVCONF conf{};
  ASSERT_EQ(ZOVAWinAdvancedGet(&conf), 0);
  std::strcpy(conf.szRegisterNic, "eth0");
  std::strcpy(conf.szEnableNt4Enum, "yes");
  std::strcpy(conf.szServerSigning, "");  // left as it is
  ASSERT_EQ(ZOVAWinAdvancedSet(&conf, WIN_ADV_DOMAIN_OPTIONS), 0);
  const std::string text = ReadFile(kSmbInfo);
  // [global] rewritten with four blanks per entry, in hash order; the rest kept.
  EXPECT_EQ(text.rfind("# written by the file service\n[global]\n", 0), 0u) << text;
  for (const char *line : {"\n    register nic=eth0\n", "\n    enable nt4 enum=yes\n",
                           "\n    server signing=auto\n", "\n    enable wins=no\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_NE(text.find("[shares]\n    public=yes\n"), std::string::npos) << text;
  EXPECT_EQ(access(ZOVA_SMBINFO_CONF_TMP, F_OK), -1);
  EXPECT_EQ(access("/etc/victim", F_OK), -1);
  struct stat st {};
  ASSERT_EQ(stat(kSmbInfo, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  WINADVCONF back{};
  ASSERT_EQ(ZOVAWinAdvancedGet(&back), 0);
  EXPECT_STREQ(back.szRegisterNic, "eth0");

  // An empty list is written as such; a missing file or [global] is made.
  std::strcpy(conf.szRegisterNic, "");
  std::filesystem::remove(kSmbInfo);
  ASSERT_EQ(ZOVAWinAdvancedSet(&conf, WIN_ADV_DOMAIN_OPTIONS), 0);
  EXPECT_NE(ReadFile(kSmbInfo).find("    register nic=\n"), std::string::npos);
  WriteFile(kSmbInfo, "[shares]\n    public=yes");
  ASSERT_EQ(ZOVAWinAdvancedSet(&conf, WIN_ADV_DOMAIN_OPTIONS), 0);
  EXPECT_EQ(ReadFile(kSmbInfo).rfind("[shares]\n    public=yes\n[global]\n", 0), 0u)
      << ReadFile(kSmbInfo);
}

TEST(WinAdvanced, RefusedWritesChangeNothing) {
  hmx::test::Sandbox sb;
  sb.RootFile(kSmbInfo, kSettings);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  WINADVCONF conf{};
  ASSERT_EQ(ZOVAWinAdvancedGet(&conf), 0);
  // A value that would add a line, an unknown mode, a field without its end.
  WINADVCONF bad = conf;
  std::strcpy(bad.szRegisterNic, "eth0\n[global]");
  EXPECT_EQ(ZOVAWinAdvancedSet(&bad, WIN_ADV_DOMAIN_OPTIONS), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVAWinAdvancedSet(&conf, 2), -1);
  bad = conf;
  std::memset(bad.szServerSigning, 'a', sizeof bad.szServerSigning);
  EXPECT_EQ(ZOVAWinAdvancedSet(&bad, WIN_ADV_DOMAIN_OPTIONS), -1);
  EXPECT_EQ(ZOVAWinAdvancedSet(nullptr, WIN_ADV_DOMAIN_OPTIONS), -1);

  // Another writer holds the file service's lock.
  mkdir("/tmp/lock", 0755);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open("/tmp/lock/lock_smb", O_RDONLY | O_CREAT, 0644);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0) (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(ZOVAWinAdvancedSet(&conf, WIN_ADV_DOMAIN_OPTIONS), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(ReadFile(kSmbInfo), kSettings);
}

}  // namespace
