// Migration steps of the network services, each run inside an appliance from an old release's
// files: wireless leftovers, the guest network (its DHCP files read back by dnsmasq, its
// interface file by a POSIX shell), the host name, the name-service switch (read back by the C
// library) and the firewall's TFTP service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
using hmx::test::ErrorAndInfoTexts;
using hmx::test::Reset;

// The default info file holds the support_pci_wifi and maxlanport keys that the wireless and
// guest-network steps read; kInfo holds the ldapbinded and domainjoined keys that the name-service
// step reads.
constexpr char kDefaults[] = "/etc.defaults/zovainfo.conf";
constexpr char kInfo[] = "/etc/zovainfo.conf";
// The trailing slash lets an interface file name be appended directly, as in kScripts +
// "ifcfg-eth0".
constexpr char kScripts[] = "/etc/sysconfig/network-scripts/";
// The guest bridge gbr gets its interface file here, and a dnsmasq config plus an info file with
// the on/off switch under /etc/dhcpd.
constexpr char kGuestIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";
constexpr char kGuestConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";
constexpr char kGuestInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";

// A single TempDir, made on first use as a function-local static, is shared by every RunProgram
// call in this file; RunTool runs an installed program inside the sandbox and hands back its
// status and output.
hmx::test::RunResult RunTool(std::vector<std::string> argv) {
  static hmx::test::TempDir dir;
  return hmx::test::RunProgram(dir, std::move(argv));
}

// For each support_pci_wifi value the wireless leftovers are planted again; the step keeps them
// only when the key says yes in either case, and otherwise deletes them all and drops the BRIDGE
// line from ifcfg-eth0.
TEST(CheckWirelessConf, RemovesWhatAWirelessConfigurationLeftOnAModelWithoutIt) {
  HMX_RUN_IN_SANDBOX();
  const Lines leftovers = {"/etc/sysconfig/network-scripts/ifcfg-wlan0",
                           "/etc/sysconfig/network-scripts/ifcfg-lbr0",
                           "/etc/sysconfig/network-scripts/ifcfg-br0",
                           "/usr/zova/etc/pci-wireless.info",
                           "/etc/dhcpd/dhcpd-lbr0-lbr0.info",
                           "/etc/dhcpd/dhcpd-lbr0-lbr0.conf",
                           "/etc/hostapd/hostapd-wlan0.info",
                           "/etc/hostapd/hostapd-wlan0.conf"};
  const std::string eth0 = "DEVICE=eth0\nBRIDGE=lbr0\nONBOOT=yes\n";
  for (const char *support : {"support_pci_wifi=\"yes\"\n", "support_pci_wifi=\"YES\"\n",
                              "support_pci_wifi=\"no\"\n", ""}) {
    SCOPED_TRACE(support);
    // This mirrors the step's rule: "yes" and "YES" count as wireless, while "no" and a missing
    // key do not.
    const bool wireless = std::string(support).find("yes") != std::string::npos ||
                          std::string(support).find("YES") != std::string::npos;
    Reset(kDefaults, std::string("maxlanport=\"1\"\n") + support);
    // Reset recreates each file, so deletions from the previous iteration do not carry over.
    for (const auto &path : leftovers) Reset(path, "x=1\n");
    Reset(std::string(kScripts) + "ifcfg-eth0", eth0);
    LogCapture log;
    // The step returns 0 with no message whether it removes files or finds nothing, as the second
    // call at the end of the loop checks.
    EXPECT_EQ(MigrateCheckWirelessConf(), 0);
    EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
    for (const auto &path : leftovers) EXPECT_EQ(fs::exists(path), wireless) << path;
    // Only the BRIDGE=lbr0 line is dropped; the other lines keep their order.
    EXPECT_EQ(ReadFile(std::string(kScripts) + "ifcfg-eth0"),
              wireless ? eth0 : "DEVICE=eth0\nONBOOT=yes\n");
    // Nothing left to remove: still 0.
    EXPECT_EQ(MigrateCheckWirelessConf(), 0);
  }
}

struct GuestCase {
  // address and mask are the IPADDR and NETMASK written into ifcfg-lbr0; gateway is the guest
  // bridge's own address, which the config also names as router and DNS server.
  const char *address;
  const char *mask;
  const char *range;  // "start,end" of the DHCP range, null: nothing is written
  const char *gateway;
  const char *netmask;  // as written
};

TEST(GuestNetConf, MakesTheGuestNetworkInTheSubnetAfterTheLanBridge) {
  HMX_RUN_IN_SANDBOX();
  Reset(kDefaults, "support_pci_wifi=\"yes\"\n");
  const GuestCase cases[] = {
      {"192.168.1.1", "255.255.255.0", "192.168.2.2,192.168.2.254", "192.168.2.1", "255.255.255.0"},
      {"10.0.0.5", "255.255.255.252", "10.0.0.10,10.0.0.10", "10.0.0.9", "255.255.255.252"},
      {"172.16.200.7", "0xff.255.0.0", "172.17.0.2,172.17.255.254", "172.17.0.1", "255.255.0.0"},
      {"10.1.2.3", "255.255.255.248", "10.1.2.10,10.1.2.14", "10.1.2.9", "255.255.255.248"},
  };
  for (const GuestCase &c : cases) {
    SCOPED_TRACE(c.address);
    // Both are removed so that every case starts with none of the three guest files and must write
    // all of them.
    fs::remove_all("/etc/dhcpd");
    fs::remove(kGuestIfcfg);
    Reset(std::string(kScripts) + "ifcfg-lbr0",
          std::string("DEVICE=lbr0\nIPADDR=") + c.address + "\nNETMASK=" + c.mask + "\n");
    LogCapture log;
    EXPECT_EQ(MigrateGuestNetConf(), 0);
    EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
    const std::string g = c.gateway;
    // The dhcp-range line carries the tag, start, end, netmask and a lease of 86400 seconds, which
    // is one day.
    EXPECT_EQ(ReadFile(kGuestConf), "interface=gbr\ndhcp-range=set:gbr," + std::string(c.range) +
                                        "," + c.netmask + ",86400\n" +
                                        "dhcp-option=tag:gbr,option:router," + g + "\n" +
                                        "dhcp-option=tag:gbr,option:dns-server," + g + "\n");
    // Switched off until the user switches it on.
    EXPECT_EQ(ReadFile(kGuestInfo), "enable=\"no\"\n");
    // dnsmasq --test parses the config and exits non-zero on a syntax error, so the written file
    // must be one that dnsmasq accepts.
    auto dnsmasq =
        RunTool({"/usr/sbin/dnsmasq", "--test", std::string("--conf-file=") + kGuestConf});
    EXPECT_EQ(dnsmasq.status, 0) << dnsmasq.err;
    // The interface file as the start-up scripts read it.
    auto sh =
        RunTool({"/bin/sh", "-c",
                 std::string(". ") + kGuestIfcfg +
                     " && echo \"$DEVICE|$TYPE|$PRIMARY|$LOCAL_LAN|$ONBOOT|$BOOTPROTO|$IPADDR|"
                     "$NETMASK\""});
    EXPECT_EQ(sh.status, 0) << sh.err;
    EXPECT_EQ(sh.out, "gbr|bridge|gwlan|yes|no|static|" + g + "|" + c.netmask + "\n");
    // Done: both files there, nothing changes.
    const std::string conf = ReadFile(kGuestConf);
    EXPECT_EQ(MigrateGuestNetConf(), 0);
    EXPECT_EQ(ReadFile(kGuestConf), conf);
  }
}

// When the info file and the interface file already exist, only IPADDR and NETMASK in ifcfg-gbr
// are rewritten, in place and in order, and enable="yes" is kept.
TEST(GuestNetConf, KeepsTheUsersSwitchAndInterfaceFile) {
  HMX_RUN_IN_SANDBOX();
  Reset(kDefaults, "support_pci_wifi=\"yes\"\n");
  Reset(std::string(kScripts) + "ifcfg-lbr0", "IPADDR=192.168.1.1\nNETMASK=255.255.255.0\n");
  // The server was on: it stays on. The interface file is there: only its address changes.
  Reset(kGuestInfo, "enable=\"yes\"\n");
  Reset(kGuestIfcfg, "DEVICE=gbr\nIPADDR=10.9.9.9\nNETMASK=255.0.0.0\nONBOOT=yes\n");
  EXPECT_EQ(MigrateGuestNetConf(), 0);
  EXPECT_EQ(ReadFile(kGuestInfo), "enable=\"yes\"\n");
  EXPECT_NE(ReadFile(kGuestConf).find("set:gbr,192.168.2.2,192.168.2.254"), std::string::npos);
  EXPECT_EQ(ReadFile(kGuestIfcfg),
            "DEVICE=gbr\nIPADDR=192.168.2.1\nNETMASK=255.255.255.0\nONBOOT=yes\n");
  // No .saved copy of the interface file may remain after the rewrite.
  EXPECT_FALSE(fs::exists(std::string(kGuestIfcfg) + ".saved"));
}

// In every case the step still returns 0 and leaves neither /etc/dhcpd nor ifcfg-gbr behind; only
// the logged messages differ.
TEST(GuestNetConf, WritesNothingWithoutAUsableLanAddress) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    const char *support;
    const char *lbr0;  // null: no file
    Lines messages;
  };
  const std::string getFail = "Failed to get key ";
  const Case cases[] = {
      {"no", "IPADDR=192.168.1.1\nNETMASK=255.255.255.0\n", {}},
      {"yes",
       nullptr,
       {getFail + "IPADDR from file /etc/sysconfig/network-scripts/ifcfg-lbr0.",
        getFail + "NETMASK from file /etc/sysconfig/network-scripts/ifcfg-lbr0."}},
      {"yes",
       "IPADDR=192.168.1.1\n",
       {getFail + "NETMASK from file /etc/sysconfig/network-scripts/ifcfg-lbr0."}},
      {"yes", "IPADDR=127.0.0.1\nNETMASK=255.255.255.0\n", {}},
      {"yes", "IPADDR=192.168.1.1\nNETMASK=255.0.255.0\n", {}},
      {"yes", "IPADDR=192.168.1.1;reboot\nNETMASK=255.255.255.0\n", {}},
      {"yes",
       "IPADDR=192.168.1.1 ; reboot\nNETMASK=255.255.255.0\n",
       {getFail + "IPADDR from file /etc/sysconfig/network-scripts/ifcfg-lbr0."}},
      {"yes",
       "IPADDR=192.168.1.1\nNETMASK=255.255.255.255.255.255.255.255\n",
       {getFail + "NETMASK from file /etc/sysconfig/network-scripts/ifcfg-lbr0."}},
      // Subnets without room for a gateway and a guest, or past the host addresses.
      {"yes",
       "IPADDR=192.168.1.1\nNETMASK=255.255.255.254\n",
       {"Failed to get dhcp config value of Guest Net"}},
      {"yes",
       "IPADDR=192.168.1.1\nNETMASK=255.255.255.255\n",
       {"Failed to get dhcp config value of Guest Net"}},
      {"yes",
       "IPADDR=223.255.255.1\nNETMASK=255.255.255.0\n",
       {"Failed to get dhcp config value of Guest Net"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lbr0 ? c.lbr0 : "no ifcfg-lbr0");
    Reset(kDefaults, std::string("support_pci_wifi=\"") + c.support + "\"\n");
    fs::remove_all("/etc/dhcpd");
    // The file is removed first so that the null case runs with no ifcfg-lbr0 at all.
    fs::remove(std::string(kScripts) + "ifcfg-lbr0");
    if (c.lbr0 != nullptr) Reset(std::string(kScripts) + "ifcfg-lbr0", c.lbr0);
    LogCapture log;
    EXPECT_EQ(MigrateGuestNetConf(), 0);
    EXPECT_EQ(ErrorAndInfoTexts(log), c.messages);
    EXPECT_FALSE(fs::exists("/etc/dhcpd"));
    EXPECT_FALSE(fs::exists(kGuestIfcfg));
  }
}

// The step copies HOSTNAME from /etc/sysconfig/network into /etc/hostname with a newline appended
// and sets the kernel host name as well.
TEST(Hostname, SetsTheNameOfTheNetworkSettings) {
  HMX_RUN_IN_SANDBOX();
  Reset("/etc/sysconfig/network", "NETWORKING=yes\nHOSTNAME=NAS-2100\n");
  fs::remove("/etc/hostname");
  // syslog-ng is asked to take the new name when both programs are there.
  Reset("/sbin/initctl", "#!/bin/sh\necho \"$@\" >> /tmp/initctl.calls\n");
  Reset("/usr/sbin/syslog-ng", "#!/bin/sh\n");
  // Both stubs must be executable, because the step asks for the reload only when it finds both
  // programs.
  chmod("/sbin/initctl", 0755);
  chmod("/usr/sbin/syslog-ng", 0755);
  LogCapture log;
  EXPECT_EQ(UpdateHostname(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  EXPECT_EQ(ReadFile("/etc/hostname"), "NAS-2100\n");
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name read back always ends in a
  // terminating zero.
  gethostname(name, sizeof name - 1);
  EXPECT_STREQ(name, "NAS-2100");
  EXPECT_EQ(ReadFile("/tmp/initctl.calls"), "reload syslog-ng\n");
  // Without syslog-ng no reload.
  fs::remove("/usr/sbin/syslog-ng");
  EXPECT_EQ(UpdateHostname(), 0);
  // The calls file still holds only the line from the first run.
  EXPECT_EQ(ReadFile("/tmp/initctl.calls"), "reload syslog-ng\n");
}

// Every bad name makes the step return -1 with exactly one message and leaves the kernel host name
// unchanged. Shell syntax inside a name is never run: /tmp/pwned must never appear.
TEST(Hostname, NamesThatCannotBeSetReachNoShell) {
  HMX_RUN_IN_SANDBOX();
  char original[256] = {};
  gethostname(original, sizeof original - 1);
  struct Case {
    std::string network;   // /etc/sysconfig/network
    const char *hostname;  // /etc/hostname afterwards (it starts as "old\n")
    std::string message;   // start of the one message
  };
  // A name of 100 characters can be read from the settings, but it is longer than the 64-byte
  // limit that Linux puts on host names.
  const std::string longName(100, 'n');
  // A missing key and an empty value fail at reading with one code, and 200 characters fail at
  // reading with another. In the exec cases /etc/hostname has already been written when setting
  // the name fails. The $(...) and backquote names are passed as a single argument with no shell,
  // so the message shows them literally.
  const Case cases[] = {
      {"NETWORKING=yes\n", "old\n", "failed to get HOSTNAME from /etc/sysconfig/network[0x2000 "},
      {"HOSTNAME=\n", "old\n", "failed to get HOSTNAME from /etc/sysconfig/network[0x2000 "},
      {"HOSTNAME=" + std::string(200, 'n') + "\n", "old\n",
       "failed to get HOSTNAME from /etc/sysconfig/network[0x0100 "},
      // The file keeps what the settings say; the kernel (or the program) refuses the name.
      {"HOSTNAME=" + longName + "\n", nullptr, "failed to exec /bin/hostname " + longName + "["},
      {"HOSTNAME=\"\"\n", "\n", "failed to exec /bin/hostname ["},
      {"HOSTNAME=a/b\n", "a/b\n", "failed to exec /bin/hostname a/b["},
      {"HOSTNAME=\"nas box\"\n", "nas box\n", "failed to exec /bin/hostname nas box["},
      {"HOSTNAME=$(touch /tmp/pwned)\n", "$(touch /tmp/pwned)\n",
       "failed to exec /bin/hostname $(touch /tmp/pwned)["},
      {"HOSTNAME=`touch /tmp/pwned`;x\n", "`touch /tmp/pwned`;x\n",
       "failed to exec /bin/hostname `touch /tmp/pwned`;x["},
      // A name that the program would take for an option is refused before anything is written.
      {"HOSTNAME=-F/etc/shadow\n", "old\n", "failed to exec /bin/hostname -F/etc/shadow[0x0D00 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.network);
    Reset("/etc/sysconfig/network", c.network);
    Reset("/etc/hostname", "old\n");
    LogCapture log;
    EXPECT_EQ(UpdateHostname(), -1);
    ASSERT_EQ(log.Lines().size(), 1u);
    // rfind(prefix, 0) == 0 is a starts-with test; whatever follows the prefix in the message is
    // not checked.
    EXPECT_EQ(ErrorAndInfoTexts(log)[0].rfind(c.message, 0), 0u) << ErrorAndInfoTexts(log)[0];
    // In the long-name case the contents of /etc/hostname are left unchecked.
    if (c.hostname != nullptr) {
      EXPECT_EQ(ReadFile("/etc/hostname"), c.hostname);
    }
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_STREQ(name, original);
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
  }
  // Without the settings file, reading fails with a code of its own.
  fs::remove("/etc/sysconfig/network");
  LogCapture log;
  EXPECT_EQ(UpdateHostname(), -1);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(ErrorAndInfoTexts(log)[0].rfind(
                "failed to get HOSTNAME from /etc/sysconfig/network[0x0900 ", 0),
            0u);
}

// passwd, group and shadow get the bound directory right after files. ldap comes before winbind
// when ldapbinded is yes, and winbind comes before ldap when only domainjoined is yes, in either
// case; a missing source is inserted and hosts is untouched. When neither key is yes, the file
// stays as it was.
TEST(NsswitchConf, PutsTheBoundDirectoryFirst) {
  HMX_RUN_IN_SANDBOX();
  const std::string old =
      "passwd:         files winbind ldap\n"
      "group:          files ldap\n"
      "shadow:         files winbind\n"
      "hosts:          files dns\n";
  struct Case {
    const char *info;
    const char *after;  // null: unchanged
  };
  const Case cases[] = {
      {"ldapbinded=\"yes\"\ndomainjoined=\"yes\"\n",
       "passwd:         files ldap winbind\n"
       "group:          files ldap winbind\n"
       "shadow:         files ldap winbind\n"
       "hosts:          files dns\n"},
      {"ldapbinded=\"no\"\ndomainjoined=\"YES\"\n",
       "passwd:         files winbind ldap\n"
       "group:          files winbind ldap\n"
       "shadow:         files winbind ldap\n"
       "hosts:          files dns\n"},
      {"ldapbinded=\"no\"\n", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.info);
    Reset(kInfo, c.info);
    Reset("/etc/nsswitch.conf", old);
    LogCapture log;
    EXPECT_EQ(UpdateNsswitchConf(), 0);
    EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
    EXPECT_EQ(ReadFile("/etc/nsswitch.conf"), c.after != nullptr ? c.after : old);
    // getent reads through the C library, so looking up root must still succeed with the rewritten
    // file.
    auto getent = RunTool({"/usr/bin/getent", "passwd", "root"});
    EXPECT_EQ(getent.status, 0);
    EXPECT_EQ(getent.out.rfind("root:x:0:0:", 0), 0u);
  }
  // Neither the file nor its defaults: the step fails and names the file.
  Reset(kInfo, "domainjoined=\"yes\"\n");
  // The file and its defaults copy are both removed, so the step has nothing to start from.
  fs::remove("/etc/nsswitch.conf");
  fs::remove("/etc.defaults/nsswitch.conf");
  LogCapture log;
  EXPECT_EQ(UpdateNsswitchConf(), -1);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{"Failed to set winbind to [/etc/nsswitch.conf]"});
  Reset(kInfo, "ldapbinded=\"yes\"\n");
  // The same capture keeps collecting, so back() is the newest message, this time for ldap.
  EXPECT_EQ(UpdateNsswitchConf(), -1);
  EXPECT_EQ(ErrorAndInfoTexts(log).back(), "Failed to set ldap to [/etc/nsswitch.conf]");
}

// The step writes a [TFTP] section to zova_tftpsys.sc and creates the services.d folder when it is
// missing.
TEST(TftpFirewallService, RegistersTftpUnlessItsPortIsTaken) {
  HMX_RUN_IN_SANDBOX();
  const std::string dir = "/usr/zova/etc/services.d";
  const std::string file = dir + "/zova_tftpsys.sc";
  fs::remove_all(dir);
  // Only the parent exists, so the step must create services.d itself.
  fs::create_directories("/usr/zova/etc");
  LogCapture log;
  EXPECT_EQ(AddTftpFirewallService(), 0);
  EXPECT_EQ(ErrorAndInfoTexts(log), Lines{});
  EXPECT_TRUE(fs::is_directory(dir));
  const std::string text = ReadFile(file);
  // The file must begin with the section header; the key lines are checked only for presence, not
  // for order.
  EXPECT_EQ(text.rfind("[TFTP]\n", 0), 0u) << text;
  for (const char *line : {"\nport_forward=\"yes\"\n", "\ndesc=\"TFTP\"\n",
                           "\ndesc_key=\"firewall:firewall_service_desc_tftp\"\n",
                           "\ntitle_key=\"firewall:firewall_service_opt_tftp\"\n",
                           "\ntitle=\"TFTP\"\n", "\ndst.ports=\"69/udp\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // configparser must read exactly one TFTP section; it keeps the quotes around values, so they
  // appear in the expected output.
  auto py =
      RunTool({"/usr/bin/python3", "-c",
               "import configparser, sys\nc = configparser.ConfigParser()\nc.read(sys.argv[1])\n"
               "print(c.sections(), c['TFTP']['dst.ports'], c['TFTP']['title_key'])",
               file});
  EXPECT_EQ(py.out, "['TFTP'] \"69/udp\" \"firewall:firewall_service_opt_tftp\"\n") << py.err;
  // Registered: a second run leaves the file alone.
  struct stat before {};
  stat(file.c_str(), &before);
  EXPECT_EQ(AddTftpFirewallService(), 0);
  struct stat after {};
  stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Another service already claims 69/udp: nothing is written.
  fs::remove(file);
  // The PXE range 67:69 includes port 69, so the conflict is found in another file of the same
  // folder.
  Reset(dir + "/zova_pxe.sc", "[PXE]\ndst.ports=\"67:69,4011/udp\"\n");
  EXPECT_EQ(AddTftpFirewallService(), -1);
  EXPECT_EQ(ErrorAndInfoTexts(log).back(),
            "set section fail! (zova_tftpsys.sc, ports 69/udp of [TFTP] are used by [PXE] of "
            "zova_pxe.sc)\n");
  EXPECT_FALSE(fs::exists(file));

  // The folder cannot be made.
  fs::remove_all(dir);
  // A regular file at the folder's path makes mkdir fail; two messages follow, the mkdir one first
  // and then the section one.
  WriteFile(dir, "not a folder");
  EXPECT_EQ(AddTftpFirewallService(), -1);
  const Lines texts = ErrorAndInfoTexts(log);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "failed to mkdir /usr/zova/etc/services.d/");
  EXPECT_EQ(texts.back().rfind("set section fail! (zova_tftpsys.sc, cannot write ", 0), 0u)
      << texts.back();
}

}  // namespace
