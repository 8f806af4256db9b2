// Power schedules on an appliance: the power schedule file as tasks, the power-off runs in the
// crontab, and the power-on hardware steps against a fake of "/dev/zovabios" (and the real
// device's absence).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qlibc/error.h"
#include "sandbox.h"
#include "sched_test_util.h"
#include "test_util.h"
#include "zovabios.h"
#include "zovasched/zovasched.h"

namespace {
using hmx::sched_test::AllLog;
using hmx::sched_test::ListPtr;
using hmx::sched_test::TaskPtr;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;
namespace bios = zovasched::bios;

constexpr char kPowerConf[] = "/etc/power_sched.conf";
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kCheck[] = "/usr/zova/bin/zova_poweroff_feasible_check";

// Packs one schedule entry as the power file stores it: the enabled flag at bit 24, the weekday
// mask in bits 16 to 23, the hour in bits 8 to 15 and the minute in the low byte. For example,
// Entry(true, 127, 23, 30) gives 16777216 + 8323072 + 5888 + 30 = 25106206. Nothing is masked, so
// an hour such as 25 still fits its byte and reaches the file as written.
int Entry(bool enabled, int mask, int hour, int minute) {
  return (enabled ? 1 << 24 : 0) | mask << 16 | hour << 8 | minute;
}

// Builds the whole power file: the power-on entries and then the power-off entries, one decimal
// number per line under their two headers. Tests compare a saved file with this text byte for
// byte, so a save must keep this exact layout and order.
std::string Conf(const std::vector<int> &on, const std::vector<int> &off) {
  std::string text = "[Power On schedule]\n";
  for (int e : on) text += std::to_string(e) + "\n";
  text += "[Power Off schedule]\n";
  for (int e : off) text += std::to_string(e) + "\n";
  return text;
}

// A BIOS device in memory: its answers and what it was sent.
class FakeBios : public bios::Device {
 public:
  // Installing itself in the constructor and removing itself in the destructor makes the fake's
  // scope decide which device the library uses; outside any FakeBios the real device is opened.
  FakeBios() { bios::SetForTest(this); }
  ~FakeBios() override { bios::SetForTest(nullptr); }

  int Open() override {
    ++opens;
    if (openFails) {
      errno = ENOENT;
      return -1;
    }
    return 42;
  }
  // Every request must come with the descriptor that Open returned. A super-I/O read must address
  // device 4, register 0xFA. Any request code not handled here fails the test.
  int Request(int fd, unsigned long request, void *data) override {
    EXPECT_EQ(fd, 42);
    requests.push_back(request);
    if (request == bios::kEnergySaveQuery) return energyAnswer;
    if (request == bios::kSuperIoRead) {
      auto *r = static_cast<bios::SuperIoRegister *>(data);
      EXPECT_EQ(r->device, 4);
      EXPECT_EQ(r->reg, 0xFA);
      if (superIoFails) return -1;
      r->value = superIo;
      return 0;
    }
    if (request == bios::kSuperIoWrite) {
      superIo = static_cast<bios::SuperIoRegister *>(data)->value;
      ++superIoWrites;
      return 0;
    }
    if (request == bios::kSetPowerOn) {
      timer = *static_cast<bios::PowerOnTimer *>(data);
      ++timerSets;
      return timerFails ? -1 : 0;
    }
    ADD_FAILURE() << "unknown request " << std::hex << request;
    return -1;
  }
  void Close(int fd) override {
    EXPECT_EQ(fd, 42);
    ++closes;
  }

  bool openFails = false;
  bool superIoFails = false;
  bool timerFails = false;
  int energyAnswer = 1;
  uint8_t superIo = 0x41;
  int opens = 0, closes = 0, superIoWrites = 0, timerSets = 0;
  std::vector<unsigned long> requests;
  bios::PowerOnTimer timer{};
};

// Resets the sandbox to a known state before each scenario. The crontab holds only its SHELL line,
// the defaults declare two LAN ports with Wake-on-LAN support, and both ports carry the "d"
// option, which the energy cases treat as not waking. Calling it again inside a loop restores this
// state.
void Prepare(const std::string &conf) {
  std::filesystem::create_directories("/usr/zova/etc");
  WriteFile(kPowerConf, conf);
  WriteFile(kCrontab, "SHELL=/bin/sh\n");
  WriteFile("/etc.defaults/zovainfo.conf", "maxlanport=\"2\"\nsupport_wol=\"yes\"\n");
  WriteFile("/etc/zovainfo.conf", "eth0_wol_options=\"d\"\neth1_wol_options=\"d\"\n");
}

TEST(AutoPower, EntriesAreListedAsTasks) {
  HMX_RUN_IN_SANDBOX();
  // The trailing "garbage line" is skipped, so only the four numeric entries become tasks.
  Prepare(Conf({Entry(true, 127, 7, 0), Entry(false, 0x3e, 6, 45)},
               {Entry(true, 127, 23, 30), Entry(false, 2, 22, 5)}) +
          "garbage line\n");
  ListPtr list;
  ASSERT_EQ(ZOVASchedTaskListGet(&list.head, ZOVA_SCHED_BACKEND_AUTOPOWER, nullptr, nullptr), 4);
  // Sorted by id in descending order. Each expected id here equals 60000000 for power-on or
  // 80000000 for power-off, plus 10000000 when enabled, plus mask times 10000, plus hour times 100
  // plus minute. For example, a disabled power-on entry with mask 0x3e (62) at 06:45 gives
  // 60620645.
  ASSERT_EQ(ZOVASchedTaskListSort(&list.head, "id", 1), 0);
  const ZOVA_SCHED_TASK *t = list.head;
  EXPECT_EQ(t->id, 60620645);
  EXPECT_STREQ(t->szName, "PowerOn task 1");
  EXPECT_EQ(t->state, ZOVA_SCHED_STATE_DISABLED);
  EXPECT_EQ(t->type, ZOVA_SCHED_TYPE_WEEKLY);
  // The mask 0x3e is bits 1 to 5, and week character i mirrors bit i, so the string reads
  // "0111110".
  EXPECT_STREQ(t->szWeek, "0111110");
  // Power-on tasks cannot be run from the UI, while power-off tasks can, as the checks on task 0
  // below show.
  EXPECT_EQ(t->canRunFromUi, 0);
  EXPECT_STREQ(t->szAppArgs, "poweron");
  EXPECT_STREQ(t->szAction, "#schedule:power_on#");
  t = t->pNext;
  EXPECT_EQ(t->id, 71270700);
  EXPECT_STREQ(t->szName, "PowerOn task 0");
  EXPECT_EQ(t->type, ZOVA_SCHED_TYPE_DAILY);
  t = t->pNext;
  EXPECT_EQ(t->id, 80022205);
  EXPECT_STREQ(t->szName, "PowerOff task 1");
  t = t->pNext;
  EXPECT_EQ(t->id, 91272330);  // enabled, every day, 23:30
  EXPECT_STREQ(t->szName, "PowerOff task 0");
  EXPECT_EQ(t->runHour, 23u);
  EXPECT_EQ(t->lastWorkHour, 23u);
  EXPECT_EQ(t->runMin, 30u);
  EXPECT_EQ(t->canRunFromUi, 1);
  EXPECT_EQ(t->canEditName, 0);
  EXPECT_EQ(t->canRunTaskSameTime, 1);
  EXPECT_EQ(t->backend, ZOVA_SCHED_BACKEND_AUTOPOWER);
  EXPECT_STREQ(t->szApp, "ZOVA.QWD.TaskScheduler.AutoPower");
  EXPECT_STREQ(t->szAppName, "#schedule:power_on_off#");
  EXPECT_STREQ(t->szAction, "#schedule:power_off#");
  EXPECT_EQ(std::strlen(t->szNextTriggerTime), 16u);

  TaskPtr one(ZOVASchedTaskAlloc());
  ASSERT_EQ(ZOVASchedTaskLoad(91272330, one.get()), 0);
  // Loading by id yields a different name than the listing does, "Poweroff 0" against "PowerOff
  // task 0".
  EXPECT_STREQ(one->szName, "Poweroff 0");
  EXPECT_EQ(one->backend, ZOVA_SCHED_BACKEND_AUTOPOWER);
  ASSERT_EQ(ZOVASchedTaskLoad(60620645, one.get()), 0);
  EXPECT_STREQ(one->szName, "Poweron 1");
  // An id differing by a single minute matches no entry, and an id outside both ranges fails with
  // not-found.
  EXPECT_EQ(ZOVASchedTaskLoad(91272331, one.get()), -1);
  EXPECT_EQ(ZOVASchedTaskLoad(100000000, one.get()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);

  // A missing file has no entries.
  std::filesystem::remove(kPowerConf);
  ListPtr none;
  EXPECT_EQ(ZOVASchedTaskListGet(&none.head, ZOVA_SCHED_BACKEND_AUTOPOWER, nullptr, nullptr), 0);
}

TEST(AutoPower, CreateEditAndDeleteStoreEntriesAndFollowThroughToTheCrontab) {
  HMX_RUN_IN_SANDBOX();
  Prepare(Conf({Entry(true, 127, 7, 0)}, {}));
  WriteFile(kCrontab, std::string("SHELL=/bin/sh\n0\t22\t*\t*\t*\troot\t") + kCheck +
                          "\n0\t21\t*\t*\t1\troot\t" + kCheck +
                          "\n15\t1\t*\t*\t*\troot\t/usr/bin/other\n");
  FakeBios dev;
  TaskPtr t(ZOVASchedTaskAlloc());
  t->backend = ZOVA_SCHED_BACKEND_AUTOPOWER;
  // Loading id -1 with the backend preset fills in the power template without reading any entry.
  ASSERT_EQ(ZOVASchedTaskLoad(-1, t.get()), 0);
  EXPECT_STREQ(t->szName, "Power");
  EXPECT_STREQ(t->szAppName, "#schedule:power_on_off#");

  // A power task must say whether it powers on or off.
  ZOVASchedTaskSetAppArgs(t.get(), "reboot");
  LogCapture log;
  EXPECT_EQ(ZOVASchedTaskSave(t.get()), -1);
  EXPECT_NE(AllLog(log).find("Invalid app args for power [reboot]"), std::string::npos);
  // A rejected save leaves the power file untouched.
  EXPECT_EQ(ReadFile(kPowerConf), Conf({Entry(true, 127, 7, 0)}, {}));

  ZOVASchedTaskSetAppArgs(t.get(), "poweroff");
  ZOVASchedTaskSetName(t.get(), "");
  t->runHour = 23;
  t->runMin = 30;
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  EXPECT_EQ(t->id, 91272330);
  EXPECT_STREQ(t->szName, "Power task");
  EXPECT_EQ(ReadFile(kPowerConf), Conf({Entry(true, 127, 7, 0)}, {Entry(true, 127, 23, 30)}));
  // The crontab rewrite drops both earlier check lines, keeps the unrelated job in place and
  // appends one line for each enabled power-off entry.
  EXPECT_EQ(ReadFile(kCrontab),
            std::string("SHELL=/bin/sh\n15\t1\t*\t*\t*\troot\t/usr/bin/other\n") +
                "30\t23\t*\t*\t*\troot\t" + kCheck + "\n");
  // The enabled power-on time went to the wake-up timer.
  ASSERT_EQ(dev.timerSets, 1);
  EXPECT_EQ(dev.timer.count, 1u);
  EXPECT_EQ(dev.timer.entries[0].hour, 7);
  EXPECT_EQ(dev.timer.entries[0].minute, 0);
  EXPECT_EQ(dev.timer.entries[0].weekdays, 127);
  // Each Open is paired with a Close.
  EXPECT_EQ(dev.opens, dev.closes);

  // An edit on weekdays Monday and Friday at 22:05: the entry changes in place, so does the id.
  ZOVASchedTaskSetWeek(t.get(), "0100010");
  t->runHour = 22;
  t->runMin = 5;
  ASSERT_EQ(ZOVASchedTaskSave(t.get()), 0);
  // The id follows the entry's fields, so editing the time or the weekdays changes the id. Mask
  // 0x22 (34) at 22:05 gives 80000000 + 10000000 + 340000 + 2205 = 90342205.
  EXPECT_EQ(t->id, 90342205);
  EXPECT_EQ(ReadFile(kPowerConf), Conf({Entry(true, 127, 7, 0)}, {Entry(true, 0x22, 22, 5)}));
  EXPECT_NE(ReadFile(kCrontab).find(std::string("5\t22\t*\t*\t1,5\troot\t") + kCheck + "\n"),
            std::string::npos);
  // A time the entry cannot hold is refused.
  t->runHour = 24;
  EXPECT_EQ(ZOVASchedTaskSave(t.get()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

  // Delete returns 1 when it removes an entry and 0 when the id is already gone.
  EXPECT_EQ(ZOVASchedTaskDelete(90342205), 1);
  EXPECT_EQ(ZOVASchedTaskDelete(90342205), 0);
  EXPECT_EQ(ReadFile(kPowerConf), Conf({Entry(true, 127, 7, 0)}, {}));
  EXPECT_EQ(ReadFile(kCrontab).find(kCheck), std::string::npos);
}

TEST(AutoPower, SyncWritesOnlyEnabledValidPowerOffTimes) {
  HMX_RUN_IN_SANDBOX();
  // Of the four power-off entries only the first reaches the crontab. The second is disabled, the
  // third has no weekdays and the fourth has hour 25. Its mask 0x41 is bits 0 and 6, which the
  // crontab lists as "0,6".
  Prepare(Conf({}, {Entry(true, 0x41, 1, 2), Entry(false, 127, 3, 4), Entry(true, 0, 5, 6),
                    Entry(true, 127, 25, 0)}));
  FakeBios dev;
  LogCapture log;
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), 0);
  EXPECT_EQ(ReadFile(kCrontab),
            std::string("SHELL=/bin/sh\n2\t1\t*\t*\t0,6\troot\t") + kCheck + "\n");
  EXPECT_NE(AllLog(log).find("ZOVAScheduleSet Error -1"), std::string::npos);
  // With no power-on entries, the timer is sent an empty list.
  EXPECT_EQ(dev.timer.count, 0u);
}

TEST(AutoPower, EnergySavingFollowsWakeOnLanAndThePowerOnSchedule) {
  HMX_RUN_IN_SANDBOX();
  // The energy answer picks the rule. 2 means no switch, so nothing is written. 0 means only
  // Wake-on-LAN counts. 1 means an enabled power-on time also keeps saving off. An interface wakes
  // when its option is "g". The value shows the register after the sync, starting from 0x41.
  const struct {
    const char *what;
    int answer;
    const char *wol;  // "/etc/zovainfo.conf"
    bool onEnabled;   // an enabled power-on time
    int writes;       // super-I/O writes
    uint8_t value;    // the register afterwards (from 0x41)
  } cases[] = {
      {"no switch on this model", 2, "eth1_wol_options=\"g\"\n", true, 0, 0x41},
      {"WOL only, none woken: saving on", 0, "", true, 1, 0x53},
      {"WOL only, eth1 wakes: saving off", 0, "eth1_wol_options=\"g\"\n", false, 1, 0x41},
      {"schedule counts, time enabled: off", 1, "", true, 1, 0x41},
      {"schedule counts, none enabled: on", 1, "eth0_wol_options=\"d\"\n", false, 1, 0x53},
      {"eth2 is past the interface count", 1, "eth2_wol_options=\"g\"\n", false, 1, 0x53},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass rebuilds every file and a fresh fake, so no case sees state left by the one
    // before.
    Prepare(Conf({Entry(c.onEnabled, 127, 7, 0)}, {}));
    WriteFile("/etc/zovainfo.conf", c.wol);
    FakeBios dev;
    dev.energyAnswer = c.answer;
    ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), 0);
    EXPECT_EQ(dev.superIoWrites, c.writes);
    EXPECT_EQ(dev.superIo, c.value);
    // The sync queries energy saving first and programs the power-on timer last, whatever path it
    // takes in between.
    EXPECT_EQ(dev.requests.front(), bios::kEnergySaveQuery);
    EXPECT_EQ(dev.requests.back(), bios::kSetPowerOn);
    EXPECT_EQ(dev.timer.count, c.onEnabled ? 1u : 0u);
    EXPECT_EQ(dev.opens, dev.closes);
  }
  // Without Wake-on-LAN support the options do not count.
  Prepare(Conf({}, {}));
  // Turning support_wol off makes eth0's "g" count for nothing, so saving switches on.
  WriteFile("/etc.defaults/zovainfo.conf", "maxlanport=\"2\"\nsupport_wol=\"no\"\n");
  WriteFile("/etc/zovainfo.conf", "eth0_wol_options=\"g\"\n");
  FakeBios dev;
  dev.energyAnswer = 0;
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), 0);
  EXPECT_EQ(dev.superIo, 0x53);
}

TEST(AutoPower, HardwareFailuresTakeTheirPaths) {
  HMX_RUN_IN_SANDBOX();
  Prepare(Conf({Entry(true, 127, 7, 0)}, {Entry(true, 127, 23, 30)}));
  {
    // Super-I/O failures are logged; the timer is still programmed.
    FakeBios dev;
    // A failed super-I/O read is only logged. The sync still returns 0 and the timer is still
    // programmed.
    dev.superIoFails = true;
    LogCapture log;
    ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), 0);
    EXPECT_NE(AllLog(log).find("superio read faild."), std::string::npos);
    EXPECT_EQ(dev.timerSets, 1);
  }
  {
    FakeBios dev;
    dev.timerFails = true;
    LogCapture log;
    // A timer failure makes the sync fail, but the crontab is rewritten anyway.
    EXPECT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), -1);
    EXPECT_NE(AllLog(log).find("set auto poweron fail\n"), std::string::npos);
    EXPECT_NE(AllLog(log).find("set auto poweron failed. [0x8100"), std::string::npos);
    // The power-off times still reach the crontab.
    EXPECT_NE(ReadFile(kCrontab).find(kCheck), std::string::npos);
  }
  {
    // No interface count anywhere but the defaults' "maxlanport" of 0: the step fails.
    WriteFile("/etc.defaults/zovainfo.conf", "maxlanport=\"0\"\n");
    FakeBios dev;
    LogCapture log;
    // The failure happens before any timer request, so timerSets stays 0.
    EXPECT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), -1);
    EXPECT_NE(AllLog(log).find("set auto poweron failed. [0x2A00"), std::string::npos);
    EXPECT_EQ(dev.timerSets, 0);
  }
  {
    // This machine has no "/dev/zovabios": the real device takes the failure path.
    ASSERT_NE(access("/dev/zovabios", F_OK), 0);
    // With no fake in scope, the real device is tried and fails. The crontab is still rebuilt,
    // from its bare SHELL line to the one enabled power-off line.
    WriteFile(kCrontab, "SHELL=/bin/sh\n");
    LogCapture log;
    EXPECT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), -1);
    EXPECT_NE(AllLog(log).find("set auto poweron failed. [0x0900"), std::string::npos);
    EXPECT_EQ(ReadFile(kCrontab),
              std::string("SHELL=/bin/sh\n30\t23\t*\t*\t*\troot\t") + kCheck + "\n");
    // A create stores its entry and reports the failed hardware step.
    TaskPtr t(ZOVASchedTaskAlloc());
    t->backend = ZOVA_SCHED_BACKEND_AUTOPOWER;
    ASSERT_EQ(ZOVASchedTaskGetDefault(t.get()), 0);
    ZOVASchedTaskSetAppArgs(t.get(), "poweron");
    t->runHour = 6;
    // The save reports -1, yet the new 06:00 entry is already appended after the existing power-on
    // entry.
    EXPECT_EQ(ZOVASchedTaskSave(t.get()), -1);
    EXPECT_EQ(ReadFile(kPowerConf),
              Conf({Entry(true, 127, 7, 0), Entry(true, 127, 6, 0)}, {Entry(true, 127, 23, 30)}));
  }
}

TEST(AutoPower, NetworkInterfaceCountComesFromTheKernelFirst) {
  hmx::test::Sandbox sb;
  // The kernel file reports three interfaces, overriding maxlanport="2". That brings eth2 into
  // range, unlike the earlier case where eth2 was ignored.
  sb.RootFile("/proc/sys/kernel/zova_internal_netif_num", "3\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  Prepare(Conf({}, {}));
  WriteFile("/etc/zovainfo.conf", "eth2_wol_options=\"g\"\n");
  FakeBios dev;
  dev.energyAnswer = 0;
  ASSERT_EQ(ZOVASchedBackendSync(ZOVA_SCHED_BACKEND_AUTOPOWER), 0);
  EXPECT_EQ(dev.superIo, 0x41);  // eth2 wakes on LAN: energy saving off
}

TEST(AutoPower, RunChecksPowerOffOnly) {
  HMX_RUN_IN_SANDBOX();
  Prepare(Conf({Entry(true, 127, 7, 0)}, {Entry(true, 127, 23, 30)}));
  std::filesystem::create_directories("/usr/zova/bin");
  // The script appends one line to /tmp/checked for each call and exits with 4.
  WriteFile(kCheck, "#!/bin/sh\necho checked >> /tmp/checked\nexit 4\n");
  chmod(kCheck, 0755);
  TaskPtr t(ZOVASchedTaskAlloc());
  int status = 0;
  char comment[8];
  ASSERT_EQ(ZOVASchedTaskLoad(91272330, t.get()), 0);
  // Running a power-off task calls the check: exit code 4 becomes EXIT_FAILED, with "4" as the
  // comment.
  ASSERT_EQ(ZOVASchedTaskRun(t.get(), &status, comment, sizeof comment), 0);
  EXPECT_EQ(status, ZOVA_SCHED_RUN_EXIT_FAILED);
  EXPECT_STREQ(comment, "4");
  ASSERT_EQ(ZOVASchedTaskLoad(71270700, t.get()), 0);
  // Running a power-on task finishes without calling the check, so /tmp/checked ends with a single
  // line.
  ASSERT_EQ(ZOVASchedTaskRun(t.get(), &status, comment, sizeof comment), 0);
  EXPECT_EQ(status, ZOVA_SCHED_RUN_FINISHED);
  EXPECT_STREQ(comment, "");
  EXPECT_EQ(ReadFile("/tmp/checked"), "checked\n");
}

}  // namespace
