// Interface files (read back by a POSIX shell) and DHCP server files (checked by dnsmasq).
// Every test runs inside the appliance sandbox: the files live under /etc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/net.h"

namespace {

using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

// Interface files are named ifcfg-<device> inside this folder, and the sandbox tests write them
// there.
const std::string kDir = ZOVA_IFCFG_DIR;

// Output and exit status of a shell command.
std::string Shell(const std::string &command, int *status = nullptr) {
  std::string out;
  // Only the command's stdout is captured. Callers that want stderr redirect it in the command
  // itself.
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // -1 stands for a command that did not exit normally, for example one killed by a signal.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// What a POSIX shell sees after reading the interface file with ".": every key the writers know.
std::map<std::string, std::string> SourceIfcfg(const std::string &device) {
  static const char *const kKeys[] = {"DEVICE", "TYPE",      "PRIMARY", "BRIDGE",  "LOCAL_LAN",
                                      "ONBOOT", "BOOTPROTO", "IPADDR",  "NETMASK", "OTHER"};
  // The script is wrapped in single quotes below, so it uses double quotes only.
  std::string script = "cd " + kDir + " && . ./ifcfg-" + device;
  // ${K-<unset>} gives <unset> only when K is not set at all, so a key set to an empty value still
  // shows up as empty.
  for (const char *k : kKeys) script += std::string(" && echo \"") + k + "=${" + k + "-<unset>}\"";
  int status = -1;
  std::string out = Shell("/bin/sh -c '" + script + "'", &status);
  std::map<std::string, std::string> values;
  // On a failed source the map holds only <status>, so a comparison with the expected keys fails
  // and shows the status.
  if (status != 0) {
    values["<status>"] = std::to_string(status);
    return values;
  }
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    std::string line = out.substr(pos, eol - pos);
    size_t eq = line.find('=');
    std::string value = line.substr(eq + 1);
    // Unset keys are left out of the map, so an expected map lists exactly the keys the file
    // defines.
    if (value != "<unset>") values[line.substr(0, eq)] = value;
    pos = eol == std::string::npos ? out.size() : eol + 1;
  }
  return values;
}

NET_BRIDGE_ROLE Role(int kind, const char *device, const char *peer) {
  NET_BRIDGE_ROLE r{};
  r.kind = kind;
  // snprintf cuts the text to the field size and always ends it with a terminator.
  snprintf(r.device, sizeof(r.device), "%s", device);
  snprintf(r.peer, sizeof(r.peer), "%s", peer);
  return r;
}

NET_IF_ADDR Addr(int useStatic, int onBoot, const char *ip, const char *mask) {
  NET_IF_ADDR a{};
  a.useStaticAddress = useStatic;
  a.onBoot = onBoot;
  snprintf(a.ipAddress, sizeof(a.ipAddress), "%s", ip);
  snprintf(a.netmask, sizeof(a.netmask), "%s", mask);
  return a;
}

// Every known key is set, so each case can tell which keys a writer changed, dropped or kept.
const char kOldIfcfg[] =
    "DEVICE=gwlan\nTYPE=old\nPRIMARY=old0\nBRIDGE=oldbr\nLOCAL_LAN=yes\nONBOOT=yes\n"
    "BOOTPROTO=static\nIPADDR=10.1.1.1\nNETMASK=255.0.0.0\nOTHER=kept\n";

void WithOldIfcfg(hmx::test::Sandbox &sb) { sb.RootFile(kDir + "/ifcfg-gwlan", kOldIfcfg); }

TEST(NetSetBridgeConfig, EachKindSetsItsRoleKeys) {
  hmx::test::Sandbox sb;
  WithOldIfcfg(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const struct {
    int kind;
    std::map<std::string, std::string> role;  // role keys expected afterwards
  } cases[] = {
      {NET_BRIDGE_KIND_PLAIN, {}},
      {NET_BRIDGE_KIND_BRIDGE, {{"TYPE", "bridge"}, {"PRIMARY", "gbr"}}},
      {NET_BRIDGE_KIND_LOCAL_LAN, {{"TYPE", "bridge"}, {"PRIMARY", "gbr"}, {"LOCAL_LAN", "yes"}}},
      {NET_BRIDGE_KIND_MEMBER, {{"BRIDGE", "gbr"}}},
  };
  for (const auto &c : cases) {
    // The previous case changed the file, so each kind starts again from the same old contents.
    WriteFile(kDir + "/ifcfg-gwlan", kOldIfcfg);
    NET_BRIDGE_ROLE role = Role(c.kind, "gwlan", "gbr");
    ASSERT_EQ(net_set_bridge_config(nullptr, &role), 0) << c.kind;
    // Role keys the kind does not set are dropped. PLAIN, for instance, leaves none of TYPE,
    // PRIMARY, BRIDGE or LOCAL_LAN.
    std::map<std::string, std::string> expected = c.role;
    // Without an address request the address keys stay as they were.
    expected["DEVICE"] = "gwlan";
    expected["ONBOOT"] = "yes";
    expected["BOOTPROTO"] = "static";
    expected["IPADDR"] = "10.1.1.1";
    expected["NETMASK"] = "255.0.0.0";
    expected["OTHER"] = "kept";
    EXPECT_EQ(SourceIfcfg("gwlan"), expected) << "kind " << c.kind;
    // The old file is kept beside it.
    EXPECT_EQ(ReadFile(kDir + "/ifcfg-gwlan.saved"), kOldIfcfg);
  }
}

TEST(NetSetBridgeConfig, AddressRequestSetsStaticOrDhcp) {
  hmx::test::Sandbox sb;
  WithOldIfcfg(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  NET_BRIDGE_ROLE role = Role(NET_BRIDGE_KIND_LOCAL_LAN, "gbr", "gwlan");
  // With onBoot 0, ONBOOT is written as no.
  NET_IF_ADDR addr = Addr(1, 0, "192.168.2.1", "255.255.255.0");
  ASSERT_EQ(net_set_bridge_config(&addr, &role), 0);
  EXPECT_FALSE(std::filesystem::exists(kDir + "/ifcfg-gbr.saved"));  // there was no file
  std::map<std::string, std::string> expected = {
      {"DEVICE", "gbr"},         {"TYPE", "bridge"},
      {"PRIMARY", "gwlan"},      {"LOCAL_LAN", "yes"},
      {"ONBOOT", "no"},          {"BOOTPROTO", "static"},
      {"IPADDR", "192.168.2.1"}, {"NETMASK", "255.255.255.0"}};
  EXPECT_EQ(SourceIfcfg("gbr"), expected);
  // Unquoted lines, as the system's scripts read them.
  EXPECT_NE(ReadFile(kDir + "/ifcfg-gbr").find("IPADDR=192.168.2.1\n"), std::string::npos);

  // A DHCP request drops IPADDR and NETMASK, whatever their text.
  NET_IF_ADDR dhcp = Addr(0, 1, "", "");
  ASSERT_EQ(net_set_bridge_config(&dhcp, &role), 0);
  expected["ONBOOT"] = "yes";
  expected["BOOTPROTO"] = "dhcp";
  expected.erase("IPADDR");
  expected.erase("NETMASK");
  EXPECT_EQ(SourceIfcfg("gbr"), expected);
}

TEST(NetSetBridgeConfig, RefusesNamesAndValuesThatAShellOrAPathWouldMisread) {
  hmx::test::Sandbox sb;
  WithOldIfcfg(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // Each name is empty, a path step, shell syntax, contains a blank, newline or quote, or is long
  // enough to fill the device field.
  const char *const badNames[] = {"",       ".",        "..",          "../../tmp/x",
                                  "a/b",    "a;reboot", "$(touch /x)", "`touch /x`",
                                  "eth0 x", "a\nb",     "a'b",         "0123456789abcdef"};
  for (const char *name : badNames) {
    NET_BRIDGE_ROLE role{};
    role.kind = NET_BRIDGE_KIND_PLAIN;
    memcpy(role.device, name, std::min(strlen(name), sizeof(role.device)));  // may lack the zero
    LogCapture log;
    QLIBCErrorSet(0);
    // Each refusal also writes exactly one "Wrong Parameter." log line.
    EXPECT_EQ(net_set_bridge_config(nullptr, &role), -1) << name;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT) << name;
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("Wrong Parameter."), std::string::npos);
  }
  // A bad peer for the kinds that write it.
  for (int kind : {NET_BRIDGE_KIND_BRIDGE, NET_BRIDGE_KIND_LOCAL_LAN, NET_BRIDGE_KIND_MEMBER}) {
    NET_BRIDGE_ROLE role = Role(kind, "gwlan", "gbr;reboot");
    EXPECT_EQ(net_set_bridge_config(nullptr, &role), -1) << kind;
  }
  // A static address that is not one.
  for (const char *ip : {"1.2.3.4;reboot", "1.2.3.4 5", "127.0.0.1", "", "$(id)"}) {
    NET_BRIDGE_ROLE role = Role(NET_BRIDGE_KIND_PLAIN, "gwlan", "");
    NET_IF_ADDR addr = Addr(1, 1, ip, "255.255.255.0");
    EXPECT_EQ(net_set_bridge_config(&addr, &role), -1) << ip;
    EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_IP_ADDRESS) << ip;
  }
  {
    NET_BRIDGE_ROLE role = Role(NET_BRIDGE_KIND_PLAIN, "gwlan", "");
    // A mask with holes is refused.
    NET_IF_ADDR addr = Addr(1, 1, "192.168.1.1", "255.0.255.0");
    EXPECT_EQ(net_set_bridge_config(&addr, &role), -1);
  }
  // Nothing changed or appeared, here or elsewhere.
  EXPECT_EQ(ReadFile(kDir + "/ifcfg-gwlan"), kOldIfcfg);
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(kDir))
    names.push_back(e.path().filename().string());
  // No file and no .saved backup appear, and nothing is created at the paths named in the bad
  // names.
  EXPECT_EQ(names, std::vector<std::string>{"ifcfg-gwlan"});
  EXPECT_FALSE(std::filesystem::exists("/x"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/x"));
}

TEST(NetSetBridgeConfig, WrongKindAndMissingRole) {
  hmx::test::Sandbox sb;
  WithOldIfcfg(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  // 5 is no known kind, so the call logs the wrong-type message. A null role logs "Wrong
  // Parameter." instead.
  NET_BRIDGE_ROLE role = Role(5, "gwlan", "gbr");
  EXPECT_EQ(net_set_bridge_config(nullptr, &role), -1);
  EXPECT_EQ(net_set_bridge_config(nullptr, nullptr), -1);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find("net_set_bridge_config:"), std::string::npos);
  EXPECT_NE(log.Lines()[0].find("Failed to set bridge config with wrong type."), std::string::npos);
  EXPECT_NE(log.Lines()[1].find("Wrong Parameter."), std::string::npos);
  EXPECT_EQ(ReadFile(kDir + "/ifcfg-gwlan"), kOldIfcfg);
}

// DHCP server settings of the wireless guest network next to a bridge at 192.168.1.1/24.
NET_DHCP_SERVER GuestNet() {
  NET_DHCP_SERVER s{};
  s.leaseSeconds = 86400;
  strcpy(s.rangeStart, "192.168.2.2");
  strcpy(s.rangeEnd, "192.168.2.254");
  strcpy(s.interface, "gbr");
  strcpy(s.dns1, "192.168.2.1");
  strcpy(s.netmask, "255.255.255.0");
  strcpy(s.router, "192.168.2.1");
  strcpy(s.tag, "gbr");
  return s;
}

// Files are named dhcpd-<interface>-<tag>, and here interface and tag are both gbr.
const std::string kInfo = "/etc/dhcpd/dhcpd-gbr-gbr.info";
const std::string kConf = "/etc/dhcpd/dhcpd-gbr-gbr.conf";

// dnsmasq's own check of a configuration file: its exit status and message.
int DnsmasqTest(const std::string &file, std::string *message = nullptr) {
  int status = -1;
  // --test makes dnsmasq only parse the file. 2>&1 folds its message into the captured output.
  std::string out = Shell("/usr/sbin/dnsmasq --test --conf-file=" + file + " 2>&1", &status);
  if (message != nullptr) *message = out;
  return status;
}

TEST(NetSetDhcpServerConfigFiles, WritesFilesThatDnsmasqAccepts) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_FALSE(std::filesystem::exists("/etc/dhcpd"));
  NET_DHCP_SERVER s = GuestNet();
  // The call creates /etc/dhcpd itself and returns 1 on success.
  ASSERT_EQ(net_set_dhcp_server_config_files(&s, 1), 1);
  EXPECT_EQ(ReadFile(kInfo), "enable=\"yes\"\n");
  EXPECT_EQ(ReadFile(kConf),
            "interface=gbr\n"
            "dhcp-range=set:gbr,192.168.2.2,192.168.2.254,255.255.255.0,86400\n"
            "dhcp-option=tag:gbr,option:router,192.168.2.1\n"
            "dhcp-option=tag:gbr,option:dns-server,192.168.2.1\n");
  std::string message;
  EXPECT_EQ(DnsmasqTest(kConf, &message), 0) << message;
  struct stat st {};
  ASSERT_EQ(stat(kConf.c_str(), &st), 0);
  // The configuration is readable by all and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // With a search domain and a second server.
  strcpy(s.searchDomain, "home.example,example.com");
  strcpy(s.dns2, "8.8.8.8");
  ASSERT_EQ(net_set_dhcp_server_config_files(&s, 1), 1);
  EXPECT_EQ(ReadFile(kConf),
            "interface=gbr\n"
            "dhcp-range=set:gbr,192.168.2.2,192.168.2.254,255.255.255.0,86400\n"
            "dhcp-option=tag:gbr,option:router,192.168.2.1\n"
            "dhcp-option=tag:gbr,option:domain-search,home.example,example.com\n"
            "dhcp-option=tag:gbr,option:dns-server,192.168.2.1,8.8.8.8\n");
  EXPECT_EQ(DnsmasqTest(kConf, &message), 0) << message;

  // The smallest guest network (a bridge at 10.0.0.5/30): one address to hand out.
  NET_DHCP_SERVER small = GuestNet();
  strcpy(small.rangeStart, "10.0.0.10");
  // Start equal to end gives a range of one address.
  strcpy(small.rangeEnd, "10.0.0.10");
  strcpy(small.netmask, "255.255.255.252");
  strcpy(small.router, "10.0.0.9");
  strcpy(small.dns1, "10.0.0.9");
  ASSERT_EQ(net_set_dhcp_server_config_files(&small, 1), 1);
  EXPECT_EQ(DnsmasqTest(kConf, &message), 0) << message;

  // The peer is a real check: a range that leaves its netmask is refused.
  WriteFile("/tmp/bad.conf", "dhcp-range=set:gbr,192.168.2.2,192.168.3.254,255.255.255.0,86400\n");
  EXPECT_NE(DnsmasqTest("/tmp/bad.conf"), 0);
}

TEST(NetSetDhcpServerConfigFiles, DisabledChangesOnlyTheInformationFile) {
  hmx::test::Sandbox sb;
  sb.RootFile(kInfo, "enable=\"yes\"\n");
  sb.RootFile(kConf, "interface=gbr\n# hand-made\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  NET_DHCP_SERVER s = GuestNet();
  // Disabled writes only enable="no" and leaves the hand-made configuration alone.
  ASSERT_EQ(net_set_dhcp_server_config_files(&s, 0), 1);
  EXPECT_EQ(ReadFile(kInfo), "enable=\"no\"\n");
  EXPECT_EQ(ReadFile(kConf), "interface=gbr\n# hand-made\n");
  // Written enabled and then disabled: the configuration exists while the server is off.
  strcpy(s.tag, "guest");
  ASSERT_EQ(net_set_dhcp_server_config_files(&s, 1), 1);
  // Disabling after enabling keeps the configuration, which dnsmasq still accepts.
  ASSERT_EQ(net_set_dhcp_server_config_files(&s, 0), 1);
  EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-guest.info"), "enable=\"no\"\n");
  EXPECT_EQ(DnsmasqTest("/etc/dhcpd/dhcpd-gbr-guest.conf"), 0);
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator("/etc/dhcpd"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Nothing else is created, such as backups or temporary files.
  EXPECT_EQ(names, (std::vector<std::string>{"dhcpd-gbr-gbr.conf", "dhcpd-gbr-gbr.info",
                                             "dhcpd-gbr-guest.conf", "dhcpd-gbr-guest.info"}));
}

TEST(NetSetDhcpServerConfigFiles, RefusesSettingsThatWouldAddOptionsOrLeaveTheFolder) {
  HMX_RUN_IN_SANDBOX();
  struct Case {
    const char *what;
    void (*change)(NET_DHCP_SERVER &);
  };
  // Each case changes one field. A hex netmask is refused here even though net_is_ip_mask accepts
  // it, and a comma or newline would add fields or lines to the dnsmasq file.
  const Case cases[] = {
      {"interface ..", [](NET_DHCP_SERVER &s) { strcpy(s.interface, ".."); }},
      {"interface with /", [](NET_DHCP_SERVER &s) { strcpy(s.interface, "../../x"); }},
      {"tag with /", [](NET_DHCP_SERVER &s) { strcpy(s.tag, "a/b"); }},
      {"tag with ,", [](NET_DHCP_SERVER &s) { strcpy(s.tag, "a,b"); }},
      {"empty tag", [](NET_DHCP_SERVER &s) { s.tag[0] = '\0'; }},
      {"unterminated interface", [](NET_DHCP_SERVER &s) { memset(s.interface, 'a', 16); }},
      {"search domain with a line",
       [](NET_DHCP_SERVER &s) { strcpy(s.searchDomain, "x\ndhcp-script=/bin/evil"); }},
      {"search domain with a blank", [](NET_DHCP_SERVER &s) { strcpy(s.searchDomain, "a b"); }},
      {"router with two", [](NET_DHCP_SERVER &s) { strcpy(s.router, "1.2.3.4,5.6.7.8"); }},
      {"range start", [](NET_DHCP_SERVER &s) { strcpy(s.rangeStart, "192.168.2"); }},
      {"dns2 not an address", [](NET_DHCP_SERVER &s) { strcpy(s.dns2, "dns"); }},
      {"netmask", [](NET_DHCP_SERVER &s) { strcpy(s.netmask, "0xff.0.0.0"); }},
      {"lease", [](NET_DHCP_SERVER &s) { s.leaseSeconds = -1; }},
  };
  for (const auto &c : cases) {
    NET_DHCP_SERVER s = GuestNet();
    c.change(s);
    LogCapture log;
    QLIBCErrorSet(0);
    // A refusal returns 0, sets ERR_INVALID_ARGUMENT and logs one "Bad parameters." line.
    EXPECT_EQ(net_set_dhcp_server_config_files(&s, 1), 0) << c.what;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT) << c.what;
    ASSERT_EQ(log.Lines().size(), 1u) << c.what;
    EXPECT_NE(log.Lines()[0].find("Bad parameters."), std::string::npos);
  }
  EXPECT_EQ(net_set_dhcp_server_config_files(nullptr, 1), 0);
  // No refused call made the folder, so the checks run before anything is created.
  EXPECT_FALSE(std::filesystem::exists("/etc/dhcpd"));
  EXPECT_FALSE(std::filesystem::exists("/x-gbr.info"));
}

TEST(NetSetDhcpServerConfigFiles, FailsWhenTheFolderCannotBeMade) {
  hmx::test::Sandbox sb;
  // A regular file at the folder's path makes the mkdir fail.
  sb.RootFile("/etc/dhcpd", "a file where the folder belongs\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  NET_DHCP_SERVER s = GuestNet();
  // The call returns 0, and its first log line names the folder it could not create.
  EXPECT_EQ(net_set_dhcp_server_config_files(&s, 1), 0);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines()[0].find("Failed to mkdir [/etc/dhcpd]"), std::string::npos);
}

}  // namespace
