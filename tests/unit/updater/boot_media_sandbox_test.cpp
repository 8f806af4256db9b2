// The boot-media steps on a real ext2 boot partition inside the appliance sandbox: backup,
// install, verification, restore, and the partition checked by e2fsck afterwards.
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"
#include "updater/boot_media.h"
#include "zovasdk/boot_lock.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;

const std::string kBin = std::string(HMX_BINARY_DIR) + "/bin";
constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kBackup[] = "/volume1/zovab@ckup";
constexpr char kOldList[] = "old list\n";

std::string Version(int build) {
  return "unique=\"hmx_x86\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"GM\"\n"
         "buildnumber=\"" +
         std::to_string(build) +
         "\"\nextractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n";
}

// An appliance whose boot partition holds an older release's images, running build 1000.
class BootMediaSandbox : public hmx::test::Sandbox {
 public:
  BootMediaSandbox() {
    BootFile("zImage", "old kernel");
    BootFile("rd.gz", "old ramdisk");
    BootFile("grub_cksum.zova", "old grub");
    BootFile("vender", "old vender");
    BootFile("checksum.zova", kOldList);
    RootFile("/etc.defaults/zovainfo.conf", "unique=\"hmx_x86\"\n");
    RootFile("/etc.defaults/VERSION", Version(1000));
  }
};

int Sh(const std::string &cmd) {
  int status = system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a logged line matches a shell pattern ("*" for the line number).
bool HasLine(const LogCapture &log, const std::string &pattern) {
  for (const auto &line : log.Lines())
    if (fnmatch(pattern.c_str(), line.c_str(), 0) == 0) return true;
  return false;
}

// Builds the patch in kPatch (new kernel, ramdisk, boot-loader checksum and system archive;
// no vendor file) with hmx-patch, enters it and readies the boot-media steps.
void MakePatch(const std::vector<std::string> &skip = {}, int build = 2000,
               bool withVender = false) {
  ASSERT_EQ(Sh("mkdir -p /tmp/src"), 0);
  WriteFile("/tmp/src/zImage", "new kernel");
  WriteFile("/tmp/src/rd.gz", "new ramdisk");
  WriteFile("/tmp/src/grub", "new grub");
  WriteFile("/tmp/src/hda1.tgz", "new system archive");
  WriteFile("/tmp/src/VERSION", Version(build));
  // --incomplete: some patches lack a required image on purpose.
  std::string cmd =
      kBin + "/hmx-patch build --incomplete --out " + kPatch + " --version /tmp/src/VERSION";
  for (std::string image : {"zImage", "rd.gz", "grub_cksum.zova"}) {
    bool skipped = false;
    for (const auto &s : skip) skipped = skipped || s == image;
    if (!skipped)
      cmd += " --image " + image + "=/tmp/src/" + (image == "grub_cksum.zova" ? "grub" : image);
  }
  if (withVender) {
    WriteFile("/tmp/src/vender", "new vender");
    cmd += " --image vender=/tmp/src/vender";
  }
  cmd += " --hda1 /tmp/src/hda1.tgz 2>/dev/null";
  ASSERT_EQ(Sh(cmd), 0);
  ASSERT_EQ(chdir(kPatch), 0);
  UPDTBootPatchFilesFill();
  UPDTBootMediaConfigure("/volume1", kPatch, 0);
}

// The partition unmounted and checked read-only by e2fsck.
void ExpectCleanPartition() {
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(ZOVABootLock(), 0);
  EXPECT_EQ(Sh("e2fsck -n -f /dev/zovaboot2 >/dev/null 2>&1"), 0);
}

const PatchFileRecord &Record(const char *name) {
  PatchFileTable *table = UPDTPatchFileTable();
  for (int i = 0; i < table->count; ++i)
    if (std::string(table->files[i].name) == name) return table->files[i];
  static PatchFileRecord none = {};
  ADD_FAILURE() << "no record " << name;
  return none;
}

TEST(BootMedia, TableOfBootPartitionSystems) {
  UPDTBootPatchFilesFill();
  const PatchFileTable *table = UPDTPatchFileTable();
  ASSERT_EQ(table->count, 8);
  const char *names[] = {"zImage",   "rd.gz",   "vender",  "grub_cksum.zova",
                         "hda1.tgz", "updater", "VERSION", "checksum.zova"};
  const int required[] = {1, 1, 0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(table->files[i].name, names[i]);
    EXPECT_EQ(table->files[i].required, required[i]) << names[i];
    EXPECT_EQ(table->files[i].present, 0);
    EXPECT_EQ(table->files[i].size, 0u);
  }
  UPDTBootPatchFilesClear();
  EXPECT_EQ(UPDTPatchFileTable()->count, 0);
  // Without a table every step has nothing to do.
  EXPECT_EQ(ZOVABootInitPatch(), 0);
  EXPECT_EQ(UPDTBootRestore(), 0);
}

TEST(BootMedia, BackupInstallVerify) {
  BootMediaSandbox sb;
  if (!hmx::test::InSandbox()) {
    hmx::test::SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(sb, &run);
    EXPECT_EQ(run.BootFile("zImage"), "new kernel");
    EXPECT_EQ(run.BootFile("hda1.tgz"), "new system archive");
    EXPECT_EQ(run.BootFile("vender"), "old vender");
    return;
  }
  MakePatch();
  LogCapture log;
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  EXPECT_EQ(Record("zImage").present, 1);
  EXPECT_EQ(Record("zImage").size % 512, 0u);
  EXPECT_GT(Record("zImage").size, 0u);
  // Not in the patch: its size is the partition's file's, and it is left alone.
  EXPECT_EQ(Record("vender").present, 0);
  EXPECT_GT(Record("vender").size, 0u);
  EXPECT_EQ(Record("checksum.zova").present, 1);

  ASSERT_EQ(UPDTBootBackup(), 0);
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/zImage"), "old kernel");
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/rd.gz"), "old ramdisk");
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/grub_cksum.zova"), "old grub");
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/checksum.zova"), kOldList);
  EXPECT_NE(access((std::string(kBackup) + "/vender").c_str(), F_OK), 0);
  EXPECT_NE(access((std::string(kBackup) + "/hda1.tgz").c_str(), F_OK), 0);
  // What the partition did not have.
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/.new-files"), "hda1.tgz\nupdater\nVERSION\n");

  ASSERT_EQ(UPDTBootInstall(0), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "new kernel");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/VERSION"), Version(2000));
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vender"), "old vender");
  // The partition's list: the patch's lines of the installed files, without a trailer.
  std::string list = ReadFile("/tmp/bootmnt/checksum.zova");
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.zova", "hda1.tgz", "VERSION"})
    EXPECT_NE(list.find(std::string(" ") + name + " "), std::string::npos) << name;
  EXPECT_EQ(list.find("Zovacksum"), std::string::npos);
  EXPECT_EQ(list.find("old list"), std::string::npos);

  EXPECT_EQ(ZOVABootVerifyPatch(), 0);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
  ExpectCleanPartition();
}

TEST(BootMedia, FailedVerificationRollsBack) {
  BootMediaSandbox sb;
  if (!hmx::test::InSandbox()) {
    hmx::test::SandboxRun run;
    hmx::test::RunCurrentTestInSandbox(sb, &run);
    EXPECT_EQ(run.BootFile("zImage"), "old kernel");
    EXPECT_EQ(run.BootFile("checksum.zova"), kOldList);
    EXPECT_FALSE(run.BootHas("hda1.tgz"));
    return;
  }
  MakePatch();
  // The kernel changes after the checksum file was made.
  WriteFile(std::string(kPatch) + "/zImage", "new kernfl");
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  ASSERT_EQ(UPDTBootBackup(), 0);
  ASSERT_EQ(UPDTBootInstall(0), 0);
  {
    LogCapture log;
    EXPECT_EQ(ZOVABootVerifyPatch(), -1);
    // Which file failed, and why, in words; then the operation's own message.
    EXPECT_TRUE(HasLine(log,
                        "boot_media:* /tmp/bootmnt/zImage fails verification: does not "
                        "match its line"));
    EXPECT_TRUE(HasLine(log, R"(ZOVABootVerifyPatch(*): fail to copy checksum file.)"));
  }
  EXPECT_EQ(UPDTBootRestore(), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "old kernel");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), "old ramdisk");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.zova"), kOldList);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vender"), "old vender");
  // New with the patch: removed.
  EXPECT_NE(access("/tmp/bootmnt/hda1.tgz", F_OK), 0);
  EXPECT_NE(access("/tmp/bootmnt/VERSION", F_OK), 0);
  ExpectCleanPartition();
  // In group mode nothing is verified.
  UPDTBootMediaConfigure("/volume1", kPatch, 1);
  EXPECT_EQ(ZOVABootVerifyPatch(), 0);
}

TEST(BootMedia, FailedInstallIsRestored) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  MakePatch();
  // No checksum line for the ramdisk: the install stops after the kernel.
  ASSERT_EQ(Sh(std::string("sed -i '/ rd.gz /d' ") + kPatch + "/checksum.zova"), 0);
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  ASSERT_EQ(UPDTBootBackup(), 0);
  {
    LogCapture log;
    EXPECT_EQ(UPDTBootInstall(0), -1);
    EXPECT_TRUE(HasLine(log, R"(boot_media:* Fail to get checksum. \[/bin/grep -i rd.gz )"
                             R"(checksum.zova >> /tmp/checksum.zova.tmp\])"));
  }
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "new kernel");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), "old ramdisk");
  {
    // Files the install never reached are already as they were: no failure.
    LogCapture log;
    EXPECT_EQ(UPDTBootRestore(), 0);
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
  }
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "old kernel");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.zova"), kOldList);
  // The backup folder stays for the driver to decide.
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/zImage"), "old kernel");
  ExpectCleanPartition();
}

// "/tmp/checksum.zova.tmp" is a fixed name in a folder that everyone may write. Whatever another
// user planted there is removed, never written through or appended to, and the lines are
// collected in a file of root's own.
TEST(BootMedia, ChecksumCollectionIgnoresWhatWasPlantedInTmp) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  constexpr char kCollect[] = "/tmp/checksum.zova.tmp";
  const std::string victim = "/etc/victim.conf";
  const std::string kept = "secret=\"1\"\n";
  struct Case {
    const char *what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a symbolic link to a file of root's",
       [&] { ASSERT_EQ(symlink(victim.c_str(), kCollect), 0); }},
      {"a symbolic link to a missing file",
       [&] { ASSERT_EQ(symlink("/etc/new.conf", kCollect), 0); }},
      {"a hard link to a file of root's", [&] { ASSERT_EQ(link(victim.c_str(), kCollect), 0); }},
      {"a file of another user with a line of its own",
       [&] {
         WriteFile(kCollect, "0 0 zImage 0 2767\n");
         ASSERT_EQ(chown(kCollect, 1000, 1000), 0);
       }},
  };
  MakePatch();
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(victim, kept);
    unlink(kCollect);
    c.plant();
    ASSERT_EQ(UPDTBootInstall(0), 0);
    EXPECT_EQ(ReadFile(victim), kept);
    EXPECT_NE(access("/etc/new.conf", F_OK), 0);
    struct stat st {};
    ASSERT_EQ(lstat(kCollect, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    // The partition's list holds the patch's lines and nothing planted.
    const std::string list = ReadFile("/tmp/bootmnt/checksum.zova");
    EXPECT_EQ(ReadFile(kCollect), list);
    EXPECT_EQ(list.find(" 2767\n"), std::string::npos) << list;
    EXPECT_EQ(ZOVABootVerifyPatch(), 0);
  }
  ExpectCleanPartition();
}

// A data line of "checksum.zova" for the file at `path`, listed as `name`.
std::string ChecksumLine(const std::string &path, const std::string &name) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  const int64_t field = st.st_size;  // samples the file's first bytes
  updt::ChecksumFacts facts;
  EXPECT_EQ(updt::ChecksumFactsGet(path.c_str(), field, &facts), 0) << path;
  return std::string(facts.cksum) + " " + facts.cksumSize + " " + name + " " +
         std::to_string(field) + " " + std::to_string(facts.byteSum) + "\n";
}

// A backup copy that an earlier run left in the folder (it was cut short) is replaced only by a
// partition file that is a whole image: consistent with the partition's "checksum.zova", or at
// least not a part of the patch's file or of that copy. The patch's own file keeps it too.
TEST(BootMedia, AnEarlierBackupCopyIsReplacedOnlyByAWholeImage) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  const std::string saved = std::string(kBackup) + "/zImage";
  const std::string keptLine =
      "boot_media:* zImage on the boot partition is neither consistent "
      "nor the patch's, keep its backup";
  struct Case {
    const char *what;
    std::string onBoot;  // the partition's zImage
    bool listed;         // the partition's list has a line for the file as it is now
    std::string lineOf;  // else: a line for these contents ("": no line for zImage)
    std::string backup;  // the folder's copy afterwards
    const char *logged;
  };
  const Case cases[] = {
      {"an install cut short, the old list", "new k", false, "old kernel", "old kernel",
       keptLine.c_str()},
      {"an install cut short, no line", "new k", false, "", "old kernel", keptLine.c_str()},
      {"a restore cut short, no line", "old ke", false, "", "old kernel", keptLine.c_str()},
      {"the patch's file", "new kernel", false, "old kernel", "old kernel",
       "boot_media:* zImage is already installed, keep its backup"},
      {"another image that its line confirms", "other kernel", true, "", "other kernel", nullptr},
      {"another image, no line", "other kernel", false, "", "other kernel", nullptr},
  };
  MakePatch();
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Sh(std::string("rm -rf ") + kBackup + " && mkdir -p " + kBackup), 0);
    WriteFile(saved, "old kernel");
    WriteFile("/tmp/bootmnt/zImage", c.onBoot);
    std::string list;
    if (c.listed) {
      list = ChecksumLine("/tmp/bootmnt/zImage", "zImage");
    } else if (!c.lineOf.empty()) {
      WriteFile("/tmp/line-of", c.lineOf);
      list = ChecksumLine("/tmp/line-of", "zImage");
    }
    WriteFile("/tmp/bootmnt/checksum.zova", list + ChecksumLine("/tmp/bootmnt/rd.gz", "rd.gz"));
    LogCapture log;
    ASSERT_EQ(UPDTBootBackup(), 0);
    EXPECT_EQ(ReadFile(saved), c.backup);
    EXPECT_EQ(ReadFile(std::string(kBackup) + "/rd.gz"), "old ramdisk");
    if (c.logged != nullptr) {
      EXPECT_TRUE(HasLine(log, c.logged));
      EXPECT_EQ(log.Lines().size(), 1u);
    } else {
      EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    }
  }
  ExpectCleanPartition();
}

// A run cut short after it installed (a part of) a file that the partition did not have: the
// rerun's backup does not take that file for the system's, so that a rollback removes it. Only a
// backup that ran to its end says which files were missing; without its record the partition's
// file is kept.
TEST(BootMedia, FilesNewWithThePatchStayNewForARerun) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  MakePatch();
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  ASSERT_EQ(UPDTBootBackup(), 0);
  ASSERT_EQ(UPDTBootInstall(0), 0);
  // The system archive copied whole, the version file cut short; then the rerun.
  WriteFile("/tmp/bootmnt/VERSION", Version(2000).substr(0, 20));
  {
    LogCapture log;
    ASSERT_EQ(UPDTBootBackup(), 0);
    for (const char *name : {"hda1.tgz", "updater", "VERSION"}) {
      EXPECT_NE(access((std::string(kBackup) + "/" + name).c_str(), F_OK), 0) << name;
      EXPECT_TRUE(HasLine(log, std::string("boot_media:* ") + name +
                                   " is new with the patch, installed by an earlier run"));
    }
    EXPECT_EQ(ReadFile(std::string(kBackup) + "/.new-files"), "hda1.tgz\nupdater\nVERSION\n");
    EXPECT_EQ(ReadFile(std::string(kBackup) + "/zImage"), "old kernel");
  }
  ASSERT_EQ(UPDTBootInstall(0), 0);
  EXPECT_EQ(UPDTBootRestore(), 0);
  for (const char *name : {"hda1.tgz", "updater", "VERSION"})
    EXPECT_NE(access((std::string("/tmp/bootmnt/") + name).c_str(), F_OK), 0) << name;
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "old kernel");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.zova"), kOldList);

  // Without the record (the earlier backup was cut short) the partition's file is backed up.
  ASSERT_EQ(Sh(std::string("rm -rf ") + kBackup), 0);
  ASSERT_EQ(Sh(std::string("cp ") + kPatch + "/VERSION /tmp/bootmnt/VERSION"), 0);
  ASSERT_EQ(UPDTBootBackup(), 0);
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/VERSION"), Version(2000));
  EXPECT_EQ(ReadFile(std::string(kBackup) + "/.new-files"), "hda1.tgz\nupdater\n");
  ExpectCleanPartition();
}

TEST(BootMedia, InitRefusesAPatchWithoutARequiredFile) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  MakePatch({"grub_cksum.zova"});
  ASSERT_EQ(ZOVABootUnlock(), 0);
  LogCapture log;
  EXPECT_EQ(ZOVABootInitPatch(), -1);
  EXPECT_TRUE(HasLine(log, R"(boot_media:* Lake of grub_cksum.zova for upgrade)"));
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/grub_cksum.zova"), "old grub");
  ExpectCleanPartition();
}

TEST(BootMedia, InitRefusesAPatchFileThatIsNotARegularFile) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  MakePatch();
  ASSERT_EQ(ZOVABootUnlock(), 0);
  struct Case {
    const char *name;
    const char *make;  // what takes the file's place
  };
  const Case cases[] = {
      {"rd.gz", "mkfifo rd.gz"},                  // a copy would wait for a writer for ever
      {"checksum.zova", "mkfifo checksum.zova"},  // so would collecting its lines
      {"hda1.tgz", "mkdir hda1.tgz"},             // an optional file too
      {"zImage", "mkfifo /tmp/fifo && ln -s /tmp/fifo zImage"},  // through a link
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh(std::string("mv ") + c.name + " /tmp/saved && " + c.make), 0);
    UPDTBootPatchFilesFill();
    LogCapture log;
    EXPECT_EQ(ZOVABootInitPatch(), -1);
    EXPECT_TRUE(HasLine(
        log, std::string("boot_media:* ") + c.name + " of the patch is not a regular file"));
    ASSERT_EQ(Sh(std::string("rm -rf /tmp/fifo ") + c.name + " && mv /tmp/saved " + c.name), 0);
  }
  UPDTBootPatchFilesFill();
  EXPECT_EQ(ZOVABootInitPatch(), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), "old ramdisk");
  ExpectCleanPartition();
}

TEST(BootMedia, BackupFailsWhenAnExistingOptionalFileCannotBeCopied) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  MakePatch({}, 2000, true);
  ASSERT_EQ(ZOVABootUnlock(), 0);
  // The partition's vendor data cannot be copied (a folder, for cp without -r).
  ASSERT_EQ(unlink("/tmp/bootmnt/vender"), 0);
  ASSERT_EQ(mkdir("/tmp/bootmnt/vender", 0755), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  {
    LogCapture log;
    EXPECT_EQ(UPDTBootBackup(), -1);
    EXPECT_TRUE(HasLine(log, R"(boot_media:* fail to backup images. /bin/cp -f )"
                             R"('/tmp/bootmnt/vender' '/volume1/zovab@ckup')"));
  }
  ASSERT_EQ(rmdir("/tmp/bootmnt/vender"), 0);
  // A file the partition does not have is not needed, and an older copy of it in the folder
  // is dropped, so that a restore removes the patch's file instead of bringing that one back.
  WriteFile(std::string(kBackup) + "/vender", "stale vender");
  EXPECT_EQ(UPDTBootBackup(), 0);
  EXPECT_NE(access((std::string(kBackup) + "/vender").c_str(), F_OK), 0);
  ASSERT_EQ(UPDTBootInstall(0), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/vender"), "new vender");
  EXPECT_EQ(UPDTBootRestore(), 0);
  EXPECT_NE(access("/tmp/bootmnt/vender", F_OK), 0);
  ExpectCleanPartition();
}

TEST(BootMedia, HostileVolumePathIsAPlainName) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  MakePatch();
  const std::string volume = "/volume1/it's a \"vol\"; $(touch /tmp/pwned) `touch /tmp/pwned2`";
  UPDTBootMediaConfigure(volume.c_str(), kPatch, 0);
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  ASSERT_EQ(UPDTBootBackup(), 0);
  EXPECT_EQ(ReadFile(volume + "/zovab@ckup/zImage"), "old kernel");
  ASSERT_EQ(UPDTBootInstall(0), 0);
  EXPECT_EQ(UPDTBootRestore(), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "old kernel");
  EXPECT_NE(access("/tmp/pwned", F_OK), 0);
  EXPECT_NE(access("/tmp/pwned2", F_OK), 0);
  ExpectCleanPartition();
}

TEST(BootMedia, ReinstallUpdatesTheListOnlyForTheSameBuild) {
  BootMediaSandbox sb;
  HMX_RUN_IN_SANDBOX_WITH(sb);
  // A different build: the images are copied, the partition's list stays.
  MakePatch({}, 2000);
  ASSERT_EQ(ZOVABootUnlock(), 0);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  ASSERT_EQ(UPDTBootInstall(1), 0);
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), "new kernel");
  EXPECT_EQ(ReadFile("/tmp/bootmnt/checksum.zova"), kOldList);
  // The running build again: every installed file's line is replaced by the patch's.
  ASSERT_EQ(Sh(std::string("rm -rf ") + kPatch), 0);
  MakePatch({}, 1000);
  ASSERT_EQ(ZOVABootInitPatch(), 0);
  ASSERT_EQ(UPDTBootInstall(1), 0);
  std::string list = ReadFile("/tmp/bootmnt/checksum.zova");
  EXPECT_EQ(list.rfind(kOldList, 0), 0u) << list;
  std::string patchList = ReadFile(std::string(kPatch) + "/checksum.zova");
  for (const char *name : {"zImage", "rd.gz", "grub_cksum.zova", "hda1.tgz", "VERSION"}) {
    size_t at = patchList.find(std::string(" ") + name + " ");
    ASSERT_NE(at, std::string::npos);
    size_t begin = patchList.rfind('\n', at) + 1;
    std::string line = patchList.substr(begin, patchList.find('\n', at) + 1 - begin);
    EXPECT_NE(list.find(line), std::string::npos) << name;
  }
  EXPECT_EQ(ZOVAChecksumVerify("/tmp/bootmnt", 0), kCksumErrMismatch);  // "old list" line
  ExpectCleanPartition();
}

}  // namespace
