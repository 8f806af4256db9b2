// Windows-network membership: the query and the workgroup join on "/usr/zova/etc/smb.conf",
// and the domain-joined flag. Every test runs inside the appliance sandbox.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_section.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/win.h"

namespace {

using hmx::test::ReadFile;

// A domain member's settings with tab-indented entries and a second section that the join must
// leave alone.
const char kDomainSmb[] =
    "[global]\n"
    "\tworkgroup=CORP\n"
    "\tsecurity=ads\n"
    "\trealm=CORP.EXAMPLE\n"
    "[homes]\n"
    "\tbrowseable=no\n";

// The function returns "<absent>" when the lookup fails, so a missing key is told apart from an
// empty value. Values longer than 63 bytes do not fit the buffer.
std::string GlobalValue(const char *key) {
  char buf[64] = {};
  if (QLIBCFileGetSectionValue(ZOVA_SMB_CONF, "global", key, buf, sizeof(buf)) != 0)
    return "<absent>";
  return buf;
}

TEST(WINIQuery1, ReadsTheSecurityModeAndWorkgroup) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_SMB_CONF, kDomainSmb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  WINIINFO1 info{};
  ASSERT_EQ(WINIQuery1(&info), 0);
  EXPECT_STREQ(info.szSecurity, "ads");
  EXPECT_STREQ(info.szWorkgroup, "CORP");
  // Samba's default when the key is absent.
  hmx::test::WriteFile(ZOVA_SMB_CONF, "[global]\n\tworkgroup=HOME\n");
  ASSERT_EQ(WINIQuery1(&info), 0);
  EXPECT_STREQ(info.szSecurity, "user");
  // No [global], no file: a failure the caller reports.
  hmx::test::WriteFile(ZOVA_SMB_CONF, "[homes]\n\tbrowseable=no\n");
  // Without [global] the query fails, and it fails again once the file is gone.
  EXPECT_EQ(WINIQuery1(&info), -1);
  ASSERT_EQ(unlink(ZOVA_SMB_CONF), 0);
  EXPECT_EQ(WINIQuery1(&info), -1);
  EXPECT_EQ(WINIQuery1(nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST(ZOVAWinJoin1, JoiningAWorkgroupLeavesTheDomain) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_SMB_CONF, kDomainSmb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  WINJOIN1 join{};
  strcpy(join.szWorkgroup, "WorkGroup");
  // The flag is set beforehand so the test can see the join clear it.
  join.fJoined = 1;
  ASSERT_EQ(ZOVAWinJoin1(&join), 0);
  EXPECT_EQ(join.fJoined, 0);
  // The join switches security to user and writes the workgroup with its case as given, but keeps
  // the realm line.
  EXPECT_EQ(GlobalValue("security"), "user");
  EXPECT_EQ(GlobalValue("workgroup"), "WorkGroup");
  EXPECT_EQ(GlobalValue("realm"), "CORP.EXAMPLE");
  char browseable[8] = {};
  // The other section is left as it was.
  EXPECT_EQ(QLIBCFileGetSectionValue(ZOVA_SMB_CONF, "homes", "browseable", browseable,
                                     sizeof(browseable)),
            0);
  EXPECT_STREQ(browseable, "no");
  WINIINFO1 info{};
  ASSERT_EQ(WINIQuery1(&info), 0);
  EXPECT_STREQ(info.szSecurity, "user");
}

TEST(ZOVAWinJoin1, RefusesDomainJoinsAndBadWorkgroups) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_SMB_CONF, kDomainSmb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // A user and password make this a domain join, which is refused with ERR_NOT_PERMITTED.
  WINJOIN1 domain{};
  strcpy(domain.szWorkgroup, "CORP");
  strcpy(domain.szUser, "admin");
  strcpy(domain.szPassword, "secret");
  EXPECT_EQ(ZOVAWinJoin1(&domain), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_PERMITTED);
  // The refused names are empty, a newline that would add a line, a slash, a 16-character name and
  // a quote.
  for (const char *bad : {"", "WORK\nsecurity=share", "a/b", "SIXTEEN_CHARS_AB", "a\"b"}) {
    WINJOIN1 join{};
    strcpy(join.szWorkgroup, bad);
    EXPECT_EQ(ZOVAWinJoin1(&join), -1) << bad;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT) << bad;
  }
  EXPECT_EQ(ZOVAWinJoin1(nullptr), -1);
  // After all the refusals the file is byte for byte as it started.
  EXPECT_EQ(ReadFile(ZOVA_SMB_CONF), kDomainSmb);
}

TEST(ZOVAWinDomainJoinedSet, WritesTheFlagUnderTheSettingsLock) {
  hmx::test::Sandbox sb;
  sb.RootFile("/etc/zovainfo.conf", "domainjoined=\"yes\"\nhostname=\"nas\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // Only the flag's quoted value changes, and the hostname line and the key order stay as they
  // were.
  ASSERT_EQ(ZOVAWinDomainJoinedSet(0), 0);
  EXPECT_EQ(ReadFile("/etc/zovainfo.conf"), "domainjoined=\"no\"\nhostname=\"nas\"\n");
  ASSERT_EQ(ZOVAWinDomainJoinedSet(1), 0);
  EXPECT_EQ(ReadFile("/etc/zovainfo.conf"), "domainjoined=\"yes\"\nhostname=\"nas\"\n");
  // The settings lock exists and is free again.
  EXPECT_EQ(access("/tmp/lock/lock_zovainfo", F_OK), 0);
}

}  // namespace
