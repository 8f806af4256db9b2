// The time zone on an appliance: zone files from this machine's tz database in a fixture
// "Timezone/" folder with a zone list, the settings file, "/etc/TZ" and the clock file, read
// back by the C library, the shell and zdump. The kernel's zone is never set here: a fake
// setter records what it would be given (the sandbox blocks the real call anyway; see
// KernelZoneInTheAppliance for the real one).
#include "zovasdk/timezone.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmx/kernel_zone.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_lock.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::Sandbox;
using hmx::test::WriteFile;

constexpr char kZoneDir[] = "/usr/share/zoneinfo/Timezone/";
constexpr char kHostZones[] = "/usr/share/zoneinfo/";
constexpr char kInfo[] = "/etc/zovainfo.conf";
constexpr char kClock[] = "/etc/sysconfig/clock";
constexpr char kOldClock[] = "ZONE=Timezone/London\nUTC=false\nARC=false\n";
constexpr char kOldTz[] = "GMT0BST,M3.5.0/1,M10.5.0\n";
constexpr char kOldInfo[] = "timezone=\"London\"\nhostname=\"zova-nas\"\n";

// Fixture zones: name in the "Timezone/" folder -> zone of this machine's database.
struct Zone {
  const char *name;
  const char *source;
};
constexpr Zone kListed[] = {
    {"Taipei", "Asia/Taipei"},   {"Fiji", "Pacific/Fiji"},    {"Kwajalein", "Pacific/Kwajalein"},
    {"London", "Europe/London"}, {"Kolkata", "Asia/Kolkata"}, {"New_York", "America/New_York"},
    {"Etc/UTC", "Etc/UTC"},
};

// The POSIX TZ text at the end of a zone file (its last line): what "/etc/TZ" holds.
std::string Footer(const std::string &data) {
  std::string text = data;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

std::string HostZone(const char *source) { return ReadFile(std::string(kHostZones) + source); }

// Records what the library hands the kernel, instead of the kernel.
struct KernelZoneCalls {
  static std::vector<std::pair<int, int>> &calls() {
    static std::vector<std::pair<int, int>> c;
    return c;
  }
  static int Record(int minutesWest, int dstTime) {
    calls().emplace_back(minutesWest, dstTime);
    return 0;
  }
};

// Every test of this program starts with the fake setter in place.
class FakeKernelZone : public ::testing::Environment {
 public:
  void SetUp() override { hmx::sdk::ReplaceKernelZoneSetter(&KernelZoneCalls::Record); }
};
const auto *const kFakeKernelZone =
    ::testing::AddGlobalTestEnvironment(new FakeKernelZone);  // NOLINT

void ZoneFixture(Sandbox &sb) {
  std::string list = "# zone list\n";
  for (const Zone &z : kListed) {
    const std::string data = HostZone(z.source);
    sb.RootFile(std::string(kZoneDir) + z.name, data);
    list += std::string(z.name) + "=" + Footer(data) + "\n";
  }
  sb.RootFile(std::string(kZoneDir) + "tzlist", list);
  // Zone files that the list does not know, links, and things that are no zone files.
  sb.RootFile(std::string(kZoneDir) + "Tokyo", HostZone("Asia/Tokyo"));
  sb.RootSymlink(std::string(kZoneDir) + "Link", "Taipei");
  sb.RootSymlink(std::string(kZoneDir) + "Escape", "/usr/share/zoneinfo/Asia/Tokyo");
  sb.RootSymlink(std::string(kZoneDir) + "Dangling", "nowhere");
  sb.RootDir(std::string(kZoneDir) + "Folder");
  sb.RootFile(std::string(kZoneDir) + "NotTZ", "not a zone\n");
  sb.RootFile(std::string(kZoneDir) + "$(touch /tmp/pwned)", HostZone("Asia/Taipei"));
  sb.RootFile(std::string(kZoneDir) + "a b", HostZone("Asia/Taipei"));
  sb.RootFile(kClock, kOldClock);
  sb.RootFile("/etc/TZ", kOldTz);
  sb.RootFile(kInfo, kOldInfo);
}

// Output of a shell command in the appliance.
std::string Output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string TimezoneKey() {
  char value[256] = {};
  return QLIBCFileGetKeyValue(kInfo, "timezone", value, sizeof value, 0) > 0 ? value : "<none>";
}

// Whether another process could take the settings lock now.
bool SettingsLockFree() { return system("flock -n /tmp/lock/lock_zovainfo true") == 0; }

// The four places of the zone, to see that a failed set left them alone.
struct ZoneState {
  std::string localtime, info, tz, clock;
  static ZoneState Now() {
    return {ReadFile("/etc/localtime"), ReadFile(kInfo), ReadFile("/etc/TZ"), ReadFile(kClock)};
  }
  bool operator==(const ZoneState &o) const {
    return localtime == o.localtime && info == o.info && tz == o.tz && clock == o.clock;
  }
};

class ZoneSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelZoneCalls::calls().clear();
    unsetenv("TZ");
  }
};

// Every place of the zone agrees afterwards, and the appliance's own programs read it so.
TEST_F(ZoneSetTest, SetsEveryPlace) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string utcBefore = ReadFile("/usr/share/zoneinfo/Etc/UTC");
  struct Case {
    const char *zone;
    int hwUtc;
    const char *abbreviation;  // `date +%Z` (zones without daylight saving time)
    int minutesWest;
  };
  for (const Case &c : {Case{"Taipei", 1, "CST", -480}, Case{"Kolkata", 0, "IST", -330},
                        Case{"Etc/UTC", 1, "UTC", 0}, Case{"New_York", 0, nullptr, 300}}) {
    SCOPED_TRACE(c.zone);
    KernelZoneCalls::calls().clear();
    ASSERT_EQ(ZOVAZoneSet(c.zone, c.hwUtc), 1);
    const std::string data = ReadFile(std::string(kZoneDir) + c.zone);
    EXPECT_EQ(ReadFile("/etc/localtime"), data);
    EXPECT_EQ(TimezoneKey(), c.zone);
    EXPECT_EQ(ReadFile("/etc/TZ"), Footer(data) + "\n");
    EXPECT_EQ(ReadFile(kClock), std::string("ZONE=Timezone/") + c.zone +
                                    (c.hwUtc ? "\nUTC=true\n" : "\nUTC=false\n") + "ARC=false\n");
    EXPECT_EQ(access("/etc/sysconfig/clock.tmp", F_OK), -1);
    // The start-up scripts source the clock file.
    EXPECT_EQ(Output(". /etc/sysconfig/clock && printf '%s|%s|%s' \"$ZONE\" \"$UTC\" \"$ARC\""),
              std::string("Timezone/") + c.zone + (c.hwUtc ? "|true|false" : "|false|false"));
    if (c.abbreviation != nullptr) {
      EXPECT_EQ(Output("date +%Z"), std::string(c.abbreviation) + "\n");
    }
    EXPECT_NE(Output("zdump /etc/localtime").find(c.abbreviation ? c.abbreviation : "E"),
              std::string::npos);
    ASSERT_EQ(KernelZoneCalls::calls().size(), 1u);
    EXPECT_EQ(KernelZoneCalls::calls()[0], std::make_pair(c.minutesWest, 0));
    EXPECT_TRUE(SettingsLockFree());
    // The zone settings read back.
    int dst = -1;
    EXPECT_EQ(ZOVAZoneIsDayLightSaving(&dst), 0);
    EXPECT_EQ(dst, c.hwUtc);
  }
  // "/etc/localtime" was a link into the zone database: the link was replaced, the database file
  // behind it kept.
  struct stat st {};
  ASSERT_EQ(lstat("/etc/localtime", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile("/usr/share/zoneinfo/Etc/UTC"), utcBefore);
}

// "Kwajalein" installs Fiji everywhere; a link inside the folder installs what it points to.
TEST_F(ZoneSetTest, KwajaleinIsFiji) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(ZOVAZoneSet("Kwajalein", 0), 1);
  EXPECT_EQ(ReadFile("/etc/localtime"), ReadFile(std::string(kZoneDir) + "Fiji"));
  EXPECT_EQ(TimezoneKey(), "Fiji");
  EXPECT_EQ(ReadFile(kClock), "ZONE=Timezone/Fiji\nUTC=false\nARC=false\n");
  EXPECT_EQ(ReadFile("/etc/TZ"), "<+12>-12\n");
  EXPECT_EQ(Output("date +%Z"), "+12\n");

  ASSERT_EQ(ZOVAZoneSet("Link", 2), 1);  // only 1 means UTC
  EXPECT_EQ(ReadFile("/etc/localtime"), ReadFile(std::string(kZoneDir) + "Taipei"));
  EXPECT_EQ(ReadFile(kClock), "ZONE=Timezone/Link\nUTC=false\nARC=false\n");
}

// A zone the list does not know still is set; "/etc/TZ" keeps its text and the miss is logged.
TEST_F(ZoneSetTest, ZoneMissingFromTheListKeepsTz) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  ASSERT_EQ(ZOVAZoneSet("Tokyo", 1), 1);
  EXPECT_EQ(ReadFile("/etc/TZ"), kOldTz);
  EXPECT_EQ(TimezoneKey(), "Tokyo");
  EXPECT_EQ(ReadFile(kClock), "ZONE=Timezone/Tokyo\nUTC=true\nARC=false\n");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("ZOVAZoneSet ("), std::string::npos);
  EXPECT_NE(log.Lines()[0].find(") Failed to get the short zone [Tokyo] from "
                                "[/usr/share/zoneinfo/Timezone/tzlist]"),
            std::string::npos)
      << log.Lines()[0];
}

// Names that are no zone file of the folder are refused before anything changes; no command
// runs for them, and the lock is released.
TEST_F(ZoneSetTest, RefusesWhatIsNoZoneOfTheFolder) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const ZoneState before = ZoneState::Now();
  const std::string longName(300, 'a');
  struct Case {
    std::string zone;
    const char *message;  // what the log says
  };
  const std::vector<Case> cases = {
      {"Missing", "stat [/usr/share/zoneinfo/Timezone/Missing] failed"},
      {"Folder", "stat [/usr/share/zoneinfo/Timezone/Folder] failed"},
      {"Dangling", "stat [/usr/share/zoneinfo/Timezone/Dangling] failed"},
      {"Escape", "stat [/usr/share/zoneinfo/Timezone/Escape] failed"},  // leaves the folder
      {"NotTZ", "stat [/usr/share/zoneinfo/Timezone/NotTZ] failed"},
      {"tzlist", "stat [/usr/share/zoneinfo/Timezone/tzlist] failed"},
      {"", "bad zone name []"},
      {"..", "bad zone name [..]"},
      {"../Timezone/Taipei", "bad zone name"},
      {"Etc/../Taipei", "bad zone name"},
      {"/etc/passwd", "bad zone name"},
      {"Taipei/", "bad zone name"},
      {"a b", "bad zone name [a b]"},
      {"'Taipei'", "bad zone name"},
      {"\"Taipei\"", "bad zone name"},
      {"$(touch /tmp/pwned)", "bad zone name [$(touch /tmp/pwned)]"},
      {"Taipei;touch /tmp/pwned", "bad zone name"},
      {"`touch /tmp/pwned`", "bad zone name"},
      {"Taipei\nUTC=true", "bad zone name"},
      {longName, "bad zone name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    LogCapture log;
    QLIBCErrorSet(0);
    EXPECT_EQ(ZOVAZoneSet(c.zone.c_str(), 1), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("ZOVAZoneSet(", 0), 0u) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find(c.message), std::string::npos) << log.Lines()[0];
    EXPECT_TRUE(ZoneState::Now() == before);
    EXPECT_TRUE(SettingsLockFree());
  }
  EXPECT_EQ(access("/tmp/pwned", F_OK), -1);
  EXPECT_TRUE(KernelZoneCalls::calls().empty());
  LogCapture log;
  EXPECT_EQ(ZOVAZoneSet(nullptr, 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("): szZone input null"), std::string::npos);
  EXPECT_TRUE(SettingsLockFree());
}

// The zone file cannot be put in place ("/etc/localtime" is a folder): -1 with 0x8000, the
// command logged with the zone path as named (a link is not shown resolved; the command text is
// cut at 255 bytes), nothing else changed, no temporary file left.
TEST_F(ZoneSetTest, FailedCopyChangesNothingElse) {
  Sandbox sb;
  ZoneFixture(sb);
  const std::string longName(220, 'L');
  sb.RootFile(std::string(kZoneDir) + longName, HostZone("Asia/Taipei"));
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(unlink("/etc/localtime"), 0);
  ASSERT_EQ(mkdir("/etc/localtime", 0755), 0);
  const ZoneState before = ZoneState::Now();
  const std::string longCommand =
      std::string("/bin/cp -f \"") + kZoneDir + longName + "\" \"/etc/localtime\" > /dev/null 2>&1";
  ASSERT_GT(longCommand.size(), 255u);
  struct Case {
    std::string zone;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"Taipei",
       "/bin/cp -f \"/usr/share/zoneinfo/Timezone/Taipei\" \"/etc/localtime\" > /dev/null 2>&1"},
      {"Link",
       "/bin/cp -f \"/usr/share/zoneinfo/Timezone/Link\" \"/etc/localtime\" > /dev/null 2>&1"},
      {longName, longCommand.substr(0, 255)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    LogCapture log;
    EXPECT_EQ(ZOVAZoneSet(c.zone.c_str(), 1), -1);
    EXPECT_EQ(QLIBCErrorGet(), 0x8000);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("): call system[" + c.command + "] failed"), std::string::npos)
        << log.Lines()[0];
    EXPECT_TRUE(ZoneState::Now() == before);
    EXPECT_TRUE(SettingsLockFree());
    EXPECT_EQ(Output("ls /etc | grep -c '^localtime'"), "1\n");
  }
}

// The clock file cannot be written (a full volume): -1 with ERR_WRITE_FAILED, the clock file
// as it was, no temporary file, the lock released. The steps before keep their effect.
TEST_F(ZoneSetTest, FullVolumeLeavesTheClockFile) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(mount("tmpfs", "/etc/sysconfig", "tmpfs", 0, "size=8k"), 0);
  WriteFile(kClock, kOldClock);
  // Fill the volume up to the last byte.
  int fd = open("/etc/sysconfig/filler", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(512, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "x", 1) > 0) {
  }
  close(fd);

  LogCapture log;
  EXPECT_EQ(ZOVAZoneSet("Taipei", 1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_WRITE_FAILED);
  EXPECT_EQ(ReadFile(kClock), kOldClock);
  EXPECT_EQ(access("/etc/sysconfig/clock.tmp", F_OK), -1);
  EXPECT_TRUE(SettingsLockFree());
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().back().find("): fflush failed"), std::string::npos) << log.Lines().back();
  // Done before the clock file: the zone file, the key and "/etc/TZ".
  EXPECT_EQ(TimezoneKey(), "Taipei");
  EXPECT_EQ(ReadFile("/etc/TZ"), "CST-8\n");
  EXPECT_TRUE(KernelZoneCalls::calls().empty());

  // Without its folder, the temporary clock file cannot be made.
  ASSERT_EQ(umount("/etc/sysconfig"), 0);
  ASSERT_EQ(system("rm -rf /etc/sysconfig"), 0);
  LogCapture log2;
  EXPECT_EQ(ZOVAZoneSet("Taipei", 1), -1);
  ASSERT_FALSE(log2.Lines().empty());
  EXPECT_NE(log2.Lines().back().find("): fopen SZF_CLOCK_TMP failed"), std::string::npos);
  EXPECT_TRUE(SettingsLockFree());
}

// Each step of the clock file's write fails in turn (strace's fault injection on the temporary
// clock file only): the failure is the first one logged, the clock file stays as it was, no
// temporary file is left and the lock is free.
TEST_F(ZoneSetTest, EveryFailedClockStepLeavesTheClockFile) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    const char *inject;
    int code;
    const char *message;
  };
  for (const Case &c :
       {Case{"write:error=ENOSPC", ERR_WRITE_FAILED, "): fflush failed"},
        Case{"fsync:error=EIO", ERR_WRITE_FAILED, "): fsync failed"},
        Case{"close:error=EIO", ERR_WRITE_FAILED, "): fclose failed"},
        Case{"rename:error=EXDEV", ERR_RENAME_FAILED, "): rename SZF_CLOCK_TMP failed"}}) {
    SCOPED_TRACE(c.inject);
    hmx::test::TempDir dir;
    // LeakSanitizer cannot run under ptrace.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    auto r = hmx::test::RunProgram(
        dir, {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", "/etc/sysconfig/clock.tmp",
              "-e", "trace=write,fsync,close,rename", "-e", std::string("inject=") + c.inject,
              HMX_ZONE_SET_DRIVER, "Taipei"});
    EXPECT_EQ(r.status, c.code / 0x100) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(kClock), kOldClock);
    EXPECT_EQ(access("/etc/sysconfig/clock.tmp", F_OK), -1);
    EXPECT_TRUE(SettingsLockFree());
  }
  unsetenv("ASAN_OPTIONS");
  // Undisturbed, the same program sets the zone.
  hmx::test::TempDir dir;
  auto r = hmx::test::RunProgram(dir, {HMX_ZONE_SET_DRIVER, "Taipei"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(kClock), "ZONE=Timezone/Taipei\nUTC=true\nARC=false\n");
}

// Another process holds the settings lock: the zone set gives up after about 5 seconds and
// changes nothing; reading the zone fails as well.
TEST_F(ZoneSetTest, WaitsForTheSettingsLockThenGivesUp) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  ASSERT_EQ(QLIBCFileLock(QLIBC_LOCK_ZOVAINFO | LOCK_SH | LOCK_NB, 0), 0);  // makes the lock file
  ASSERT_EQ(QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open("/tmp/lock/lock_zovainfo", O_RDONLY);
    flock(fd, LOCK_EX);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const ZoneState before = ZoneState::Now();
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZOVAZoneSet("Taipei", 1), -1);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(took, 4.5);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("): lock file failed"), std::string::npos);
  EXPECT_TRUE(ZoneState::Now() == before);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// The kernel gets the library's new offset in minutes, rounded toward zero, daylight type 0.
TEST_F(ZoneSetTest, KernelOffsetIsRoundedTowardZero) {
  Sandbox sb;
  ZoneFixture(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // The C library takes its zone from TZ when it is set: offsets with seconds.
  struct Case {
    const char *tz;
    int minutesWest;
  };
  for (const Case &c : {Case{"XYZ-1:00:30", -60}, Case{"XYZ+0:59:59", 59}, Case{"XYZ-5:30", -330},
                        Case{"XYZ+12", 720}}) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    KernelZoneCalls::calls().clear();
    ASSERT_EQ(ZOVAZoneSet("Taipei", 1), 1);
    ASSERT_EQ(KernelZoneCalls::calls().size(), 1u);
    EXPECT_EQ(KernelZoneCalls::calls()[0], std::make_pair(c.minutesWest, 0));
  }
  unsetenv("TZ");
}

// With the real setter: the library's call reaches the kernel, which the appliance refuses
// (harmless calls were tried first), and the machine's clock does not move.
TEST_F(ZoneSetTest, KernelZoneInTheAppliance) {
  Sandbox sb;
  ZoneFixture(sb);
  if (!hmx::test::InSandbox()) {
    if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
    timespec real{}, boot{};
    auto offset = [&] {
      clock_gettime(CLOCK_REALTIME, &real);
      clock_gettime(CLOCK_BOOTTIME, &boot);
      return static_cast<double>(real.tv_sec - boot.tv_sec) + (real.tv_nsec - boot.tv_nsec) / 1e9;
    };
    struct timeval tv {};
    struct timezone zoneBefore {};
    struct timezone zoneAfter {};
    gettimeofday(&tv, &zoneBefore);
    const double before = offset();
    hmx::test::RunCurrentTestInSandbox(sb);
    EXPECT_LT(std::fabs(offset() - before), 0.5);
    gettimeofday(&tv, &zoneAfter);
    EXPECT_EQ(zoneAfter.tz_minuteswest, zoneBefore.tz_minuteswest);
    return;
  }
  // Harmless first: settimeofday with neither time nor zone must be refused.
  ASSERT_EQ(syscall(SYS_settimeofday, nullptr, nullptr), -1);
  ASSERT_EQ(errno, EPERM);
  hmx::sdk::ReplaceKernelZoneSetter(nullptr);
  EXPECT_EQ(hmx::sdk::SetKernelZone(0, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ZOVAZoneSet("Taipei", 1), 1);
  hmx::sdk::ReplaceKernelZoneSetter(&KernelZoneCalls::Record);
}

// ---- ZOVAZoneGet and ZOVAZoneIsDayLightSaving --------------------------------------------------

TEST(ZoneGet, ReportsTheNameAndItsLength) {
  Sandbox sb;
  sb.RootFile(kInfo, "timezone=\"New_York\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  char buf[256];
  int len = -1;
  EXPECT_EQ(ZOVAZoneGet(buf, sizeof buf, &len), 0);
  EXPECT_STREQ(buf, "New_York");
  EXPECT_EQ(len, 9);
  len = -1;
  EXPECT_EQ(ZOVAZoneGet(nullptr, 0, &len), 0);
  EXPECT_EQ(len, 9);
  char exact[9];
  EXPECT_EQ(ZOVAZoneGet(exact, sizeof exact, &len), 0);
  EXPECT_STREQ(exact, "New_York");
  char small[4] = {'x', 'x', 'x', 0};
  EXPECT_EQ(ZOVAZoneGet(small, sizeof small, &len), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 9);
  EXPECT_STREQ(small, "xxx");
  EXPECT_EQ(ZOVAZoneGet(buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVAZoneGet(nullptr, 5, &len), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(SettingsLockFree());

  WriteFile(kInfo, "hostname=\"zova\"\ntimezone=\n");
  EXPECT_EQ(ZOVAZoneGet(buf, sizeof buf, &len), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(SettingsLockFree());

  // Held exclusively elsewhere: no shared lock within the time-out.
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open("/tmp/lock/lock_zovainfo", O_RDONLY);
    flock(fd, LOCK_EX);
    pause();
    _exit(0);
  }
  while (SettingsLockFree()) usleep(1000);
  EXPECT_EQ(ZOVAZoneGet(buf, sizeof buf, &len), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_LOCK_FAILED);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST(ZoneIsDayLightSaving, ReadsTheClockFilesUtcValue) {
  Sandbox sb;
  sb.RootDir("/etc/sysconfig");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    const char *clock;
    int result;
    int flag;
  };
  for (const Case &c :
       {Case{"ZONE=Timezone/Taipei\nUTC=true\nARC=false\n", 0, 1},
        Case{"ZONE=Timezone/Taipei\nUTC=false\nARC=false\n", 0, 0}, Case{"UTC=\"true\"\r\n", 0, 1},
        Case{"UTC=TRUE\n", 0, 0}, Case{"UTC=true1\n", 0, 0}, Case{"ZONE=x\n", -1, 0}}) {
    SCOPED_TRACE(c.clock);
    WriteFile(kClock, c.clock);
    int flag = 7;
    EXPECT_EQ(ZOVAZoneIsDayLightSaving(&flag), c.result);
    EXPECT_EQ(flag, c.flag);
  }
  LogCapture log;
  unlink(kClock);
  int flag = 7;
  EXPECT_EQ(ZOVAZoneIsDayLightSaving(&flag), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ZOVAZoneIsDayLightSaving(nullptr), -1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"ZOVAZoneIsDayLightSaving: fail to get UTC",
                                                   "ZOVAZoneIsDayLightSaving: parameter error"}));
}

}  // namespace
