// Firewall service definitions under "/usr/zova/etc/services.d": composing, the port notation,
// the conflict check against the other definitions, and the stored file as hmx-conf and
// Python's configparser read it. Tests that write run inside the appliance sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/firewall.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::WriteFile;

// Every definition path in these tests is built from this folder, and the sandbox tests create and
// remove files inside it.
const std::string kDir = ZOVA_FW_SERVICES_DIR;

// One protocol mask applied to every range of the set, either a single protocol or TCP and UDP
// ORed together, plus inclusive first/last port pairs.
struct Ports {
  int protocols;
  std::vector<std::pair<int, int>> ranges;
};

// Uses the name as section, title and description. The stored file in the next test shows the
// other arguments becoming title_key firewall:opt, desc_key firewall:desc and port_forward yes.
// Each add and the compose are expected to succeed, so a bad Ports value fails here and not later
// in Set.
ZOVA_FW_SERVICE Service(const char *file, const char *name, const Ports &ports) {
  ZOVA_FW_PORTS p{};
  for (auto [first, last] : ports.ranges)
    EXPECT_EQ(ZOVAFwPortsAdd(&p, ports.protocols, first, last), 0);
  ZOVA_FW_SERVICE svc{};
  EXPECT_EQ(ZOVAFwServiceCompose(&svc, file, name, name, "firewall", "opt", name, "firewall",
                                 "desc", 1, &p),
            0);
  return svc;
}

// Returns "ok" or the refusal text Set wrote into why. The "unset" seed makes a failure that never
// writes the buffer show up in the comparison.
std::string Stored(const ZOVA_FW_SERVICE &svc) {
  char why[256] = "unset";
  int rc = ZOVAFwServiceSet(&svc, why, sizeof why);
  return rc == 0 ? std::string("ok") : why;
}

TEST(FirewallPorts, CompositionChecksEveryPart) {
  ZOVA_FW_PORTS ports{};
  // Port 0, port 65536, a reversed range and the protocol values 0 and 4 are each refused.
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_TCP, 0, 10), -1);
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_TCP, 10, 65536), -1);
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_TCP, 20, 10), -1);
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, 0, 10, 10), -1);
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, 4, 10, 10), -1);
  // A refused add leaves the set as it was, here still empty.
  EXPECT_EQ(ports.count, 0);
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_TCP, 21, 21), 0);
  // Once the set holds a range, a different protocol mask is refused, because all ranges of one
  // set share one mask.
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_UDP, 22, 22), -1);  // other protocols
  // Port 21 plus ZOVA_FW_MAX_PORTS - 1 more ranges fill the set exactly.
  for (int i = 1; i < ZOVA_FW_MAX_PORTS; ++i)
    EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_TCP, 100 + i, 100 + i), 0);
  EXPECT_EQ(ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_TCP, 300, 300), -1);  // full
  // The error code comes from the last refused add, the full set.
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

  ZOVA_FW_PORTS one{};
  ASSERT_EQ(ZOVAFwPortsAdd(&one, ZOVA_FW_PROTO_UDP, 69, 69), 0);
  ZOVA_FW_SERVICE svc{};
  // At 64 characters the file name is refused as too long.
  const std::string longName(64, 'f');
  struct Bad {
    const char *file, *name, *title, *section;
  };
  // Each case breaks one field: a path leaving the folder, brackets in the section name, a quote
  // or newline in the title, a colon in the key's section (stored joined by a colon, as in
  // firewall:opt), an empty key section, an empty name, or a too-long file name.
  for (const Bad &b :
       {Bad{"../x.sc", "X", "X", "firewall"}, Bad{"a/b.sc", "X", "X", "firewall"},
        Bad{"x.sc", "[X]", "X", "firewall"}, Bad{"x.sc", "X", "say \"x\"", "firewall"},
        Bad{"x.sc", "X", "two\nlines", "firewall"}, Bad{"x.sc", "X", "X", "fire:wall"},
        Bad{"x.sc", "X", "X", ""}, Bad{"x.sc", "", "X", "firewall"},
        Bad{longName.c_str(), "X", "X", "firewall"}}) {
    EXPECT_EQ(ZOVAFwServiceCompose(&svc, b.file, b.name, b.title, b.section, "k", "d", "firewall",
                                   "k", 1, &one),
              -1)
        << b.file << " " << b.name << " " << b.title << " " << b.section;
  }
  ZOVA_FW_PORTS none{};
  // An empty port set is refused even when every text field is valid.
  EXPECT_EQ(ZOVAFwServiceCompose(&svc, "x.sc", "X", "X", "s", "k", "d", "s", "k", 1, &none), -1);
}

TEST(FirewallService, StoresTheDefinitionAsASectionOfQuotedValues) {
  hmx::test::Sandbox sb;
  // The existing comment and the other section must survive, so Set appends a section and does not
  // rewrite the file from scratch.
  sb.RootFile(kDir + "/zova_tftpsys.sc", "# kept\n[Other]\ndst.ports=\"8000/udp\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ZOVA_FW_SERVICE tftp = Service("zova_tftpsys.sc", "TFTP", {ZOVA_FW_PROTO_UDP, {{69, 69}}});
  ASSERT_EQ(Stored(tftp), "ok");
  const std::string path = kDir + "/zova_tftpsys.sc";
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# kept\n[Other]\ndst.ports=\"8000/udp\"\n[TFTP]\n", 0), 0u) << text;
  // Each key sits on its own line with its value in double quotes.
  for (const char *line :
       {"\ntitle=\"TFTP\"\n", "\ntitle_key=\"firewall:opt\"\n", "\ndesc=\"TFTP\"\n",
        "\ndesc_key=\"firewall:desc\"\n", "\nport_forward=\"yes\"\n", "\ndst.ports=\"69/udp\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;

  // Stored again unchanged: the file is left alone.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(Stored(tftp), "ok");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // An equal inode shows the file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The programs that read definitions see the values.
  hmx::test::TempDir dir;
  // hmx-conf strips the quotes and prints the bare value.
  auto conf =
      hmx::test::RunProgram(dir, {HMX_CONF_PROGRAM, "section-get", path, "TFTP", "dst.ports"});
  EXPECT_EQ(conf.status, 0) << conf.err;
  EXPECT_EQ(conf.out, "69/udp\n");
  auto py = hmx::test::RunProgram(
      dir, {"/usr/bin/python3", "-c",
            "import configparser, sys\n"
            "c = configparser.ConfigParser()\n"
            "c.read(sys.argv[1])\n"
            "s = c['TFTP']\n"
            "print(s['title'], s['title_key'], s['desc'], s['desc_key'], s['port_forward'],"
            " s['dst.ports'], len(s))\n",
            path});
  EXPECT_EQ(py.status, 0) << py.err;
  // configparser keeps the quotes as part of each value. A len(s) of 6 shows that the TFTP section
  // holds exactly these keys.
  EXPECT_EQ(py.out, "\"TFTP\" \"firewall:opt\" \"TFTP\" \"firewall:desc\" \"yes\" \"69/udp\" 6\n");
}

TEST(FirewallService, PortNotation) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    Ports ports;
    const char *notation;
  };
  // A range is written first:last, a single port is written alone, ranges are joined by commas,
  // and then come "/" and the protocols, for example 137:139,445/tcp,udp.
  const Case cases[] = {
      {{ZOVA_FW_PROTO_UDP, {{69, 69}}}, "69/udp"},
      {{ZOVA_FW_PROTO_TCP | ZOVA_FW_PROTO_UDP, {{137, 139}, {445, 445}}}, "137:139,445/tcp,udp"},
      {{ZOVA_FW_PROTO_TCP, {{1, 65535}}}, "1:65535/tcp"},
  };
  for (const Case &c : cases) {
    // Each case starts from an empty folder, so only its own p.sc is read back.
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
    ASSERT_EQ(Stored(Service("p.sc", "P", c.ports)), "ok");
    EXPECT_NE(ReadFile(kDir + "/p.sc").find(std::string("dst.ports=\"") + c.notation + "\"\n"),
              std::string::npos)
        << c.notation;
  }
}

TEST(FirewallService, RefusesPortsAnotherDefinitionClaims) {
  hmx::test::Sandbox sb;
  // The [Broken] section has unreadable ports. The later "ok" cases show that it does not block
  // the check.
  sb.RootFile(kDir + "/zova_ftp.sc",
              "[FTP]\ntitle=\"FTP\"\ndst.ports=\"21,55536:55899/tcp\"\n"
              "[Broken]\ndst.ports=\"nonsense\"\n");
  sb.RootFile(kDir + "/zova_nfs.sc", "[NFS]\ndst.ports=\"111,2049/tcp,udp\"\n");
  // Only .sc files count as definitions, so this UDP 69 claim never conflicts.
  sb.RootFile(kDir + "/notes.txt", "[Ignored]\ndst.ports=\"69/udp\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    Ports ports;
    const char *outcome;
  };
  // The message quotes the new service's whole range, not just the overlap. For example,
  // 55000:55600 is reported although only 55536:55600 collides.
  const Case cases[] = {
      {{ZOVA_FW_PROTO_TCP, {{21, 21}}}, "ports 21/tcp of [NEW] are used by [FTP] of zova_ftp.sc"},
      {{ZOVA_FW_PROTO_TCP, {{55000, 55600}}},
       "ports 55000:55600/tcp of [NEW] are used by [FTP] of zova_ftp.sc"},
      {{ZOVA_FW_PROTO_UDP, {{2049, 2049}}},
       "ports 2049/udp of [NEW] are used by [NFS] of zova_nfs.sc"},
      {{ZOVA_FW_PROTO_UDP, {{21, 21}, {69, 69}}},
       "ok"},  // FTP is TCP only; notes.txt is no definition
      {{ZOVA_FW_PROTO_TCP, {{22, 110}, {112, 2048}}}, "ok"},
  };
  for (const Case &c : cases) {
    std::filesystem::remove(kDir + "/new.sc");
    EXPECT_EQ(Stored(Service("new.sc", "NEW", c.ports)), c.outcome);
    // The definition file is created only when Set succeeds.
    EXPECT_EQ(std::filesystem::exists(kDir + "/new.sc"), std::string(c.outcome) == "ok");
  }
  std::filesystem::remove(kDir + "/new.sc");
  // A definition may change its own ports; another service of the same file may not take them.
  ASSERT_EQ(Stored(Service("zova_ftp.sc", "FTP", {ZOVA_FW_PROTO_TCP, {{21, 22}}})), "ok");
  EXPECT_EQ(Stored(Service("zova_ftp.sc", "FTPS", {ZOVA_FW_PROTO_TCP, {{22, 22}}})),
            "ports 22/tcp of [FTPS] are used by [FTP] of zova_ftp.sc");
  // Eight bytes hold seven characters plus the terminator.
  char why[8];
  EXPECT_EQ(ZOVAFwServiceSet(nullptr, why, sizeof why), -1);
  EXPECT_STREQ(why, "no serv");  // cut to the buffer
}

}  // namespace
