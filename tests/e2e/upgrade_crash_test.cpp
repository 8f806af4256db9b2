// Upgrades cut short, on an appliance whose boot partition holds an older release's images and
// the checksum list that release's own upgrade installed.
//
// 1. The updater is killed with SIGKILL right after each progress record of a successful run, the
//    appliance is "rebooted", and the same patch is run again. The second run must complete with
//    exactly the new images on the boot partition; what the killed run left behind is checked
//    (the backup folder) and printed for the record. The kill comes from a library preloaded into
//    the updater (progress_kill_preload.cpp): it kills the process as soon as the chosen record
//    has reached the progress file, so every step is hit exactly, however fast the run.
// 2. A crash in the middle of copying one image (install or backup), the updater and the copying
//    program dying together: boot_fault_preload.cpp cuts the copy after half of its bytes. After
//    the reboot, a rerun whose verification fails must leave exactly the old images (its rollback
//    may only put back whole copies), and a rerun that succeeds exactly the new ones.
// 3. A link planted in /tmp in the instant between the removal of the checksum collection file
//    and its creation; and the images flushed to the disk before the partition is unmounted
//    (after the install and after a rollback), shown by a trace of writes, fsyncs and unmounts.
//
// The reboot: processes the killed run left (a decompression child) are killed, the boot
// partition that it may have left mounted at "/tmp/bootmnt" is unmounted and its files in /tmp
// (the progress record, the collected checksum lines) are removed. The boot semaphore needs
// nothing: the updater takes it with SEM_UNDO, so the kernel gave it back when the process died
// (a rerun on a still-held semaphore would wait for ever; the rerun's end proves it was free).
// The BIOS stand-in keeps its flashed identifier in /etc, as a flash chip keeps it across
// reboots.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"
#include "updater/boot_media.h"
#include "upgrade_fixture.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

const std::string kBin = hmx::test::kBinDir;
const std::string kBiosFixture = hmx::test::kBiosFixture;
const std::string kKillLib = HMX_PROGRESS_KILL_LIB;
const std::string kFaultLib = HMX_BOOT_FAULT_LIB;
const std::string kNewFilesRecord = kBootNewFilesRecord;

// Bytes that look like a compressed image, the same in every run.
std::string ImageBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) c = static_cast<char>(gen() & 0xff);
  return bytes;
}

// A data line of "checksum.zova" for the file at `path` (sampled at its start).
std::string ChecksumLine(const std::string &path, const std::string &name) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  const int64_t field = st.st_size;
  updt::ChecksumFacts facts;
  EXPECT_EQ(updt::ChecksumFactsGet(path.c_str(), field, &facts), 0) << path;
  return std::string(facts.cksum) + " " + facts.cksumSize + " " + name + " " +
         std::to_string(field) + " " + std::to_string(facts.byteSum) + "\n";
}

// The running system with the checksum list of its release; returns the files of its boot
// partition.
Files RunningSystemWithChecksums(Sandbox &sb) {
  hmx::test::SystemAndPatchVersions(sb);
  Files old = {{"zImage", ImageBytes(256 * 1024, 1)},
               {"rd.gz", ImageBytes(160 * 1024, 2)},
               {"grub_cksum.zova", "old sums\n"}};
  std::string list;
  for (const auto &[name, contents] : old) {
    sb.BootFile(name, contents);
    list += ChecksumLine(sb.BootPath(name), name);
  }
  sb.BootFile(kBootChecksumFile, list);
  old[kBootChecksumFile] = list;
  return old;
}

// Builds the patch in $P (with the BIOS stand-in, whose installed BIOS is older than the
// patch's).
const std::string kBuildPatch =
    "B=" + kBin +
    "\nP=/volume1/upd@te\n"
    "set -e\n"
    "mkdir -p /root/in/src/etc /root/peek && echo 4.2 > /root/in/src/etc/release\n"
    "head -c 2000000 /dev/urandom > /root/in/src/blob\n"
    "tar -C /root/in/src -cf - . | xz -1 > /root/in/hda1.tgz\n"
    "head -c 300000 /dev/urandom > /root/in/zImage; head -c 200000 /dev/urandom > /root/in/rd.gz\n"
    "printf 'new sums\\n' > /root/in/grub\n"
    "$B/hmx-patch build --out \"$P\" --version /patch-src/VERSION "
    "--image zImage=/root/in/zImage --image rd.gz=/root/in/rd.gz "
    "--image grub_cksum.zova=/root/in/grub --hda1 /root/in/hda1.tgz --bios " +
    kBiosFixture +
    " >/dev/null\n"
    "printf 'state=/etc/afulnx.state\\n' > \"$P/afulnx.conf\"\n"
    // Staging looks at the decompression at once and then once a second, writing a record while
    // it runs. This archive is so small that on a busy machine xz could end before that first
    // look, which a real archive never does: the appliance's xz waits a moment before it starts.
    "[ -e /usr/bin/xz.real ] || { cp /usr/bin/xz /usr/bin/xz.real && "
    "printf '#!/bin/sh\\nsleep 0.3\\nexec /usr/bin/xz.real \"$@\"\\n' > /usr/bin/xz.slow && "
    "chmod 755 /usr/bin/xz.slow && mv /usr/bin/xz.slow /usr/bin/xz; }\n"
    "set +e\n";

// The updater with the fault library: it follows /etc/hmx-fault.conf, written before.
const std::string kFaultyRun = "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + kFaultLib +
                               " \"$P/updater\"\necho $? > /root/faulty.status\n"
                               "rm -f /etc/ld.so.preload /etc/hmx-fault.conf\n";

// What the crash left behind, noted under /root/killed.*.
const std::string kLeftBehind =
    "cp /tmp/update.progress /root/killed.progress 2>/dev/null\n"
    "if mountpoint -q /tmp/bootmnt; then echo yes; else echo no; fi > /root/killed.mounted\n"
    "[ -d \"/volume1/zovab@ckup\" ] && cp -a \"/volume1/zovab@ckup\" /root/killed.backup\n"
    "ls /volume1 > /root/killed.volume\n"
    "if mountpoint -q /tmp/bootmnt; then cp -a /tmp/bootmnt /root/killed.boot\n"
    "else mount -o ro /dev/zovaboot2 /root/peek && cp -a /root/peek /root/killed.boot && "
    "umount /root/peek; fi\n";

// The reboot: what the killed run started (the decompression child) ends with it, its mount
// goes, and so do its files in /tmp. Orphans are adopted by the appliance's init.
const std::string kReboot =
    "for pid in $(ps -eo pid=,ppid= | awk -v me=$$ '$2 == 1 && $1 != me {print $1}'); do\n"
    "  echo \"$(cat /proc/$pid/cmdline 2>/dev/null | tr '\\0' ' ')\" >> /root/killed.orphans\n"
    "  kill -KILL $pid 2>/dev/null\n"
    "done\n"
    "umount /tmp/bootmnt 2>/dev/null\n"
    "rm -rf /tmp/update.progress /tmp/checksum.zova.tmp /tmp/bootmnt\n";

const std::string kCheckAfterRerun =
    "tar -tf /volume1/ZovaUpgrade.tar > /dev/null; echo $? > /root/tar.status\n"
    "e2fsck -fn /dev/zovaboot2 > /root/fsck.out 2>&1; echo $? > /root/fsck.status\n";

// Runs the updater with the record library (kill at record `killAt`, 0: never), notes what the
// run left, reboots and, when `rerun`, runs the patch again.
SandboxRun RunKilled(const Sandbox &sb, int killAt, bool rerun,
                     const std::string &beforeRerun = "") {
  std::string script = kBuildPatch +
                       "HMX_RECORD_LOG=/root/records HMX_KILL_AT_RECORD=" + std::to_string(killAt) +
                       " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + kKillLib +
                       " \"$P/updater\"\n"
                       "echo $? > /root/killed.status\n" +
                       kLeftBehind + kReboot;
  if (rerun) script += beforeRerun + "\n\"$P/updater\"\necho $? > /root/rerun.status\n";
  script += kCheckAfterRerun;
  return sb.Shell(script);
}

// A crash in the middle of writing `cutPath`; after the reboot a rerun whose verification fails
// (its results under /root/bad.*), then, from the state the crash left, a rerun that succeeds.
SandboxRun RunCut(const Sandbox &sb, const std::string &cutPath) {
  return sb.Shell(
      kBuildPatch + "printf 'cut %s\\n' '" + cutPath + "' > /etc/hmx-fault.conf\n" + kFaultyRun +
      kLeftBehind + kReboot +
      // The state the crash left, to come back to after the first rerun.
      "dd if=/dev/zovaboot2 of=/root/boot.snap bs=1M status=none\n"
      "[ -d \"/volume1/zovab@ckup\" ] && cp -a \"/volume1/zovab@ckup\" /root/backup.snap\n"
      "cp \"$P/checksum.zova\" /root/good.list\n"
      // The patch's line for the ramdisk names a wrong byte sum: the verification fails.
      "sed -i '/ rd.gz /s/ [0-9]*$/ 1/' \"$P/checksum.zova\"\n"
      "\"$P/updater\"\necho $? > /root/bad.status\n"
      "cp /tmp/update.progress /root/bad.progress\n"
      "[ -d \"/volume1/zovab@ckup\" ] && echo yes > /root/bad.backup-left\n"
      "mount -o ro /dev/zovaboot2 /root/peek && cp -a /root/peek /root/bad.boot && "
      "umount /root/peek\n"
      "e2fsck -fn /dev/zovaboot2 > /root/bad.fsck.out 2>&1; echo $? > /root/bad.fsck.status\n"
      // Back to what the crash left; the rerun that succeeds.
      "dd if=/root/boot.snap of=/dev/zovaboot2 bs=1M conv=fsync status=none\n"
      "rm -rf \"/volume1/zovab@ckup\"\n"
      "[ -d /root/backup.snap ] && cp -a /root/backup.snap \"/volume1/zovab@ckup\"\n"
      "cp /root/good.list \"$P/checksum.zova\"\n"
      "rm -rf /tmp/update.progress /tmp/checksum.zova.tmp\n"
      "\"$P/updater\"\necho $? > /root/rerun.status\n" +
      kCheckAfterRerun);
}

using hmx::test::SplitLines;

using hmx::test::ReadFile;

// The regular files of a directory, name -> contents (none when the directory is absent).
Files DirFiles(const std::string &dir) {
  Files files;
  if (!fs::is_directory(dir)) return files;
  for (const auto &entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  }
  return files;
}

// The image copies of a backup folder, without its record of new files.
Files BackupImages(const std::string &dir) {
  Files files = DirFiles(dir);
  files.erase(kNewFilesRecord);
  return files;
}

Lines Names(const Files &files) {
  Lines names;
  for (const auto &entry : files) names.push_back(entry.first);
  return names;
}

// True when `part` is a proper beginning of `whole`: a copy cut short.
bool CutShort(const std::string &part, const std::string &whole) {
  return part.size() < whole.size() && whole.compare(0, part.size(), part) == 0;
}

// A copy cut in its middle: a proper beginning of `whole`, and not empty.
::testing::AssertionResult CutInTheMiddle(const std::string &part, const std::string &whole) {
  if (!part.empty() && CutShort(part, whole)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << part.size() << " bytes are not a part of the " << whole.size() << " being copied";
}

// The records of a successful run whose BIOS is flashed (the staging writes its own "C:0").
const Lines kRecords = {"A:0",  "A:10", "A:100", "P:0", "P:10", "P:30", "P:40",  "P:60", "P:70",
                        "P:80", "P:90", "P:100", "C:0", "C:0",  "C:70", "C:100", "R:0"};

// The files a completed run leaves on the boot partition.
const Lines kNewNames = {"VERSION", "checksum.zova", "grub_cksum.zova", "hda1.tgz",
                         "rd.gz",   "updater",       "zImage"};

class UpgradeCrash : public hmx::test::UpgradeTest {
 protected:
  void SetUp() override {
    hmx::test::UpgradeTest::SetUp();
    if (IsSkipped()) return;
    old_ = RunningSystemWithChecksums(sb_);
  }

  // Short text for a set of files: small text files by their text, others by their size; each
  // with what it is (the old file, the patch's, a part of one of them).
  std::string Describe(const Files &files, const SandboxRun &run) const {
    const std::string patchList = run.VolumeFile("volume1", "upd@te/checksum.zova");
    std::string text;
    for (const auto &[name, contents] : files) {
      const std::string patch = run.VolumeFile("volume1", "upd@te/" + name);
      auto old = old_.find(name);
      const bool isOld = old != old_.end() && contents == old->second;
      std::string what;
      if (isOld) {
        what = "old";
      } else if (name == kBootChecksumFile) {
        // The partition's list holds the patch's lines of the installed files.
        const Lines lines = SplitLines(contents);
        bool whole = !contents.empty() && contents.back() == '\n';
        for (const auto &line : lines)
          whole = whole && patchList.find(line + "\n") != std::string::npos;
        what = whole ? std::to_string(lines.size()) + " of the patch's lines"
                     : "a part of the patch's lines";
      } else if (contents == patch) {
        what = "new";
      } else if (old != old_.end() && CutShort(contents, old->second)) {
        what = "part of the old";
      } else if (CutShort(contents, patch)) {
        what = "part of the new";
      }
      text += " " + name + "=";
      if (contents.size() <= 40 && contents.find('\0') == std::string::npos &&
          name != kBootChecksumFile) {
        std::string shown = contents;
        while (!shown.empty() && shown.back() == '\n') shown.pop_back();
        std::replace(shown.begin(), shown.end(), '\n', ',');
        text += "\"" + shown + "\"";
        if (!what.empty()) text += " (" + what + ")";
      } else {
        text += "(" + std::to_string(contents.size()) + " bytes" + (what.empty() ? "" : ", ") +
                what + ")";
      }
    }
    return text.empty() ? std::string(" (none)") : text;
  }

  // The files of a folder are exactly `expected` (told briefly when not).
  void ExpectFiles(const Files &actual, const Files &expected, const SandboxRun &run,
                   const std::string &what) const {
    if (actual == expected) return;
    ADD_FAILURE() << what << ":" << Describe(actual, run)
                  << "\n  expected:" << Describe(expected, run);
  }

  // What a crash left behind, for the record.
  std::string Summary(const SandboxRun &run) const {
    std::string line = "progress file \"" + run.RootFile("/root/killed.progress") + "\"";
    line +=
        ", boot partition left mounted: " + SplitLines(run.RootFile("/root/killed.mounted")).at(0);
    line += "\n      backup folder:" + Describe(DirFiles(run.RootPath("/root/killed.backup")), run);
    line += "\n      boot partition:" + Describe(DirFiles(run.RootPath("/root/killed.boot")), run);
    if (run.RootHas("/root/killed.orphans"))
      line += "\n      processes left running: " + run.RootFile("/root/killed.orphans");
    line += "\n      volume1:";
    for (const auto &name : SplitLines(run.RootFile("/root/killed.volume"))) line += " " + name;
    return line;
  }

  // A rerun that ended R:0 with exactly the patch's images and its checksum lines.
  void ExpectNewImages(const SandboxRun &run) const {
    EXPECT_EQ(run.RootFile("/root/rerun.status"), "0\n") << run.output;
    EXPECT_EQ(run.RootFile("/tmp/update.progress").substr(0, 4), "R:0:");
    Files after = DirFiles(run.BootPath(""));
    EXPECT_EQ(Names(after), kNewNames);
    for (const auto &[name, contents] : after) {
      if (name == kBootChecksumFile) continue;
      EXPECT_TRUE(contents == run.VolumeFile("volume1", "upd@te/" + name)) << name;
    }
    // The partition's checksum lines are the patch's, one per installed file.
    const Lines sums = SplitLines(after[kBootChecksumFile]);
    const std::string patchSums = run.VolumeFile("volume1", "upd@te/checksum.zova");
    EXPECT_EQ(sums.size(), kNewNames.size() - 1);
    for (const auto &line : sums) EXPECT_NE(patchSums.find(line + "\n"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "zovab@ckup")));
    EXPECT_EQ(run.RootFile("/root/tar.status"), "0\n") << "the staged archive lists";
    EXPECT_EQ(run.RootFile("/root/fsck.status"), "0\n") << run.RootFile("/root/fsck.out");
  }

  Sandbox sb_;
  Files old_;
};

TEST_F(UpgradeCrash, EveryRecordOfASuccessfulRun) {
  SandboxRun whole = RunKilled(sb_, 0, false);
  ASSERT_EQ(whole.RootFile("/root/killed.status"), "0\n") << whole.output;
  // The progress file's last record is written twice (completion, then the run's end).
  Lines records = SplitLines(whole.RootFile("/root/records"));
  ASSERT_EQ(records.size(), kRecords.size() + 1) << whole.RootFile("/root/records");
  EXPECT_EQ(Lines(records.begin(), records.end() - 1), kRecords);
  ASSERT_EQ(Names(DirFiles(whole.BootPath(""))), kNewNames);

  std::ostringstream report;
  bool backupTaken = false;
  for (size_t i = 0; i + 1 < kRecords.size(); ++i) {
    const std::string &record = kRecords[i];
    SCOPED_TRACE("killed at " + record + " (record " + std::to_string(i + 1) + ")");
    backupTaken = backupTaken || record == "P:40";
    SandboxRun run = RunKilled(sb_, static_cast<int>(i + 1), true);
    ASSERT_EQ(run.RootFile("/root/killed.status"), "137\n") << run.output;
    EXPECT_EQ(SplitLines(run.RootFile("/root/records")).at(i), record);

    if (backupTaken) {
      ExpectFiles(BackupImages(run.RootPath("/root/killed.backup")), old_, run, "backup folder");
    }
    // Each image on the partition is the old one or the patch's, whole.
    for (const auto &[name, contents] : DirFiles(run.RootPath("/root/killed.boot"))) {
      if (old_.count(name) == 0 || name == kBootChecksumFile) continue;
      EXPECT_TRUE(contents == old_.at(name) ||
                  contents == run.VolumeFile("volume1", "upd@te/" + name))
          << name;
    }
    // The run again after the reboot: exactly the patch's images.
    ExpectNewImages(run);
    report << "  kill at " << record << ": " << Summary(run) << "\n";
  }
  std::cout << "What a kill leaves behind:\n" << report.str();
}

// A run killed after its install has put the new images on the partition; after the reboot the
// same patch runs again and fails at the BIOS flash. Its rollback must put back the images the
// system had before the upgrade began, which only the killed run's backup folder still holds,
// and remove the files that were new with the patch.
TEST_F(UpgradeCrash, RollbackOfARerunAfterAKillPastTheInstall) {
  const int p60 =
      static_cast<int>(std::find(kRecords.begin(), kRecords.end(), "P:60") - kRecords.begin()) + 1;
  SandboxRun run = RunKilled(sb_, p60, true,
                             "printf 'state=/etc/afulnx.state\\nflash_failures=always\\n' > "
                             "\"$P/afulnx.conf\"");
  ASSERT_EQ(run.RootFile("/root/killed.status"), "137\n") << run.output;
  ExpectFiles(BackupImages(run.RootPath("/root/killed.backup")), old_, run, "backup folder");
  EXPECT_EQ(run.RootFile("/root/rerun.status"), "21\n") << run.output;
  ExpectFiles(DirFiles(run.BootPath("")), old_, run, "boot partition after the rollback");
  EXPECT_EQ(run.RootFile("/root/fsck.status"), "0\n") << run.RootFile("/root/fsck.out");
}

// A crash in the middle of one copy.
struct CutCase {
  const char *name;       // test name
  const char *path;       // the file whose copy is cut short
  const char *rerunNote;  // what the reruns' backup logs about that file, or null
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.path; }

class UpgradeCutShort : public UpgradeCrash, public ::testing::WithParamInterface<CutCase> {};

TEST_P(UpgradeCutShort, RollbackLeavesTheOldImagesAndARerunTheNewOnes) {
  const CutCase &c = GetParam();
  const std::string path = c.path;
  const std::string name = path.substr(path.rfind('/') + 1);
  const bool inBackup = path.rfind("/volume1/", 0) == 0;
  SandboxRun run = RunCut(sb_, path);
  ASSERT_EQ(run.RootFile("/root/faulty.status"), "137\n") << run.output;

  // What the crash left: the file it was writing is a part of the file being copied.
  const Files backup = DirFiles(run.RootPath("/root/killed.backup"));
  const Files boot = DirFiles(run.RootPath("/root/killed.boot"));
  if (inBackup) {
    ASSERT_EQ(backup.count(name), 1u);
    EXPECT_TRUE(CutInTheMiddle(backup.at(name), old_.at(name)));
    ExpectFiles(boot, old_, run, "boot partition after the crash");
    EXPECT_EQ(backup.count(kNewFilesRecord), 0u) << "the backup did not run to its end";
  } else {
    ExpectFiles(BackupImages(run.RootPath("/root/killed.backup")), old_, run,
                "backup folder after the crash");
    EXPECT_EQ(backup.at(kNewFilesRecord), "hda1.tgz\nupdater\nVERSION\n");
    const std::string whole = name == kBootChecksumFile
                                  ? run.BootFile(kBootChecksumFile)  // the list the rerun wrote
                                  : run.VolumeFile("volume1", "upd@te/" + name);
    ASSERT_EQ(boot.count(name), 1u);
    EXPECT_TRUE(CutInTheMiddle(boot.at(name), whole));
  }
  if (c.rerunNote != nullptr) {
    EXPECT_TRUE(run.SyslogHas(c.rerunNote)) << c.rerunNote;
  }

  // The rerun whose verification fails: its rollback leaves exactly the old images.
  EXPECT_EQ(run.RootFile("/root/bad.status"), "21\n") << run.output;
  EXPECT_EQ(run.RootFile("/root/bad.progress").substr(0, 6), "P:-21:");
  ExpectFiles(DirFiles(run.RootPath("/root/bad.boot")), old_, run,
              "boot partition after the rollback");
  EXPECT_FALSE(run.RootHas("/root/bad.backup-left"));
  EXPECT_EQ(run.RootFile("/root/bad.fsck.status"), "0\n") << run.RootFile("/root/bad.fsck.out");

  // From the same state, the rerun that succeeds: exactly the new images.
  ExpectNewImages(run);
  std::cout << "What a crash in the copy of " << path << " leaves behind:\n  " << Summary(run)
            << "\n";
}

const char kDamagedNote[] = "on the boot partition is neither consistent nor the patch's";

INSTANTIATE_TEST_SUITE_P(
    Copies, UpgradeCutShort,
    ::testing::Values(CutCase{"install_zImage", "/tmp/bootmnt/zImage", kDamagedNote},
                      CutCase{"install_rd_gz", "/tmp/bootmnt/rd.gz", kDamagedNote},
                      CutCase{"install_grub_cksum", "/tmp/bootmnt/grub_cksum.zova", kDamagedNote},
                      CutCase{"install_hda1", "/tmp/bootmnt/hda1.tgz",
                              "hda1.tgz is new with the patch, installed by an earlier run"},
                      CutCase{"install_updater", "/tmp/bootmnt/updater",
                              "updater is new with the patch, installed by an earlier run"},
                      CutCase{"install_VERSION", "/tmp/bootmnt/VERSION",
                              "VERSION is new with the patch, installed by an earlier run"},
                      CutCase{"install_checksum", "/tmp/bootmnt/checksum.zova",
                              "checksum.zova is already installed, keep its backup"},
                      CutCase{"backup_zImage", "/volume1/zovab@ckup/zImage", nullptr},
                      CutCase{"backup_rd_gz", "/volume1/zovab@ckup/rd.gz", nullptr},
                      CutCase{"backup_grub_cksum", "/volume1/zovab@ckup/grub_cksum.zova", nullptr},
                      CutCase{"backup_checksum", "/volume1/zovab@ckup/checksum.zova", nullptr}),
    [](const ::testing::TestParamInfo<CutCase> &param) { return std::string(param.param.name); });

// Another user of /tmp plants a link under root's fixed names: the progress file before the run,
// and the checksum collection file in the instant after its removal. Nothing is written through
// either; the install refuses the planted name and the old images are put back.
TEST_F(UpgradeCrash, LinksPlantedInTmpAreNotWrittenThrough) {
  SandboxRun run =
      sb_.Shell(kBuildPatch +
                "printf 'secret=1\\n' > /etc/victim-a; printf 'secret=2\\n' > /etc/victim-b\n"
                "ln -s /etc/victim-a /tmp/update.progress\n"
                "printf 'plant /tmp/checksum.zova.tmp /etc/victim-b\\n' > /etc/hmx-fault.conf\n" +
                kFaultyRun);
  EXPECT_EQ(run.RootFile("/root/faulty.status"), "16\n") << run.output;
  EXPECT_EQ(run.RootFile("/etc/victim-a"), "secret=1\n");
  EXPECT_EQ(run.RootFile("/etc/victim-b"), "secret=2\n");
  EXPECT_TRUE(run.SyslogHas("/tmp/update.progress is a symbolic link, not written"));
  EXPECT_TRUE(run.SyslogHas("fail to create /tmp/checksum.zova.tmp [File exists]"));
  EXPECT_TRUE(run.SyslogHas("failed to install images"));
  ExpectFiles(DirFiles(run.BootPath("")), old_, run, "boot partition");
}

// Events of a trace, one "EVENT PATH" a line (boot_fault_preload.cpp).
struct Event {
  std::string kind, path;
};

// Every file written on the boot partition, and its folder, is flushed after its last write and
// before the partition is unmounted. Returns how many unmounts followed writes.
int ExpectFlushedBeforeEachUnmount(const std::string &trace) {
  std::vector<Event> events;
  for (const auto &line : SplitLines(trace)) {
    size_t blank = line.find(' ');
    events.push_back(
        {line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1)});
  }
  const std::string dir = "/tmp/bootmnt";
  std::set<std::string> unflushed;  // written since their last fsync
  bool dirUnflushed = false;
  bool wrote = false;
  int sessions = 0;
  for (const Event &e : events) {
    if (e.kind == "write" || e.kind == "unlink") {
      if (e.kind == "write") unflushed.insert(e.path);
      dirUnflushed = true;
      wrote = true;
    } else if (e.kind == "fsync") {
      if (e.path == dir) {
        dirUnflushed = false;
      } else {
        unflushed.erase(e.path);
      }
    } else if (e.kind == "sync" || (e.kind == "syncfs" && e.path.rfind(dir, 0) == 0)) {
      unflushed.clear();
      dirUnflushed = false;
    } else if (e.kind == "umount" && e.path == dir) {
      for (const auto &path : unflushed) ADD_FAILURE() << path << " not flushed before the unmount";
      EXPECT_FALSE(dirUnflushed) << dir << " not flushed before the unmount";
      if (wrote) ++sessions;
      unflushed.clear();
      dirUnflushed = false;
      wrote = false;
    }
  }
  return sessions;
}

TEST_F(UpgradeCrash, ImagesAreOnTheDiskBeforeThePartitionIsUnmounted) {
  struct Case {
    const char *what;
    std::string tamper;
    std::string status;
    int unmountsAfterWrites;  // each unlock's writes: install, and the rollback's restore
  };
  const Case cases[] = {
      {"a successful run", "", "0\n", 1},
      {"a run rolled back", "sed -i '/ rd.gz /s/ [0-9]*$/ 1/' \"$P/checksum.zova\"\n", "21\n", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRun run =
        sb_.Shell(kBuildPatch + c.tamper + "printf 'trace /root/trace\\n' > /etc/hmx-fault.conf\n" +
                  kFaultyRun);
    EXPECT_EQ(run.RootFile("/root/faulty.status"), c.status) << run.output;
    const std::string trace = run.RootFile("/root/trace");
    EXPECT_EQ(ExpectFlushedBeforeEachUnmount(trace), c.unmountsAfterWrites) << trace;
    // Writes by cp and flushes by the updater were both seen.
    EXPECT_NE(trace.find("write /tmp/bootmnt/zImage\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("fsync /tmp/bootmnt/zImage\n"), std::string::npos) << trace;
  }
}

}  // namespace
