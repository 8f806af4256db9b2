// The migration driver: the pre-upgrade information, the table walk, and the configuration mode.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "configupdate/configupdate.h"
#include "hmx/log.h"
#include "qlibc/file_kv.h"

namespace {

constexpr const char kSrc[] = "libconfigupdate";

constexpr char kBuildNumberKey[] = "buildnumber";
constexpr char kSmallFixNumberKey[] = "smallfixnumber";
constexpr int kVersionValueSize = 64;

struct EventName {
  MigrationEvent event;
  const char *name;
};

// In the order in which names are looked up.
constexpr EventName kEventNames[] = {
    {MIGRATION_EVENT_BEFORE_SERVICE_START, "before_service_start"},
    {MIGRATION_EVENT_BEFORE_NETWORK_START, "before_network_start"},
    {MIGRATION_EVENT_BEFORE_SPACE_ASSEMBLE, "before_space_assemble"},
    {MIGRATION_EVENT_BEFORE_SCEMD_START, "before_scemd_start"},
    {MIGRATION_EVENT_ALL, "all"},
};

// The number that the leading decimal digits of the text form; nullopt when the text does not
// start with a digit or the number does not fit a positive 32-bit integer.
std::optional<int32_t> LeadingDecimal(std::string_view text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end == text.data() || text.front() == '-') return std::nullopt;
  return value;
}

// Reads a key of the version file: the value, or nullopt when it cannot be read or is empty.
std::optional<std::string_view> ReadVersionValue(const char *path, const char *key, char *buf) {
  std::memset(buf, 0, kVersionValueSize);
  if (QLIBCFileGetKeyValue(path, key, buf, kVersionValueSize, 0) <= 0 || buf[0] == '\0')
    return std::nullopt;
  return std::string_view(buf);
}

bool EventMatches(uint32_t entryEvent, MigrationEvent event) {
  return event == MIGRATION_EVENT_ALL || entryEvent == static_cast<uint32_t>(event);
}

}  // namespace

extern "C" {

int MigrateNoop(void) { return 0; }

const char *MigrationEventName(uint32_t event) {
  for (const EventName &e : kEventNames)
    if (static_cast<uint32_t>(e.event) == event) return e.name;
  return nullptr;
}

int MigrationEventFromName(const char *name) {
  if (name == nullptr) return -1;
  for (const EventName &e : kEventNames)
    if (std::strcmp(name, e.name) == 0) return e.event;
  return -1;
}

int ReadPreUpgradeInfo(const char *versionFile, const char *eventName, PreUpgradeInfo *info) {
  if (versionFile == nullptr || eventName == nullptr || info == nullptr) {
    QLIBI_LOG("%s:%d bad parameters");
    return -1;
  }
  int event = MigrationEventFromName(eventName);
  if (event < 0) {
    QLIBI_LOG("%s:%d bad parameters: %s", eventName);
    return -1;
  }

  char buf[kVersionValueSize];
  std::optional<std::string_view> build = ReadVersionValue(versionFile, kBuildNumberKey, buf);
  if (!build) {
    QLIBI_LOG("%s:%d failed to get buildnumber from %s", versionFile);
    return -1;
  }
  // A number that does not fit counts as bad as one without digits: comparing a wrapped value
  // with the table's builds would pick the wrong steps.
  std::optional<int32_t> hmxversion = LeadingDecimal(*build);
  if (!hmxversion || *hmxversion == 0) {
    QLIBI_LOG("%s:%d bad original version number: %s, event: %s", buf, eventName);
    return -1;
  }

  int32_t smallfix = -1;
  if (std::optional<std::string_view> fix =
          ReadVersionValue(versionFile, kSmallFixNumberKey, buf)) {
    smallfix = 0;  // as many leading digits (with a sign) as there are; none reads as 0
    std::from_chars(fix->data(), fix->data() + fix->size(), smallfix, 10);
  }

  info->hmxversion = *hmxversion;
  info->smallfixnumber = smallfix;
  info->event = static_cast<MigrationEvent>(event);
  QLIBI_LOG("%s:%d Original info before upgrade, hmxversion: %d, smallfixnumber: %d, event: %s",
            info->hmxversion, info->smallfixnumber, eventName);
  return 0;
}

int MigrationEntryApplies(const MigrationEntry *entry, int prevBuild, MigrationEvent event) {
  if (entry == nullptr || entry->routine == nullptr) return 0;
  if (entry->build != 0 && entry->build < static_cast<uint32_t>(prevBuild)) return 0;
  return EventMatches(entry->event, event) ? 1 : 0;
}

int RunMigrationTable(int prevBuild, MigrationEvent event, const MigrationEntry *table) {
  if (table == nullptr) {
    QLIBI_LOG("%s:%d bad parameters");
    return -1;
  }
  bool failed = false;
  for (const MigrationEntry *entry = table; entry->routine != nullptr; ++entry) {
    if (!MigrationEntryApplies(entry, prevBuild, event)) continue;
    if (entry->build == 0) {
      if (entry->routine() < 0) {
        QLIBI_LOG("%s:%d failed to update config for version: %d", prevBuild);
        failed = true;
      }
    } else {
      QLIBI_LOG("%s:%d update config for version: %d", static_cast<int>(entry->build));
      if (entry->routine() < 0) {
        QLIBI_LOG("%s:%d failed to exec %d", static_cast<int>(entry->build));
        failed = true;
      }
    }
  }
  return failed ? -1 : 0;
}

int RunConfigurationMode(const char *eventName, const char *versionFile) {
  PreUpgradeInfo info{};
  if (ReadPreUpgradeInfo(versionFile, eventName, &info) < 0) return -1;
  // The check table runs whatever the main table returned.
  int mainResult = RunMigrationTable(info.hmxversion, info.event, g_MainMigrationTable);
  int checkResult = RunMigrationTable(info.hmxversion, info.event, g_CheckMigrationTable);
  return (mainResult < 0 || checkResult < 0) ? -1 : 0;
}

}  // extern "C"
