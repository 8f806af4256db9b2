// Interface files ("/etc/sysconfig/network-scripts/ifcfg-<device>") and DHCP server files
// ("/etc/dhcpd/dhcpd-<interface>-<tag>.info" and ".conf", read by dnsmasq).
//
// Every name and value written here is checked first: interface files are read by a POSIX
// shell and DHCP files by dnsmasq, so a value could otherwise run commands or add options, and
// a name could leave its directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "net_internal.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/proc.h"
#include "qlibc/szlist.h"
#include "zovasdk/net.h"

namespace {

constexpr const char kBridgeSrc[] = "net_set_bridge_config";
constexpr const char kDhcpSrc[] = "net_set_dhcp_server_config_files";

constexpr char kIfcfgPrefix[] = ZOVA_IFCFG_DIR "/ifcfg-";
// Each key is written as NAME=VALUE with no quotes, for example "BOOTPROTO=static", which is why
// every value is checked before it is stored.
constexpr char kIfcfgFormat[] = "%s=%s\n";
constexpr char kDhcpdDir[] = ZOVA_DHCPD_DIR;
constexpr char kDhcpdPrefix[] = ZOVA_DHCPD_DIR "/dhcpd";
constexpr int kHashSize = 512;

// A static address and netmask that the shell reads back as they were meant.
bool AddressOk(const NET_IF_ADDR &addr) {
  // The views are not used afterwards; the FieldText calls only make sure each field ends inside
  // its array before the C-string checks below read it.
  std::string_view ip;
  std::string_view mask;
  if (!zovasdk::FieldText(addr.ipAddress, sizeof(addr.ipAddress), ip) ||
      !zovasdk::FieldText(addr.netmask, sizeof(addr.netmask), mask))
    return false;
  // net_sep_ip must read four numbers from the mask, and a mask that net_cal_mask turns into 0 is
  // refused.
  int n[4] = {};
  return net_is_ip_addr(addr.ipAddress) == 1 && net_sep_ip(addr.netmask, n) == 4 &&
         net_cal_mask(n) != 0;
}

int SetBridgeConfig(const NET_IF_ADDR *pAddr, const NET_BRIDGE_ROLE &role) {
  constexpr const char *kSrc = kBridgeSrc;
  // The set hash holds the keys to write and the del hash holds the keys to drop; both go to
  // QLIBCFileSetKeys together at the end, and del's values are left empty.
  hmx::SzHashOwner set(kHashSize);
  hmx::SzHashOwner del(kHashSize);
  if (!set || !del) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  std::string_view device;
  if (!zovasdk::FieldText(role.device, sizeof(role.device), device) ||
      !zovasdk::IsSafeIfName(device)) {
    QLIBI_LOG("%s:%d Wrong Parameter.");
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // The device name is appended straight to the prefix, so only the IsSafeIfName check above keeps
  // the path inside the interface directory.
  const std::string path = kIfcfgPrefix + std::string(device);
  // Every insert is chained into ok, so after the first failure && skips the rest and the function
  // stops at the check before the file is touched.
  bool ok = QLIBCSzHashSetValue(set.addr(), "DEVICE", role.device) >= 0;

  // The peer is checked here, but only the bridge and member kinds require it; the plain kind
  // ignores it.
  std::string_view peer;
  const bool peerOk =
      zovasdk::FieldText(role.peer, sizeof(role.peer), peer) && zovasdk::IsSafeIfName(peer);
  switch (role.kind) {
    // TYPE, PRIMARY and BRIDGE are all removed, so an interface that was a bridge or a member
    // becomes standalone again.
    case NET_BRIDGE_KIND_PLAIN:
      ok = ok && QLIBCSzHashSetValue(del.addr(), "TYPE", "") >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "PRIMARY", "") >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "BRIDGE", "") >= 0;
      break;
    case NET_BRIDGE_KIND_BRIDGE:
    case NET_BRIDGE_KIND_LOCAL_LAN:
      if (!peerOk) {
        QLIBI_LOG("%s:%d Wrong Parameter.");
        QLIBI_ERR(ERR_INVALID_ARGUMENT);
        return -1;
      }
      // BRIDGE is removed because the same file cannot describe both a bridge and a member of one.
      ok = ok && QLIBCSzHashSetValue(set.addr(), "TYPE", "bridge") >= 0 &&
           QLIBCSzHashSetValue(set.addr(), "PRIMARY", role.peer) >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "BRIDGE", "") >= 0;
      break;
    case NET_BRIDGE_KIND_MEMBER:
      if (!peerOk) {
        QLIBI_LOG("%s:%d Wrong Parameter.");
        QLIBI_ERR(ERR_INVALID_ARGUMENT);
        return -1;
      }
      // BRIDGE names the bridge this device joins; the bridge-only keys TYPE and PRIMARY are
      // removed.
      ok = ok && QLIBCSzHashSetValue(set.addr(), "BRIDGE", role.peer) >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "TYPE", "") >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "PRIMARY", "") >= 0;
      break;
    default:
      // An unknown kind is refused before anything is written.
      QLIBI_LOG("%s:%d Failed to set bridge config with wrong type.");
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return -1;
  }
  if (role.kind == NET_BRIDGE_KIND_LOCAL_LAN) {
    ok = ok && QLIBCSzHashSetValue(set.addr(), "LOCAL_LAN", "yes") >= 0;
  } else {
    // Other kinds delete LOCAL_LAN, so moving away from NET_BRIDGE_KIND_LOCAL_LAN clears the flag.
    ok = ok && QLIBCSzHashSetValue(del.addr(), "LOCAL_LAN", "") >= 0;
  }

  // With no address given, ONBOOT, BOOTPROTO, IPADDR and NETMASK stay in the file as they are.
  if (pAddr != nullptr) {
    ok = ok && QLIBCSzHashSetValue(set.addr(), "ONBOOT", pAddr->onBoot != 0 ? "yes" : "no") >= 0;
    if (pAddr->useStaticAddress != 0) {
      if (!AddressOk(*pAddr)) {
        QLIBI_LOG("%s:%d Invalid static address for [%s].", path.c_str());
        QLIBI_ERR(ERR_BAD_IP_ADDRESS);
        return -1;
      }
      ok = ok && QLIBCSzHashSetValue(set.addr(), "IPADDR", pAddr->ipAddress) >= 0 &&
           QLIBCSzHashSetValue(set.addr(), "NETMASK", pAddr->netmask) >= 0 &&
           QLIBCSzHashSetValue(set.addr(), "BOOTPROTO", "static") >= 0;
    } else {
      // DHCP drops any earlier static IPADDR and NETMASK, so that they do not remain next to
      // BOOTPROTO=dhcp.
      ok = ok && QLIBCSzHashSetValue(set.addr(), "BOOTPROTO", "dhcp") >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "IPADDR", "") >= 0 &&
           QLIBCSzHashSetValue(del.addr(), "NETMASK", "") >= 0;
    }
  }
  if (!ok) return -1;  // the hash set the error state

  struct stat st {};
  // A backup is made only when a regular file exists; each call overwrites the earlier ".saved"
  // copy.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The copy runs without a shell; its result does not decide.
    const std::string saved = path + ".saved";
    QLIBCProcExec("/bin/cp", "-f", path.c_str(), saved.c_str(), nullptr);
  }
  return QLIBCFileSetKeys(path.c_str(), set.addr(), del.addr(), kIfcfgFormat) < 0 ? -1 : 0;
}

// Settings whose names and values dnsmasq reads as one option each.
bool DhcpNamesOk(const NET_DHCP_SERVER &s, std::string &iface, std::string &tag) {
  std::string_view i;
  std::string_view t;
  if (!zovasdk::FieldText(s.interface, sizeof(s.interface), i) || !zovasdk::IsSafeIfName(i) ||
      !zovasdk::FieldText(s.tag, sizeof(s.tag), t) || !zovasdk::IsSafeIfName(t))
    return false;
  // The outputs are assigned only after all four checks pass, so on failure iface and tag keep
  // their earlier contents.
  iface = i;
  tag = t;
  return true;
}

bool SearchDomainOk(const char *field, std::size_t size) {
  std::string_view d;
  if (!zovasdk::FieldText(field, size, d)) return false;
  // The comma is allowed so that several domains, for example "lan,corp.lan", fit on one
  // dhcp-option line; an empty field passes.
  for (char c : d) {
    if (isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != '_' && c != ',')
      return false;
  }
  return true;
}

bool DhcpValuesOk(const NET_DHCP_SERVER &s) {
  auto quad = [](const char *field, std::size_t size) {
    std::string_view v;
    // The view is only a termination check, done before IsDottedQuad reads the field as a C
    // string.
    return zovasdk::FieldText(field, size, v) && zovasdk::IsDottedQuad(field);
  };
  std::string_view dns2;
  // dns2 alone may be empty; a lease of zero or less is refused.
  return s.leaseSeconds > 0 && quad(s.rangeStart, sizeof(s.rangeStart)) &&
         quad(s.rangeEnd, sizeof(s.rangeEnd)) && quad(s.netmask, sizeof(s.netmask)) &&
         quad(s.router, sizeof(s.router)) && quad(s.dns1, sizeof(s.dns1)) &&
         zovasdk::FieldText(s.dns2, sizeof(s.dns2), dns2) &&
         (dns2.empty() || zovasdk::IsDottedQuad(s.dns2)) &&
         SearchDomainOk(s.searchDomain, sizeof(s.searchDomain));
}

std::string DhcpConf(const NET_DHCP_SERVER &s, const std::string &iface, const std::string &tag) {
  std::string out;
  auto line = [&out](const char *format, auto... args) {
    // The first snprintf only measures; the buffer gets one extra byte for the terminator, which
    // is then dropped. For example, "interface=eth0\n" is 15 characters, so the buffer is 16.
    int n = snprintf(nullptr, 0, format, args...);
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    snprintf(buf.data(), buf.size(), format, args...);
    buf.pop_back();
    out += buf;
  };
  const char *t = tag.c_str();
  line("%s=%s\n", "interface", iface.c_str());
  // "set:" labels this range with the tag, and the following "tag:" options apply only to clients
  // in that range.
  line("dhcp-range=set:%s,%s,%s,%s,%d\n", t, s.rangeStart, s.rangeEnd, s.netmask, s.leaseSeconds);
  line("dhcp-option=tag:%s,%s,%s\n", t, "option:router", s.router);
  if (s.searchDomain[0] != '\0')
    line("dhcp-option=tag:%s,%s,%s\n", t, "option:domain-search", s.searchDomain);
  if (s.dns2[0] != '\0') {
    // Both servers go on one option line, so dnsmasq hands them out together.
    line("dhcp-option=tag:%s,%s,%s,%s\n", t, "option:dns-server", s.dns1, s.dns2);
  } else {
    line("dhcp-option=tag:%s,%s,%s\n", t, "option:dns-server", s.dns1);
  }
  return out;
}

// Returns 1 on success and 0 on failure. The values are checked only when enabling; disabling
// needs just valid names.
int SetDhcpServerConfigFiles(const NET_DHCP_SERVER *pServer, int fEnable) {
  constexpr const char *kSrc = kDhcpSrc;
  std::string iface;
  std::string tag;
  if (pServer == nullptr || !DhcpNamesOk(*pServer, iface, tag) ||
      (fEnable != 0 && !DhcpValuesOk(*pServer))) {
    QLIBI_LOG("%s:%d Bad parameters.");
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return 0;
  }
  // "-p" also succeeds when the directory already exists.
  if (QLIBCProcExec("/bin/mkdir", "-p", kDhcpdDir, nullptr, nullptr) != 0) {
    QLIBI_LOG("%s:%d Failed to mkdir [%s]", kDhcpdDir);
    return 0;
  }
  // For example, the interface "eth0" with the tag "lan" gives the base name "dhcpd-eth0-lan" in
  // the DHCP directory.
  const std::string base = std::string(kDhcpdPrefix) + "-" + iface + "-" + tag;
  const std::string info = base + ".info";
  std::string content = "enable=\"";
  content += fEnable != 0 ? "yes" : "no";
  content += "\"\n";
  // The info file is written even when disabling; the disable path then returns and leaves any
  // earlier ".conf" in place.
  if (hmx::ReplaceFile(info.c_str(), content) != 0) {
    QLIBI_LOG("%s:%d Failed to open file [%s].", info.c_str());
    QLIBI_ERR(ERR_OPEN_FAILED);
    return 0;
  }
  if (fEnable == 0) return 1;
  const std::string conf = base + ".conf";
  if (hmx::ReplaceFile(conf.c_str(), DhcpConf(*pServer, iface, tag)) != 0) {
    QLIBI_LOG("%s:%d Failed to open file [%s].", conf.c_str());
    QLIBI_LOG("%s:%d Failed to set config file of dhcp server [%s].", iface.c_str());
    QLIBI_ERR(ERR_OPEN_FAILED);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

int net_set_bridge_config(const NET_IF_ADDR *pAddr, const NET_BRIDGE_ROLE *pRole) {
  constexpr const char *kSrc = kBridgeSrc;
  // The role is checked before the boundary because the lambda dereferences it.
  if (pRole == nullptr) {
    QLIBI_LOG("%s:%d Wrong Parameter.");
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return SetBridgeConfig(pAddr, *pRole); });
}

int net_set_dhcp_server_config_files(const NET_DHCP_SERVER *pServer, int fEnable) {
  constexpr const char *kSrc = kDhcpSrc;
  // The trailing 0 given here matches this function's 0-on-failure result.
  return hmx::Boundary(
      kSrc, __LINE__, [&] { return SetDhcpServerConfigFiles(pServer, fEnable); }, 0);
}

}  // extern "C"
