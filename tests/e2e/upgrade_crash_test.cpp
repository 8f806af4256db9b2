// An upgrade cut short: the updater is killed with SIGKILL right after each progress record of a
// successful run, the appliance is "rebooted", and the same patch is run again. The second run
// must complete with exactly the new images on the boot partition; what the killed run left
// behind is checked (the backup folder) and printed for the record.
//
// The kill comes from a library preloaded into the updater (progress_kill_preload.cpp): it
// kills the process as soon as the chosen record has reached the progress file, so every step is
// hit exactly, however fast the run. The reboot: processes the killed run left (a decompression
// child) are killed, the boot partition that it may have left mounted at "/tmp/bootmnt" is
// unmounted and its files in /tmp (the progress record, the collected checksum lines) are
// removed. The boot semaphore needs nothing: the
// updater takes it with SEM_UNDO, so the kernel gave it back when the process died (a rerun on
// a still-held semaphore would wait for ever; the rerun's end proves it was free). The BIOS
// stand-in keeps its flashed identifier in /etc, as a flash chip keeps it across reboots.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

const std::string kBin = HMX_BINARY_DIR "/bin";
const std::string kBiosFixture = HMX_SOURCE_DIR "/tests/fixtures/bios";
const std::string kKillLib = HMX_PROGRESS_KILL_LIB;
const std::string kUnique = "zova_x86_ds420";

std::string Version(int minor, int build, bool patch) {
  std::string v = "unique=\"" + kUnique + "\"\nmajorversion=\"4\"\nminorversion=\"" +
                  std::to_string(minor) + "\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                  std::to_string(build) + "\"\n";
  if (patch) v += "extractsize=\"2048\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n";
  return v;
}

const Files kOldImages = {
    {"zImage", "old kernel\n"}, {"rd.gz", "old rd\n"}, {"grub_cksum.zova", "old sums\n"}};

void RunningSystem(Sandbox &sb) {
  sb.RootFile("/etc.defaults/VERSION", Version(1, 3000, false));
  sb.RootFile("/etc.defaults/zovainfo.conf", "unique=\"" + kUnique + "\"\nsupportraid=\"yes\"\n");
  sb.RootFile("/patch-src/VERSION", Version(2, 3100, true));
  for (const auto &[name, text] : kOldImages) sb.BootFile(name, text);
  sb.Md0Size(256);
}

// Builds the patch (with the BIOS stand-in, whose installed BIOS is older than the patch's),
// runs the updater with the kill library (kill at record `killAt`, 0: never), notes what the
// run left, reboots and, when `rerun`, runs the patch again.
SandboxRun RunKilled(const Sandbox &sb, int killAt, bool rerun,
                     const std::string &beforeRerun = "") {
  std::string script =
      "B=" + kBin +
      "\nP=/volume1/upd@te\n"
      "set -e\n"
      "mkdir -p /root/in/src/etc /root/peek && echo 4.2 > /root/in/src/etc/release\n"
      "head -c 2000000 /dev/urandom > /root/in/src/blob\n"
      "tar -C /root/in/src -cf - . | xz -1 > /root/in/hda1.tgz\n"
      "printf 'new kernel\\n' > /root/in/zImage; printf 'new rd\\n' > /root/in/rd.gz\n"
      "printf 'new sums\\n' > /root/in/grub\n"
      "$B/hmx-patch build --out \"$P\" --version /patch-src/VERSION "
      "--image zImage=/root/in/zImage --image rd.gz=/root/in/rd.gz "
      "--image grub_cksum.zova=/root/in/grub --hda1 /root/in/hda1.tgz --bios " +
      kBiosFixture +
      " >/dev/null\n"
      "printf 'state=/etc/afulnx.state\\n' > \"$P/afulnx.conf\"\n"
      "set +e\n"
      "HMX_RECORD_LOG=/root/records HMX_KILL_AT_RECORD=" +
      std::to_string(killAt) + " ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + kKillLib +
      " \"$P/updater\"\n"
      "echo $? > /root/killed.status\n"
      // What the crash left behind.
      "cp /tmp/update.progress /root/killed.progress 2>/dev/null\n"
      "if mountpoint -q /tmp/bootmnt; then echo yes; else echo no; fi > /root/killed.mounted\n"
      "[ -d \"/volume1/zovab@ckup\" ] && cp -a \"/volume1/zovab@ckup\" /root/killed.backup\n"
      "ls /volume1 > /root/killed.volume\n"
      "if mountpoint -q /tmp/bootmnt; then cp -a /tmp/bootmnt /root/killed.boot\n"
      "else mount -o ro /dev/zovaboot2 /root/peek && cp -a /root/peek /root/killed.boot && "
      "umount /root/peek; fi\n"
      // The reboot: what the killed run started (the decompression child) ends with it, its
      // mount goes, and so do its files in /tmp. Orphans are adopted by the appliance's init.
      "for pid in $(ps -eo pid=,ppid= | awk -v me=$$ '$2 == 1 && $1 != me {print $1}'); do\n"
      "  echo \"$(cat /proc/$pid/cmdline 2>/dev/null | tr '\\0' ' ')\" >> /root/killed.orphans\n"
      "  kill -KILL $pid 2>/dev/null\n"
      "done\n"
      "umount /tmp/bootmnt 2>/dev/null\n"
      "rm -rf /tmp/update.progress /tmp/checksum.zova.tmp /tmp/bootmnt\n";
  if (rerun) {
    script += beforeRerun + "\n\"$P/updater\"\necho $? > /root/rerun.status\n";
    script += "tar -tf /volume1/ZovaUpgrade.tar > /dev/null; echo $? > /root/tar.status\n";
  }
  script += "e2fsck -fn /dev/zovaboot2 > /root/fsck.out 2>&1; echo $? > /root/fsck.status\n";
  return sb.Shell(script);
}

Lines SplitLines(const std::string &text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The regular files of a directory, name -> contents ("" when the directory is absent).
Files DirFiles(const std::string &dir) {
  Files files;
  if (!fs::is_directory(dir)) return files;
  for (const auto &entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().filename().string()] = ReadAll(entry.path().string());
  }
  return files;
}

// The records of a successful run whose BIOS is flashed (the staging writes its own "C:0").
const Lines kRecords = {"A:0",  "A:10", "A:100", "P:0", "P:10", "P:30", "P:40",  "P:60", "P:70",
                        "P:80", "P:90", "P:100", "C:0", "C:0",  "C:70", "C:100", "R:0"};

// Short text for a set of files: small text files by their first line, others by their size
// and whether they are the patch's file of that name.
std::string Describe(const Files &files, const SandboxRun &run) {
  std::string text;
  for (const auto &[name, contents] : files) {
    text += " " + name + "=";
    if (contents.size() <= 40) {
      text += contents.substr(0, contents.find('\n'));
    } else {
      bool fromPatch = contents == run.VolumeFile("volume1", "upd@te/" + name);
      text += "(" + std::to_string(contents.size()) + " bytes" + (fromPatch ? ", new)" : ")");
    }
  }
  return text.empty() ? std::string(" (none)") : text;
}

Lines Names(const Files &files) {
  Lines names;
  for (const auto &entry : files) names.push_back(entry.first);
  return names;
}

class UpgradeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  }
};

// What a kill left behind, for the record.
std::string Summary(const SandboxRun &run, const Files &backup, const Files &boot) {
  std::string line = "progress file \"" + run.RootFile("/root/killed.progress") + "\"";
  line +=
      ", boot partition left mounted: " + SplitLines(run.RootFile("/root/killed.mounted")).at(0);
  line += "\n      backup folder:" + Describe(backup, run);
  line += "\n      boot partition:" + Describe(boot, run);
  if (run.RootHas("/root/killed.orphans"))
    line += "\n      processes left running: " + run.RootFile("/root/killed.orphans");
  line += "\n      volume1:";
  for (const auto &name : SplitLines(run.RootFile("/root/killed.volume"))) line += " " + name;
  return line;
}

TEST_F(UpgradeCrash, EveryRecordOfASuccessfulRun) {
  Sandbox sb;
  RunningSystem(sb);
  SandboxRun whole = RunKilled(sb, 0, false);
  ASSERT_EQ(whole.RootFile("/root/killed.status"), "0\n") << whole.output;
  // The progress file's last record is written twice (completion, then the run's end).
  Lines records = SplitLines(whole.RootFile("/root/records"));
  ASSERT_EQ(records.size(), kRecords.size() + 1) << whole.RootFile("/root/records");
  EXPECT_EQ(Lines(records.begin(), records.end() - 1), kRecords);
  // The files a completed run leaves on the boot partition.
  const Lines newNames = Names(DirFiles(whole.BootPath("")));
  ASSERT_EQ(newNames, (Lines{"VERSION", "checksum.zova", "grub_cksum.zova", "hda1.tgz", "rd.gz",
                             "updater", "zImage"}));

  std::ostringstream report;
  bool backupTaken = false;
  for (size_t i = 0; i + 1 < kRecords.size(); ++i) {
    const std::string &record = kRecords[i];
    SCOPED_TRACE("killed at " + record + " (record " + std::to_string(i + 1) + ")");
    backupTaken = backupTaken || record == "P:40";
    SandboxRun run = RunKilled(sb, static_cast<int>(i + 1), true);
    ASSERT_EQ(run.RootFile("/root/killed.status"), "137\n") << run.output;
    EXPECT_EQ(SplitLines(run.RootFile("/root/records")).at(i), record);

    Files backup = DirFiles(run.RootPath("/root/killed.backup"));
    Files boot = DirFiles(run.RootPath("/root/killed.boot"));
    if (backupTaken) {
      EXPECT_EQ(backup, kOldImages);
    }
    // Each image on the partition is the old one or the patch's, whole.
    for (const auto &[name, contents] : boot) {
      if (kOldImages.count(name) == 0) continue;
      EXPECT_TRUE(contents == kOldImages.at(name) ||
                  contents == run.VolumeFile("volume1", "upd@te/" + name))
          << name << ": " << contents;
    }

    // The run again after the reboot: exactly the patch's images.
    EXPECT_EQ(run.RootFile("/root/rerun.status"), "0\n") << run.output;
    EXPECT_EQ(run.RootFile("/tmp/update.progress").substr(0, 4), "R:0:");
    Files after = DirFiles(run.BootPath(""));
    EXPECT_EQ(Names(after), newNames);
    for (const auto &[name, contents] : after) {
      if (name == "checksum.zova") continue;
      EXPECT_TRUE(contents == run.VolumeFile("volume1", "upd@te/" + name)) << name;
    }
    // The partition's checksum lines are the patch's, one per installed file.
    const Lines sums = SplitLines(after["checksum.zova"]);
    const std::string patchSums = run.VolumeFile("volume1", "upd@te/checksum.zova");
    EXPECT_EQ(sums.size(), newNames.size() - 1);
    for (const auto &line : sums) EXPECT_NE(patchSums.find(line + "\n"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(run.VolumePath("volume1", "zovab@ckup")));
    EXPECT_EQ(run.RootFile("/root/tar.status"), "0\n") << "the staged archive lists";
    EXPECT_EQ(run.RootFile("/root/fsck.status"), "0\n") << run.RootFile("/root/fsck.out");
    report << "  kill at " << record << ": " << Summary(run, backup, boot) << "\n";
  }
  std::cout << "What a kill leaves behind:\n" << report.str();
}

// A run killed after its install has put the new images on the partition; after the reboot the
// same patch runs again and fails at the BIOS flash. Its rollback must put back the images the
// system had before the upgrade began, which only the killed run's backup folder still holds.
TEST_F(UpgradeCrash, RollbackOfARerunAfterAKillPastTheInstall) {
  Sandbox sb;
  RunningSystem(sb);
  const int p60 =
      static_cast<int>(std::find(kRecords.begin(), kRecords.end(), "P:60") - kRecords.begin()) + 1;
  SandboxRun run = RunKilled(sb, p60, true,
                             "printf 'state=/etc/afulnx.state\\nflash_failures=always\\n' > "
                             "\"$P/afulnx.conf\"");
  ASSERT_EQ(run.RootFile("/root/killed.status"), "137\n") << run.output;
  EXPECT_EQ(DirFiles(run.RootPath("/root/killed.backup")), kOldImages);
  EXPECT_EQ(run.RootFile("/root/rerun.status"), "21\n") << run.output;
  for (const auto &[name, text] : kOldImages) EXPECT_EQ(run.BootFile(name), text) << name;
}

}  // namespace
