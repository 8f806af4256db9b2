// Upgrade runs that refuse, fail or take a less common path, each on its own appliance with a
// patch built by hmx-patch: the refusals of the analysis, a failed install, the BIOS flash
// (current, three tries, failure), a boot device that holds no ext2, a boot semaphore held by
// another process, and the boot-loader script.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
const std::string kBiosFixture = hmx::test::kBiosFixture;
using hmx::test::kUnique;
using hmx::test::Lines;
using hmx::test::ProgressRecord;
using hmx::test::RunningSystem;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using hmx::test::SplitLines;
using hmx::test::VersionFile;

const std::string kBin = hmx::test::kBinDir;
const std::string kRecordLib = HMX_PROGRESS_KILL_LIB;
constexpr char kMessageFile[] = "/tmp/update.message";

// How a scenario's patch is made and run. $P is the patch directory, $B the build's programs.
struct Patch {
  std::string kernel = "printf 'new kernel\\n'";  // writes the patch's zImage on stdout
  std::string tamper;                             // after the patch is built
  std::string before;                             // just before the updater starts
  std::string after;                              // after it ended
  bool records = false;                           // note every progress record in /root/records
  bool fsck = true;                               // e2fsck the boot partition at the end
};

SandboxRun RunUpgrade(const Sandbox &sb, const Patch &p = {}) {
  std::string script = "B=" + kBin +
                       "\nP=/volume1/upd@te\n"
                       "set -e\n"
                       "mkdir -p /root/in/src/etc && echo 4.2 > /root/in/src/etc/release\n"
                       "head -c 200000 /dev/urandom > /root/in/src/blob\n"
                       "tar -C /root/in/src -cf - . | xz -1 > /root/in/hda1.tgz\n" +
                       p.kernel +
                       " > /root/in/zImage\n"
                       "printf 'new rd\\n' > /root/in/rd.gz; printf 'new sums\\n' > /root/in/grub\n"
                       "$B/hmx-patch build --out \"$P\" --version /patch-src/VERSION "
                       "--image zImage=/root/in/zImage --image rd.gz=/root/in/rd.gz "
                       "--image grub_cksum.zova=/root/in/grub --hda1 /root/in/hda1.tgz --bios " +
                       kBiosFixture + " >/dev/null\n" + p.tamper + "\nset +e\n" + p.before + "\n";
  if (p.records)
    script += "HMX_RECORD_LOG=/root/records ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
              kRecordLib + " ";
  script += "$B/hmx-progress -- \"$P/updater\"\necho $? > /root/status\n" + p.after + "\n";
  if (p.fsck) script += "e2fsck -fn /dev/zovaboot2 > /root/fsck.out 2>&1; echo $? > /root/fsck\n";
  return sb.Shell(script);
}

int Status(const SandboxRun &run) { return std::stoi("0" + run.RootFile("/root/status")); }

std::string LastLogText(const SandboxRun &run) {
  Lines lines = SplitLines(run.RootFile("/var/log/zovaupdate.log"));
  if (lines.empty()) return "";
  return lines.back().substr(lines.back().find('\t') + 1);
}

// Names of the regular files in a directory.
Lines FileNames(const std::string &dir) {
  Lines names;
  if (!fs::is_directory(dir)) return names;
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const Lines kOldNames = {"grub_cksum.zova", "rd.gz", "zImage"};

// The boot partition holds exactly the old images.
void ExpectOldImages(const SandboxRun &run) {
  EXPECT_EQ(FileNames(run.BootPath("")), kOldNames);
  EXPECT_EQ(run.BootFile("zImage"), "old kernel\n");
  EXPECT_EQ(run.BootFile("rd.gz"), "old rd\n");
  EXPECT_EQ(run.BootFile("grub_cksum.zova"), "old sums\n");
}

void ExpectCleanBootPartition(const SandboxRun &run) {
  EXPECT_EQ(run.RootFile("/root/fsck"), "0\n") << run.RootFile("/root/fsck.out");
}

class UpgradeScenario : public hmx::test::UpgradeTest {};

// Each refusal of the analysis: its code and message key (as hmx-progress shows them), the
// message file's text where the check writes one, and nothing changed on the boot partition or
// the volume.
TEST_F(UpgradeScenario, RefusalsAtAnalysis) {
  const std::string unique = std::string("unique=\"") + kUnique + "\"\n";
  struct Case {
    const char *name;
    int code;
    const char *key;
    std::string sysVersion;
    std::string sysInfo;
    std::string tamper;
    std::string extramsg;  // "" when the check writes no message
  };
  const std::string defaultInfo = unique + "supportraid=\"yes\"\n";
  const std::string defaultVersion = VersionFile(4, 1, 3000, false);
  const Case cases[] = {
      {"SystemVersionWithoutBuildNumber", 6, "error_read_ver",
       unique + "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"0\"\n", defaultInfo, "", ""},
      {"PatchWithoutVersionFile", 7, "error_read_patch_ver", defaultVersion, defaultInfo,
       "rm \"$P/VERSION\"", ""},
      {"SystemWithoutModelIdentity", 8, "error_read_mod", defaultVersion, "supportraid=\"yes\"\n",
       "", ""},
      {"PatchWithoutModelIdentity", 9, "error_read_patch_mod", defaultVersion, defaultInfo,
       "sed -i '/^unique=/d' \"$P/VERSION\"", ""},
      {"PatchForAnotherModel", 12, "error_company", defaultVersion, defaultInfo,
       "sed -i 's/^unique=.*/unique=\"zova_x86_ds920\"/' \"$P/VERSION\"", ""},
      {"SystemMajorVersionOne", 13, "error_patch", VersionFile(1, 5, 3000, false), defaultInfo, "",
       ""},
      {"SystemPartitionTooSmall", 16, "error_bootmedia_space", defaultVersion, defaultInfo,
       "sed -i 's/^extractsize=.*/extractsize=\"99999999\"/' \"$P/VERSION\"",
       "System volume is insufficient to extract upgrade patch, please backup all files and "
       "restore to factory default."},
      {"NoVolumeWithRoom", 16, "error_bootmedia_space", defaultVersion, defaultInfo,
       "sed -i 's/^packageextractsize=.*/packageextractsize=\"4000000\"/' \"$P/VERSION\"",
       "Insufficient capacity for update. Please make sure the volume has at least 7813.00 MB "
       "available."},
      {"ReleaseBefore22", 20, "error_update_unknown", VersionFile(2, 0, 3000, false), defaultInfo,
       "", "Please upgrade to HMX 2.2 first."},
      {"ReleaseBefore40", 20, "error_update_unknown", VersionFile(3, 5, 3000, false), defaultInfo,
       "", "Please upgrade to HMX 4.0 first."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    RunningSystem(sb, c.sysVersion, c.sysInfo);
    Patch p;
    p.tamper = c.tamper;
    SandboxRun run = RunUpgrade(sb, p);
    EXPECT_EQ(Status(run), c.code) << run.output;
    EXPECT_EQ(ProgressRecord(run), "A:-" + std::to_string(c.code));
    EXPECT_NE(run.output.find("code " + std::to_string(c.code) + ": " + c.key), std::string::npos)
        << run.output;
    if (c.extramsg.empty()) {
      EXPECT_FALSE(run.RootHas(kMessageFile)) << run.RootFile(kMessageFile);
    } else {
      EXPECT_EQ(run.RootFile(kMessageFile), "extramsg=\"" + c.extramsg + "\"\n");
      EXPECT_NE(run.output.find(c.extramsg), std::string::npos) << run.output;
    }
    EXPECT_EQ(LastLogText(run),
              "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    ExpectOldImages(run);
    EXPECT_FALSE(run.SyslogHas("fail to unlock boot partition"));
    EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "zovab@ckup")));
    EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
    EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "ZovaUpgrade.tar.gz")));
    ExpectCleanBootPartition(run);
  }
}

// A kernel larger than the boot partition: the copy fails part-way, the old images are put
// back, and the backup folder stays on the volume.
TEST_F(UpgradeScenario, InstallFailureRestoresTheOldImagesAndKeepsTheBackup) {
  Sandbox sb;
  RunningSystem(sb);
  Patch p;
  p.kernel = "head -c 80000000 /dev/urandom";
  SandboxRun run = RunUpgrade(sb, p);
  EXPECT_EQ(Status(run), 16) << run.output;
  EXPECT_EQ(ProgressRecord(run), "P:-16");
  EXPECT_TRUE(run.SyslogHas("fail to install patch."));
  EXPECT_TRUE(run.SyslogHas("failed to install images"));
  EXPECT_EQ(LastLogText(run), "Failed to accomplish the update! (errno = 16)");
  ExpectOldImages(run);
  // The copies, and the record of the patch files the partition did not have.
  EXPECT_EQ(FileNames(run.VolumePath("volume1", "zovab@ckup")),
            (Lines{".new-files", "grub_cksum.zova", "rd.gz", "zImage"}));
  EXPECT_EQ(run.VolumeFile("volume1", "zovab@ckup/.new-files"),
            "hda1.tgz\nupdater\nVERSION\nchecksum.zova\n");
  EXPECT_EQ(run.VolumeFile("volume1", "zovab@ckup/zImage"), "old kernel\n");
  EXPECT_EQ(run.VolumeFile("volume1", "zovab@ckup/rd.gz"), "old rd\n");
  EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
  ExpectCleanBootPartition(run);
}

// The BIOS stand-in ("afulnx.conf" beside it sets the installed identifier and how many flash
// calls fail; the patch's image has identifier 200).
TEST_F(UpgradeScenario, BiosAlreadyCurrentIsNotFlashed) {
  Sandbox sb;
  RunningSystem(sb);
  Patch p;
  p.tamper = "printf 'current=200\\n' > \"$P/afulnx.conf\"";
  p.records = true;
  SandboxRun run = RunUpgrade(sb, p);
  EXPECT_EQ(Status(run), 0) << run.output;
  EXPECT_EQ(ProgressRecord(run), "R:0");
  Lines records = SplitLines(run.RootFile("/root/records"));
  EXPECT_NE(std::find(records.begin(), records.end(), "P:80"), records.end());
  EXPECT_EQ(std::find(records.begin(), records.end(), "P:90"), records.end());
  EXPECT_FALSE(run.SyslogHas("BIOS upgrade finished!"));
  EXPECT_FALSE(run.RootHas("/tmp/afulnx.state")) << "no flash call was made";
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  ExpectCleanBootPartition(run);
}

TEST_F(UpgradeScenario, BiosFlashThatSucceedsAtTheThirdTry) {
  Sandbox sb;
  RunningSystem(sb);
  Patch p;
  p.tamper = "printf 'flash_failures=2\\n' > \"$P/afulnx.conf\"";
  p.records = true;
  SandboxRun run = RunUpgrade(sb, p);
  EXPECT_EQ(Status(run), 0) << run.output;
  EXPECT_EQ(ProgressRecord(run), "R:0");
  Lines records = SplitLines(run.RootFile("/root/records"));
  EXPECT_NE(std::find(records.begin(), records.end(), "P:90"), records.end());
  EXPECT_TRUE(run.SyslogHas("BIOS upgrade finished!"));
  EXPECT_EQ(run.RootFile("/tmp/afulnx.state"), "installed=200\nfailed=2\n");
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "zovab@ckup")));
  ExpectCleanBootPartition(run);
}

TEST_F(UpgradeScenario, FailedBiosFlashRollsBack) {
  Sandbox sb;
  RunningSystem(sb);
  Patch p;
  p.tamper = "printf 'flash_failures=always\\n' > \"$P/afulnx.conf\"";
  SandboxRun run = RunUpgrade(sb, p);
  EXPECT_EQ(Status(run), 21) << run.output;
  EXPECT_EQ(ProgressRecord(run), "P:-21");
  EXPECT_EQ(run.RootFile("/tmp/afulnx.state"), "installed=100\nfailed=3\n") << "three tries";
  EXPECT_TRUE(run.SyslogHas("fail execute afulnx_64 bios.ROM"));
  EXPECT_TRUE(run.SyslogHas("fail to upgrade BIOS"));
  EXPECT_EQ(LastLogText(run), "Failed to accomplish the update! (errno = 21)");
  ExpectOldImages(run);
  EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "zovab@ckup")));
  EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "ZovaUpgrade.tar")));
  ExpectCleanBootPartition(run);
}

// A boot device without a file system: ext2 refuses it, the vfat attempt follows (and fails
// with ENODEV on a kernel without vfat: the errno in the message is the last attempt's).
TEST_F(UpgradeScenario, BootDeviceThatExt2CannotMount) {
  std::ostringstream fsList;
  fsList << std::ifstream("/proc/filesystems").rdbuf();
  if (fsList.str().find("vfat") != std::string::npos)
    GTEST_SKIP() << "this kernel has vfat: the attempt would not fail";
  Sandbox sb;
  sb.RootFile("/etc.defaults/VERSION", VersionFile(4, 1, 3000, false));
  sb.RootFile("/etc.defaults/zovainfo.conf",
              std::string("unique=\"") + kUnique + "\"\nsupportraid=\"yes\"\n");
  sb.RootFile("/patch-src/VERSION", VersionFile(4, 2, 3100, true));
  sb.Md0Size(256);
  sb.BootRaw();
  Patch p;
  p.fsck = false;
  SandboxRun run = RunUpgrade(sb, p);
  EXPECT_EQ(Status(run), 21) << run.output;
  EXPECT_EQ(ProgressRecord(run), "P:-21");
  EXPECT_TRUE(run.SyslogHas("failed to mount boot device /dev/zovaboot2 /tmp/bootmnt (errno:19)"))
      << run.output;
  EXPECT_TRUE(run.SyslogHas("fail to unlock boot partition"));
  EXPECT_NE(run.output.find("code 21: error_update_unknown"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "zovab@ckup")));
}

// Another writer of boot media holds the semaphore: the updater waits at the unlock (its last
// record stays "P:0" while the semaphore is held), then goes on when it is given back.
TEST_F(UpgradeScenario, WaitsForTheBootSemaphoreHeldByAnotherProcess) {
  Sandbox sb;
  RunningSystem(sb);
  Patch p;
  p.before = R"(perl -e '
use IPC::SysV qw(IPC_CREAT IPC_EXCL SETVAL SEM_UNDO);
my $id = semget(0x09335808, 1, 0666 | IPC_CREAT | IPC_EXCL);
if (defined $id) { semctl($id, 0, SETVAL, 1) or die "setval: $!"; }
else { $id = semget(0x09335808, 1, 0666); defined $id or die "semget: $!"; }
semop($id, pack("s!3", 0, -1, SEM_UNDO)) or die "semop: $!";
open(my $f, ">", "/root/held") or die; close $f;
for (1 .. 1200) {
  if (open(my $r, "<", "/tmp/update.progress")) { my $t = <$r>; last if defined $t && $t =~ /^P:0:/; }
  select(undef, undef, undef, 0.05);
}
sleep 1;
system("cp /tmp/update.progress /root/progress-while-held");
semop($id, pack("s!3", 0, 1, SEM_UNDO)) or die "semop: $!";
' &
holder=$!
while [ ! -e /root/held ] && kill -0 $holder 2>/dev/null; do sleep 0.05; done)";
  p.after = "wait $holder; echo $? > /root/holder.status";
  SandboxRun run = RunUpgrade(sb, p);
  EXPECT_EQ(run.RootFile("/root/holder.status"), "0\n") << run.output;
  EXPECT_TRUE(run.RootHas("/root/held")) << run.output;
  // The file is never cut: the record is the text up to the second colon.
  EXPECT_EQ(run.RootFile("/root/progress-while-held").substr(0, 4), "P:0:");
  EXPECT_EQ(Status(run), 0) << run.output;
  EXPECT_EQ(ProgressRecord(run), "R:0");
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  ExpectCleanBootPartition(run);
}

// "uboot_do_upd.sh" in the patch runs with /bin/sh in the patch directory; its exit status is
// not examined. Without it the step is skipped with a log line.
TEST_F(UpgradeScenario, BootLoaderScript) {
  {
    SCOPED_TRACE("present");
    Sandbox sb;
    RunningSystem(sb);
    Patch p;
    p.tamper =
        "printf 'pwd > /root/uboot.cwd\\necho \"$0\" > /root/uboot.arg\\nexit 3\\n' > "
        "\"$P/uboot_do_upd.sh\"";
    SandboxRun run = RunUpgrade(sb, p);
    EXPECT_EQ(Status(run), 0) << run.output;
    EXPECT_EQ(ProgressRecord(run), "R:0");
    EXPECT_EQ(run.RootFile("/root/uboot.cwd"), "/volume1/upd@te\n");
    EXPECT_EQ(run.RootFile("/root/uboot.arg"), "uboot_do_upd.sh\n");
    EXPECT_FALSE(run.SyslogHas("Skip bootloader update"));
    EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  }
  {
    SCOPED_TRACE("absent");
    Sandbox sb;
    RunningSystem(sb);
    SandboxRun run = RunUpgrade(sb);
    EXPECT_EQ(Status(run), 0) << run.output;
    EXPECT_TRUE(run.SyslogHas("ZOVARedBootUpdCheckAndApply("));
    EXPECT_TRUE(run.SyslogHas("): Skip bootloader update, no uboot_do_upd.sh exists"));
    EXPECT_FALSE(run.RootHas("/root/uboot.cwd"));
  }
}

}  // namespace
