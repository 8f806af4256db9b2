// Disk identifiers.
//
// Stand-in of the system's disk naming: internal disks are "sd" followed by letters, the disks
// of an expansion unit carry the unit's identifier in front ("UNIT-sdb"), whose name is listed
// in "/usr/zova/etc/expansion_units.conf", and the eSATA disk is "esata" (or "esata-sdX").
#include "zovasdk/disk.h"

#include <cstring>
#include <string_view>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"

namespace {

constexpr const char kSrc[] = "disk";
constexpr char kUnitsConf[] = ZOVA_EXPANSION_UNITS_CONF;
constexpr std::string_view kDiskPrefix = "sd";
constexpr std::string_view kEsata = "esata";
constexpr size_t kMaxLetters = 3;  // up to disk 18278

// "sd" and letters: the disk number (a = 1, z = 26, aa = 27, ...), or 0 when it is not that.
int DiskNumber(std::string_view name) {
  if (name.substr(0, kDiskPrefix.size()) != kDiskPrefix) return 0;
  std::string_view letters = name.substr(kDiskPrefix.size());
  if (letters.empty() || letters.size() > kMaxLetters) return 0;
  int number = 0;
  for (char c : letters) {
    if (c < 'a' || c > 'z') return 0;
    number = number * 26 + (c - 'a' + 1);
  }
  return number;
}

bool IsUnitId(std::string_view id) {
  if (id.empty() || id.size() > 31) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

int Invalid() {
  QLIBI_ERR(ERR_INVALID_ARGUMENT);
  return -1;
}

}  // namespace

extern "C" int ZOVADiskIdParse(const char *szId, ZOVADISKID *pId) {
  if (szId == nullptr || pId == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != szId && ((void *)0) != pId", 0);
    return -1;
  }
  std::string_view id = szId;
  ZOVADISKID disk{};
  if (id == kEsata) {
    disk.kind = ZOVA_DISK_ESATA;
    *pId = disk;
    return 0;
  }
  const size_t dash = id.find('-');
  if (dash == std::string_view::npos) {
    disk.number = DiskNumber(id);
    if (disk.number == 0) return Invalid();
    disk.kind = ZOVA_DISK_INTERNAL;
    *pId = disk;
    return 0;
  }
  const std::string_view unit = id.substr(0, dash);
  disk.number = DiskNumber(id.substr(dash + 1));
  if (disk.number == 0 || !IsUnitId(unit)) return Invalid();
  if (unit == kEsata) {
    disk.kind = ZOVA_DISK_ESATA;
    *pId = disk;
    return 0;
  }
  char key[32] = {};  // IsUnitId: at most 31 characters
  unit.copy(key, sizeof(key) - 1);
  char name[sizeof(disk.szUnitName)] = {};
  int found = QLIBCFileGetKeyValue(kUnitsConf, key, name, sizeof(name), 0);
  if (found < 0 && QLIBCErrorGet() == ERR_BUFFER_TOO_SMALL) return -1;
  if (found <= 0) return Invalid();  // not a listed unit (or no list at all)
  std::strcpy(disk.szUnitName, name[0] != '\0' ? name : key);
  disk.kind = ZOVA_DISK_EXPANSION;
  *pId = disk;
  return 0;
}
