// One disposable appliance: built, used for one command, saved to --out and torn down.
//
// Layout of a run (everything below the scratch directory lives on a tmpfs that only this
// process's private mount namespace sees; the host sees an empty directory):
//   hostroot/  the host's root file system without its mounts (the overlay's bottom layer)
//   lower/     the fixture layer: default files, stand-ins, --root trees
//   upper/     what the run writes (saved as --out's root/ and deleted)
//   dev/       the appliance's /dev: device nodes, partition nodes, the log socket
//   kernel/    the appliance's /proc/sys/kernel, a directory mounted over the real one: this
//              kernel has no "zova_install_flag" and a missing name cannot be bound over,
//              so the directory holds copies of the kernel's files, the appliance's own
//              "zova_install_flag" (a plain file starting as "0\n": it keeps the last value
//              written instead of counting) and the fixtures' files; "hostname" and
//              "domainname" are the real (namespace-private) files, "random" the real,
//              read-only directory. The rest of /proc/sys is read-only.
//   images/    partition images behind the loop devices
//   root/      the merged appliance root
//
// Network: the machine's, without /sys; with --netif a network namespace of its own (which
// hmx-sandbox enters before starting init) with the named interfaces, and its sysfs on /sys.
//
// Processes: hmx-sandbox (this process, in fresh mount, IPC and UTS namespaces) builds it
// all, then starts the appliance's init in a fresh PID namespace. Init makes its own mount
// namespace, mounts /proc, enters root/ with pivot_root and runs the command. When the
// command ends, init exits and the kernel kills whatever is left in the namespace.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "devices.h"
#include "fsutil.h"
#include "netif.h"
#include "options.h"
#include "syslog.h"

namespace hmx::sandbox {

class Appliance {
 public:
  // signal_fd: a signalfd for SIGCHLD, SIGTERM, SIGINT, SIGHUP and SIGQUIT (all blocked).
  Appliance(Options opts, int signal_fd);
  ~Appliance();
  Appliance(const Appliance &) = delete;
  Appliance &operator=(const Appliance &) = delete;

  // Builds, runs and saves. Returns the exit status for hmx-sandbox; when hmx-sandbox itself
  // was asked to stop by a signal, *signal_out gets it (the caller re-raises it).
  int Run(int *signal_out);

 private:
  struct EntryState {
    mode_t mode;
    dev_t rdev;
    off_t size;
    struct timespec mtime;
  };

  void CreateScratch();
  void BuildNetwork();
  void BuildFixture();
  void FindHiddenProjectDirs();
  void BuildDev();
  void BuildKernelFiles();
  void StartImages();
  void AttachPartitions();
  void MountRoot();
  void StartInit();
  int Supervise(int *signal_out);
  void PrepareOut();
  void SaveOut(int status);
  void SaveRootChanges(const std::string &out);
  void SavePartition(const LoopDevice *loop, const std::string &name, const std::string &out);
  void Teardown();

  std::string S(const std::string &sub) const { return JoinPath(scratch_, sub); }

  Options opts_;
  int signal_fd_;
  std::string tools_dir_;
  std::string cwd_;
  std::string out_path_;   // --out, absolute, once PrepareOut accepted it
  bool out_made_ = false;  // PrepareOut made the folder
  std::string scratch_;
  bool scratch_mounted_ = false;
  std::unique_ptr<ImageJob> boot_job_;
  std::unique_ptr<ImageJob> system_job_;
  std::unique_ptr<LoopDevice> boot_loop_;
  std::unique_ptr<LoopDevice> system_loop_;
  std::unique_ptr<SyslogCapture> syslog_;
  std::unique_ptr<NetNamespace> network_;  // with --netif
  std::vector<std::string> volume_dirs_;
  // Host folders of the project (build and source trees) that the appliance's root would hide:
  // host path and its place in the root. They are bound in read-only at the same path.
  std::vector<std::pair<std::string, std::string>>
      shared_dirs_;  // mount points of opts_.volumes, links resolved
  std::map<std::string, EntryState> dev_initial_;
  std::map<std::string, std::string> kernel_initial_;
  pid_t init_pid_ = -1;
  Fd report_;    // init's reports: "R" ready, "S<status>" command ended, "E<text>" failure
  Fd lifeline_;  // write end held by this process; init stops when it closes
};

}  // namespace hmx::sandbox
