// Migration steps of the network services: the leftovers of a wireless configuration on models
// without wireless, the wireless guest network, the host name, the order of the directory
// services in the name-service switch and the firewall's TFTP service.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_util.h"
#include "qlibc/info.h"
#include "qlibc/proc.h"
#include "steps_internal.h"
#include "zovasdk/firewall.h"
#include "zovasdk/net.h"
#include "zovasdk/nsswitch.h"

namespace {

using hmx::migration_steps::ErrFile;
using hmx::migration_steps::ReadKey;

constexpr const char kSrc[] = "updater_lib";

constexpr char kInfoFile[] = QLIBC_INFO_FILE;
constexpr char kDefaultsFile[] = QLIBC_INFO_DEFAULTS_FILE;
constexpr char kIfcfgFormat[] = ZOVA_IFCFG_DIR "/ifcfg-%s";
constexpr char kDhcpdFormat[] = ZOVA_DHCPD_DIR "/dhcpd-%s-%s.%s";
constexpr char kHostapdFormat[] = "/etc/hostapd/hostapd-%s.%s";
constexpr char kPciWirelessInfo[] = "/usr/zova/etc/pci-wireless.info";
constexpr char kLanBridge[] = "lbr0";
constexpr char kWirelessIf[] = "wlan0";
constexpr char kGuestBridge[] = "gbr";
constexpr char kGuestMember[] = "gwlan";
// The lease time of the guest DHCP server, in seconds (one day).
constexpr int kGuestLeaseSeconds = 86400;
// The layout of a key written into an ifcfg file: NAME=value followed by a line feed.
constexpr char kIfcfgKeyFormat[] = "%s=%s\n";

constexpr char kNetworkFile[] = "/etc/sysconfig/network";
constexpr char kHostnameFile[] = "/etc/hostname";
constexpr char kHostnameProgram[] = "/bin/hostname";
constexpr char kInitctl[] = "/sbin/initctl";
constexpr char kSyslogNg[] = "/usr/sbin/syslog-ng";

constexpr char kNsswitchConf[] = ZOVA_NSSWITCH_CONF;

constexpr char kServicesDir[] = ZOVA_FW_SERVICES_DIR "/";
constexpr char kTftpFile[] = "zova_tftpsys.sc";
constexpr int kTftpPort = 69;

template <typename... Args>
std::string Format(const char *format, Args... args) {
  // snprintf cuts results longer than 255 characters; every path built here is far shorter.
  std::array<char, 256> buf{};
  std::snprintf(buf.data(), buf.size(), format, args...);
  return buf.data();
}

bool IsRegularFile(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SupportsPciWifi() {
  return QLIBCFileCheckKeyValue(kDefaultsFile, "support_pci_wifi", "yes", 0) == 1;
}

// The dotted address of a 32-bit number.
std::string Dotted(uint32_t a) {
  return Format("%d.%d.%d.%d", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
                static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
}

// A dotted address as a 32-bit number, first number highest.
bool Number(const char *dotted, uint32_t &out) {
  int n[4] = {};
  // Anything but four parts fails; each part then adds only its low 8 bits.
  if (net_sep_ip(dotted, n) != 4) return false;
  out = 0;
  for (int part : n) out = (out << 8) | (static_cast<uint32_t>(part) & 0xFF);
  return true;
}

// The guest network's DHCP server and bridge, from the LAN bridge's address and mask.
struct GuestNet {
  std::string gateway;
  std::string rangeStart;
  std::string rangeEnd;
};

// False when the subnet after the bridge's cannot hold a gateway and an address to hand out,
// or lies outside the host addresses.
bool ComputeGuestNet(const char *address, const char *mask, GuestNet &out) {
  uint32_t a = 0;
  uint32_t m = 0;
  if (!Number(address, a) || !Number(mask, m)) return false;
  // hosts is the host part of the mask, for example 0xFF for 255.255.255.0.
  const uint32_t hosts = ~m;
  const uint32_t network = (a + 1 + hosts) & m;
  // A /30 (hosts 3) is the smallest subnet that passes: gateway .1 and the single address .2. A
  // /31 or /32 fails.
  if (hosts < 3) return false;
  out.gateway = Dotted(network + 1);
  out.rangeStart = Dotted(network + 2);
  out.rangeEnd = Dotted(network + hosts - 1);
  // Only the gateway and the range end are checked with net_is_ip_addr.
  return net_is_ip_addr(out.gateway.c_str()) == 1 && net_is_ip_addr(out.rangeEnd.c_str()) == 1;
}

// True only when the text fits together with its terminator; a longer text is cut to size - 1
// characters.
bool CopyField(char *field, std::size_t size, const std::string &text) {
  const int n = std::snprintf(field, size, "%s", text.c_str());
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

extern "C" {

int MigrateCheckWirelessConf(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    // The files are removed only on models without PCI wireless; elsewhere the step changes
    // nothing.
    if (SupportsPciWifi()) return 0;
    // Every removal may find nothing to remove: failures do not matter here.
    for (const char *device : {kWirelessIf, kLanBridge, "br0"})
      unlink(Format(kIfcfgFormat, device).c_str());
    // eth0 keeps its ifcfg file but loses its BRIDGE key, since the bridge files are removed
    // above.
    QLIBCFileRemoveKey(Format(kIfcfgFormat, "eth0").c_str(), "BRIDGE");
    unlink(kPciWirelessInfo);
    unlink(Format(kDhcpdFormat, kLanBridge, kLanBridge, "info").c_str());
    unlink(Format(kDhcpdFormat, kLanBridge, kLanBridge, "conf").c_str());
    unlink(Format(kHostapdFormat, kWirelessIf, "info").c_str());
    unlink(Format(kHostapdFormat, kWirelessIf, "conf").c_str());
    return 0;
  });
}

int MigrateGuestNetConf(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    if (!SupportsPciWifi()) return 0;
    const std::string dhcpConf = Format(kDhcpdFormat, kGuestBridge, kGuestBridge, "conf");
    const std::string dhcpInfo = Format(kDhcpdFormat, kGuestBridge, kGuestBridge, "info");
    const std::string guestIfcfg = Format(kIfcfgFormat, kGuestBridge);
    // The step is done only when both files are regular files. If just one exists, the run goes
    // on: it rewrites the DHCP files and either updates or creates the bridge's ifcfg.
    if (IsRegularFile(dhcpConf) && IsRegularFile(guestIfcfg)) return 0;

    const std::string lanIfcfg = Format(kIfcfgFormat, kLanBridge);
    std::array<char, 20> address{};
    std::array<char, 20> mask{};
    for (auto [key, buf] :
         {std::pair{"IPADDR", address.data()}, std::pair{"NETMASK", mask.data()}}) {
      // Values of up to 19 characters fit. A failed read leaves an empty string, which the address
      // checks below reject.
      if (ReadKey(lanIfcfg.c_str(), key, buf, 20) <= 0) {
        buf[0] = '\0';
        QLIBI_LOG("%s:%d Failed to get key %s from file %s.", key, lanIfcfg.c_str());
      }
    }
    // An unusable LAN address or mask ends the step with 0, not with a failure.
    if (net_is_ip_addr(address.data()) != 1 || net_is_ip_mask(mask.data()) != 1) return 0;
    GuestNet guest;
    if (!ComputeGuestNet(address.data(), mask.data(), guest)) {
      QLIBI_LOG("%s:%d Failed to get dhcp config value of Guest Net");
      return 0;
    }

    NET_DHCP_SERVER server{};
    server.leaseSeconds = kGuestLeaseSeconds;
    CopyField(server.interface, sizeof server.interface, kGuestBridge);
    CopyField(server.tag, sizeof server.tag, kGuestBridge);
    CopyField(server.rangeStart, sizeof server.rangeStart, guest.rangeStart);
    CopyField(server.rangeEnd, sizeof server.rangeEnd, guest.rangeEnd);
    CopyField(server.netmask, sizeof server.netmask, mask.data());
    CopyField(server.router, sizeof server.router, guest.gateway);
    CopyField(server.dns1, sizeof server.dns1, guest.gateway);
    // The enable key of the info file decides between the two calls; either way the configuration
    // files are written with the new addresses.
    if (QLIBCFileCheckKeyValue(dhcpInfo.c_str(), "enable", "yes", 0) == 1) {
      net_set_dhcp_server_config_files(&server, 1);
    } else {
      // The configuration file is there for when the server is switched on.
      net_set_dhcp_server_config_files(&server, 1);
      net_set_dhcp_server_config_files(&server, 0);
    }

    // An existing guest ifcfg keeps its other keys and gets only the new IPADDR and NETMASK. A
    // missing one is created as bridge gbr with peer gwlan, a static address and onBoot set to 0.
    if (IsRegularFile(guestIfcfg)) {
      for (auto [key, value] :
           {std::pair<const char *, const char *>{"IPADDR", guest.gateway.c_str()},
            std::pair<const char *, const char *>{"NETMASK", mask.data()}}) {
        // A failed key is only logged, and the other key is still set.
        if (QLIBCFileSetKeyValue(guestIfcfg.c_str(), key, value, kIfcfgKeyFormat) < 0)
          QLIBI_LOG("%s:%d Failed to set key[%s] in [%s].", key, guestIfcfg.c_str());
      }
    } else {
      NET_BRIDGE_ROLE role{};
      role.kind = NET_BRIDGE_KIND_LOCAL_LAN;
      CopyField(role.device, sizeof role.device, kGuestBridge);
      CopyField(role.peer, sizeof role.peer, kGuestMember);
      NET_IF_ADDR addr{};
      addr.useStaticAddress = 1;
      addr.onBoot = 0;
      CopyField(addr.ipAddress, sizeof addr.ipAddress, guest.gateway);
      CopyField(addr.netmask, sizeof addr.netmask, mask.data());
      if (net_set_bridge_config(&addr, &role) < 0) QLIBI_LOG("%s:%d Failed to set ifcfg-gbr");
    }
    return 0;
  });
}

int UpdateHostname(void) {
  return hmx::Boundary(kSrc, __LINE__, [] {
    std::array<char, 128> name{};
    // Names of up to 127 characters fit the buffer.
    if (ReadKey(kNetworkFile, "HOSTNAME", name.data(), name.size()) <= 0) {
      QLIBI_LOG("%s:%d failed to get HOSTNAME from %s[0x%04X %s:%d]", kNetworkFile, QLIBCErrorGet(),
                ErrFile(), QLIBCErrorLineGet());
      return -1;
    }
    // A name that begins like an option would be read as one by the program (and by scripts that
    // pass on "/etc/hostname"): no host name looks so.
    if (name[0] == '-') {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      QLIBI_LOG("%s:%d failed to exec /bin/hostname %s[0x%04X %s:%d]", name.data(), QLIBCErrorGet(),
                ErrFile(), QLIBCErrorLineGet());
      return -1;
    }
    // The name is written followed by a line feed; ReplaceFile returns nonzero on failure.
    std::string line = std::string(name.data()) + "\n";
    if (hmx::ReplaceFile(kHostnameFile, line) != 0) {
      QLIBI_LOG("%s:%d failed to write /etc/hostname [%m]");
      return -1;
    }
    // The name is one argument of the program: no shell sees it.
    if (QLIBCProcExec(kHostnameProgram, name.data(), nullptr, nullptr, nullptr) != 0) {
      QLIBI_LOG("%s:%d failed to exec /bin/hostname %s[0x%04X %s:%d]", name.data(), QLIBCErrorGet(),
                ErrFile(), QLIBCErrorLineGet());
      return -1;
    }
    // syslog-ng is reloaded only where both programs can be run, and the result of the reload does
    // not change the step's result.
    if (access(kInitctl, X_OK) == 0 && access(kSyslogNg, X_OK) == 0)
      QLIBCProcExec(kInitctl, "reload", "syslog-ng", nullptr, nullptr);
    return 0;
  });
}

int UpdateNsswitchConf(void) {
  const char *first = nullptr;
  const char *second = nullptr;
  const char *failure = nullptr;
  // An LDAP binding wins over a domain join when both are set; with neither, the file is left
  // unchanged.
  if (QLIBCFileCheckKeyValue(kInfoFile, "ldapbinded", "yes", 0) == 1) {
    first = "ldap";
    second = "winbind";
    failure = "%s:%d Failed to set ldap to [%s]";
  } else if (QLIBCFileCheckKeyValue(kInfoFile, "domainjoined", "yes", 0) == 1) {
    first = "winbind";
    second = "ldap";
    failure = "%s:%d Failed to set winbind to [%s]";
  } else {
    return 0;
  }
  // The first directory service answers before the second.
  ZOVA_NSS_EDIT edits[9];
  int count = 0;
  for (const char *db : {"passwd", "shadow", "group"}) {
    edits[count++] = {ZOVA_NSS_REMOVE, db, second};
    edits[count++] = {ZOVA_NSS_APPEND, db, first};
    edits[count++] = {ZOVA_NSS_APPEND, db, second};
  }
  if (ZOVANsswitchEdit(edits, count) < 0) {
    // The failure text takes kSrc, the line number and the conf path for its three placeholders.
    QLIBILog(LOG_ERR, failure, kSrc, __LINE__, kNsswitchConf);
    return -1;
  }
  return 0;
}

int AddTftpFirewallService(void) {
  struct stat st {};
  // A folder that cannot be created is only logged; the service is still composed and set.
  if (stat(kServicesDir, &st) != 0 && mkdir(kServicesDir, 0777) != 0)
    QLIBI_LOG("%s:%d failed to mkdir %s", kServicesDir);
  ZOVA_FW_PORTS ports{};
  ZOVA_FW_SERVICE service{};
  // The service has a single UDP port range, 69 to 69.
  if (ZOVAFwPortsAdd(&ports, ZOVA_FW_PROTO_UDP, kTftpPort, kTftpPort) < 0 ||
      ZOVAFwServiceCompose(&service, kTftpFile, "TFTP", "TFTP", "firewall",
                           "firewall_service_opt_tftp", "TFTP", "firewall",
                           "firewall_service_desc_tftp", 1, &ports) < 0)
    return -1;
  // ZOVAFwServiceSet may write a reason here. The buffer starts empty, so the log line has a
  // string either way.
  char why[256] = {};
  if (ZOVAFwServiceSet(&service, why, sizeof why) < 0) {
    QLIBI_LOG("%s:%d set section fail! (%s, %s)\n", kTftpFile, why);
    return -1;
  }
  return 0;
}

}  // extern "C"
