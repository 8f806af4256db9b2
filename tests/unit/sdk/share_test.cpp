// The stand-ins of the share service, the LUN backup task reader and the disk identifiers. The
// share and LUN tests run inside the appliance (fixed paths under /usr/zova/etc).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hmx/process.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/disk.h"
#include "zovasdk/lunbkp.h"
#include "zovasdk/share.h"
#include "zovasdk/win.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::WriteFile;
using Names = std::vector<std::string>;

// Neither "[global]", "[homes]" nor "[Printers]" is listed as a share. "[music]" appears twice and
// only its first section counts, and "[empty]" has no keys.
const char kSmb[] =
    "# shares of the box\n"
    "[global]\n"
    "\tworkgroup=HOME\n"
    "[homes]\n"
    "\tbrowseable=no\n"
    "[music]\n"
    "\tpath=/volume1/music\n"
    "\tcomment=My music\n"
    "[Printers]\n"
    "\tpath=/var/spool/samba\n"
    "[video]\n"
    "\tpath=/volume2/video\n"
    "\tvfs objects=catia, fruit\n"
    "[music]\n"
    "\tpath=/volume9/ignored\n"
    "[empty]\n";

Names Enum() {
  hmx::SzListOwner list(512);
  // The return value must equal the number of entries added, checked below.
  int n = ZOVAShareEnum(list.addr());
  Names names;
  for (int i = 0; i < list.count(); ++i) names.push_back(QLIBCSzListGet(list.get(), i));
  EXPECT_EQ(n, static_cast<int>(names.size()));
  return names;
}

std::string Path(const char *share) {
  char buf[64] = {};
  int rc = ZOVAShareGetPath(share, buf, sizeof(buf));
  // A positive result means a path was copied; 0 means none; a negative result is an error.
  return rc > 0 ? buf : rc == 0 ? "<none>" : "<error>";
}

TEST(Share, EnumAndPaths) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_SMB_CONF, kSmb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  EXPECT_EQ(Enum(), (Names{"music", "video", "empty"}));
  EXPECT_EQ(Path("music"), "/volume1/music");  // the first section of a name counts
  EXPECT_EQ(Path("video"), "/volume2/video");
  EXPECT_EQ(Path("empty"), "<none>");
  EXPECT_EQ(Path("homes"), "<none>");
  // Returns 0 like a share without a path, but sets ERR_NOT_FOUND.
  EXPECT_EQ(Path("nosuch"), "<none>");
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  char small[8];
  // Eight bytes cannot hold "/volume1/music" (14 characters plus the terminator).
  EXPECT_EQ(ZOVAShareGetPath("music", small, sizeof(small)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);

  ASSERT_EQ(unlink(ZOVA_SMB_CONF), 0);
  hmx::SzListOwner list(512);
  EXPECT_EQ(ZOVAShareEnum(list.addr()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(ZOVAShareEnum(nullptr), -1);
}

TEST(Share, NamePathGet) {
  struct Case {
    const char *path;
    const char *share;  // null: refused
    const char *volume;
  };
  // The volume is the first component and the share the second. A path is refused when it has no
  // share part, is relative, lies outside a volume, or has "..", "." or an empty component.
  const Case cases[] = {
      {"/volume1/music/albums/2020", "music", "/volume1"},
      {"/volume1/music", "music", "/volume1"},
      {"/volume1/music/", "music", "/volume1"},
      {"/volumeUSB1/usbshare/x", "usbshare", "/volumeUSB1"},
      {"/volume1", nullptr, nullptr},
      {"/volume1/", nullptr, nullptr},
      {"volume1/music", nullptr, nullptr},
      {"/usr/zova/etc", nullptr, nullptr},
      {"/volume1/../etc/x", nullptr, nullptr},
      {"/volume1/music/../../etc", nullptr, nullptr},
      {"/volume1//music", nullptr, nullptr},
      {"/volume1/./music", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char share[32] = "?";
    char volume[32] = "?";
    int rc = ZOVAShareNamePathGet(c.path, share, sizeof(share), volume, sizeof(volume));
    if (c.share == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(share, c.share);
    EXPECT_STREQ(volume, c.volume);
  }
  char volume[9];  // "/volume1" fits exactly
  // A null share buffer with size 0 asks for the volume alone. "/volume1" needs 8 + 1 = 9 bytes,
  // so "/volume12" needs 10 and fails.
  EXPECT_EQ(ZOVAShareNamePathGet("/volume1/a/b", nullptr, 0, volume, sizeof(volume)), 0);
  EXPECT_STREQ(volume, "/volume1");
  EXPECT_EQ(ZOVAShareNamePathGet("/volume12/a/b", nullptr, 0, volume, sizeof(volume)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZOVAShareNamePathGet(nullptr, nullptr, 0, nullptr, 0), -1);
}

// testparm's verdict on the configuration: 0 when it loads without errors.
int Testparm(std::string &out) {
  hmx::RunOptions options;
  options.captureStderr = true;
  hmx::RunResult r = hmx::RunCapture({"/usr/bin/testparm", "-s", ZOVA_SMB_CONF}, out, options);
  // The exit code counts only if the program started and was not killed by a signal; otherwise -1.
  return r.started && r.signal == 0 ? r.exitCode : -1;
}

TEST(Share, RecycleBinSwitches) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_SMB_CONF, kSmb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  EXPECT_EQ(ZOVAShareRecycleBinGet("music"), 0);
  EXPECT_EQ(ZOVAShareRecycleBinGet("video"), 0);
  ASSERT_EQ(ZOVAShareRecycleBinSet("music", 1), 0);
  ASSERT_EQ(ZOVAShareRecycleBinSet("video", 1), 0);
  ASSERT_EQ(ZOVAShareRecycleBinSet("empty", 1), 0);
  EXPECT_EQ(ZOVAShareRecycleBinGet("music"), 1);
  EXPECT_EQ(ZOVAShareRecycleBinGet("video"), 1);
  EXPECT_EQ(ZOVAShareRecycleBinGet("empty"), 1);
  const std::string on = ReadFile(ZOVA_SMB_CONF);
  // The existing module list is rewritten space-separated, with recycle appended.
  EXPECT_NE(on.find("\tvfs objects=catia fruit recycle\n"), std::string::npos) << on;
  // The header comment and "[global]" stay untouched.
  EXPECT_NE(on.find("# shares of the box\n[global]\n\tworkgroup=HOME\n"), std::string::npos);
  // Samba reads the switches as its recycle module.
  std::string out;
  EXPECT_EQ(Testparm(out), 0) << out;
  for (const char *share : {"[music]", "[video]", "[empty]"}) {
    size_t at = out.find(share);
    ASSERT_NE(at, std::string::npos) << out;
    // Slices the output from the section header to the next "\n["; npos takes the rest of the
    // output.
    size_t next = out.find("\n[", at + 1);
    EXPECT_NE(out.substr(at, next - at).find("vfs objects = "), std::string::npos) << out;
  }
  // Already on: the file is left as it is.
  ASSERT_EQ(ZOVAShareRecycleBinSet("music", 1), 0);
  EXPECT_EQ(ReadFile(ZOVA_SMB_CONF), on);
  // Off again: the other modules stay, an empty list goes.
  ASSERT_EQ(ZOVAShareRecycleBinSet("video", 0), 0);
  ASSERT_EQ(ZOVAShareRecycleBinSet("music", 0), 0);
  EXPECT_EQ(ZOVAShareRecycleBinGet("video"), 0);
  const std::string off = ReadFile(ZOVA_SMB_CONF);
  EXPECT_NE(off.find("\tvfs objects=catia fruit\n"), std::string::npos) << off;
  // find equal to rfind means the word occurs once, in "[empty]".
  EXPECT_EQ(off.find("recycle"), off.rfind("recycle"));  // only [empty] keeps it

  EXPECT_EQ(ZOVAShareRecycleBinSet("nosuch", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  // Special sections are refused for both set and get.
  EXPECT_EQ(ZOVAShareRecycleBinSet("homes", 1), -1);
  EXPECT_EQ(ZOVAShareRecycleBinGet("global"), -1);
  // None of the failed calls wrote the file.
  EXPECT_EQ(ReadFile(ZOVA_SMB_CONF), off);
}

TEST(LunBkp, TaskReader) {
  hmx::test::Sandbox sb;
  // The "[long]" IP is 80 characters, too long for szIp.
  sb.RootFile(ZOVA_LUNBKP_TASK_CONF,
              "[local]\n\tbkp_server=\"\"\n\tbkp_ip=\"\"\n\tschedule_id=\"-1\"\n"
              "[remote]\n\tbkp_server=\"nas2\"\n\tbkp_ip=\"10.0.0.2\"\n"
              "[bare]\n\tdest_type=\"0\"\n"
              "[long]\n\tbkp_ip=\"" +
                  std::string(80, '1') + "\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ZOVALUNBKPTASK task{};
  ASSERT_EQ(ZOVALunBkpTaskGet("local", &task), 0);
  EXPECT_STREQ(task.szServer, "");
  EXPECT_STREQ(task.szIp, "");
  ASSERT_EQ(ZOVALunBkpTaskGet("remote", &task), 0);
  EXPECT_STREQ(task.szServer, "nas2");
  EXPECT_STREQ(task.szIp, "10.0.0.2");
  ASSERT_EQ(ZOVALunBkpTaskGet("bare", &task), 0);
  // The same struct is reused, so "nas2" from the previous call must be cleared when "[bare]" has
  // no server key.
  EXPECT_STREQ(task.szServer, "");
  EXPECT_EQ(ZOVALunBkpTaskGet("long", &task), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ZOVALunBkpTaskGet("nosuch", &task), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_SECTION_NOT_FOUND);
  ASSERT_EQ(unlink(ZOVA_LUNBKP_TASK_CONF), 0);
  EXPECT_EQ(ZOVALunBkpTaskGet("local", &task), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

TEST(DiskId, Parse) {
  hmx::test::Sandbox sb;
  sb.RootFile(ZOVA_EXPANSION_UNITS_CONF,
              "eu1=\"RX410\"\neu2=\"\"\nlong=\"" + std::string(70, 'x') + "\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    const char *id;
    int kind;  // 0: refused
    int number;
    const char *unit;
  };
  // Drive letters count like bijective base 26: a=1, l=12, z=26, aa=27. A unit with an empty name
  // reports its identifier instead, and a bare "esata" has number 0.
  const Case cases[] = {
      {"sda", ZOVA_DISK_INTERNAL, 1, ""},
      {"sdl", ZOVA_DISK_INTERNAL, 12, ""},
      {"sdz", ZOVA_DISK_INTERNAL, 26, ""},
      {"sdaa", ZOVA_DISK_INTERNAL, 27, ""},
      {"eu1-sdb", ZOVA_DISK_EXPANSION, 2, "RX410"},
      {"eu2-sda", ZOVA_DISK_EXPANSION, 1, "eu2"},  // a unit without a name: its identifier
      {"esata", ZOVA_DISK_ESATA, 0, ""},
      {"esata-sdc", ZOVA_DISK_ESATA, 3, ""},
      {"eu3-sda", 0, 0, nullptr},  // not a listed unit
      {"sd", 0, 0, nullptr},
      {"sdA", 0, 0, nullptr},
      {"sda1", 0, 0, nullptr},
      {"sdaaaa", 0, 0, nullptr},
      {"hda", 0, 0, nullptr},
      {"eu1-", 0, 0, nullptr},
      {"-sda", 0, 0, nullptr},
      {"eu1-sdb;reboot", 0, 0, nullptr},
      {"", 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    ZOVADISKID disk{};
    int rc = ZOVADiskIdParse(c.id, &disk);
    if (c.kind == 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(disk.kind, c.kind);
    EXPECT_EQ(disk.number, c.number);
    EXPECT_STREQ(disk.szUnitName, c.unit);
  }
  ZOVADISKID disk{};
  // The 70-character unit name does not fit szUnitName.
  EXPECT_EQ(ZOVADiskIdParse("long-sda", &disk), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  // Without the unit list no expansion disk is known; internal disks still are.
  ASSERT_EQ(unlink(ZOVA_EXPANSION_UNITS_CONF), 0);
  // Without the unit list no expansion unit is known, but internal disks still parse.
  EXPECT_EQ(ZOVADiskIdParse("eu1-sdb", &disk), -1);
  EXPECT_EQ(ZOVADiskIdParse("sdb", &disk), 0);
  EXPECT_EQ(ZOVADiskIdParse(nullptr, &disk), -1);
}

}  // namespace
