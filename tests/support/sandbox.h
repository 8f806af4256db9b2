// Test support for the appliance sandbox (tools/hmx-sandbox): tests that touch the system's
// fixed paths (/etc, /tmp/lock, /dev, mounts, the boot semaphore, the host name) run there,
// never on the build machine. Needs root; without it the helpers skip the test.
//
// 1. Scenario tests: describe a fixture, run a command on a fresh appliance, inspect what the
//    run left behind (hmx-sandbox's --out).
//
//      hmx::test::Sandbox sb;
//      sb.RootFile("/etc.defaults/zovainfo.conf", "supportraid=\"no\"\n");
//      sb.BootFile("zImage", "old kernel");
//      sb.Partition("hda", 1, 63, 530082, 0x83);
//      hmx::test::SandboxRun run = sb.Shell("updater -d /volume1/patch");
//      EXPECT_EQ(run.status, 0) << run.output;
//      EXPECT_EQ(run.RootFile("/tmp/update.progress"), "...");
//      EXPECT_EQ(run.BootFile("zImage"), "old kernel");
//      EXPECT_TRUE(run.SyslogHas("Start of the updater"));
//
//    A SandboxRun's files live in the Sandbox's temporary directory: keep the Sandbox alive
//    while the run is inspected. Every Run starts from the same fixture on a new appliance.
//
// 2. Unit tests whose body must run inside an appliance: the first statement re-runs the
//    very same test inside one (the test program started again with --gtest_filter naming
//    this test) and ends the test on the host with the inner result; inside, it does nothing
//    and the body goes on.
//
//      TEST(FileLock, MakesTheLockFolder) {
//        HMX_RUN_IN_SANDBOX();
//        ASSERT_EQ(access("/tmp/lock", F_OK), -1);   // the appliance's /tmp, not the host's
//        ...
//      }
//
//    With a fixture:
//
//      TEST(Info, SupportRaidReadsTheDefaults) {
//        hmx::test::Sandbox sb;
//        sb.RootFile("/etc.defaults/zovainfo.conf", "supportraid=\"YES\"\n");
//        HMX_RUN_IN_SANDBOX_WITH(sb);
//        EXPECT_EQ(QLIBCConfSupportRaid(), 1);
//      }
//
//    The inner run sees the same build tree (the host's root file system shows through the
//    appliance), so the test program must not live below /tmp. Inside, TMPDIR is unset and
//    HMX_APPLIANCE=1 is set; InSandbox() tells which side a test is on.
//
// Link the CMake target hmx_sandbox_support.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hmx::test {

// Path of the hmx-sandbox program (the build's, or $HMX_SANDBOX when set).
std::string SandboxProgram();

// True inside an appliance.
bool InSandbox();

// One line of the appliance's system log: "FACILITY.SEVERITY TAG: MESSAGE".
struct SyslogEntry {
  std::string facility;  // "user"
  std::string severity;  // "err"
  std::string tag;       // the sender's identity, with "[pid]" when it sent one
  std::string message;
};

// What one run left behind.
struct SandboxRun {
  int exit_code = -1;  // hmx-sandbox's exit status (125: the appliance could not be built)
  int status = -1;     // the command's exit status from out/status (-1 when absent)
  std::string output;  // standard output and error of the run, interleaved
  std::string out_dir;

  // Files the run created or changed in the appliance root ("/etc/x" -> out/root/etc/x).
  std::string RootPath(const std::string &path) const;
  bool RootHas(const std::string &path) const;
  std::string RootFile(const std::string &path) const;
  // Paths the run removed, sorted.
  std::vector<std::string> Deleted() const;
  // The boot and system partitions and the volumes after the run.
  std::string BootPath(const std::string &name) const;
  bool BootHas(const std::string &name) const;
  std::string BootFile(const std::string &name) const;
  std::string SystemPath(const std::string &path) const;
  std::string SystemFile(const std::string &path) const;
  // volume "/volume1" (or its name "volume1"), path inside it.
  std::string VolumePath(const std::string &volume, const std::string &path) const;
  std::string VolumeFile(const std::string &volume, const std::string &path) const;
  // The system log of the run, in order.
  std::vector<std::string> SyslogLines() const;
  std::vector<SyslogEntry> Syslog() const;
  std::vector<std::string> SyslogMessages() const;
  // True when a message contains text.
  bool SyslogHas(const std::string &text) const;
};

// A run started in the background (to stop it from outside).
class SandboxProcess {
 public:
  SandboxProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess &) = delete;
  SandboxProcess &operator=(const SandboxProcess &) = delete;

  pid_t pid() const { return pid_; }
  // Reads the run's output until a line equal to `line` arrives; false at the end of the
  // output. What was read is kept in output().
  bool WaitForLine(const std::string &line);
  void Signal(int sig);
  // Waits for the end; returns the wait status.
  int Wait();
  const std::string &output() const { return output_; }

 private:
  pid_t pid_;
  int output_fd_;
  std::string output_;
  std::string pending_;
};

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  // Files and links copied over the appliance root (paths are absolute in the appliance).
  void RootFile(const std::string &path, const std::string &contents, mode_t mode = 0644);
  void RootDir(const std::string &path, mode_t mode = 0755);
  void RootSymlink(const std::string &path, const std::string &target);
  // Host path of an appliance path in the fixture root tree (parents created), for anything
  // the helpers above do not make.
  std::string RootPath(const std::string &path);
  // Another tree to copy over the root after this one (--root, repeatable).
  void AddRootTree(const std::string &host_dir);

  // The boot partition (ext2, "/dev/zovaboot2"), made from these files.
  void BootFile(const std::string &name, const std::string &contents, mode_t mode = 0644);
  std::string BootPath(const std::string &name);
  void BootRaw();
  // The system partition (ext4, "/dev/md0" and "/dev/sda1").
  void SystemFile(const std::string &path, const std::string &contents, mode_t mode = 0644);
  std::string SystemPath(const std::string &path);
  void Md0Size(std::uint64_t mib);
  // Volumes (the first call replaces the default /volume1 of 1024 MiB).
  void Volume(const std::string &path, std::uint64_t mib);
  // A partition the "/sbin/sfdisk" stand-in knows.
  void Partition(const std::string &disk, unsigned number, std::uint64_t start, std::uint64_t size,
                 unsigned type);
  void NetworkInstall();
  // A network interface of the appliance (--netif, repeatable): the first one gives the
  // appliance a network namespace of its own and a read-only /sys.
  void NetIf(const std::string &name);
  // An environment variable for hmx-sandbox and the command (e.g. TMPDIR: where hmx-sandbox
  // makes its scratch directory).
  void SetEnv(const std::string &name, const std::string &value);

  // hmx-sandbox's options for this fixture (without --out and the command).
  std::vector<std::string> Options() const;

  // Runs a command on a fresh appliance and waits for it.
  SandboxRun Run(const std::vector<std::string> &command) const;
  SandboxRun Shell(const std::string &script) const;
  // Starts a run in the background, its output to a pipe.
  std::unique_ptr<SandboxProcess> Start(const std::vector<std::string> &command) const;

  ~Sandbox();
  // The temporary directory that holds the fixture and the runs' results.
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  bool has_root_ = false;
  bool has_boot_ = false;
  bool boot_raw_ = false;
  bool has_system_ = false;
  bool network_install_ = false;
  std::vector<std::string> netifs_;
  std::uint64_t md0_mib_ = 0;
  std::vector<std::string> extra_roots_;
  std::vector<std::string> volumes_;
  std::vector<std::string> partitions_;
  std::vector<std::string> env_;
  mutable int runs_ = 0;
};

// Runs the current test again inside an appliance made from sb and reports its result as
// this test's (failure with the inner output, or skip). Used by the macros below; call it
// directly to inspect the run afterwards on the host:
//
//   if (!hmx::test::InSandbox()) {
//     hmx::test::SandboxRun run;
//     hmx::test::RunCurrentTestInSandbox(sb, &run);
//     EXPECT_TRUE(run.SyslogHas("..."));
//     return;
//   }
void RunCurrentTestInSandbox(const Sandbox &sb, SandboxRun *run = nullptr);
void RunCurrentTestInSandbox();

}  // namespace hmx::test

#define HMX_RUN_IN_SANDBOX()                  \
  do {                                        \
    if (!::hmx::test::InSandbox()) {          \
      ::hmx::test::RunCurrentTestInSandbox(); \
      return;                                 \
    }                                         \
  } while (0)

#define HMX_RUN_IN_SANDBOX_WITH(sb)             \
  do {                                          \
    if (!::hmx::test::InSandbox()) {            \
      ::hmx::test::RunCurrentTestInSandbox(sb); \
      return;                                   \
    }                                           \
  } while (0)
