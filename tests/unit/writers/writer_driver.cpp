// Runs one file writer of the project for tests that disturb its system calls from outside
// (strace's fault injection): it makes the one call and reports the result by its exit status
// only, so that it makes no system call of its own after the writer.
//
//   writer_driver WRITER [FILE]
//
// WRITER is one of the names below; FILE is the target for the writers that take a path (the
// others write their fixed system file). Exit status: 0 when the writer succeeded, else the
// error code divided by 0x100 (255 when no code was set); for "progress" the negative result of
// WriteProgress.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmx/section_write.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc.h"
#include "updater/boot_media.h"
#include "updater/report.h"
#include "zovasdk/net.h"
#include "zovasdk/schedule.h"
#include "zovasdk/strcrypt.h"
#include "zovasdk/timezone.h"

namespace {

template <size_t N>
void Set(char (&field)[N], const char *text) {
  std::strncpy(field, text, N - 1);
}

// Each returns true when the writer reported success.
bool Run(const std::string &writer, const char *file) {
  if (writer == "kv") return QLIBCFileSetKeyValue(file, "b", "new", nullptr) == 1;
  if (writer == "section") return QLIBCFileSetSectionValue(file, "s", "b", "new", "\t%s=%s\n") == 0;
  if (writer == "section-add") {
    SzHash *hash = QLIBCSzHashAlloc(512);
    bool ok = hash != nullptr && QLIBCSzHashSetValue(&hash, "a", "1") >= 0 &&
              QLIBCFileAddSection(file, "new", hash, "\t%s=%s\n") == 1;
    QLIBCSzHashFree(hash);
    return ok;
  }
  if (writer == "section-tmp") {
    SzHash *hash = QLIBCSzHashAlloc(256);
    const std::string temp = std::string(file) + ".tmp";
    hmx::SectionWrite how;
    how.tempPath = temp.c_str();
    bool ok = hash != nullptr && QLIBCSzHashSetValue(&hash, "b", "new") >= 0 &&
              hmx::SetSection(file, "s", hash, "\t%s=%s\n", how) == 1;
    QLIBCSzHashFree(hash);
    return ok;
  }
  if (writer == "line") return QLIBCFileSetLine(file, "b=", "b=new", 0) == 1;
  if (writer == "line-add") return QLIBCFileAddLine(file, nullptr, "d=4", QLIBC_LINE_AFTER) == 1;
  if (writer == "pid-file") return QLIBCProcPidFileWrite(file) == 0;
  if (writer == "log-append") return QLIBCErrorLogSet(file, "a line") == 0;
  if (writer == "log-clear") {
    QLIBCErrorLogClear(file);
    return QLIBCErrorGet() == 0;
  }
  if (writer == "settings-snapshot") return QLIBCINFOCopyKeyValueToTmp("hostname") == 0;
  if (writer == "dns-list") return net_dns_set("192.0.2.53") == 0;
  if (writer == "dhcp-files") {
    static NET_DHCP_SERVER s{};
    s.leaseSeconds = 3600;
    Set(s.rangeStart, "192.168.9.10");
    Set(s.rangeEnd, "192.168.9.99");
    Set(s.interface, "eth1");
    Set(s.dns1, "192.168.9.1");
    Set(s.netmask, "255.255.255.0");
    Set(s.router, "192.168.9.1");
    Set(s.tag, "lan");
    return net_set_dhcp_server_config_files(&s, 1) == 1;
  }
  if (writer == "interface-file") {
    NET_BRIDGE_ROLE role{};
    role.kind = NET_BRIDGE_KIND_PLAIN;
    Set(role.device, "eth0");
    return net_set_bridge_config(nullptr, &role) == 0;
  }
  if (writer == "cipher-key") {
    char out[4];
    return ZOVAStrCrypt("abc", 3, out, sizeof out) >= 0;
  }
  if (writer == "crontab") {
    ZOVASCHEDULE s{};
    s.weekdays = ZOVA_SCHEDULE_ALL_DAYS;
    s.firstHour = 3;
    s.lastHour = 3;
    s.minute = 30;
    Set(s.command, "/usr/bin/backup");
    return ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_REPLACE) == 0;
  }
  if (writer == "zone") return ZOVAZoneSet("Tokyo", 1) == 1;
  if (writer == "message") return WriteExtraMessage("the volume is full") == 1;
  if (writer == "checksum-line") {
    return UPDTFileLineReplace((std::string(file) + ".src").c_str(), file, "zImage") == 0;
  }
  if (writer == "snmpd-conf") return UpdateSnmpdConf() == 0;
  if (writer == "dpkg-status") return MigrateTruncateDpkgStatus() == 0;
  if (writer == "hostname") return UpdateHostname() == 0;
  if (writer == "smbpasswd") return UpdateSmbPasswd() == 0;
  if (writer == "crond-conf") return UpdateCrondConf() == 0;
  std::exit(254);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 254;
  const std::string writer = argv[1];
  const char *file = argc > 2 ? argv[2] : "";
  QLIBCErrorSet(0);
  if (writer == "progress") {
    int rc = WriteProgress(kStageBootMedia, 40);
    return rc < 0 ? -rc : 0;
  }
  if (Run(writer, file)) return 0;
  int code = QLIBCErrorGet() >> 8;
  return code != 0 ? code & 0xFF : 255;
}
