// The name-service-switch editor on "/etc/nsswitch.conf", checked with the C library of the
// appliance (getent) as the reader. Every test runs inside the appliance sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/nsswitch.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::WriteFile;

constexpr char kConf[] = ZOVA_NSSWITCH_CONF;
constexpr char kDefaults[] = ZOVA_NSSWITCH_DEFAULTS;

// The ldap-before-winbind edits of one database.
std::vector<ZOVA_NSS_EDIT> LdapFirst(const char *db) {
  return {{ZOVA_NSS_REMOVE, db, "winbind"},
          {ZOVA_NSS_APPEND, db, "ldap"},
          {ZOVA_NSS_APPEND, db, "winbind"}};
}

ino_t Inode(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

TEST(NsswitchEdit, LineShapes) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    const char *before;
    const char *after;
  };
  const Case cases[] = {
      {"passwd:         files winbind ldap\n", "passwd:         files ldap winbind\n"},
      {"passwd: files\n", "passwd: files ldap winbind\n"},
      {"passwd:files ldap winbind\n", "passwd:files ldap winbind\n"},  // nothing to change
      // Action items go with their service; a comment stays at the end.
      {"passwd: files winbind [NOTFOUND=return] ldap # directory last\n",
       "passwd: files ldap winbind # directory last\n"},
      {"passwd:\tfiles [ NOTFOUND = return ] winbind\t[UNAVAIL=continue]\n",
       "passwd:\tfiles [ NOTFOUND = return ] ldap winbind\n"},
      // Every line of the database, CR LF kept, other databases and comments untouched.
      {"# passwd: files winbind\npasswd: winbind\r\nhosts: files winbind\npasswd: files\n",
       "# passwd: files winbind\npasswd: ldap winbind\r\nhosts: files winbind\n"
       "passwd: files ldap winbind\n"},
      // No line for the database: one is added after the last line.
      {"hosts: files dns", "hosts: files dns\npasswd:\tfiles ldap winbind\n"},
      {"", "passwd:\tfiles ldap winbind\n"},
      {"hosts: files\r\n", "hosts: files\r\npasswd:\tfiles ldap winbind\n"},
      // Names are whole items.
      {"passwd: files winbindx ldapx\n", "passwd: files winbindx ldapx ldap winbind\n"},
  };
  for (const Case &c : cases) {
    WriteFile(kConf, c.before);
    auto edits = LdapFirst("passwd");
    ASSERT_EQ(ZOVANsswitchEdit(edits.data(), static_cast<int>(edits.size())), 0) << c.before;
    EXPECT_EQ(ReadFile(kConf), c.after) << c.before;
  }
}

TEST(NsswitchEdit, TheCLibraryStillResolvesThroughTheEditedFile) {
  hmx::test::Sandbox sb;
  sb.RootFile(kConf,
              "passwd:         files winbind\n"
              "group:          files winbind ldap\n"
              "shadow:         files\n"
              "hosts:          files dns\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  std::vector<ZOVA_NSS_EDIT> edits;
  for (const char *db : {"passwd", "shadow", "group"}) {
    auto more = LdapFirst(db);
    edits.insert(edits.end(), more.begin(), more.end());
  }
  ASSERT_EQ(ZOVANsswitchEdit(edits.data(), static_cast<int>(edits.size())), 0);
  EXPECT_EQ(ReadFile(kConf),
            "passwd:         files ldap winbind\n"
            "group:          files ldap winbind\n"
            "shadow:         files ldap winbind\n"
            "hosts:          files dns\n");
  // Neither library of the directory services is installed here: the C library goes past them.
  hmx::test::TempDir dir;
  auto getent = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/getent");
    return hmx::test::RunProgram(dir, args);
  };
  auto root = getent({"passwd", "root"});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.out.rfind("root:x:0:0:", 0), 0u) << root.out;
  auto localhost = getent({"hosts", "localhost"});
  EXPECT_EQ(localhost.status, 0);
  EXPECT_NE(localhost.out.find("localhost"), std::string::npos) << localhost.out;
  EXPECT_EQ(getent({"group", "root"}).status, 0);
}

TEST(NsswitchEdit, CopiesTheDefaultsWhenMissingAndWritesOnlyChanges) {
  hmx::test::Sandbox sb;
  sb.RootFile(kDefaults, "passwd: files\nhosts: files dns\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  std::filesystem::remove(kConf);
  // Even without a change the missing file is put in place.
  ZOVA_NSS_EDIT none = {ZOVA_NSS_REMOVE, "passwd", "ldap"};
  ASSERT_EQ(ZOVANsswitchEdit(&none, 1), 0);
  EXPECT_EQ(ReadFile(kConf), "passwd: files\nhosts: files dns\n");
  struct stat st {};
  ASSERT_EQ(stat(kConf, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A file that does not change is not replaced.
  const ino_t inode = Inode(kConf);
  ASSERT_EQ(ZOVANsswitchEdit(&none, 1), 0);
  EXPECT_EQ(Inode(kConf), inode);
  ZOVA_NSS_EDIT add = {ZOVA_NSS_APPEND, "passwd", "ldap"};
  ASSERT_EQ(ZOVANsswitchEdit(&add, 1), 0);
  EXPECT_NE(Inode(kConf), inode);
  EXPECT_EQ(ReadFile(kConf), "passwd: files ldap\nhosts: files dns\n");

  // Neither file: nothing is made.
  std::filesystem::remove(kConf);
  std::filesystem::remove(kDefaults);
  EXPECT_EQ(ZOVANsswitchEdit(&add, 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_FALSE(std::filesystem::exists(kConf));
}

TEST(NsswitchEdit, RefusesNamesThatAreNotOneItem) {
  hmx::test::Sandbox sb;
  sb.RootFile(kConf, "passwd: files\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  for (const char *bad : {"", "ldap winbind", "ldap\nhosts:", "[NOTFOUND=return]", "a:b", "#"}) {
    ZOVA_NSS_EDIT edit = {ZOVA_NSS_APPEND, "passwd", bad};
    EXPECT_EQ(ZOVANsswitchEdit(&edit, 1), -1) << bad;
    edit = {ZOVA_NSS_APPEND, bad, "ldap"};
    EXPECT_EQ(ZOVANsswitchEdit(&edit, 1), -1) << bad;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  ZOVA_NSS_EDIT unknown = {7, "passwd", "ldap"};
  EXPECT_EQ(ZOVANsswitchEdit(&unknown, 1), -1);
  EXPECT_EQ(ZOVANsswitchEdit(nullptr, 1), -1);
  EXPECT_EQ(ReadFile(kConf), "passwd: files\n");
}

}  // namespace
