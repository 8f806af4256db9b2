// The BIOS upgrade with the stand-in flash utility of tests/fixtures/bios, inside the appliance
// sandbox ("/dev/mem", "/lib/modules").
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"
#include "updater/bios.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

// Fixed patch directory in the sandbox; MakePatch deletes and rebuilds it for every case, so the
// state file and module links never carry over between cases.
constexpr char kPatch[] = "/volume1/upd@te";

int Sh(const std::string &cmd) {
  int status = system(cmd.c_str());
  // A shell killed by a signal gives -1, so it never reads as a successful exit code of 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a logged line matches a shell pattern ("*" for the line number).
bool HasLine(const LogCapture &log, const std::string &pattern) {
  // fnmatch without FNM_PATHNAME lets "*" cross "/", and it matches the whole line, so a pattern
  // must cover the line to its end.
  for (const auto &line : log.Lines())
    if (fnmatch(pattern.c_str(), line.c_str(), 0) == 0) return true;
  return false;
}

std::string AllLines(const LogCapture &log) {
  std::string all;
  for (const auto &line : log.Lines()) all += line + "\n";
  return all;
}

// A fresh patch directory with the fixture's utility, modules and image (ROM id 200), the
// utility set up with `conf`; entered.
void MakePatch(const std::string &conf) {
  // Leave kPatch before the rm -rf, since an earlier case may still be inside it; a failed ASSERT
  // here returns only from MakePatch, not from the calling test.
  ASSERT_EQ(chdir("/"), 0);
  // The trailing "/." copies the fixture's contents, dotfiles included, into kPatch; -a keeps
  // modes, so the utility stays executable.
  ASSERT_EQ(Sh(std::string("rm -rf ") + kPatch + " && mkdir -p " + kPatch + " && cp -a " +
               HMX_SOURCE_DIR + "/tests/fixtures/bios/. " + kPatch),
            0);
  // The state line comes first and `conf` is appended as given, so each conf must end in its own
  // newline.
  WriteFile(std::string(kPatch) + "/afulnx.conf",
            "state=" + std::string(kPatch) + "/afulnx.state\n" + conf);
  ASSERT_EQ(chdir(kPatch), 0);
}

std::string LinkTarget(const char *path) {
  char buf[256];
  // readlink adds no terminator, so the string is built from n bytes; an error or a non-link gives
  // "", and a target longer than 256 bytes is cut short.
  ssize_t n = readlink(path, buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// As the cases show, the digits after the "1AAAA" prefix are read wherever the prefix appears. No
// digits give 0, a minus sign is kept, overflow clamps to INT_MAX, and "1AAA" is not found.
TEST(Bios, RomIdParse) {
  struct Case {
    const char *line;
    bool found;
    int id;
  } cases[] = {
      {"ROM ID of current system: 1AAAA123\n", true, 123},
      {"ROM ID in file: X1AAAA0042 rest", true, 42},
      {"ROM ID in file: 1AAAA", true, 0},
      {"ROM ID in file: 1AAAA-7", true, -7},
      {"ROM ID in file: 1AAAA99999999999", true, INT_MAX},
      {"ROM ID in file: 1AAA123", false, 0},
  };
  for (const auto &c : cases) {
    // A sentinel so that a parse writing nothing would show; the id is checked only when found.
    int id = -12345;
    EXPECT_EQ(updt::BiosRomIdParse(c.line, &id), c.found) << c.line;
    if (c.found) {
      EXPECT_EQ(id, c.id) << c.line;
    }
  }
}

TEST(Bios, FlashesANewerImage) {
  HMX_RUN_IN_SANDBOX();
  // Removed first, so the checks below show that the upgrade itself creates /dev/mem as char
  // device 1,1 with mode 0640.
  unlink("/dev/mem");
  MakePatch("current=100\n");
  {
    LogCapture log;
    EXPECT_EQ(UPDTBiosUpgrade(), 1) << AllLines(log);
    EXPECT_TRUE(HasLine(log, R"(bios:* BIOS upgrade finished!)")) << AllLines(log);
  }
  struct stat st;
  ASSERT_EQ(lstat("/dev/mem", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 1));
  // The mask drops the file-type bits, leaving permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(ReadFile("afulnx.state").find("installed=200"), std::string::npos);
  // The module link follows this kernel's rule; run again, the BIOS is current.
  EXPECT_FALSE(LinkTarget("amifldrv_mod.o").empty());
  // A fresh capture; the fixture now reports ROM id 200 as installed, so the rerun returns 0.
  LogCapture log;
  EXPECT_EQ(UPDTBiosUpgrade(), 0) << AllLines(log);
}

TEST(Bios, FlashOutcomes) {
  HMX_RUN_IN_SANDBOX();
  // The sandbox may already have /dev/mem, so EEXIST counts as success.
  ASSERT_EQ(mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) == 0 || errno == EEXIST, true);
  struct Case {
    const char *what;
    std::string conf;
    int want;
    int failedFlashes;  // flash calls that failed
    const char *logged;
  } cases[] = {
      {"already current", "current=200\n", 0, 0, nullptr},
      {"installed is newer", "current=201\n", 0, 0, nullptr},
      {"needs three tries", "current=100\nflash_failures=2\n", 1, 2,
       R"(bios:* BIOS upgrade finished!)"},
      {"every try fails", "current=100\nflash_failures=always\n", -1, 3,
       R"(bios:* fail execute afulnx_64 bios.ROM)"},
      {"no prefix", "current=100\nno_prefix=yes\n", -1, 0,
       R"(bios:* can't get old bios version, no prefix 1AAAA in )"
       R"(ROM ID of current system: 100)"},
  };
  for (const auto &c : cases) {
    MakePatch(c.conf);
    LogCapture log;
    // Machine and release are passed in, so the cases don't depend on the host kernel.
    EXPECT_EQ(updt::BiosUpgradeFor("x86_64", "5.15.0"), c.want) << c.what << AllLines(log);
    if (c.logged != nullptr) {
      EXPECT_TRUE(HasLine(log, c.logged)) << c.what << AllLines(log);
    }
    std::string state = ReadFile("afulnx.state");
    if (c.failedFlashes > 0) {
      EXPECT_NE(state.find("failed=" + std::to_string(c.failedFlashes) + "\n"), std::string::npos)
          << c.what << state;
    }
    if (c.want == 0) {
      // No flash when the BIOS is current or newer, so the fixture's state file stays empty.
      EXPECT_EQ(state, "") << c.what;
    }
  }
}

TEST(Bios, MissingFilesAndUnreadableAnswers) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_EQ(mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) == 0 || errno == EEXIST, true);
  struct Case {
    const char *what;
    const char *remove;  // file removed from the patch
    const char *release;
    const char *logged;
  } cases[] = {
      {"no image", "bios.ROM", "5.15.0", R"(bios:* Bios upgrade needed file is not exist)"},
      {"no utility", "afulnx_64", "5.15.0", R"(bios:* Bios upgrade needed file is not exist)"},
      {"no module for 2.6.32", "amifldrv_mod64_2_6_32.o", "2.6.32",
       R"(bios:* Bios upgrade needed file is not exist)"},
      {"no generic module", "amifldrv_mod64.o", "5.15.0",
       R"(bios:* Bios upgrade needed kernel module is not exist)"},
  };
  for (const auto &c : cases) {
    MakePatch("current=100\n");
    ASSERT_EQ(unlink(c.remove), 0) << c.what;
    LogCapture log;
    EXPECT_EQ(updt::BiosUpgradeFor("x86_64", c.release), -1) << c.what;
    EXPECT_TRUE(HasLine(log, c.logged)) << c.what << AllLines(log);
    // Each failure comes before any flash call.
    EXPECT_EQ(ReadFile("afulnx.state"), "") << c.what;
  }
  // The utility gives no identifier line at all (it refuses to run without "/dev/mem").
  MakePatch("current=100\n");
  // Removed after MakePatch, so only the utility's run is affected.
  ASSERT_EQ(unlink("/dev/mem"), 0);
  LogCapture log;
  EXPECT_EQ(updt::BiosUpgradeFor("x86_64", "5.15.0"), -1);
  EXPECT_TRUE(HasLine(log, R"(bios:* failed to get old BIOS version, last message from )"
                           R"(afulnx_64: )"))
      << AllLines(log);
}

TEST(Bios, ModuleAndUtilityByKernel) {
  HMX_RUN_IN_SANDBOX();
  ASSERT_EQ(mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) == 0 || errno == EEXIST, true);
  struct Case {
    const char *machine;
    const char *release;
    const char *module;
  } cases[] = {
      {"x86_64", "2.6.32.12", "amifldrv_mod64_2_6_32.o"},
      {"x86_64", "3.2.110", "amifldrv_mod64_3_2_11.o"},
      {"x86_64", "3.2.11-2.6.32", "amifldrv_mod64_2_6_32.o"},
      {"x86_64", "5.15.0", "amifldrv_mod64.o"},
      {"i686", "2.6.32", "amifldrv_mod32.o"},
  };
  for (const auto &c : cases) {
    MakePatch("current=200\n");
    if (std::string(c.machine) != "x86_64") {
      // Shows that the i686 path runs without the 64-bit utility.
      ASSERT_EQ(unlink("afulnx_64"), 0);
    }
    LogCapture log;
    EXPECT_EQ(updt::BiosUpgradeFor(c.machine, c.release), 0) << c.release << AllLines(log);
    EXPECT_EQ(LinkTarget("amifldrv_mod.o"), c.module) << c.release;
    if (std::string(c.machine) == "x86_64") {
      EXPECT_TRUE(HasLine(log, std::string(R"(bios:* Kernel Version: )") + c.release + "\n"));
    } else {
      // A non-x86_64 machine logs nothing, not even the kernel version.
      EXPECT_TRUE(log.Lines().empty());
    }
  }
  // The system's own module: the generic 64-bit module becomes a link to it.
  ASSERT_EQ(Sh("mkdir -p /lib/modules && echo system module > /lib/modules/amifldrv_mod.o"), 0);
  MakePatch("current=200\n");
  ASSERT_EQ(unlink("amifldrv_mod64.o"), 0);
  EXPECT_EQ(updt::BiosUpgradeFor("x86_64", "5.15.0"), 0);
  // Both links are read and followed; reading amifldrv_mod.o reaches the system module's contents
  // through two links.
  EXPECT_EQ(LinkTarget("amifldrv_mod64.o"), "/lib/modules/amifldrv_mod.o");
  EXPECT_EQ(LinkTarget("amifldrv_mod.o"), "amifldrv_mod64.o");
  EXPECT_EQ(ReadFile("amifldrv_mod.o"), "system module\n");
}

}  // namespace
