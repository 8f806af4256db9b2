// The service migration steps when memory runs out: every allocation of the program is made to
// fail in turn, one at a time, while a step runs on a full set of old files. A step may then
// fail, but it must return: no exception may leave it, since a step never ends the run.
//
// This program replaces the global operator new, so it is a test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "migration_steps/migrate_steps.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

// Allocations still allowed before the one that fails; negative: none fails.
std::atomic<long> g_allocationsLeft{-1};
std::atomic<bool> g_failed{false};

void *Allocate(std::size_t size) {
  if (g_allocationsLeft.load() >= 0 && g_allocationsLeft.fetch_sub(1) == 0) {
    g_failed = true;
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using hmx::test::WriteFile;

void Put(const std::string &path, const std::string &contents) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, contents);
}

// The files of an old release that the steps convert, written anew before every run.
void OldFiles(bool wireless) {
  for (const char *path :
       {"/etc/dhcpd", "/etc/sysconfig/network-scripts/ifcfg-gbr", "/usr/zova/etc/services.d",
        "/usr/zova/ipsec", "/usr/sbin/ipsec", "/usr/zova/etc/ssl", "/usr/zova/etc/packages"})
    fs::remove_all(path);
  Put("/etc.defaults/zovainfo.conf",
      std::string("support_pci_wifi=\"") + (wireless ? "yes" : "no") + "\"\n");
  Put("/etc/zovainfo.conf", "ldapbinded=\"yes\"\n");
  Put("/etc/nsswitch.conf", "passwd: files winbind\ngroup: files\nshadow: files winbind\n");
  const std::string smb = "[global]\n\tmax protocol=smb2\n\tworkgroup=WG\n[public]\n\tpath=/v\n";
  Put("/usr/zova/etc.defaults/smb.conf", smb);
  Put("/usr/zova/etc/smb.conf", smb);
  Put("/usr/zova/etc/smbinfo.conf", "[global]\n    register nic=eth0,eth9,lo\n");
  Put("/usr/zova/etc/private/smbpasswd", "root:0:x:\nadmin:1024:x:\n# c\n");
  Put("/etc/sysconfig/network-scripts/ifcfg-lbr0", "IPADDR=192.168.1.1\nNETMASK=255.255.255.0\n");
  Put("/etc/sysconfig/network-scripts/ifcfg-wlan0", "DEVICE=wlan0\n");
  Put("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBRIDGE=lbr0\n");
  Put("/etc/sysconfig/network", "HOSTNAME=nas-old\n");
  Put("/etc/ddns.conf",
      "[Zovatech]\n\tprovider=Zovatech\n\tpasswd=z\n[DNSPod.com]\n\tprovider=DNSPod.com\n"
      "\tpasswd=p\n");
  Put("/usr/zova/etc/zovasms.conf",
      "[zovasms]\n\tserver=\"Orange\"\n\tpasswd=\"AAAA\"\n[Orange]\n\turl=\"x\"\n");
  Put("/usr/zova/apache/conf/server-ca.crt", "cert\n");
  Put("/usr/zova/etc/sites-available/a.alt_port.conf", "RewriteEngine on\n");
  fs::create_directories("/usr/zova/etc/sites-enabled");
  for (const char *name : {"aliases", "main.cf", "master.cf", "dovecot.conf"})
    Put(std::string("/usr/zova/mailvane/etc/") + name, "x\n");
  Put("/usr/local/sbin/ipsec", "#!/bin/sh\n");
  Put("/usr/local/lib/ipsec/lib.so", "x");
  Put("/usr/local/libexec/ipsec/pluto", "x");
  Put("/usr/zova/etc/zovavpnclient/openvpn/ovpn_1.conf", "plugin=old\n");
  Put("/usr/zova/etc/zovavpnclient/openvpn/client_o1", "plugin old\n");
}

TEST(ServiceStepsOutOfMemory, EveryStepReturns) {
  hmx::test::Sandbox sb;
  sb.NetIf("eth0");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Step {
    const char *name;
    int (*routine)();
    bool wireless;  // the model supports PCI wireless
  };
  const Step steps[] = {
      {"MigrateCheckWirelessConf", MigrateCheckWirelessConf, false},
      {"UpdateSmbMaxProtocol", UpdateSmbMaxProtocol, false},
      {"MigrateCheckWinsInterfaces", MigrateCheckWinsInterfaces, false},
      {"UpdateSSLInterCert", UpdateSSLInterCert, false},
      {"UpdateApacheAltPortConf", UpdateApacheAltPortConf, false},
      {"UpdateSmbPasswd", UpdateSmbPasswd, false},
      {"UpdateSmsPassEncrypt", UpdateSmsPassEncrypt, false},
      {"BackupMailServerConf", BackupMailServerConf, false},
      {"UpdateDDNSConfHeartbeat", UpdateDDNSConfHeartbeat, false},
      {"MigrateGuestNetConf", MigrateGuestNetConf, true},
      {"UpdateNsswitchConf", UpdateNsswitchConf, false},
      {"AddTftpFirewallService", AddTftpFirewallService, false},
      {"UpdateHostname", UpdateHostname, false},
      {"UpdateDDNSConfDNSPod", UpdateDDNSConfDNSPod, false},
      {"UpdateSmsProvider", UpdateSmsProvider, false},
      {"UpdateIPsecDirs", UpdateIPsecDirs, false},
      {"UpdateOpenVPNClientConf", UpdateOpenVPNClientConf, false},
      {"UpdateDDNSConfPasswd", UpdateDDNSConfPasswd, false},
  };
  long tried = 0;
  for (const Step &step : steps) {
    long failAt = 0;
    for (;; ++failAt) {
      OldFiles(step.wireless);
      g_failed = false;
      g_allocationsLeft = failAt;
      bool escaped = false;
      try {
        step.routine();
      } catch (...) {
        escaped = true;
      }
      g_allocationsLeft = -1;
      EXPECT_FALSE(escaped) << step.name << ": an exception left the step when allocation "
                            << failAt << " failed";
      // A run in which no allocation failed: every allocation of the step has been tried.
      if (!g_failed || failAt == 100000) break;
    }
    tried += failAt;
  }
  // The injection reached the steps.
  EXPECT_GT(tried, 0);
}

}  // namespace
