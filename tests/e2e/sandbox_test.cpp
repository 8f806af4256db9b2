// Scenarios of the appliance sandbox itself: what the appliance offers and what --out saves.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::InSandbox;
using hmx::test::RunCurrentTestInSandbox;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;

// Key of the System V semaphore the appliance creates below. The host side needs no semaphore with
// this key before or after the run.
constexpr key_t kBootSemKey = 0x09335808;

// Fixture for tests that build an appliance. Each test is skipped unless the process runs as root.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  }
};

// Each getline call takes one piece, so "a\n\nb\n" gives {"a", "", "b"}. A trailing separator adds
// no empty element, and empty text gives an empty vector.
std::vector<std::string> Split(const std::string &text, char sep = '\n') {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Runs of blanks count as one separator, so df and /proc/mounts columns can be picked by index.
std::vector<std::string> Fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

std::string HostName() {
  // The zeroed buffer and the length of size - 1 leave a terminating NUL even if the name is
  // truncated.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Output of a shell command on the host.
std::string HostCommand(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  // The command's exit status is ignored. Callers only see its output, which is empty when popen
  // fails.
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Python() {
  // Prefers the absolute path, and falls back to a PATH lookup when it is not executable.
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

TEST_F(SandboxTest, BootPartitionChangesLandInOutBootOnly) {
  // If the host already had /tmp/bootmnt, the check at the end could not show that the mount point
  // stayed inside the appliance.
  ASSERT_NE(access("/tmp/bootmnt", F_OK), 0) << "the host has a /tmp/bootmnt already";
  Sandbox sb;
  // Seeds the boot partition. Whatever the run writes or deletes through /dev/zovaboot2 shows up
  // in run.BootFile and run.BootHas, but ext2's own lost+found does not.
  sb.BootFile("zImage", "old kernel\n");
  sb.BootFile("rd.gz", "old ramdisk\n");
  SandboxRun run = sb.Shell(
      "mkdir /tmp/bootmnt && mount -t ext2 /dev/zovaboot2 /tmp/bootmnt && "
      "echo 'new kernel' > /tmp/bootmnt/zImage && rm /tmp/bootmnt/rd.gz && "
      "echo vendor > /tmp/bootmnt/vender && umount /tmp/bootmnt");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.BootFile("zImage"), "new kernel\n");
  EXPECT_EQ(run.BootFile("vender"), "vendor\n");
  EXPECT_FALSE(run.BootHas("rd.gz"));
  EXPECT_FALSE(run.BootHas("lost+found"));
  EXPECT_TRUE(run.RootHas("/tmp/bootmnt"));    // the run made the mount point ...
  EXPECT_NE(access("/tmp/bootmnt", F_OK), 0);  // ... in the appliance's /tmp only
}

TEST_F(SandboxTest, BootRawHoldsNoFileSystem) {
  Sandbox sb;
  sb.BootRaw();
  // The host side starts this same test again inside the appliance. The code below runs only
  // there.
  if (!InSandbox()) {
    RunCurrentTestInSandbox(sb);
    return;
  }
  ASSERT_EQ(mkdir("/tmp/bootmnt", 0777), 0);
  ASSERT_EQ(mount("/dev/zovaboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr), -1);
  // Both mounts must fail. EBUSY would mean the device is merely in use, not that it lacks a file
  // system.
  EXPECT_NE(errno, EBUSY);
  EXPECT_EQ(mount("/dev/zovaboot2", "/tmp/bootmnt", "vfat", MS_SILENT, nullptr), -1);
}

TEST_F(SandboxTest, SystemDeviceHasTheGivenSize) {
  struct Case {
    std::uint64_t md0_mib;  // 0: default
    std::string expected;
  };
  // Md0Size is in MiB: 200 * 1048576 = 209715200 bytes. When no size is given, the device is
  // 67108864 bytes (64 MiB).
  for (const Case &c : {Case{200, "209715200"}, Case{0, "67108864"}}) {
    SCOPED_TRACE(c.md0_mib);
    Sandbox sb;
    sb.SystemFile("/etc.defaults/VERSION", "buildnumber=\"42\"\n");
    if (c.md0_mib != 0) sb.Md0Size(c.md0_mib);
    SandboxRun run = sb.Shell(
        "blockdev --getsize64 /dev/md0 && blockdev --getsize64 /dev/sda1 && "
        "mkdir /tmpRoot && mount /dev/sda1 /tmpRoot && cat /tmpRoot/etc.defaults/VERSION && "
        "echo staged > /tmpRoot/new && umount /tmpRoot");
    ASSERT_EQ(run.status, 0) << run.output;
    // /dev/md0 and /dev/sda1 report the same size, and files staged with SystemFile are visible
    // through the sda1 mount.
    EXPECT_EQ(run.output, c.expected + "\n" + c.expected + "\nbuildnumber=\"42\"\n");
    EXPECT_EQ(run.SystemFile("/new"), "staged\n");
    EXPECT_EQ(run.SystemFile("/etc.defaults/VERSION"), "buildnumber=\"42\"\n");
  }
}

TEST_F(SandboxTest, VolumesAreWritableMountsOfTheGivenSize) {
  Sandbox sb;
  // Sizes are in MiB, so df -k reports 512 * 1024 = 524288 and 64 * 1024 = 65536 KiB blocks.
  sb.Volume("/volume1", 512);
  sb.Volume("/volumeUSB1/usbshare", 64);
  SandboxRun run = sb.Shell(
      "for v in /volume1 /volumeUSB1/usbshare; do "
      "  df -k $v | tail -n 1; grep \" $v \" /proc/mounts; "
      "done; echo data > /volume1/a.txt; mkdir /volumeUSB1/usbshare/d");
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = Split(run.output);
  // Per volume, the loop prints one df line and then its /proc/mounts line. That puts df output at
  // 0 and 2 and mount entries at 1 and 3. The echo and mkdir print nothing.
  ASSERT_EQ(lines.size(), 4u) << run.output;
  EXPECT_EQ(Fields(lines[0]).at(1), "524288");
  EXPECT_EQ(Fields(lines[0]).back(), "/volume1");
  EXPECT_EQ(Fields(lines[2]).at(1), "65536");
  for (int i : {1, 3}) {
    auto f = Fields(lines[static_cast<std::size_t>(i)]);
    ASSERT_GE(f.size(), 4u);
    // Field 3 of a /proc/mounts entry is the option list. It must start with rw, for both volumes.
    EXPECT_EQ(f[3].substr(0, 3), "rw,") << lines[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(run.VolumeFile("/volume1", "a.txt"), "data\n");
  struct stat st;
  EXPECT_EQ(stat(run.VolumePath("/volumeUSB1/usbshare", "d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The default volume is gone when others are given.
  EXPECT_FALSE(run.RootHas("/volume1"));
}

TEST_F(SandboxTest, LoggerMessageReachesTheSystemLog) {
  Sandbox sb;
  // The second message uses RFC 5424 framing, but it must still be split into the same facility,
  // severity and message fields.
  SandboxRun run = sb.Shell("logger -p user.err hello && logger -p daemon.info --rfc5424 second");
  ASSERT_EQ(run.status, 0) << run.output;
  auto log = run.Syslog();
  ASSERT_EQ(log.size(), 2u) << run.output;
  EXPECT_EQ(log[0].facility, "user");
  EXPECT_EQ(log[0].severity, "err");
  EXPECT_EQ(log[0].message, "hello");
  EXPECT_EQ(log[1].facility, "daemon");
  EXPECT_EQ(log[1].severity, "info");
  EXPECT_EQ(log[1].message, "second");
}

TEST_F(SandboxTest, SystemLogKeepsEveryMessageInOrder) {
  constexpr int kMessages = 2000;
  if (!InSandbox()) {
    Sandbox sb;  // holds the run's files
    SandboxRun run;
    RunCurrentTestInSandbox(sb, &run);
    // If the inner run failed or was skipped, its saved log cannot be checked meaningfully.
    if (HasFailure() || IsSkipped()) return;
    auto log = run.SyslogLines();
    // kMessages lines from the first openlog, plus the one line of the second.
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kMessages + 1));
    for (int i = 0; i < kMessages; ++i)
      ASSERT_EQ(log[static_cast<std::size_t>(i)], "user.err hmxtest: message " + std::to_string(i));
    // A trailing line feed is dropped, other control characters are escaped.
    EXPECT_EQ(log.back(), "local3.warning hmxtest[" + run.VolumeFile("volume1", "pid") +
                              "]: two#012lines#011tab");
    return;
  }
  openlog("hmxtest", 0, LOG_USER);
  for (int i = 0; i < kMessages; ++i) syslog(LOG_ERR, "message %d", i);
  closelog();
  openlog("hmxtest", LOG_PID, LOG_LOCAL3);
  syslog(LOG_WARNING, "two\nlines\ttab\n");
  closelog();
  // Saved on the volume so the host side can build the expected "hmxtest[pid]" prefix.
  std::ofstream("/volume1/pid") << getpid();
}

TEST_F(SandboxTest, HostnameAndBootSemaphoreStayInside) {
  if (!InSandbox()) {
    const std::string host = HostName();
    ASSERT_EQ(semget(kBootSemKey, 0, 0), -1) << "the host has the boot semaphore already";
    RunCurrentTestInSandbox();
    EXPECT_EQ(HostName(), host);
    EXPECT_EQ(semget(kBootSemKey, 0, 0), -1);
    // ENOENT shows that the key is absent, not that the lookup was refused.
    EXPECT_EQ(errno, ENOENT);
    return;
  }
  ASSERT_EQ(system("hostname x"), 0);
  EXPECT_EQ(HostName(), "x");
  // IPC_EXCL fails if the key exists, so success also shows the appliance started without the
  // semaphore.
  int id = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0) << std::strerror(errno);
  EXPECT_EQ(semctl(id, 0, SETVAL, 1), 0);
}

TEST_F(SandboxTest, SfdiskAnswersFromThePartitionTable) {
  Sandbox sb;
  // Arguments are device, partition number, start sector, size in sectors and type. The device may
  // be given with or without /dev. The end column is start + size - 1: 63 + 530082 - 1 = 530144,
  // and 1333332 + 1000000 - 1 = 2333331.
  sb.Partition("hda", 1, 63, 530082, 0x83);
  sb.Partition("/dev/hda", 3, 1333332, 1000000, 0xfd);
  sb.Partition("md0", 1, 2048, 4096, 0x83);
  struct Case {
    std::string args;
    int status;
    std::string line;  // "" for none
  };
  const std::vector<Case> cases = {
      {"-l -uS -N1 /dev/hda", 0, "/dev/hda1            63     530144     530082  83  Linux"},
      {"-l -uS -N3 /dev/hda", 0,
       "/dev/hda3       1333332    2333331    1000000  fd  Linux raid autodetect"},
      {"-l -uS -N1 /dev/md0", 0, "/dev/md0p1         2048       6143       4096  83  Linux"},
      {"-l -uS -N2 /dev/hda", 1, ""},  // not in the table
      {"-l -uS -N1 /dev/sdb", 1, ""},
      {"-l -N1 /dev/hda", 1, ""},  // only sector units are known
  };
  std::string script;
  // stderr is dropped, so each case yields at most one table line, followed by its rc= line.
  for (const auto &c : cases) script += "/sbin/sfdisk " + c.args + " 2>/dev/null; echo \"rc=$?\"\n";
  SandboxRun run = sb.Shell(script);
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = Split(run.output);
  // Cursor into the output lines. It moves past a table line only for cases that expect one.
  std::size_t at = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    if (!c.line.empty()) {
      ASSERT_LT(at, lines.size());
      EXPECT_EQ(lines[at++], c.line);
    }
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at++], "rc=" + std::to_string(c.status));
  }
}

TEST_F(SandboxTest, CksumPrintsZlibCrc32AndSize) {
  Sandbox sb;
  // A fixed seed keeps the random file the same on every run. None of the four sizes is a multiple
  // of 1024.
  std::mt19937 gen(7);
  std::string random(300 * 1024 + 17, '\0');
  for (auto &ch : random) ch = static_cast<char>(gen());
  std::string big(3 * 1024 * 1024 + 1, 'x');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "hello\n"}, {"random", random}, {"big", big}};
  std::string names;
  for (const auto &[name, data] : files) {
    sb.RootFile("/data/" + name, data);
    names += " " + name;
  }
  SandboxRun run = sb.Shell("cd /data && /usr/bin/cksum -o 3" + names);
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = Split(run.output);
  ASSERT_EQ(lines.size(), files.size()) << run.output;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto &[name, data] = files[i];
    // Computes the reference CRC on the host with Python's zlib, reading the same fixture file the
    // appliance sees.
    std::string crc = HostCommand(
        Python() + " -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read()))' " +
        sb.RootPath("/data/" + name));
    ASSERT_FALSE(crc.empty()) << "python3 did not answer";
    // Drops the newline that Python's print adds.
    crc.pop_back();
    EXPECT_EQ(lines[i], crc + " " + std::to_string(data.size()) + " " + name);
  }
}

TEST_F(SandboxTest, NetworkInstallRemovesInitrd) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network);
    Sandbox sb;
    if (network) sb.NetworkInstall();
    SandboxRun run = sb.Shell("test -e /initrd && echo present || echo absent");
    ASSERT_EQ(run.status, 0) << run.output;
    // /initrd is present by default and removed only with NetworkInstall.
    EXPECT_EQ(run.output, network ? "absent\n" : "present\n");
  }
}

// The interfaces of a namespace as the kernel lists them through /proc (not through /sys).
constexpr char kProcInterfaces[] = "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort";

TEST_F(SandboxTest, NetifGivesTheApplianceItsOwnInterfacesAndSysfs) {
  Sandbox sb;
  sb.NetIf("eth0");
  sb.NetIf("lbr0");
  SandboxRun run = sb.Shell(std::string("ls /sys/class/net; echo --; ") + kProcInterfaces +
                            "; echo --; cat /sys/class/net/eth0/flags /sys/class/net/lo/flags;"
                            " touch /sys/class/net/x 2>/dev/null || echo read-only;"
                            " getent hosts localhost | cut -d' ' -f1");
  ASSERT_EQ(run.status, 0) << run.output;
  // Exactly its own interfaces: the pairs' other ends stay outside. Both are up (IFF_UP).
  EXPECT_EQ(run.output,
            "eth0\nlbr0\nlo\n--\neth0\nlbr0\nlo\n--\n0x1003\n0x9\nread-only\n127.0.0.1\n");
  // Nothing of /sys counts as a change of the run, and the machine keeps its interfaces.
  EXPECT_FALSE(run.RootHas("/sys"));
  EXPECT_TRUE(run.Deleted().empty());
  // grep -c prints the count of matching lines, so "0" means lbr0 never appeared on the host.
  EXPECT_EQ(HostCommand(std::string("ls /sys/class/net | grep -cx lbr0")), "0\n");

  // Without --netif: the machine's network, and no /sys (as before the option existed).
  Sandbox plain;
  run = plain.Shell(std::string("ls -A /sys | wc -l; ") + kProcInterfaces);
  ASSERT_EQ(run.status, 0) << run.output;
  // ls -A counts zero entries, so /sys is empty. /proc/net/dev lists exactly the host's
  // interfaces.
  EXPECT_EQ(run.output, "0\n" + HostCommand(kProcInterfaces));
}

TEST_F(SandboxTest, NetifNamesTheKernelRefusesAreUsageErrors) {
  for (const char *name : {"", "lo", "a/b", "eth0:1", "a b", ".", "..", "0123456789abcdef"}) {
    Sandbox sb;
    sb.NetIf(name);
    SandboxRun run = sb.Shell("true");
    EXPECT_EQ(run.exit_code, 125) << name;
    EXPECT_NE(run.output.find("bad --netif"), std::string::npos) << run.output;
  }
  Sandbox twice;
  twice.NetIf("eth0");
  twice.NetIf("eth0");
  SandboxRun run = twice.Shell("true");
  EXPECT_EQ(run.exit_code, 125);
  EXPECT_NE(run.output.find("interface eth0 given twice"), std::string::npos) << run.output;
  // The longest name the kernel takes.
  Sandbox longest;
  longest.NetIf("0123456789abcde");
  run = longest.Shell("ls /sys/class/net");
  EXPECT_EQ(run.output, "0123456789abcde\nlo\n");
}

TEST_F(SandboxTest, DefaultSkeletonAndStandIns) {
  Sandbox sb;
  SandboxRun run = sb.Shell(
      ". /etc.defaults/VERSION && . /etc.defaults/zovainfo.conf && "
      "echo \"$unique $majorversion.$minorversion-$buildnumber $supportraid\" && "
      "grep -c unique /etc/zovainfo.conf && "
      "for p in /tmp/lock /sbin/initctl; do test -e $p && echo \"$p present\"; done; "
      "test -x /bin/busybox && /bin/busybox sed -n 1p /etc.defaults/VERSION && "
      "/bin/get_key_value /etc.defaults/zovainfo.conf supportraid");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "zova_x86_64_nas412 5.2-5644 yes\n1\nmajorversion=\"5\"\nyes\n");
  // Nothing of the skeleton counts as a change of the run.
  EXPECT_TRUE(run.Deleted().empty());
  EXPECT_FALSE(run.RootHas("/etc"));
}

TEST_F(SandboxTest, RootTreesLayerOverTheHost) {
  Sandbox sb;
  sb.RootFile("/etc/zovainfo.conf", "configured=\"no\"\n");
  sb.RootFile("/etc/keep.conf", "keep\n");
  sb.RootFile("/etc/zova/old.conf", "old\n");
  sb.RootFile("/etc/zova/other.conf", "other\n");
  // The tool must be reachable both through PATH and at /usr/bin, which works when the host's /bin
  // is a link to /usr/bin.
  sb.RootFile("/bin/hmx-fixture-tool", "#!/bin/sh\necho tool\n", 0755);  // host /bin may be a link
  sb.RootFile("/sbin/initctl", "#!/bin/sh\necho initctl \"$@\"\n", 0755);
  sb.RootFile("/proc/sys/kernel/zova_internal_netif_num", "2\n");
  sb.RootFile("/tmp/update.progress", "A 10\n");
  sb.RootFile("/dev/zovabios", "bios\n");
  // A later tree wins.
  Sandbox later;
  later.RootFile("/etc/zova/old.conf", "newer\n");
  // Trees are layered in the order added, so later's old.conf ("newer") hides sb's ("old").
  sb.AddRootTree(later.dir() + "/fixture/root");
  SandboxRun run = sb.Shell(
      "cat /etc/zovainfo.conf /etc/zova/old.conf /proc/sys/kernel/zova_internal_netif_num "
      "    /tmp/update.progress /dev/zovabios && "
      "hmx-fixture-tool && /usr/bin/hmx-fixture-tool && /sbin/initctl start x && "
      "echo 'configured=\"yes\"' > /etc/zovainfo.conf && rm -rf /etc/zova && mkdir /etc/zova && "
      "echo again > /etc/zova/other.conf && rm /etc/hostname");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "configured=\"no\"\nnewer\n2\nA 10\nbios\ntool\ntool\ninitctl start x\n");
  EXPECT_EQ(run.RootFile("/etc/zovainfo.conf"), "configured=\"yes\"\n");
  EXPECT_EQ(run.RootFile("/etc/zova/other.conf"), "again\n");
  EXPECT_FALSE(run.RootHas("/etc/keep.conf"));  // unchanged fixture files are not changes
  // /etc/hostname comes from the host layer. old.conf vanished with rm -rf. other.conf was
  // recreated, so it counts as a change rather than a deletion.
  EXPECT_EQ(run.Deleted(), (std::vector<std::string>{"/etc/hostname", "/etc/zova/old.conf"}));
}

TEST_F(SandboxTest, DevAndKernelFilesOfTheAppliance) {
  if (!InSandbox()) {
    Sandbox sb;  // holds the run's files
    SandboxRun run;
    RunCurrentTestInSandbox(sb, &run);
    if (HasFailure() || IsSkipped()) return;
    // The write of "1" made inside the appliance is saved as a change of the run, while the value
    // read there at the start was 0.
    EXPECT_EQ(run.RootFile("/proc/sys/kernel/zova_install_flag"), "1\n");
    struct stat st;
    ASSERT_EQ(lstat(run.RootPath("/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 1));
    // The new device node is kept with its type and numbers. The removal of /dev/tty is recorded
    // as a deletion.
    EXPECT_EQ(run.Deleted(), std::vector<std::string>{"/dev/tty"});
    return;
  }
  std::ifstream in("/proc/sys/kernel/zova_install_flag");
  std::string value;
  std::getline(in, value);
  EXPECT_EQ(value, "0");
  int fd = open("/proc/sys/kernel/zova_install_flag", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "1", 1), 1);
  close(fd);
  // The machine's own settings are out of reach.
  EXPECT_EQ(open("/proc/sys/vm/swappiness", O_WRONLY), -1);
  // /dev is the appliance's: what the BIOS step makes there is kept.
  ASSERT_EQ(mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)), 0);
  ASSERT_EQ(unlink("/dev/tty"), 0);
}

TEST_F(SandboxTest, ExitStatusIsTheCommands) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  // A command killed by a signal yields 128 plus the signal number. A program that cannot be found
  // yields 127.
  const std::vector<Case> cases = {{{"/bin/sh", "-c", "exit 0"}, 0},
                                   {{"/bin/sh", "-c", "exit 3"}, 3},
                                   {{"/bin/sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV},
                                   {{"/no/such/program"}, 127}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command.back());
    Sandbox sb;
    SandboxRun run = sb.Run(c.command);
    EXPECT_EQ(run.exit_code, c.status) << run.output;
    EXPECT_EQ(run.status, c.status);
  }
}

TEST_F(SandboxTest, ApplianceThatCannotBeBuiltExits125) {
  struct Case {
    const char *what;
    void (*setup)(Sandbox &);
    const char *reason;
  };
  const Case cases[] = {
      {"missing root tree", [](Sandbox &sb) { sb.AddRootTree("/no/such/tree"); },
       "not a directory"},
      {"bad volume", [](Sandbox &sb) { sb.Volume("volume1", 10); }, "bad volume path"},
      {"proc file", [](Sandbox &sb) { sb.RootFile("/proc/cpuinfo", "x"); },
       "only files of /proc/sys/kernel"},
      {"system too small",
       [](Sandbox &sb) {
         // 4 << 20 bytes is 4 MiB of content, which cannot fit a 2 MiB system device.
         sb.SystemFile("/big", std::string(4 << 20, 'x'));
         sb.Md0Size(2);
       },
       "system partition"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    sb.BootFile("zImage", "k");
    c.setup(sb);
    SandboxRun run = sb.Shell("echo ran");
    EXPECT_EQ(run.exit_code, 125);
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    // Exit code 125 without "ran" in the output shows the command never started.
    EXPECT_EQ(run.output.find("ran"), std::string::npos);
  }
}

TEST_F(SandboxTest, ParallelRunsAreIndependent) {
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<Sandbox>> boxes;
  // Presized so each thread assigns its own element without reallocation. The results are read
  // only after every join.
  std::vector<SandboxRun> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    boxes.push_back(std::make_unique<Sandbox>());
    boxes.back()->BootFile("id", std::to_string(i));
    boxes.back()->SystemFile("/id", std::to_string(i));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      runs[static_cast<std::size_t>(i)] = boxes[static_cast<std::size_t>(i)]->Shell(
          "mkdir /tmp/bootmnt && mount /dev/zovaboot2 /tmp/bootmnt && "
          "cat /tmp/bootmnt/id >> /tmp/bootmnt/seen && hostname \"box$(cat /tmp/bootmnt/id)\" && "
          "hostname > /etc/seen && umount /tmp/bootmnt");
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    const auto &run = runs[static_cast<std::size_t>(i)];
    ASSERT_EQ(run.status, 0) << run.output;
    // Only the box's own id in seen shows that boot partitions are not shared between parallel
    // runs. /etc/seen shows each box kept its own hostname.
    EXPECT_EQ(run.BootFile("seen"), std::to_string(i));
    EXPECT_EQ(run.RootFile("/etc/seen"), "box" + std::to_string(i) + "\n");
  }
}

// hmx-sandbox OPTIONS... -- COMMAND on the host (after `wrapper`, e.g. timeout): exit status and
// output.
std::pair<int, std::string> RunSandboxTool(const std::string &options,
                                           const std::string &command =
                                               "/bin/sh -c 'echo ran; "
                                               "exit 3'",
                                           const std::string &wrapper = "") {
  // stderr is merged into the captured output. The wrapper, if any, runs in front of the tool.
  std::string cmd = wrapper + " " + std::string(HMX_BINARY_DIR) + "/bin/hmx-sandbox " + options +
                    " -- " + command + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // -1 stands for a popen failure or a child that did not exit normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// --out is checked before the appliance is built: a file, or a folder that holds anything but
// an earlier run's output (a home folder, "/"), is refused and kept as it was, without running
// the command; an earlier run's output is replaced.
TEST_F(SandboxTest, OutMustBeNewEmptyOrAnEarlierOutput) {
  hmx::test::TempDir dir;
  hmx::test::WriteFile(dir.Path("file"), "keep\n");
  ASSERT_EQ(mkdir(dir.Path("home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Path("home/root").c_str(), 0755), 0);
  hmx::test::WriteFile(dir.Path("home/root/notes"), "keep\n");
  hmx::test::WriteFile(dir.Path("home/.profile"), "keep\n");
  struct Case {
    std::string out;
    std::string reason;
  };
  const Case cases[] = {
      {dir.Path("file"), "not a directory"},
      {dir.Path("home"), "holds .profile, which is not the output of a run"},
      {dir.Path("file/sub"), dir.Path("file") + ": Not a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    auto [code, output] = RunSandboxTool("--out " + c.out);
    EXPECT_EQ(code, 125) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    EXPECT_EQ(output.find("ran"), std::string::npos) << output;
  }
  EXPECT_EQ(hmx::test::ReadFile(dir.Path("file")), "keep\n");
  EXPECT_EQ(hmx::test::ReadFile(dir.Path("home/root/notes")), "keep\n");
  EXPECT_EQ(hmx::test::ReadFile(dir.Path("home/.profile")), "keep\n");
  struct stat st;
  // A refused --out must not have received a status file.
  EXPECT_NE(lstat(dir.Path("home/status").c_str(), &st), 0);
  // A new folder, then the same folder again: the second output replaces the first.
  const std::string out = dir.Path("new/out");
  auto first = RunSandboxTool("--out " + out);
  // The default command prints "ran" and exits 3, so exit code 3 means it ran to the end.
  ASSERT_EQ(first.first, 3) << first.second;
  hmx::test::WriteFile(out + "/root/stale", "from the first run");
  auto second = RunSandboxTool("--out " + out);
  EXPECT_EQ(second.first, 3) << second.second;
  EXPECT_EQ(hmx::test::ReadFile(out + "/status"), "3\n");
  // The stale file was added to the first output. It is gone because the second run replaces the
  // whole folder.
  EXPECT_NE(lstat((out + "/root/stale").c_str(), &st), 0);
  // Stopped (while it builds or while the command runs), it saves nothing and leaves no folder.
  const std::string stopped = dir.Path("stopped");
  // timeout sends TERM after 2 seconds and itself exits with 124. The stopped run must leave no
  // output folder behind.
  auto run = RunSandboxTool("--out " + stopped, "sleep 60", "timeout -s TERM 2");
  EXPECT_EQ(run.first, 124) << run.second;
  EXPECT_NE(lstat(stopped.c_str(), &st), 0);
}

}  // namespace
