// The power-schedule backend "zovaautopower" (identifier -3): power-on and power-off times in
// "/etc/power_sched.conf"; power-on times go to the hardware's wake-up timer, power-off times to
// the system crontab as runs of the power-off check.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/process.h"
#include "hmx/unique.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_line.h"
#include "qlibc/file_util.h"
#include "qlibc/info.h"
#include "sched_internal.h"
#include "zovabios.h"
#include "zovasdk/schedule.h"

namespace zovasched {
namespace {
constexpr const char kSrc[] = "zovaautopower";
constexpr char kName[] = "zovaautopower";

constexpr char kPowerConf[] = "/etc/power_sched.conf";
constexpr char kPoweroffCheck[] = "/usr/zova/bin/zova_poweroff_feasible_check";
constexpr char kCrontab[] = ZOVA_CRONTAB_FILE;
constexpr char kCrondPidFile[] = ZOVA_CROND_PID_FILE;
constexpr char kNetifCountFile[] = "/proc/sys/kernel/zova_internal_netif_num";
constexpr char kApp[] = "ZOVA.QWD.TaskScheduler.AutoPower";
constexpr char kAppName[] = "#schedule:power_on_off#";
constexpr mode_t kConfMode = 0644;
// Cap on entries per section: ReadEntries ignores those past it, and StoreEntry refuses to add
// beyond it.
constexpr size_t kMaxEntries = 100;
// Bounds the crontab clean-up loop in Sync.
constexpr int kMaxRemovals = 100;
// An identifier is idBase, plus one unit when enabled, plus weekdays·10000 + hour·100 + minute.
// The field part is at most 127·10000 + 31·100 + 63 = 1273163, which is below one unit, so the
// leading digit alone gives kind and state.
constexpr int32_t kIdUnit = 10000000;
// All seven weekday bits; an entry with this mask is listed as a daily task.
constexpr uint8_t kAllDays = 127;
// The energy-saving switch: register 0xFA of super-I/O device 4, bits 0x12.
constexpr uint8_t kSuperIoDevice = 4;
constexpr uint8_t kSuperIoSwitchRegister = 0xFA;
constexpr uint8_t kEnergySaveBits = 0x12;
// EnergySaving returns at once with success for this query answer. For kWakeOnLanOnly, only the
// interfaces' wake-on-LAN settings decide, and the power-on times are not read.
constexpr int kNoEnergySwitch = 2;
constexpr int kWakeOnLanOnly = 0;

// The two kinds of power schedule.
struct PowerKind {
  const char *section;  // section of the power schedule file
  const char *word;     // "on" / "off": task names of a read, "power%s" of the app args
  const char *Word;     // "On" / "Off": task names of a listing
  // Copied into the task's szAction.
  const char *action;
  // Base of the identifiers of this kind; see kIdUnit.
  int32_t idBase;
};
constexpr PowerKind kOn{"Power On schedule", "on", "On", "#schedule:power_on#", 60000000};
constexpr PowerKind kOff{"Power Off schedule", "off", "Off", "#schedule:power_off#", 80000000};

// One entry of the file: bit 24 enabled, bits 16-22 weekday mask, bits 8-12 hour, bits 0-5
// minute.
struct Entry {
  bool enabled = false;
  uint8_t weekdays = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;

  // Example: enabled, all weekdays, 07:30 encodes as 1<<24 | 127<<16 | 7<<8 | 30 = 25102110, and
  // decoding gives those fields back. Bits outside the four fields are dropped.
  static Entry Decode(long long v) {
    return Entry{((v >> 24) & 1) != 0, static_cast<uint8_t>((v >> 16) & 0x7f),
                 static_cast<uint8_t>((v >> 8) & 0x1f), static_cast<uint8_t>(v & 0x3f)};
  }
  int Encode() const { return (enabled ? 1 << 24 : 0) | weekdays << 16 | hour << 8 | minute; }
  // The same entry as a power-on identifier is 10000000 + 60000000 + 1270000 + 700 + 30 =
  // 71270730. The identifier depends on every field, so it changes whenever an entry is edited,
  // and two entries with equal fields share one.
  int32_t Id(const PowerKind &kind) const {
    return (enabled ? kIdUnit : 0) + kind.idBase + weekdays * 10000 + hour * 100 + minute;
  }
};

// The kind an identifier names (leading digit 6 or 7 power on, 8 or 9 power off), or null.
const PowerKind *KindOfId(int32_t id) {
  if (id < 0) return nullptr;
  // 71270730 / kIdUnit is 7, so power on; a disabled power-off entry has leading digit 8.
  switch (id / kIdUnit) {
    case 6:
    case 7:
      return &kOn;
    case 8:
    case 9:
      return &kOff;
    default:
      return nullptr;
  }
}

// Claims every identifier with leading digit 6 to 9, without reading the file.
bool IdTest(int32_t id) { return KindOfId(id) != nullptr; }

// Lets a section header followed by "\r" or trailing blanks still match.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The entries of one section: a missing file has none. 0, or -1 with ERR_OPEN_FAILED or
// ERR_READ_FAILED.
int ReadEntries(const PowerKind &kind, std::vector<Entry> &entries) {
  entries.clear();
  hmx::FilePtr fp(hmx::OpenForReading(kPowerConf));
  if (!fp) {
    // A missing file is an empty schedule, not an error; other open failures are errors.
    if (errno == ENOENT) return 0;
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  const std::string header = std::string("[") + kind.section + "]";
  hmx::LineReader reader(fp.get());
  std::string_view line;
  bool inside = false;
  while (reader.Next(line)) {
    if (!inside) {
      // Lines before this section's own header are skipped; the header is compared after trimming
      // line endings.
      inside = TrimEnd(line) == header;
      continue;
    }
    // The next header ends the section, so a later repeat of the same header is never read.
    if (!line.empty() && line[0] == '[') break;
    // Within the section only lines starting with a digit are entries; blank lines and anything
    // else are skipped.
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;
    // The line's leading decimal number is decoded; entries past kMaxEntries are dropped without
    // an error.
    if (entries.size() < kMaxEntries) entries.push_back(Entry::Decode(atoll(line.data())));
  }
  if (reader.Failed()) {
    QLIBI_ERR(ERR_READ_FAILED);
    return -1;
  }
  return 0;
}

// Writes one kind's entries with the other kind's as they are: the total number of entries, or
// -1.
int WriteEntries(const PowerKind &kind, const std::vector<Entry> &entries) {
  std::vector<Entry> other;
  const PowerKind &otherKind = &kind == &kOn ? kOff : kOn;
  // The other kind is read back first so that rewriting one section keeps the other; a failure
  // there stops before the file is touched.
  if (ReadEntries(otherKind, other) != 0) return -1;
  const std::vector<Entry> &on = &kind == &kOn ? entries : other;
  const std::vector<Entry> &off = &kind == &kOn ? other : entries;
  std::string content;
  char buf[32];
  // The file is rebuilt with the power-on section first, each entry as its encoded decimal number
  // on its own line.
  for (const auto &[k, list] : {std::pair{&kOn, &on}, std::pair{&kOff, &off}}) {
    content += std::string("[") + k->section + "]\n";
    for (const Entry &e : *list) {
      snprintf(buf, sizeof buf, "%d\n", e.Encode());
      content += buf;
    }
  }
  if (hmx::ReplaceFile(kPowerConf, content, hmx::NewFile{kConfMode}) != 0) return -1;
  // The count covers both sections.
  return static_cast<int>(on.size() + off.size());
}

int EntryToTask(const PowerKind &kind, const Entry &e, ZOVA_SCHED_TASK *task) {
  task->state = e.enabled ? ZOVA_SCHED_STATE_ENABLED : ZOVA_SCHED_STATE_DISABLED;
  // Weekday bit d becomes character d: weekdays 5 (bits 0 and 2) gives "1010000".
  for (unsigned d = 0; d < kDaysInWeek; ++d) task->szWeek[d] = (e.weekdays >> d) & 1 ? '1' : '0';
  task->szWeek[kDaysInWeek] = '\0';
  task->type = e.weekdays == kAllDays ? ZOVA_SCHED_TYPE_DAILY : ZOVA_SCHED_TYPE_WEEKLY;
  task->runHour = e.hour;
  task->lastWorkHour = e.hour;
  task->runMin = e.minute;
  task->repeatHour = 0;
  task->listable = 1;
  task->canEditName = 0;
  task->canEditOwner = 0;
  task->canRunAppSameTime = 1;
  task->canRunTaskSameTime = 1;
  // Only power-off tasks can be run from the UI; Run does nothing for power on.
  task->canRunFromUi = &kind == &kOff ? 1 : 0;
  CopyText(task->szApp, sizeof task->szApp, kApp);
  CopyText(task->szAppName, sizeof task->szAppName, kAppName);
  snprintf(task->szAppArgs, sizeof task->szAppArgs, "power%s", kind.word);
  CopyText(task->szAction, sizeof task->szAction, kind.action);
  task->backend = ZOVA_SCHED_BACKEND_AUTOPOWER;
  // The result is that of computing the next trigger time, which is how List decides to drop a
  // task.
  return ZOVASchedTaskNextTrigger(task);
}

// The entry of a task; false (ERR_INVALID_ARGUMENT) for a time the entry cannot hold.
bool TaskToEntry(const ZOVA_SCHED_TASK *task, Entry &e) {
  // Hour and minute must be within the limits before they are narrowed to bytes.
  if (task->runHour > kLastHour || task->runMin > kLastMinute) {
    QLIBI_LOG("%s:%d Invalid power time [%u:%u]", task->runHour, task->runMin);
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return false;
  }
  e.enabled = task->state == ZOVA_SCHED_STATE_ENABLED;
  e.weekdays = 0;
  for (unsigned d = 0; d < kDaysInWeek; ++d) {
    // The weekday mask is rebuilt bit by bit from the task's week.
    if (WeekHasDay(task, d)) e.weekdays |= static_cast<uint8_t>(1 << d);
  }
  e.hour = static_cast<uint8_t>(task->runHour);
  e.minute = static_cast<uint8_t>(task->runMin);
  return true;
}

// Stores (entry given) or deletes (none) the entry of identifier `id` in its kind: 1 done,
// 0 (delete) not found, -1 failure.
int StoreEntry(const PowerKind &kind, int32_t id, const Entry *entry) {
  std::vector<Entry> entries;
  if (ReadEntries(kind, entries) != 0) return -1;
  // Entries are matched by identifier, so the first entry whose fields give id is the one replaced
  // or erased.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry &e) { return e.Id(kind) == id; });
  // Deleting a missing identifier is not an error (0). Storing over a match replaces it, so an
  // entry equal to an existing one is not added twice. Otherwise the entry is appended while the
  // section is under kMaxEntries.
  if (entry == nullptr) {
    if (it == entries.end()) return 0;
    entries.erase(it);
  } else if (it != entries.end()) {
    *it = *entry;
  } else if (entries.size() >= kMaxEntries) {
    QLIBI_LOG("%s:%d Too many power schedules [%d]", static_cast<int>(entries.size()));
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  } else {
    entries.push_back(*entry);
  }
  // The whole file is rewritten, even for a single change.
  if (WriteEntries(kind, entries) < 0) {
    QLIBI_LOG("%s:%d ZOVAAutoPowerConfSet failed. num:[%d] [0x%04X %s:%d]",
              static_cast<int>(entries.size()), QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
    return -1;
  }
  return 1;
}

// ---- Power-on hardware -------------------------------------------------------------------------

// The number of internal network interfaces: the kernel's count, else the model's "maxlanport",
// else 1.
int NetifCount() {
  std::string text;
  // The kernel's count wins when its text starts with a number. It is clamped to -1..1024, and a
  // value of 0 or less later makes EnergySaving fail.
  if (ReadWholeFile(kNetifCountFile, text)) {
    char *end = nullptr;
    long n = strtol(text.c_str(), &end, 10);
    if (end != text.c_str()) return static_cast<int>(std::clamp(n, -1L, 1024L));
  }
  char value[64];
  // The model defaults' maxlanport is read with atoi; without it, one interface is assumed.
  if (QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, "maxlanport", value, sizeof value, 0) > 0) {
    return atoi(value);
  }
  return 1;
}

// Wake-on-LAN of interface "eth<i>": the model supports it and its "_wol_options" is not "d".
bool WakeOnLan(int i) {
  char value[64];
  // Wake-on-LAN needs model support ("yes") before any interface is looked at.
  if (QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, "support_wol", value, sizeof value, 0) <= 0 ||
      std::strcmp(value, "yes") != 0) {
    return false;
  }
  char key[64];
  // Builds the key "eth<i>_wol_options", for example "eth0_wol_options"; any value other than "d"
  // counts as waking.
  snprintf(key, sizeof key, "%s%s", ("eth" + std::to_string(i)).c_str(), "_wol_options");
  return QLIBCFileGetKeyValue(QLIBC_INFO_FILE, key, value, sizeof value, 0) > 0 &&
         std::strcmp(value, "d") != 0;
}

// Energy saving on (bits set) or off (bits cleared) in the super-I/O register; failures are
// logged only.
void SwitchEnergySaving(bool on) {
  bios::Device &dev = bios::Current();
  int fd = dev.Open();
  if (fd < 0) {
    QLIBI_LOG("%s:%d open zovabios faild.");
    return;
  }
  bios::SuperIoRegister r{kSuperIoDevice, kSuperIoSwitchRegister, 0};
  // Read-modify-write: only the energy-saving bits change, and the register's other bits are
  // written back as read.
  if (dev.Request(fd, bios::kSuperIoRead, &r) < 0) {
    QLIBI_LOG("%s:%d superio read faild.");
  } else {
    // A register value of 0x01 becomes 0x13 when switching on and stays 0x01 when switching off.
    r.value = on ? static_cast<uint8_t>(r.value | kEnergySaveBits)
                 : static_cast<uint8_t>(r.value & ~kEnergySaveBits);
    if (dev.Request(fd, bios::kSuperIoWrite, &r) < 0) QLIBI_LOG("%s:%d superio write faild.");
  }
  // The device is closed whether or not the read or write worked.
  dev.Close(fd);
}

// The energy-saving switch: off while an interface wakes on LAN or (when the schedule counts)
// a power-on time is enabled, else on. 0, or -1 with the error state set.
int EnergySaving() {
  bios::Device &dev = bios::Current();
  int fd = dev.Open();
  if (fd < 0) {
    QLIBI_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  const int answer = dev.Request(fd, bios::kEnergySaveQuery, nullptr);
  // The device is closed right after the query, before the interface and schedule checks.
  dev.Close(fd);
  if (answer < 0) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return -1;
  }
  if (answer == kNoEnergySwitch) return 0;
  const int interfaces = NetifCount();
  if (interfaces <= 0) {
    QLIBI_ERR(ERR_EXEC_FAILED);
    return -1;
  }
  bool keepAwake = false;
  // Stops at the first interface that wakes on LAN.
  for (int i = 0; i < interfaces && !keepAwake; ++i) keepAwake = WakeOnLan(i);
  // Power-on times are consulted only when no interface wakes on LAN and the answer is not
  // kWakeOnLanOnly. A single enabled power-on entry keeps energy saving off.
  if (!keepAwake && answer != kWakeOnLanOnly) {
    std::vector<Entry> on;
    if (ReadEntries(kOn, on) != 0) return -1;
    keepAwake = std::any_of(on.begin(), on.end(), [](const Entry &e) { return e.enabled; });
  }
  SwitchEnergySaving(!keepAwake);
  return 0;
}

// Programs the wake-up timer with the enabled power-on times (after the energy-saving switch).
int PowerOnHardware() {
  std::vector<Entry> on;
  if (ReadEntries(kOn, on) != 0) return -1;
  bios::PowerOnTimer timer{};
  for (const Entry &e : on) {
    // Disabled entries are left out, and enabled ones past the timer's capacity are dropped
    // silently.
    if (e.enabled && timer.count < bios::kMaxPowerOnEntries) {
      timer.entries[timer.count++] = bios::PowerOnEntry{e.minute, e.hour, e.weekdays};
    }
  }
  // The energy-saving switch is set before the timer, and a failure there leaves the timer
  // unprogrammed.
  if (EnergySaving() != 0) return -1;
  bios::Device &dev = bios::Current();
  int fd = dev.Open();
  if (fd < 0 || dev.Request(fd, bios::kSetPowerOn, &timer) < 0) {
    QLIBI_LOG("%s:%d set auto poweron fail");
    // The error code tells which step failed: opening the device or the request.
    QLIBI_ERR(fd < 0 ? ERR_OPEN_FAILED : ERR_SYSCALL_FAILED);
    if (fd >= 0) dev.Close(fd);
    return -1;
  }
  dev.Close(fd);
  return 0;
}

// ---- The operation slots -----------------------------------------------------------------------

int Sync() {
  int rc = 0;
  // A power-on failure is recorded, but the crontab is still brought up to date.
  if (PowerOnHardware() != 0) {
    QLIBI_LOG("%s:%d set auto poweron failed. [0x%04X %s:%d]", QLIBCErrorGet(), QLIBCErrorFileGet(),
              QLIBCErrorLineGet());
    rc = -1;
  }
  std::vector<Entry> off;
  // Without the power-off entries the crontab is left untouched.
  if (ReadEntries(kOff, off) != 0) {
    QLIBI_LOG("%s:%d get auto power off failed. [0x%04X %s:%d]", QLIBCErrorGet(),
              QLIBCErrorFileGet(), QLIBCErrorLineGet());
    return -1;
  }
  bool changed = false;
  // Every power-off run in the crontab goes; the enabled entries are written anew.
  for (int i = 0; i < kMaxRemovals; ++i) {
    char line[4096];
    // Each pass looks for one crontab line naming the check and removes its runs, until none is
    // left or kMaxRemovals passes are done.
    int found = QLIBCFileGetLine(kCrontab, kPoweroffCheck, line, sizeof line, 0);
    // A missing crontab is not an error. A failed lookup in an existing crontab is logged, and the
    // loop still ends.
    if (found < 0 && QLIBCFileExist(kCrontab) == 1) {
      QLIBI_LOG("%s:%d Failed to remove line in crontab (0x%x)", QLIBCErrorGet());
      rc = -1;
    }
    if (found <= 0) break;
    if (ZOVAScheduleRemoveNoHup(kPoweroffCheck) != 0) {
      QLIBI_LOG("%s:%d Failed to kill crontab task (0x%x)", QLIBCErrorGet());
      rc = -1;
      break;
    }
    changed = true;
  }
  // Each enabled entry becomes one run a day at hour:minute on its weekdays, since firstHour and
  // lastHour are equal.
  for (const Entry &e : off) {
    if (!e.enabled) continue;
    ZOVASCHEDULE s{};
    s.weekdays = e.weekdays;
    s.firstHour = e.hour;
    s.lastHour = e.hour;
    s.minute = e.minute;
    snprintf(s.command, sizeof s.command, "%s", kPoweroffCheck);
    if (ZOVAScheduleSetNoHup(&s, ZOVA_SCHEDULE_APPEND) != 0) {
      QLIBI_LOG("%s:%d ZOVAScheduleSet Error %d", -1);
      // An entry that is no valid schedule (no weekday, an hour past 23) is skipped.
      if (QLIBCErrorGet() != ERR_INVALID_ARGUMENT) rc = -1;
      continue;
    }
    changed = true;
  }
  // crond is signalled only when something changed and its pid file exists; a failed signal is
  // logged and does not change the result.
  if (changed && QLIBCFileExist(kCrondPidFile) == 1 && ZOVACrondHup() != 0) {
    QLIBI_LOG("%s:%d Failed to hup crond.");
  }
  return rc;
}

int GetDefault(ZOVA_SCHED_TASK *task) {
  // Shared defaults for the "Power" kind, then this backend's app name.
  if (ScheduleDefaults(task, "Power") != 0) return -1;
  CopyText(task->szAppName, sizeof task->szAppName, kAppName);
  return 0;
}

int GetById(int32_t id, ZOVA_SCHED_TASK *task) {
  // The backend is set even when the identifier belongs to no power kind.
  task->backend = ZOVA_SCHED_BACKEND_AUTOPOWER;
  const PowerKind *kind = KindOfId(id);
  // Returns 0 when the identifier is not this backend's or not in the file, 1 when found, and -1
  // on failure.
  if (kind == nullptr) return 0;
  std::vector<Entry> entries;
  if (ReadEntries(*kind, entries) != 0) return -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Id(*kind) != id) continue;
    if (GetDefault(task) != 0) return -1;
    // The name carries the entry's position in its section, for example "Poweron 0", so it can
    // shift when entries are deleted.
    snprintf(task->szName, sizeof task->szName, "Power%s %d", kind->word, static_cast<int>(i));
    task->id = id;
    return EntryToTask(*kind, entries[i], task) == 0 ? 1 : -1;
  }
  return 0;
}

int List(ZOVA_SCHED_TASK **list, TaskFilter filter, void *ctx) {
  ZOVA_SCHED_TASK *collected = nullptr;
  int count = 0;
  for (const PowerKind *kind : {&kOn, &kOff}) {
    std::vector<Entry> entries;
    if (ReadEntries(*kind, entries) != 0) {
      ZOVASchedTaskListFree(collected);
      return -1;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      ZOVA_SCHED_TASK *task = NewTask(ZOVA_SCHED_BACKEND_AUTOPOWER);
      // A task that fails to allocate or to get its defaults aborts the whole listing, freeing
      // what was collected.
      if (task == nullptr || GetDefault(task) != 0) {
        free(task);
        ZOVASchedTaskListFree(collected);
        return -1;
      }
      // Listing names use the capitalised word, for example "PowerOff task 2", unlike GetById.
      snprintf(task->szName, sizeof task->szName, "Power%s task %d", kind->Word,
               static_cast<int>(i));
      task->id = entries[i].Id(*kind);
      // Tasks whose next trigger cannot be computed, and those the filter rejects (returns 0), are
      // dropped quietly.
      if (EntryToTask(*kind, entries[i], task) != 0 ||
          (filter != nullptr && filter(task, ctx) == 0)) {
        free(task);
        continue;
      }
      // Tasks are prepended, so the chain runs in reverse: the last power-off entry first, the
      // first power-on entry last.
      task->pNext = collected;
      collected = task;
      ++count;
    }
  }
  // The collected chain is attached to *list; the return value counts only this backend's tasks.
  AppendList(list, collected);
  return count;
}

// The kind a task's "app args" name.
const PowerKind *KindOfTask(const ZOVA_SCHED_TASK *task) {
  // The kind comes from the app args that EntryToTask writes, "poweron" or "poweroff".
  if (std::strcmp(task->szAppArgs, "poweron") == 0) return &kOn;
  if (std::strcmp(task->szAppArgs, "poweroff") == 0) return &kOff;
  return nullptr;
}

int Create(ZOVA_SCHED_TASK *task) {
  const PowerKind *kind = KindOfTask(task);
  if (kind == nullptr) {
    QLIBI_LOG("%s:%d Invalid app args for power [%s]", task->szAppArgs);
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  Entry e;
  if (!TaskToEntry(task, e)) return -1;
  // The identifier follows from the fields, so creating a task equal to an existing entry replaces
  // that entry.
  const int32_t id = e.Id(*kind);
  // The name is not stored in the file; listings derive names from positions.
  if (task->szName[0] == '\0') CopyText(task->szName, sizeof task->szName, "Power task");
  // The entry stays stored even when the following Sync fails; the result is Sync's.
  if (StoreEntry(*kind, id, &e) < 0) return -1;
  task->id = id;
  task->backend = ZOVA_SCHED_BACKEND_AUTOPOWER;
  return Sync();
}

int Edit(ZOVA_SCHED_TASK *task) {
  // The kind comes from the old identifier, not from the app args, so an edit cannot move an entry
  // to the other kind. An identifier no longer in the file adds a new entry.
  const PowerKind *kind = KindOfId(task->id);
  if (kind == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  Entry e;
  if (!TaskToEntry(task, e)) return -1;
  if (StoreEntry(*kind, task->id, &e) < 0) return -1;
  task->id = e.Id(*kind);  // the identifier follows the entry's fields
  return Sync();
}

int Delete(int32_t id) {
  const PowerKind *kind = KindOfId(id);
  if (kind == nullptr) return 0;
  int rc = StoreEntry(*kind, id, nullptr);
  // Returns 0 for an identifier of no kind or not in the file, and -1 on a failed write; Sync runs
  // only after a removal.
  if (rc <= 0) return rc;
  return Sync() == 0 ? 1 : -1;
}

int Run(const ZOVA_SCHED_TASK *task, int *status, char *comment, int cbComment) {
  // Only power off runs anything, namely the feasibility check; power on reports a started run
  // with exit code 0.
  if (std::strcmp(task->szAppArgs, "poweroff") != 0) {
    RunStatus(RunOutcome{true, 0, 0}, status, comment, cbComment);
    return 0;
  }
  hmx::RunResult r = hmx::RunShell(kPoweroffCheck);
  // The start, exit code and signal become the status and comment; the return is 0 either way.
  RunStatus(RunOutcome{r.started, r.exitCode, r.signal}, status, comment, cbComment);
  return 0;
}

}  // namespace

int ZovaAutoPowerInit(Backend *backend, const char *name) {
  // Only the backend named kName is filled. Its existing id is kept, and the operation slots are
  // given positionally.
  if (!BackendNameIs(name, kName)) return -1;
  *backend = Backend{backend->id, kName,  Sync,    Create, Edit, Delete,
                     GetDefault,  IdTest, GetById, Run,    List};
  return 0;
}

}  // namespace zovasched
