// The space check of the analysis and the staging of the upgrade archive: volume paths, the
// progress of a decompression, and appliance runs with real xz, tar, mv and mounts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/szlist.h"
#include "sandbox.h"
#include "test_util.h"
#include "updater/mounts.h"
#include "updater/partition.h"
#include "updater/report.h"
#include "updater/staging.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;
namespace fs = std::filesystem;

// True when any captured line contains text as a substring, so a check matches a fragment and
// ignores the prefix the log puts before each message.
bool Logged(const LogCapture &log, const std::string &text) {
  return std::any_of(log.Lines().begin(), log.Lines().end(),
                     [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// Returns the raw std::system status; callers compare it with 0, which holds only when the shell
// exited with status 0.
int Sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// Only the first five characters of the progress record are compared, e.g. "C:70:", so padding
// after the number does not matter.
std::string Progress() { return ReadFile(kProgressFile).substr(0, 5); }

// Eight of the ten names SystemPatchFileGet lists; the last two are left out, so the backup meets
// a missing file at "amifldrv_mod64_3_2_11.o".
const char kFiles[][32] = {"zImage",  "rd.gz",    "grub_cksum.zova", "updater",
                           "VERSION", "bios.ROM", "afulnx_64",       "amifldrv_mod64_2_6_32.o"};

// A patch directory with an xz archive of a small tree, packages, index database and eight of
// the ten system patch files.
void MakePatch(const std::string &dir) {
  // The nested packages/sub directory makes staging carry a whole tree of packages, not one file.
  fs::create_directories(dir + "/packages/sub");
  // The tree for the archive is built under /tmp, so only the archive, not its source, lands in
  // the patch directory.
  fs::create_directories("/tmp/tree/sbin");
  fs::create_directories("/tmp/tree/usr/zova/bin");
  fs::create_directories("/tmp/tree/lib/modules");
  WriteFile("/tmp/tree/sbin/lvm", "lvm");
  WriteFile("/tmp/tree/usr/zova/bin/spacetool", "spacetool");
  WriteFile("/tmp/tree/lib/modules/dm-mod.ko", "module");
  // hda1.tgz is really an xz-compressed tar; /tmp/a.txz is kept so later cases can restore it and
  // compare a moved archive byte for byte. An ASSERT here returns only from MakePatch, not from
  // the calling test.
  ASSERT_EQ(Sh("cd /tmp/tree && /bin/tar -cf - sbin usr lib | /usr/bin/xz -c > '/tmp/a.txz'"), 0);
  fs::copy_file("/tmp/a.txz", dir + "/hda1.tgz", fs::copy_options::overwrite_existing);
  WriteFile(dir + "/packages/sub/p.spk", "package");
  WriteFile(dir + "/indexdb.tgz", "index");
  // Each file holds "file " plus its own name, which the backup check in the first test compares
  // against.
  for (const char *f : kFiles) WriteFile(dir + "/" + f, std::string("file ") + f);
}

// A version record with only the three extract sizes set and everything else zero; the room test
// adds them as KiB.
PatchVersionInfo Sizes(int64_t extract, int64_t pkg, int64_t idx) {
  PatchVersionInfo p{};
  p.extractSize = extract;
  p.packageExtractSize = pkg;
  p.indexdbExtractSize = idx;
  return p;
}

// Member names in archive order, one per line of tar -t; an archive that cannot be copied or
// listed gives an empty list.
std::vector<std::string> TarList(const std::string &tar) {
  std::vector<std::string> names;
  // The test's own shell sees only fixed names.
  std::error_code ec;
  fs::copy_file(tar, "/tmp/list.tar", fs::copy_options::overwrite_existing, ec);
  std::string out = "/tmp/list.txt";
  if (ec || Sh("/bin/tar -tf /tmp/list.tar > " + out) != 0) return names;
  std::string text = ReadFile(out), line;
  // tar ends each listed name with a newline, so every name is pushed and nothing is left in line
  // at the end.
  for (char c : text) {
    if (c == '\n') {
      names.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return names;
}

// Two 64 MiB volumes and a 64 MiB md0; the patch sits on /volume2 and is staged onto /volume1, so
// the archive travels between two file systems.
hmx::test::Sandbox &StagingAppliance(hmx::test::Sandbox &sb) {
  sb.Volume("/volume1", 64);
  sb.Volume("/volume2", 64);
  sb.Md0Size(64);
  return sb;
}

TEST(StageUpgradeArchive, DecompressesMovesExtrasAndBacksUp) {
  hmx::test::Sandbox sb;
  StagingAppliance(sb);
  // Outside the sandbox the test reruns itself inside one and then checks the appliance's system
  // partition; the early return keeps the outer run from staging.
  if (!hmx::test::InSandbox()) {
    hmx::test::SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(sb, &run);
    // The migration backup on the system partition: the eight files present.
    for (const char *f : kFiles)
      EXPECT_EQ(run.SystemFile(std::string("/.zova/patch/") + f), std::string("file ") + f) << f;
    return;
  }
  const std::string patch = "/volume2/patch";
  MakePatch(patch);
  // With the group-install marker present, staging also takes lvm, spacetool and dm-mod.ko out of
  // the archive onto the volume.
  WriteFile(kGroupInstallMarker, "");
  LogCapture log;
  // The third field is the decompress flag; 0 leaves the choice to the space check.
  StagingSettings s{"/volume1", patch.c_str(), 0};
  // 100 + 10 + 10 KiB plus the 10240 KiB reserve is far below 65536 KiB free, so the archive is
  // decompressed.
  PatchVersionInfo p = Sizes(100, 10, 10);
  ASSERT_EQ(StageUpgradeArchive(&s, &p), 0);
  EXPECT_TRUE(Logged(log, "Decompress hda1.tgz to ZovaUpgrade.tar"));
  // The order follows the tar command in MakePatch: sbin, usr, lib, each directory listed before
  // its contents.
  EXPECT_EQ(TarList("/volume1/ZovaUpgrade.tar"),
            (std::vector<std::string>{"sbin/", "sbin/lvm", "usr/", "usr/zova/", "usr/zova/bin/",
                                      "usr/zova/bin/spacetool", "lib/", "lib/modules/",
                                      "lib/modules/dm-mod.ko"}));
  // Decompression reads hda1.tgz in place and leaves it; only the move path takes it away.
  EXPECT_TRUE(fs::exists(patch + "/hda1.tgz"));
  EXPECT_FALSE(fs::exists("/volume1/ZovaUpgrade.tar.gz"));
  // Group install: the tools are taken out of the archive.
  EXPECT_TRUE(Logged(log, "Get tools for group install"));
  EXPECT_EQ(ReadFile("/volume1/sbin/lvm"), "lvm");
  EXPECT_EQ(ReadFile("/volume1/usr/zova/bin/spacetool"), "spacetool");
  EXPECT_EQ(ReadFile("/volume1/lib/modules/dm-mod.ko"), "module");
  // Packages and the index database go to fixed names on the volume, and the packages directory
  // leaves the patch.
  EXPECT_EQ(ReadFile("/volume1/ZovaUpgradePackages/sub/p.spk"), "package");
  EXPECT_EQ(ReadFile("/volume1/ZovaUpgradeIndexdb.tgz"), "index");
  EXPECT_FALSE(fs::exists(patch + "/packages"));
  EXPECT_EQ(Progress(), "C:70:");
  // The backup stops at the first missing file and the staging still succeeds.
  EXPECT_TRUE(Logged(log,
                     "fail to backup image files. file(amifldrv_mod64_3_2_11.o), to "
                     "path(/tmpRoot/.zova/patch), WEXITSTATUS()=1"));
  // No success line may follow the failed backup.
  EXPECT_FALSE(Logged(log, "successfully backup image"));
  EXPECT_TRUE(Logged(log, "can't stat file amifldrv_mod64_3_2_11.o"));
  // "/tmpRoot" is unmounted again.
  FSInfo *info = nullptr;
  EXPECT_EQ(FSInfoGet("/tmpRoot", &info), 0);
  FSInfoFree(info);
}

TEST(StageUpgradeArchive, DecompressesOnlyWhenTheVolumeHasRoom) {
  hmx::test::Sandbox sb;
  StagingAppliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string patch = "/volume2/patch";
  MakePatch(patch);
  // /volume1 is an empty 64 MiB volume: 65536 KiB free, 10240 of them kept in reserve.
  struct Case {
    // Sizes are summed with the 10240 KiB reserve and compared with free space: 55000 + 200 + 96 +
    // 10240 = 65536 fits exactly, one more KiB gives 65537 and the move. With flag 1, 900000 KiB
    // is decompressed anyway. A total of 0 or -10 is logged as bad and also moves.
    PatchVersionInfo sizes;
    int decompressFlag;
    bool decompressed;
    const char *log;
  } cases[] = {
      {Sizes(55000, 200, 96), 0, true, "Decompress hda1.tgz"},
      {Sizes(55000, 200, 97), 0, false, "Require 65537 KB > free space 65536 KB"},
      {Sizes(900000, 0, 0), 1, true, "Decompress hda1.tgz"},
      {Sizes(0, 0, 0), 0, false, "Bad parameters 0"},
      {Sizes(10, -20, 0), 0, false, "Bad parameters -10"},
  };
  // Every case starts from the same state, because the cleanup removes each staged name and
  // restores hda1.tgz, which a move takes away.
  for (const Case &c : cases) {
    LogCapture log;
    StagingSettings s{"/volume1", patch.c_str(), c.decompressFlag};
    // Staging returns 0 in every case, even for bad sizes: the sizes only pick decompress or move.
    ASSERT_EQ(StageUpgradeArchive(&s, &c.sizes), 0) << c.log;
    EXPECT_TRUE(Logged(log, c.log)) << c.log;
    EXPECT_EQ(fs::exists("/volume1/ZovaUpgrade.tar"), c.decompressed) << c.log;
    EXPECT_EQ(fs::exists("/volume1/ZovaUpgrade.tar.gz"), !c.decompressed) << c.log;
    EXPECT_EQ(fs::exists(patch + "/hda1.tgz"), c.decompressed) << c.log;
    if (!c.decompressed) {
      EXPECT_TRUE(Logged(log, "Move hda1.tgz to ZovaUpgrade.tar.gz"));
      // cmp -s exits 0 only for identical files, so the moved archive is the original xz data.
      EXPECT_EQ(Sh("/usr/bin/cmp -s /tmp/a.txz /volume1/ZovaUpgrade.tar.gz"), 0);
    }
    fs::remove("/volume1/ZovaUpgrade.tar");
    fs::remove("/volume1/ZovaUpgrade.tar.gz");
    fs::remove_all("/volume1/ZovaUpgradePackages");
    fs::remove("/volume1/ZovaUpgradeIndexdb.tgz");
    // After a decompression this overwrites hda1.tgz with the same bytes.
    ASSERT_EQ(Sh("/bin/cp /tmp/a.txz " + patch + "/hda1.tgz"), 0);
  }
}

TEST(StageUpgradeArchive, FailureLeavesNothingStaged) {
  hmx::test::Sandbox sb;
  StagingAppliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string patch = "/volume2/patch";
  MakePatch(patch);
  PatchVersionInfo p = Sizes(100, 0, 0);
  StagingSettings s{"/volume1", patch.c_str(), 0};
  // Old content is planted at staged names before each failure, so nothingStaged proves a failure
  // clears them, not just that nothing new appeared.
  auto leftOver = [] {
    fs::create_directories("/volume1/ZovaUpgradePackages/old");
    WriteFile("/volume1/ZovaUpgrade.tar.gz", "old");
  };
  auto nothingStaged = [] {
    return !fs::exists("/volume1/ZovaUpgrade.tar") && !fs::exists("/volume1/ZovaUpgrade.tar.gz") &&
           !fs::exists("/volume1/ZovaUpgradePackages");
  };
  {  // Not an xz archive.
    // Text not in xz format makes xz -cd fail.
    WriteFile(patch + "/hda1.tgz", "not compressed at all");
    leftOver();
    LogCapture log;
    // A failed decompression returns -1, unlike bad sizes, which still return 0.
    EXPECT_EQ(StageUpgradeArchive(&s, &p), -1);
    EXPECT_TRUE(nothingStaged());
    EXPECT_TRUE(Logged(log,
                       "UPDTExecute(/usr/bin/xz -cd /volume2/patch/hda1.tgz > "
                       "/volume1/ZovaUpgrade.tar) fail."));
    EXPECT_TRUE(Logged(log, "Fail to move/extract hda1 and packages!!"));
    EXPECT_TRUE(fs::exists(patch + "/packages"));  // not moved: the run is rolled back
  }
  {  // The decompressor is killed: a truncated archive must not count as staged.
    ASSERT_EQ(Sh("/bin/cp /tmp/a.txz " + patch + "/hda1.tgz"), 0);
    // The script prints some output and then kills its own shell ($$) with SIGKILL, so a partial
    // tar is written. It replaces /usr/bin/xz for the rest of this test.
    WriteFile("/usr/bin/xz", "#!/bin/sh\necho partial\nkill -9 $$\n");
    chmod("/usr/bin/xz", 0755);
    leftOver();
    LogCapture log;
    EXPECT_EQ(StageUpgradeArchive(&s, &p), -1);
    EXPECT_TRUE(nothingStaged());
    // The log names signal 9, so a decompressor killed by a signal is reported apart from one that
    // exited.
    EXPECT_TRUE(Logged(log, "decompression ended by signal 9"));
  }
  {  // The move fails (the volume is gone).
    // /volume9 does not exist, so mv fails; zero sizes send staging to the move path.
    StagingSettings gone{"/volume9", patch.c_str(), 0};
    PatchVersionInfo zero = Sizes(0, 0, 0);
    LogCapture log;
    EXPECT_EQ(StageUpgradeArchive(&gone, &zero), -1);
    EXPECT_TRUE(Logged(log,
                       "UPDTExecute(/bin/mv -f /volume2/patch/hda1.tgz "
                       "/volume9/ZovaUpgrade.tar.gz) fail."));
    // The failed move leaves the archive in the patch directory.
    EXPECT_TRUE(fs::exists(patch + "/hda1.tgz"));
  }
  {  // Without an archive only the extras are staged.
    fs::remove(patch + "/hda1.tgz");
    // The record is reset to 0 so the check below shows staging writes 70 even without an archive.
    WriteFile(kProgressFile, "C:0:      ");
    LogCapture log;
    EXPECT_EQ(StageUpgradeArchive(&s, &p), 0);
    EXPECT_EQ(Progress(), "C:70:");
    EXPECT_TRUE(fs::exists("/volume1/ZovaUpgradePackages/sub/p.spk"));
    EXPECT_TRUE(fs::exists("/volume1/ZovaUpgradeIndexdb.tgz"));
    // Without hda1.tgz neither a decompression nor a move is attempted.
    EXPECT_FALSE(Logged(log, "Decompress"));
    EXPECT_FALSE(Logged(log, "Move hda1.tgz"));
  }
}

// The parent polls the running child and rewrites the progress record from the target's size;
// the stand-in decompressor holds at half the extract size until the test lets it end.
TEST(StageUpgradeArchive, PollsTheChildAndWritesProgress) {
  hmx::test::Sandbox sb;
  StagingAppliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string patch = "/volume2/patch";
  MakePatch(patch);
  // The script writes 524288 bytes (512 KiB) and waits for /tmp/go. Against the 1024 KiB extract
  // size that is half, which StagingProgress scales to 35 of 70.
  WriteFile("/usr/bin/xz",
            "#!/bin/sh\nhead -c 524288 /dev/zero\n"
            "while [ ! -e /tmp/go ]; do sleep 0.05; done\n");
  chmod("/usr/bin/xz", 0755);
  // Staging runs in a forked child so the parent can read the progress file while the child waits.
  // _exit turns the result into 0 or 1 and skips the child's atexit handlers.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Flag 1 forces decompression whatever the space check says.
    StagingSettings s{"/volume1", patch.c_str(), 1};
    PatchVersionInfo p = Sizes(1024, 0, 0);
    _exit(StageUpgradeArchive(&s, &p) == 0 ? 0 : 1);
  }
  bool half = false;
  // At most 1200 polls 50 ms apart, about 60 s; the loop stops as soon as "C:35:" is read.
  for (int i = 0; i < 1200 && !half; ++i) {  // a generous limit, not a timing check
    half = Progress() == "C:35:";
    if (!half) usleep(50 * 1000);
  }
  // /tmp/go is written even if 35 was never seen, so the child always ends and waitpid returns.
  WriteFile("/tmp/go", "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // half is checked only after the child is reaped; a failure prints the whole progress record.
  EXPECT_TRUE(half) << ReadFile(kProgressFile);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Progress(), "C:70:");
  // The tar holds exactly the bytes the script wrote.
  EXPECT_EQ(fs::file_size("/volume1/ZovaUpgrade.tar"), 524288u);
}

TEST(StageUpgradeArchive, HostileNamesArePlainNames) {
  hmx::test::Sandbox sb;
  StagingAppliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // The name holds a space, both quote kinds, $(...), a semicolon, backticks and a word starting
  // with a dash. Any of them reaching a shell unquoted would split the path or run touch.
  const std::string hostile = "a b'c\"$(touch /tmp/pwned);d `touch /tmp/pwned2` -x";
  const std::string volume = "/volume1/" + hostile;
  const std::string patch = "/volume2/" + hostile;
  fs::create_directories(volume);
  MakePatch(patch);
  for (int decompress : {1, 0}) {
    StagingSettings s{volume.c_str(), patch.c_str(), decompress};
    // Flag 1 with 100 KiB decompresses; flag 0 with zero sizes takes the move path, which uses the
    // hda1.tgz the first round left in place.
    PatchVersionInfo p = Sizes(decompress ? 100 : 0, 0, 0);
    ASSERT_EQ(StageUpgradeArchive(&s, &p), 0) << decompress;
    if (decompress) {
      // The same nine members as in the first test.
      EXPECT_EQ(TarList(volume + "/ZovaUpgrade.tar").size(), 9u);
      EXPECT_TRUE(fs::exists(volume + "/ZovaUpgradePackages/sub/p.spk"));
    } else {
      EXPECT_TRUE(fs::exists(volume + "/ZovaUpgrade.tar.gz"));
    }
  }
  // Neither marker file exists, so no part of the name was executed.
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_FALSE(fs::exists("/tmp/pwned2"));
}

TEST(StageUpgradeArchive, WhatIsLeftAtTheStagedNamesIsReplaced) {
  hmx::test::Sandbox sb;
  StagingAppliance(sb);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string patch = "/volume2/patch";
  fs::create_directories("/volume2/elsewhere");
  WriteFile("/volume2/victim", "not an archive");
  for (int decompress : {1, 0}) {
    SCOPED_TRACE(decompress);
    MakePatch(patch);
    // rm -rf clears the previous round. Then a stale packages directory holding "stale" and a
    // nested "packages" is planted, plus links at the three staged file names: one points at a
    // file on /volume2, two at an empty directory.
    ASSERT_EQ(Sh("rm -rf /volume1/Zova* && mkdir -p /volume1/ZovaUpgradePackages/packages && "
                 "echo stale > /volume1/ZovaUpgradePackages/stale && "
                 "ln -s /volume2/victim /volume1/ZovaUpgrade.tar && "
                 "ln -s /volume2/elsewhere /volume1/ZovaUpgrade.tar.gz && "
                 "ln -s /volume2/elsewhere /volume1/ZovaUpgradeIndexdb.tgz"),
              0);
    StagingSettings s{"/volume1", patch.c_str(), decompress};
    PatchVersionInfo p = Sizes(decompress ? 100 : 0, 0, 0);
    ASSERT_EQ(StageUpgradeArchive(&s, &p), 0);
    // Nothing is written through a link, nothing moved into a folder.
    EXPECT_EQ(ReadFile("/volume2/victim"), "not an archive");
    EXPECT_TRUE(fs::is_empty("/volume2/elsewhere"));
    const char *staged = decompress ? "/volume1/ZovaUpgrade.tar" : "/volume1/ZovaUpgrade.tar.gz";
    // symlink_status does not follow links, so this holds only if the link itself was replaced by
    // a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged)));
    if (decompress) {
      EXPECT_EQ(TarList(staged).size(), 9u);
    }
    EXPECT_EQ(ReadFile("/volume1/ZovaUpgradeIndexdb.tgz"), "index");
    EXPECT_EQ(ReadFile("/volume1/ZovaUpgradePackages/sub/p.spk"), "package");
    // The old packages directory is replaced, not merged: nothing stale survives, and the new tree
    // is not nested inside it as packages/.
    EXPECT_FALSE(fs::exists("/volume1/ZovaUpgradePackages/stale"));
    EXPECT_FALSE(fs::exists("/volume1/ZovaUpgradePackages/packages"));
  }
}

// --- The space check ------------------------------------------------------------------------

std::string PatchVersion(const std::string &unique, int64_t extract, int64_t pkg) {
  // VERSION text as key="value" lines; only the model, extractsize and packageextractsize vary,
  // and the build is always 5700.
  return "unique=\"" + unique +
         "\"\nmajorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"5700\"\n"
         "extractsize=\"" +
         std::to_string(extract) + "\"\npackageextractsize=\"" + std::to_string(pkg) +
         "\"\nindexdbextractsize=\"0\"\n";
}

TEST(CheckPackageSize, ChecksSystemPartitionModelAndInternalVolume) {
  hmx::test::Sandbox sb;
  sb.Volume("/volume1", 200);
  sb.Volume("/volumeUSB1", 8);
  sb.Md0Size(64);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  fs::create_directories("/patch");
  // CheckPackageSize takes no path, and the test writes VERSION only under /patch, so the check is
  // run from that directory.
  ASSERT_EQ(chdir("/patch"), 0);
  const std::string model = "zova_x86_64_nas412";
  struct Case {
    std::string version;
    // Expected return code. In the third case the extract size 65536 - 10240 + 1 = 55297 KiB is
    // one KiB over what the 64 MiB md0 holds after its reserve.
    int code;
    const char *log;
    const char *extramsg;
  } cases[] = {
      {PatchVersion(model, 1000, 102399), 0, "CheckPackageSize, err=0", nullptr},
      // 2 x 102400 KiB needed, exactly 204800 KiB free: not enough.
      {PatchVersion(model, 1000, 102400), 16, "CheckPackageSize, err=-1",
       "Insufficient capacity for update. Please make sure the volume has at least 201.00 MB "
       "available."},
      {PatchVersion(model, 65536 - 10240 + 1, 0), 16, "System Partition is not sufficient",
       kExtraMsgSystemVolumeTooSmall},
      {PatchVersion("zova_other", 1000, 0), 12, "Org Unique = [zova_x86_64_nas412]", nullptr},
      {"", 7, "", nullptr},  // no "VERSION"
  };
  for (const Case &c : cases) {
    // An empty version means no VERSION file; its log fragment "" is found in any line, so that
    // case needs only one log line.
    if (c.version.empty())
      fs::remove("/patch/VERSION");
    else
      WriteFile("/patch/VERSION", c.version);
    // Removed first so each extramsg comes from this case.
    fs::remove(kMessageFile);
    LogCapture log;
    PatchVersionInfo p{};
    EXPECT_EQ(CheckPackageSize(0, &p), c.code) << c.version;
    EXPECT_TRUE(Logged(log, c.log)) << c.log;
    if (c.extramsg != nullptr) {
      EXPECT_EQ(ReadFile(kMessageFile), std::string("extramsg=\"") + c.extramsg + "\"\n");
    }
    // On success the record is filled from VERSION: extractsize 1000 and buildnumber 5700.
    if (c.code == 0) {
      EXPECT_EQ(p.extractSize, 1000);
      EXPECT_EQ(p.build, 5700);
      // The walk ends at /volume1, before the USB volume is counted.
      EXPECT_TRUE(Logged(log,
                         "[CheckPackageSize] Find [2] internal volume, external volume "
                         "count= [0]"));
    }
  }
  // The read-write mounts under "/volume".
  SzList *list = QLIBCSzListAlloc(256);
  // Mode 1 lists both mounted volumes, mode 2 lists none here, and a null list gives -1. The names
  // are sorted because their order is not fixed.
  ASSERT_EQ(FSPathEnum("/volume", 1, &list), 0);
  std::vector<std::string> dirs;
  for (uint32_t i = 0; i < list->count; ++i) dirs.emplace_back(QLIBCSzListGet(list, i));
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/volume1", "/volumeUSB1"}));
  QLIBCSzListFree(list);
  list = QLIBCSzListAlloc(256);
  ASSERT_EQ(FSPathEnum("/volume", 2, &list), 0);
  EXPECT_EQ(list->count, 0u);
  QLIBCSzListFree(list);
  EXPECT_EQ(FSPathEnum("/volume", 0, nullptr), -1);
}

TEST(CheckPackageSize, ExternalVolumesAreNotChecked) {
  hmx::test::Sandbox sb;
  // Only 1 MiB external volumes, far too small for 999999 KiB of packages, yet the check passes
  // and logs no internal-volume count.
  sb.Volume("/volumeUSB1", 1);
  sb.Volume("/volumeSATA2", 1);
  sb.Md0Size(64);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  fs::create_directories("/patch");
  ASSERT_EQ(chdir("/patch"), 0);
  WriteFile("/patch/VERSION", PatchVersion("zova_x86_64_nas412", 1000, 999999));
  LogCapture log;
  PatchVersionInfo p{};
  EXPECT_EQ(CheckPackageSize(0, &p), 0);
  EXPECT_FALSE(Logged(log, "internal volume"));
  // A network install also looks at the disk: no system on it takes any patch.
  EXPECT_EQ(CheckPackageSize(1, &p), 0);
  FSInfo *info = nullptr;
  EXPECT_EQ(FSInfoGet("/tmpRoot", &info), 0);  // unmounted again
  FSInfoFree(info);
}

}  // namespace
