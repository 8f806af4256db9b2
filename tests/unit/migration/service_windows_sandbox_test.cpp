// Migration steps of the Windows file service, each run inside an appliance from an old
// release's files: the protocol limit of smb.conf (read back by Samba's testparm), the
// registered interfaces of smbinfo.conf (with the appliance's own interfaces) and the system
// accounts of smbpasswd (read back by Samba's net).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;
using hmx::test::Entries;
using hmx::test::Reset;
using hmx::test::Texts;

constexpr char kSmbDefaults[] = "/usr/zova/etc.defaults/smb.conf";
constexpr char kSmbConf[] = "/usr/zova/etc/smb.conf";
constexpr char kSmbInfo[] = "/usr/zova/etc/smbinfo.conf";
constexpr char kSmbPasswd[] = "/usr/zova/etc/private/smbpasswd";

const char kOldSmb[] =
    "# Samba configuration of HMX\n"
    "[global]\n"
    "\tworkgroup=WORKGROUP\n"
    "\tmax protocol=smb2\n"
    "\tserver string=HMX NAS\n"
    "\tsecurity=user\n"
    "[public]\n"
    "\tpath=/volume1/public\n"
    "\tread only=no\n";

TEST(SmbMaxProtocol, DropsTheLimitFromBothFilesAndTestparmAcceptsThem) {
  HMX_RUN_IN_SANDBOX();
  Reset(kSmbDefaults, kOldSmb);
  Reset(kSmbConf, kOldSmb);
  LogCapture log;
  EXPECT_EQ(UpdateSmbMaxProtocol(), 0);
  EXPECT_EQ(Texts(log), Lines{});
  for (const char *file : {kSmbDefaults, kSmbConf}) {
    const std::string text = ReadFile(file);
    EXPECT_EQ(text.find("max protocol"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("# Samba configuration of HMX\n[global]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\tserver string=HMX NAS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[public]\n\tpath=/volume1/public\n\tread only=no\n"), std::string::npos);
    hmx::test::TempDir dir;
    auto testparm = hmx::test::RunProgram(dir, {"/usr/bin/testparm", "-s", file});
    EXPECT_EQ(testparm.status, 0) << testparm.err;
    EXPECT_NE(testparm.out.find("server string = HMX NAS"), std::string::npos) << testparm.out;
    EXPECT_NE(testparm.out.find("[public]"), std::string::npos) << testparm.out;
  }
  // Done: a second run leaves both files as they are.
  const std::string done = ReadFile(kSmbConf);
  EXPECT_EQ(UpdateSmbMaxProtocol(), 0);
  EXPECT_EQ(ReadFile(kSmbConf), done);
}

TEST(SmbMaxProtocol, AFileWithoutGlobalFailsButTheOtherIsStillDone) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    const char *defaults;  // null: no file
    bool ok;
    const char *message;
  };
  const Case cases[] = {
      {"[public]\n\tpath=/volume1/public\n", false,
       "QLIBCFileGetSection(/usr/zova/etc.defaults/smb.conf, global) fail"},
      {"", false, "QLIBCFileGetSection(/usr/zova/etc.defaults/smb.conf, global) fail"},
      {nullptr, false, "QLIBCFileGetSection(/usr/zova/etc.defaults/smb.conf, global) fail"},
      // A section of another name that only starts like it.
      {"[globals]\n\tmax protocol=smb2\n", false,
       "QLIBCFileGetSection(/usr/zova/etc.defaults/smb.conf, global) fail"},
      {"[global]\n\tworkgroup=X\n", true, nullptr},
  };
  for (const Case &c : cases) {
    fs::remove_all(kSmbDefaults);
    if (c.defaults != nullptr) Reset(kSmbDefaults, c.defaults);
    Reset(kSmbConf, kOldSmb);
    LogCapture log;
    EXPECT_EQ(UpdateSmbMaxProtocol(), c.ok ? 0 : -1);
    EXPECT_EQ(ReadFile(kSmbConf).find("max protocol"), std::string::npos);
    if (c.message != nullptr) {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(Texts(log)[0].rfind(c.message, 0), 0u) << Texts(log)[0];
    } else {
      EXPECT_EQ(Texts(log), Lines{});
    }
    if (c.defaults != nullptr) {
      EXPECT_EQ(ReadFile(kSmbDefaults), c.defaults);
    }
  }
  // Duplicate [global]: the first one is read, every one is rewritten from it.
  Reset(kSmbDefaults, "[global]\n\tworkgroup=X\n");
  Reset(kSmbConf, "[global]\n\tmax protocol=smb2\n\tworkgroup=A\n[global]\n\tworkgroup=B\n");
  EXPECT_EQ(UpdateSmbMaxProtocol(), 0);
  EXPECT_EQ(ReadFile(kSmbConf), "[global]\n\tworkgroup=A\n[global]\n\tworkgroup=A\n");
}

TEST(CheckWinsInterfaces, KeepsTheInterfacesThatExist) {
  hmx::test::Sandbox sb;
  sb.NetIf("eth0");
  sb.NetIf("lbr0");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    const char *registered;  // the "register nic" line's value, null: no such line
    const char *after;       // the line afterwards, null: file unchanged
  };
  const Case cases[] = {
      {"eth0,eth9", "eth0"},
      {"eth9,lbr0,eth0", "lbr0,eth0"},
      {"eth8,eth9", ""},  // none left: an empty list
      {"eth0,lbr0", nullptr},
      // The list is split at every ",": blanks stay part of a name, which then names no
      // interface; an empty name names none either.
      {"eth0, lbr0", "eth0"},
      {"eth0 ,lbr0", "lbr0"},
      {"eth0,,lbr0", "eth0,lbr0"},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.registered ? c.registered : "no line");
    std::string before = "[global]\n    server signing=auto\n";
    if (c.registered != nullptr) before += std::string("    register nic=") + c.registered + "\n";
    before += "[homes]\n    browseable=no\n";
    Reset(kSmbInfo, before);
    LogCapture log;
    EXPECT_EQ(MigrateCheckWinsInterfaces(), 0);
    EXPECT_EQ(Texts(log), Lines{});
    const std::string text = ReadFile(kSmbInfo);
    if (c.after == nullptr) {
      EXPECT_EQ(text, before);
      continue;
    }
    EXPECT_NE(text.find(std::string("\n    register nic=") + c.after + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n    server signing=auto\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[homes]\n    browseable=no\n"), std::string::npos) << text;
    EXPECT_EQ(Entries("/usr/zova/etc"), Lines{"smbinfo.conf"});  // no temporary file left
  }
  // No file: nothing to check. A list too long for the settings: a failure, nothing changed.
  fs::remove(kSmbInfo);
  EXPECT_EQ(MigrateCheckWinsInterfaces(), 0);
  EXPECT_FALSE(fs::exists(kSmbInfo));
  const std::string tooLong = "[global]\n    register nic=eth0," + std::string(1100, 'x') + "\n";
  Reset(kSmbInfo, tooLong);
  EXPECT_EQ(MigrateCheckWinsInterfaces(), -1);
  EXPECT_EQ(ReadFile(kSmbInfo), tooLong);
}

// The smbpasswd filter: each line and whether it stays.
struct PasswdLine {
  std::string text;
  bool kept;
};

std::vector<PasswdLine> PasswdLines() {
  const std::string hashes =
      ":XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:"
      "LCT-5F8A1B2C:\n";
  return {
      {"# SMB password file\n", true},
      {"root:0" + hashes, false},
      {"guest:1023" + hashes, false},
      {"admin:1024" + hashes, true},
      {"nobody:-1" + hashes, true},
      {"neg:-5" + hashes, true},
      {"  indented:5" + hashes, false},
      {"\ttabbed:7" + hashes, false},
      {"#hidden:5" + hashes, true},
      {"\n", true},
      {"\r\n", true},
      {"   \n", true},
      {"no colon at all\n", true},
      {"digits:12abc:x\n", true},
      {"empty::x\n", true},
      {"huge:99999999999999999999" + hashes, true},
      {"crlf:5:x\r\n", false},
      {"crlf:2000:x\r\n", true},
      {std::string("\x01\x02\xff:3:\xfe\n"), false},
      {std::string("nul\0:5:x\n", 9), true},  // C code sees no ":" before the NUL
      {"big:1024:" + std::string(100 * 1024, 'A') + "\n", true},
      {"big:5:" + std::string(100 * 1024, 'B') + "\n", false},
  };
}

TEST(SmbPasswd, DropsTheSystemAccountsLineByLine) {
  HMX_RUN_IN_SANDBOX();
  for (const char *last : {"last:2000:x", "last:1:x", ""}) {
    SCOPED_TRACE(last);
    std::string before;
    std::string expected;
    for (const auto &line : PasswdLines()) {
      before += line.text;
      if (line.kept) expected += line.text;
    }
    before += last;  // no final line feed
    if (std::string(last) == "last:2000:x") expected += last;
    Reset(kSmbPasswd, before, 0644);
    LogCapture log;
    EXPECT_EQ(UpdateSmbPasswd(), 0);
    EXPECT_EQ(Texts(log), Lines{});
    EXPECT_EQ(ReadFile(kSmbPasswd), expected);
    // The password file is readable by its owner alone afterwards; nothing else is left.
    EXPECT_EQ(fs::status(kSmbPasswd).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Entries("/usr/zova/etc/private"), Lines{"smbpasswd"});
    // Converted: the same again.
    EXPECT_EQ(UpdateSmbPasswd(), 0);
    EXPECT_EQ(ReadFile(kSmbPasswd), expected);
  }
}

TEST(SmbPasswd, FailuresLeaveTheFileAsItWas) {
  HMX_RUN_IN_SANDBOX();
  // No file, a folder in its place: -1 without a message.
  fs::remove_all(kSmbPasswd);
  LogCapture log;
  EXPECT_EQ(UpdateSmbPasswd(), -1);
  fs::create_directories(kSmbPasswd);
  EXPECT_EQ(UpdateSmbPasswd(), -1);
  EXPECT_EQ(Texts(log), Lines{});

  // The copy cannot be written (files may not grow beyond 16 bytes).
  const std::string before = "root:0:x:\nadmin:1024:XXXXXXXXXXXXXXXXXXXXXXXXX:\nbob:1025:y:\n";
  Reset(kSmbPasswd, before, 0600);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_EQ(UpdateSmbPasswd(), -1);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(ReadFile(kSmbPasswd), before);
  EXPECT_EQ(Entries("/usr/zova/etc/private"), Lines{"smbpasswd"});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(Texts(log)[0].rfind("write [/usr/zova/etc/private/smbpasswd.", 0), 0u) << Texts(log)[0];
  EXPECT_NE(Texts(log)[0].find("] failed (File too large) -1"), std::string::npos) << Texts(log)[0];
}

TEST(SmbPasswd, SambasOwnToolsReadTheResult) {
  HMX_RUN_IN_SANDBOX();
  const std::string hashes =
      ":XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:8846F7EAEE8FB117AD06BDD830B7586C:[U          ]:"
      "LCT-5F8A1B2C:\n";
  Reset(kSmbPasswd,
        "#\n# SMB password file.\n#\nroot:0" + hashes + "admin:1024" + hashes + "guest:1023" +
            hashes + "  ftp:21" + hashes + "alice:1026" + hashes,
        0600);
  ASSERT_EQ(UpdateSmbPasswd(), 0);
  // Samba lists the accounts of a plain smbpasswd file; each needs a Unix account.
  std::string passwd = ReadFile("/etc/passwd");
  for (const char *user : {"admin:x:1024", "alice:x:1026", "guest:x:1023"})
    passwd += std::string(user) + ":100::/nonexistent:/usr/sbin/nologin\n";
  WriteFile("/etc/passwd", passwd);
  Reset("/etc/samba-hmx/smb.conf",
        "[global]\n"
        "\tpassdb backend = smbpasswd:/usr/zova/etc/private/smbpasswd\n"
        "\tprivate dir = /tmp/samba-hmx\n\tlock directory = /tmp/samba-hmx\n"
        "\tstate directory = /tmp/samba-hmx\n\tcache directory = /tmp/samba-hmx\n");
  fs::create_directories("/tmp/samba-hmx");
  hmx::test::TempDir dir;
  auto net = hmx::test::RunProgram(
      dir, {"/usr/bin/net", "-s", "/etc/samba-hmx/smb.conf", "sam", "list", "users"});
  EXPECT_EQ(net.status, 0) << net.err;
  EXPECT_EQ(net.out, "admin\nalice\n") << net.err;
}

}  // namespace
