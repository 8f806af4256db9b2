/*
 * Builds an isolated appliance and runs a command inside it. The steps are a scratch tmpfs in
 * private mount, IPC and UTS namespaces, an overlay root (a fixture layer and the host root, under
 * a writable upper layer), its own /dev and copy of /proc/sys/kernel, and optional partition
 * images on loop devices. Run calls these build steps in a fixed order, then StartInit forks an
 * init in a new PID namespace. Supervise reads signals, syslog and init's report pipe ("R",
 * "S<code>\n", "E<message>") until init is reaped. SaveOut then writes what the run changed, and
 * Teardown undoes the setup from both Run and the destructor.
 */
#include "appliance.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "clock_guard.h"
#include "layer.h"
#include "skeleton.h"

namespace hmx::sandbox {
namespace {

constexpr const char kHostname[] = "zova-nas";
constexpr std::uint64_t kMiB = 1024 * 1024;
// Lower bounds for computed image sizes, and the fixed size of an unformatted (--boot-raw) boot
// image, all in MiB.
constexpr std::uint64_t kBootMinMiB = 64;
constexpr std::uint64_t kBootRawMiB = 64;
constexpr std::uint64_t kSystemMinMiB = 64;

// Kernel files that follow the reader's namespaces: the appliance reaches the real ones.
constexpr const char *kKernelLiveFiles[] = {"hostname", "domainname"};
// Kernel directories that are shown read-only.
constexpr const char *kKernelReadOnlyDirs[] = {"random"};
// The appliance's own kernel files, with their values at start.
struct OwnKernelFile {
  const char *name;
  const char *value;
};
// The values written at start are captured by MountRoot like any other kernel file, so a changed
// value shows up in the saved output.
constexpr OwnKernelFile kOwnKernelFiles[] = {{"zova_install_flag", "0\n"}};

// Throws through FailErrno on any failure. An empty data string passes no options at all rather
// than an empty option string.
void Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data = "") {
  if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0)
    FailErrno("cannot mount " + target);
}

// One byte of buf is kept back and the length comes from readlink itself. For example
// "/opt/p/bin/hmx-sandbox" gives "/opt/p/bin". When the link cannot be read the result is ".".
std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// A host folder is hidden inside the appliance when it lies under /tmp (the appliance has its own)
// or on another file system than the host's root (only the root file system shows through).
bool HiddenInAppliance(const std::string &path) {
  // The "/tmp/" prefix keeps "/tmpdata" from counting as under /tmp.
  if (path == "/tmp" || path.rfind("/tmp/", 0) == 0) return true;
  struct stat root, st;
  // A path that cannot be stat'ed counts as visible, so it is not bind-mounted later.
  if (stat("/", &root) != 0 || stat(path.c_str(), &st) != 0) return false;
  return root.st_dev != st.st_dev;
}

std::string ScratchParent() {
  // TMPDIR is used only when it is absolute and names an existing directory.
  const char *tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/' && IsDir(tmp)) return tmp;
  return "/tmp";
}

// Removes the (empty) scratch directories of runs whose process is gone, e.g. killed ones.
void RemoveStaleScratch(const std::string &parent) {
  DIR *dir = opendir(parent.c_str());
  if (dir == nullptr) return;
  while (dirent *e = readdir(dir)) {
    int pid = 0;
    char rest[64];
    // Only names of the form "hmx-sandbox.<pid>.<suffix>" with a positive pid are considered; both
    // fields must be filled.
    if (std::sscanf(e->d_name, "hmx-sandbox.%d.%63s", &pid, rest) != 2 || pid <= 0) continue;
    // A live process, or one that cannot be signalled (EPERM), keeps its directory. Only ESRCH
    // counts as gone, and rmdir leaves any directory that is not empty.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    rmdir(JoinPath(parent, e->d_name).c_str());
  }
  closedir(dir);
}

// Escapes the characters that separate overlay mount options.
std::string OverlayPath(const std::string &path) {
  // For example "/a,b:c" becomes "/a\,b\:c", so the path survives inside lowerdir=/upperdir=
  // options.
  std::string out;
  for (char c : path) {
    if (c == ',' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Rounds up: 1 byte gives 1, and 1048577 bytes give 2.
std::uint64_t RoundMiB(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// Loops over short writes and retries on EINTR. An error, or a write of zero bytes, returns false
// with part of the data possibly written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shell-style codes: the exit status, 128 plus the signal number for a killed process (SIGKILL
// gives 137), and 125 for anything else.
int StatusCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 125;
}

// ---- The appliance's init (pid 1 of its PID namespace) ----

struct InitConfig {
  std::string root;    // merged root (host path)
  std::string kernel;  // kernel files directory (host path)
  std::string cwd;
  std::vector<std::string> command;
  // When set, init keeps reaping after the command ends instead of exiting with its status.
  bool keep_going;
  // Write end of the report pipe that Supervise parses.
  int report_fd;
  int lifeline_fd;        // read end: hangs up when hmx-sandbox is gone
  int lifeline_write_fd;  // hmx-sandbox's end, inherited by the fork: closed at once
};

// Runs in init's forked child, already inside the appliance root. The signal mask is emptied so
// the command does not inherit blocked signals. A working directory missing in the appliance falls
// back to "/", and PWD is set to match.
[[noreturn]] void RunCommand(const InitConfig &cfg) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::string cwd = cfg.cwd;
  if (chdir(cwd.c_str()) != 0) {
    cwd = "/";
    if (chdir("/") != 0) _exit(126);
  }
  setenv("HMX_APPLIANCE", "1", 1);
  setenv("PWD", cwd.c_str(), 1);
  unsetenv("TMPDIR");  // the caller's temporary directory is not the appliance's
  std::vector<char *> argv;
  for (const auto &a : cfg.command) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  int err = errno;
  std::fprintf(stderr, "hmx-sandbox: %s: %s\n", argv[0], std::strerror(err));
  // 127 when the program is not found and 126 for other exec failures, as shells report.
  _exit(err == ENOENT ? 127 : 126);
}

// Runs inside init. The mount namespace is private, so the mounts below stay out of hmx-sandbox's
// namespace. The copied kernel directory (cfg.kernel) is bind-mounted over /proc/sys/kernel only
// after the live files and read-only directories are bound onto entries within it. Those binds are
// carried along by MS_REC, so reads of hostname reach the kernel while the rest reads the copies.
void EnterRoot(const InitConfig &cfg) {
  if (unshare(CLONE_NEWNS) != 0) FailErrno("cannot make the appliance's mount namespace");
  Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);
  const std::string proc = JoinPath(cfg.root, "proc");
  // A fresh proc in the new PID namespace, so /proc lists only the appliance's processes.
  Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  const std::string sys = JoinPath(proc, "sys");
  const std::string kernel = JoinPath(sys, "kernel");
  for (const char *name : kKernelLiveFiles) {
    std::string stand_in = JoinPath(cfg.kernel, name);
    if (access(stand_in.c_str(), F_OK) == 0)
      Mount(JoinPath(kernel, name), stand_in, nullptr, MS_BIND);
  }
  for (const char *name : kKernelReadOnlyDirs) {
    std::string stand_in = JoinPath(cfg.kernel, name);
    if (!IsDir(stand_in) || !IsDir(JoinPath(kernel, name))) continue;
    Mount(JoinPath(kernel, name), stand_in, nullptr, MS_BIND | MS_REC);
    // A bind mount ignores MS_RDONLY, so a separate remount is needed to make it read-only. The
    // same holds for /proc/sys just below.
    Mount("none", stand_in, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
  }
  // The rest of /proc/sys is the machine's: read-only in the appliance.
  Mount(sys, sys, nullptr, MS_BIND | MS_REC);
  Mount("none", sys, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // Mounted after /proc/sys is made read-only; this bind keeps its own flags, so the copied kernel
  // files stay writable.
  Mount(cfg.kernel, kernel, nullptr, MS_BIND | MS_REC);
  const std::string sysrq = JoinPath(proc, "sysrq-trigger");
  if (access(sysrq.c_str(), F_OK) == 0)
    Mount(JoinPath(cfg.root, "dev/null"), sysrq, nullptr, MS_BIND);
  if (chdir(cfg.root.c_str()) != 0) FailErrno("cannot enter " + cfg.root);
  // pivot_root(".", ".") stacks the old root on the new one, and the detach below removes it,
  // leaving no way back to the host tree.
  if (syscall(SYS_pivot_root, ".", ".") != 0) FailErrno("cannot switch to the appliance root");
  if (umount2(".", MNT_DETACH) != 0) FailErrno("cannot leave the host root");
  if (chdir("/") != 0) FailErrno("cannot enter /");
}

// Init of the new PID namespace. The parent-death signal, together with the lifeline pipe, makes
// init die when hmx-sandbox does. The inherited write end is closed first, so that only
// hmx-sandbox's copy keeps the pipe open. The zero-timeout poll catches a parent that died before
// prctl took effect.
[[noreturn]] void InitMain(const InitConfig &cfg) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  close(cfg.lifeline_write_fd);
  pollfd life = {cfg.lifeline_fd, POLLIN, 0};
  if (poll(&life, 1, 0) != 0) _exit(125);  // hmx-sandbox is gone already
  try {
    EnterRoot(cfg);
    LockClock();
  } catch (const std::exception &e) {
    // Setup errors travel as "E" followed by the message. Supervise shows this text when init
    // fails before "R".
    WriteAll(cfg.report_fd, std::string("E") + e.what());
    _exit(125);
  }
  pid_t command = fork();
  if (command < 0) {
    WriteAll(cfg.report_fd, std::string("Ecannot start the command: ") + std::strerror(errno));
    _exit(125);
  }
  if (command == 0) RunCommand(cfg);
  // "R" tells Supervise the appliance is up and the command started.
  WriteAll(cfg.report_fd, "R");
  bool command_done = false;
  for (;;) {
    int status = 0;
    // As pid 1 it reaps every child, including orphans of processes started inside.
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) {
      // Nothing left to reap: wait for orphans of entered shells (interactive use).
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      sigwaitinfo(&chld, nullptr);
      continue;
    }
    // Only the first exit of the command is reported; other reaped processes are ignored.
    if (pid != command || command_done) continue;
    command_done = true;
    int code = StatusCode(status);
    WriteAll(cfg.report_fd, "S" + std::to_string(code) + "\n");
    // Without keep_going, init exits with the command's status. Since it is the namespace's init,
    // the kernel then kills everything else in the namespace.
    if (!cfg.keep_going) _exit(code);
  }
}

}  // namespace

Appliance::Appliance(Options opts, int signal_fd)
    : opts_(std::move(opts)), signal_fd_(signal_fd), tools_dir_(SelfDir()) {
  char buf[4096];
  // Falls back to "/" when getcwd fails, for example for a removed directory or a path over 4096
  // bytes.
  cwd_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
}

Appliance::~Appliance() { Teardown(); }

// The pid in the directory name lets a later run's RemoveStaleScratch tell whether this run is
// still alive. The tmpfs is mounted only inside the new private namespace, so the host sees just
// an empty directory, which rmdir can remove.
void Appliance::CreateScratch() {
  std::string parent = ScratchParent();
  RemoveStaleScratch(parent);
  std::string tmpl = JoinPath(parent, "hmx-sandbox." + std::to_string(getpid()) + ".XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) FailErrno("cannot create a scratch directory in " + parent);
  scratch_ = tmpl;
  // From here on, mounts are private to this process and its children.
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) != 0)
    FailErrno("cannot make private namespaces (hmx-sandbox needs root)");
  Mount("none", "/", nullptr, MS_REC | MS_PRIVATE);
  Mount("tmpfs", scratch_, "tmpfs", 0, "mode=0755");
  scratch_mounted_ = true;
  // The host name is set in the new UTS namespace only.
  if (sethostname(kHostname, std::strlen(kHostname)) != 0) FailErrno("cannot set the host name");
  for (const char *dir :
       {"hostroot", "lower", "upper", "work", "dev", "kernel", "images", "root", "mnt"})
    MakeDirs(S(dir));
  // A non-recursive bind, so only the root file system appears in the overlay's lowest layer.
  Mount("/", S("hostroot"), nullptr, MS_BIND);
  struct stat root;
  // The upper layer gets the host root's attributes, so the merged root's top directory looks like
  // the host's.
  if (LStat("/", &root)) CopyAttributes(S("upper"), root);
}

void Appliance::BuildNetwork() {
  if (!opts_.netifs.empty()) network_ = std::make_unique<NetNamespace>(opts_.netifs);
}

// Image jobs are created here and finished in AttachPartitions. For example, a 20 MiB boot tree
// gives RoundMiB(40 MiB) + 16 = 56, raised to the 64 MiB minimum. A 50 MiB tree gives 116.
void Appliance::StartImages() {
  if (opts_.boot_dir) {
    if (!IsDir(*opts_.boot_dir)) Fail("--boot " + *opts_.boot_dir + ": not a directory");
    std::uint64_t mib = std::max(kBootMinMiB, RoundMiB(TreeFootprint(*opts_.boot_dir) * 2) + 16);
    boot_job_ = std::make_unique<ImageJob>(S("images/boot.img"), mib * kMiB, "ext2", opts_.boot_dir,
                                           "boot partition");
  } else if (opts_.boot_raw) {
    boot_job_ = std::make_unique<ImageJob>(S("images/boot.img"), kBootRawMiB * kMiB, nullptr,
                                           std::nullopt, "boot partition");
  }
  if (opts_.system_dir || opts_.md0_mib) {
    std::uint64_t mib = kSystemMinMiB;
    if (opts_.system_dir) {
      if (!IsDir(*opts_.system_dir)) Fail("--system " + *opts_.system_dir + ": not a directory");
      mib = std::max(mib, RoundMiB(TreeFootprint(*opts_.system_dir) * 2) + 32);
    }
    // An explicit md0 size replaces the computed one even when it is smaller than the tree or the
    // minimum.
    if (opts_.md0_mib) mib = *opts_.md0_mib;
    system_job_ = std::make_unique<ImageJob>(S("images/system.img"), mib * kMiB, "ext4",
                                             opts_.system_dir, "system partition");
  }
}

// Fills the fixture layer that lies between the host root and the upper layer. The opaque tmp
// hides the host's /tmp. Each helper tool is copied from beside hmx-sandbox when it is executable,
// and otherwise its path is made absent.
void Appliance::BuildFixture() {
  FixtureLayer layer(S("lower"), S("hostroot"), S("dev"), S("kernel"));
  layer.MakeOpaqueDir("tmp", 01777);
  layer.WriteFile("etc.defaults/zovainfo.conf", DefaultModelSettings(), 0644);
  layer.WriteFile("etc.defaults/VERSION", DefaultVersion(), 0644);
  layer.WriteFile("etc/zovainfo.conf", DefaultLiveSettings(), 0644);
  layer.WriteFile("sbin/sfdisk", SfdiskScript(opts_.partitions), 0755);
  struct StandIn {
    const char *tool;
    const char *path;
  };
  for (const StandIn &s :
       {StandIn{"get_key_value", "bin/get_key_value"}, StandIn{"hmx-cksum", "usr/bin/cksum"}}) {
    std::string tool = JoinPath(tools_dir_, s.tool);
    if (access(tool.c_str(), X_OK) == 0) {
      layer.CopyFile(tool, s.path, 0755);
    } else {
      std::fprintf(stderr, "hmx-sandbox: warning: %s not found beside hmx-sandbox: no /%s\n",
                   s.tool, s.path);
      layer.MakeAbsent(s.path);
    }
  }
  layer.MakeAbsent("sbin/initctl");
  layer.MakeDir("initrd");
  // volume_dirs_ is filled in the same order as opts_.volumes; MountRoot and SaveOut pair them by
  // index.
  for (const auto &vol : opts_.volumes) volume_dirs_.push_back(layer.MakeDir(vol.path.substr(1)));
  // Needs FindHiddenProjectDirs to have filled shared_dirs_ first, so that the mount points exist
  // in the fixture.
  for (auto &[host, rel] : shared_dirs_) rel = layer.MakeDir(host.substr(1));
  for (const auto &root : opts_.roots) layer.CopyTreeIn(root);
  // Runs last, after the trees from opts_.roots are copied in, and applies to the initrd made
  // above.
  if (opts_.network_install) layer.MakeAbsent("initrd");
}

// The project's build tree (the folder above bin/, where hmx-sandbox lives) and source tree must
// stay reachable inside the appliance, so that tests can run their own programs and fixtures
// there, wherever the project was checked out.
void Appliance::FindHiddenProjectDirs() {
  // The parent of tools_dir_ is a candidate. Each candidate is resolved with realpath, and only
  // directories that the appliance would not show are kept.
  std::vector<std::string> candidates{tools_dir_.substr(0, tools_dir_.rfind('/'))};
#ifdef HMX_SANDBOX_SOURCE_DIR
  candidates.emplace_back(HMX_SANDBOX_SOURCE_DIR);
#endif
  std::vector<std::string> dirs;
  for (const auto &c : candidates) {
    char *real = realpath(c.c_str(), nullptr);
    if (real == nullptr) continue;
    std::string path(real);
    free(real);
    if (path != "/" && IsDir(path) && HiddenInAppliance(path)) dirs.push_back(path);
  }
  // Sorting puts a parent before its children, so the nested check drops "/a/b" once "/a" is kept.
  // The added "/" keeps "/ab" apart from "/a".
  std::sort(dirs.begin(), dirs.end());
  for (const auto &d : dirs) {
    bool nested = false;
    for (const auto &[kept, rel] : shared_dirs_)
      nested = nested || d == kept || d.rfind(kept + "/", 0) == 0;
    if (!nested) shared_dirs_.emplace_back(d, std::string());
  }
}

// Creates the standard character devices with their usual Linux numbers, the /proc/self/fd links,
// a sticky /dev/shm and the syslog socket. The chmod after mknod and mkdir restores mode bits that
// the umask may have removed.
void Appliance::BuildDev() {
  const std::string dev = S("dev");
  struct Node {
    const char *name;
    unsigned major, minor;
  };
  for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                        Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
    std::string path = JoinPath(dev, n.name);
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0 ||
        chmod(path.c_str(), 0666) != 0)
      FailErrno("cannot create " + path);
  }
  for (const auto &[name, target] :
       {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
        std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}}) {
    if (symlink(target, JoinPath(dev, name).c_str()) != 0) FailErrno("cannot create /dev links");
  }
  std::string shm = JoinPath(dev, "shm");
  if (mkdir(shm.c_str(), 01777) != 0 || chmod(shm.c_str(), 01777) != 0)
    FailErrno("cannot create " + shm);
  syslog_ = std::make_unique<SyslogCapture>(JoinPath(dev, "log"));
}

// Copies the host's /proc/sys/kernel one level deep. Subdirectories are created empty, and files
// keep their mode with values up to 65536 bytes. A file without read bits, or one that cannot be
// read, gets an empty value. The appliance's own files are written after this loop, so they
// replace any host file of the same name.
void Appliance::BuildKernelFiles() {
  const std::string kernel = S("kernel");
  DIR *dir = opendir("/proc/sys/kernel");
  if (dir == nullptr) FailErrno("cannot read /proc/sys/kernel");
  std::unique_ptr<DIR, int (*)(DIR *)> guard(dir, closedir);
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string src = JoinPath("/proc/sys/kernel", e->d_name);
    std::string dst = JoinPath(kernel, e->d_name);
    struct stat st;
    if (!LStat(src, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(dst.c_str(), st.st_mode & 0777) != 0) FailErrno("cannot create " + dst);
      continue;
    }
    std::string value;
    if (!(st.st_mode & 0444) || !ReadFile(src, &value, 65536)) value.clear();
    WriteFile(dst, value, st.st_mode & 0777);
  }
  for (const auto &own : kOwnKernelFiles) WriteFile(JoinPath(kernel, own.name), own.value, 0644);
}

// Waits for each image job, then attaches the finished image to a loop device. Any existing node
// of the same name is unlinked and replaced. The system image appears as both md0 and sda1, which
// are the same block device.
void Appliance::AttachPartitions() {
  if (boot_job_) {
    boot_job_->Finish();
    boot_loop_ = std::make_unique<LoopDevice>(boot_job_->image());
  }
  if (system_job_) {
    system_job_->Finish();
    system_loop_ = std::make_unique<LoopDevice>(system_job_->image());
  }
  auto node = [&](const char *name, const LoopDevice &loop) {
    std::string path = JoinPath(S("dev"), name);
    unlink(path.c_str());
    if (mknod(path.c_str(), S_IFBLK | 0660, loop.rdev()) != 0 || chmod(path.c_str(), 0660) != 0)
      FailErrno("cannot create " + path);
  };
  if (boot_loop_) node("zovaboot2", *boot_loop_);
  if (system_loop_) {
    node("md0", *system_loop_);
    node("sda1", *system_loop_);
  }
}

void Appliance::MountRoot() {
  const std::string root = S("root");
  // In lowerdir the leftmost layer is on top, so fixture entries cover the host root's.
  std::string data = "lowerdir=" + OverlayPath(S("lower")) + ":" + OverlayPath(S("hostroot")) +
                     ",upperdir=" + OverlayPath(S("upper")) + ",workdir=" + OverlayPath(S("work"));
  // Plain copy-up and whiteouts only, so that the upper layer reads as a list of changes.
  if (mount("overlay", root.c_str(), "overlay", 0,
            (data + ",redirect_dir=off,index=off,metacopy=off").c_str()) != 0)
    Mount("overlay", root, "overlay", 0, data);
  Mount(S("dev"), JoinPath(root, "dev"), nullptr, MS_BIND);
  if (network_) MountSysfs(JoinPath(root, "sys"));
  for (const auto &[host, rel] : shared_dirs_) {
    std::string target = JoinPath(root, rel);
    Mount(host, target, nullptr, MS_BIND | MS_REC);
    // The shared project directories are read-only inside the appliance.
    Mount("none", target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
  }
  for (std::size_t i = 0; i < opts_.volumes.size(); ++i) {
    Mount("tmpfs", JoinPath(root, volume_dirs_[i]), "tmpfs", 0,
          "size=" + std::to_string(opts_.volumes[i].mib) + "m,mode=0755");
  }
  // What the run finds at the start, to tell its changes apart afterwards.
  WalkTree(S("dev"), [&](const std::string &rel, const struct stat &st) {
    dev_initial_[rel] = {st.st_mode, st.st_rdev, st.st_size, st.st_mtim};
    return true;
  });
  WalkTree(S("kernel"), [&](const std::string &rel, const struct stat &st) {
    std::string value;
    if (S_ISREG(st.st_mode) && ReadFile(JoinPath(S("kernel"), rel), &value))
      kernel_initial_[rel] = value;
    return true;
  });
}

// Both pipes are close-on-exec, so the command never inherits them. The Fd wrappers close the
// parent's copies of init's ends when this method returns. That way the report pipe reaches EOF
// once init and its children are gone, and the lifeline stays open only through lifeline_.
void Appliance::StartInit() {
  int report[2];
  int life[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0)
    FailErrno("cannot create pipes");
  Fd report_write(report[1]);
  Fd life_read(life[0]);
  report_ = Fd(report[0]);
  lifeline_ = Fd(life[1]);
  InitConfig cfg{S("root"),        S("kernel"), cwd_,    opts_.command,
                 opts_.keep_going, report[1],   life[0], life[1]};
  // The first child after unshare(CLONE_NEWPID) is the new namespace's init. Children of
  // this process made later on (none, but a sanitizer's helper at exit) go back to the
  // host's namespace.
  Fd own_pid_ns(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (!own_pid_ns.valid()) FailErrno("cannot open /proc/self/ns/pid");
  if (unshare(CLONE_NEWPID) != 0) FailErrno("cannot make a PID namespace");
  pid_t pid = fork();
  if (pid == 0) InitMain(cfg);
  // errno is saved because setns may overwrite it before the fork failure is reported.
  int fork_errno = errno;
  if (setns(own_pid_ns.get(), CLONE_NEWPID) != 0)
    FailErrno("cannot return to the host's PID namespace");
  if (pid < 0) {
    errno = fork_errno;
    FailErrno("cannot start the appliance's init");
  }
  init_pid_ = pid;
}

// Returns the command's status, or 128 plus the signal that stopped the run (SIGTERM gives 143).
// It throws when init failed or ended without a status.
int Appliance::Supervise(int *signal_out) {
  std::string reports;
  bool ready = false;
  bool init_done = false;
  bool stopping = false;
  int command_status = -1;
  int init_status = 0;
  bool report_open = true;
  // Reads the non-blocking pipe until EAGAIN or EOF, then consumes whole reports. Parsing stops at
  // "E" so the message stays in reports, and an "S" without its newline waits for more data.
  // Unknown bytes are skipped one at a time.
  auto parse_reports = [&] {
    while (report_open) {
      char buf[4096];
      ssize_t n = read(report_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // EAGAIN
      if (n == 0) report_open = false;
      reports.append(buf, static_cast<std::size_t>(n));
    }
    while (!reports.empty() && reports[0] != 'E') {
      if (reports[0] == 'R') {
        reports.erase(0, 1);
        if (!ready && opts_.keep_going) {
          std::fprintf(stderr,
                       "hmx-sandbox: the appliance is up. Enter it with:\n"
                       "  nsenter --target %d --mount --uts --ipc --pid%s --root --wd \\\n"
                       "    setpriv --bounding-set=-sys_time --inh-caps=-sys_time /bin/sh\n"
                       "Tear it down with Ctrl-C or: kill %d\n",
                       static_cast<int>(init_pid_), network_ ? " --net" : "",
                       static_cast<int>(getpid()));
        }
        ready = true;
      } else if (reports[0] == 'S') {
        std::size_t nl = reports.find('\n');
        if (nl == std::string::npos) break;
        command_status = std::atoi(reports.substr(1, nl - 1).c_str());
        reports.erase(0, nl + 1);
        if (opts_.keep_going)
          std::fprintf(stderr,
                       "hmx-sandbox: the command ended with status %d; the appliance "
                       "stays up until Ctrl-C or SIGTERM\n",
                       command_status);
      } else {
        reports.erase(0, 1);
      }
    }
  };
  int fcntl_flags = fcntl(report_.get(), F_GETFL);
  fcntl(report_.get(), F_SETFL, fcntl_flags | O_NONBLOCK);
  while (!init_done) {
    pollfd fds[3] = {
        {signal_fd_, POLLIN, 0}, {syslog_->fd(), POLLIN, 0}, {report_.get(), POLLIN, 0}};
    // After EOF the report pipe is left out of the poll so its hang-up does not wake the loop
    // again.
    nfds_t count = report_open ? 3 : 2;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      FailErrno("poll");
    }
    if (fds[1].revents & POLLIN) syslog_->Drain();
    if (count == 3 && fds[2].revents) parse_reports();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      int sig = static_cast<int>(info.ssi_signo);
      // Ctrl-C or Ctrl-\ at the terminal reaches the command as well: it is the command's
      // to handle while it runs.
      bool from_terminal = (sig == SIGINT || sig == SIGQUIT) && info.ssi_code == SI_KERNEL;
      // The first other signal, or SIGCHLD excluded, kills init. Terminal SIGINT/SIGQUIT are
      // ignored while the command still runs.
      if (sig != SIGCHLD && !stopping && !(from_terminal && command_status < 0)) {
        stopping = true;
        // After the command of --keep-going, a stop request is the normal end; otherwise
        // hmx-sandbox itself was stopped.
        if (!(opts_.keep_going && command_status >= 0)) *signal_out = sig;
        kill(init_pid_, SIGKILL);
      }
      int status = 0;
      // Init is reaped only without blocking and only on a signalfd wake-up, which SIGCHLD
      // supplies when init ends.
      pid_t pid = waitpid(init_pid_, &status, WNOHANG);
      if (pid == init_pid_) {
        init_done = true;
        init_status = status;
      }
    }
  }
  init_pid_ = -1;
  // Picks up reports written just before init ended.
  parse_reports();
  syslog_->Drain();  // every sender is gone: what was sent is queued
  // Without "R", a stop signal still wins; otherwise the "E" message, or the wait status, becomes
  // the error.
  if (!ready) {
    std::string why = !reports.empty() && reports[0] == 'E' ? reports.substr(1) : "";
    if (*signal_out != 0) return 128 + *signal_out;
    Fail(why.empty()
             ? "the appliance's init failed (wait status " + std::to_string(init_status) + ")"
             : why);
  }
  if (*signal_out != 0) return 128 + *signal_out;
  if (command_status < 0)
    Fail("the appliance's init ended before the command (wait status " +
         std::to_string(init_status) + ")");
  return command_status;
}

// The order of the steps is fixed. --out is checked before any work, and images are started early
// so their creation overlaps the rest. Project directories are found before the fixture needs
// their mount points. Partitions join /dev before the root is mounted. Output is saved only when
// no signal stopped the run.
int Appliance::Run(int *signal_out) {
  *signal_out = 0;
  int status = 125;
  try {
    PrepareOut();
    CreateScratch();
    BuildNetwork();
    StartImages();  // mke2fs runs while the rest is built
    BuildKernelFiles();
    BuildDev();
    FindHiddenProjectDirs();
    BuildFixture();
    AttachPartitions();
    MountRoot();
    StartInit();
    status = Supervise(signal_out);
    if (*signal_out == 0 && !out_path_.empty()) SaveOut(status);
  } catch (const std::exception &e) {  // SetupError, or out of memory
    std::fprintf(stderr, "hmx-sandbox: %s\n", e.what());
    status = 125;
    if (!out_path_.empty() && *signal_out == 0) {
      try {
        // A status of 125 is still recorded in --out; a failure to write it is ignored.
        WriteFile(JoinPath(out_path_, "status"), "125\n");
      } catch (const std::exception &) {
      }
    }
  }
  Teardown();
  // Stopped before anything was saved: a folder made for the output goes again.
  if (*signal_out != 0 && out_made_) rmdir(out_path_.c_str());
  return status;
}

namespace {

// What --out holds after a run; a rerun replaces exactly these.
constexpr const char *kOutEntries[] = {"root",    "deleted", "boot",  "system",
                                       "volumes", "syslog",  "status"};

}  // namespace

// Checks the --out folder before anything is built: made when missing, and holding nothing but
// an earlier run's output (which SaveOut replaces), so that a wrong or empty-looking --out (a
// home folder, "/") never loses files and a long run is not wasted on a folder that cannot
// take its output.
void Appliance::PrepareOut() {
  // Relative paths are taken from the working directory at start. For example, a folder holding
  // "root" and "syslog" passes, while one holding "notes.txt" fails with that name.
  if (!opts_.out_dir) return;
  std::string out = *opts_.out_dir;
  if (out.front() != '/') out = JoinPath(cwd_, out);
  struct stat st;
  bool exists = stat(out.c_str(), &st) == 0;  // a link to a folder is fine
  if (exists && !S_ISDIR(st.st_mode)) Fail("--out " + out + ": not a directory");
  MakeDirs(out);
  // Remembered so that Run removes the folder again only when this run created it.
  out_made_ = !exists;
  DIR *dir = opendir(out.c_str());
  if (dir == nullptr) FailErrno("--out " + out);
  std::string foreign;
  while (dirent *e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." ||
        std::find(std::begin(kOutEntries), std::end(kOutEntries), name) != std::end(kOutEntries))
      continue;
    foreign = e->d_name;
    break;
  }
  closedir(dir);
  if (!foreign.empty())
    Fail("--out " + out + " holds " + foreign +
         ", which is not the output of a run (give a new or empty folder)");
  out_path_ = out;
}

// Removes exactly the kOutEntries names before writing new ones, so leftovers of an earlier run
// never mix in.
void Appliance::SaveOut(int status) {
  const std::string &out = out_path_;
  for (const char *name : kOutEntries) RemoveTree(JoinPath(out, name));
  SaveRootChanges(out);
  SavePartition(boot_loop_.get(), "boot", out);
  SavePartition(system_loop_.get(), "system", out);
  MakeDirs(JoinPath(out, "volumes"));
  for (std::size_t i = 0; i < opts_.volumes.size(); ++i)
    CopyTree(JoinPath(S("root"), volume_dirs_[i]),
             JoinPath(out, "volumes/" + opts_.volumes[i].OutName()));
  std::string log;
  for (const auto &line : syslog_->lines()) log += line + "\n";
  WriteFile(JoinPath(out, "syslog"), log);
  WriteFile(JoinPath(out, "status"), std::to_string(status) + "\n");
}

namespace {

// Overlayfs marks a deleted entry in the upper layer with a character device numbered 0/0.
bool IsWhiteoutEntry(const struct stat &st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

bool IsOpaqueDir(const std::string &path) {
  char value[4];
  // The opaque mark is the one-byte value "y"; any other length does not count.
  return lgetxattr(path.c_str(), "trusted.overlay.opaque", value, sizeof value) == 1 &&
         value[0] == 'y';
}

// Returns an empty set for a directory that cannot be opened.
std::set<std::string> Names(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  closedir(d);
  return names;
}

}  // namespace

// Writes the upper layer's entries into out/root and records deletions in out/deleted. Whiteouts
// become deleted paths and are not descended into. Directories are copied and walked, and their
// attributes are applied only at the end, deepest first, so later copies into them do not change
// the saved times. /dev and the kernel files are compared with their start snapshots instead.
void Appliance::SaveRootChanges(const std::string &out) {
  const std::string upper = S("upper");
  const std::string dest = JoinPath(out, "root");
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, struct stat>> dirs;
  MakeDirs(dest);
  // Names below a directory of the layers under the upper one (what the run started with).
  auto lower_names = [&](const std::string &rel) {
    std::set<std::string> names;
    std::string mine = JoinPath(S("lower"), rel);
    for (const auto &name : Names(mine)) {
      struct stat st;
      if (LStat(JoinPath(mine, name), &st) && !IsWhiteoutEntry(st)) names.insert(name);
    }
    struct stat st;
    // A fixture entry that is not a directory, or is an opaque one, hides the host's names below
    // it; otherwise host names count unless the fixture whites them out.
    bool hidden = LStat(mine, &st) && (!S_ISDIR(st.st_mode) || IsOpaqueDir(mine));
    if (!hidden) {
      for (const auto &name : Names(JoinPath(S("hostroot"), rel))) {
        struct stat w;
        if (!(LStat(JoinPath(mine, name), &w) && IsWhiteoutEntry(w))) names.insert(name);
      }
    }
    return names;
  };
  WalkTree(upper, [&](const std::string &rel, const struct stat &st) {
    std::string path = JoinPath(upper, rel);
    if (IsWhiteoutEntry(st)) {
      deleted.push_back("/" + rel);
      return false;
    }
    CopyEntry(path, JoinPath(dest, rel), st);
    if (!S_ISDIR(st.st_mode)) return false;
    dirs.emplace_back(rel, st);
    if (IsOpaqueDir(path)) {
      // Removed and made again: whatever the layers below had and it lacks now is gone.
      std::set<std::string> now = Names(path);
      for (const auto &name : lower_names(rel))
        if (!now.count(name)) deleted.push_back("/" + rel + "/" + name);
    }
    return true;
  });
  // The appliance's /dev and /proc/sys/kernel are directories of their own.
  WalkTree(S("dev"), [&](const std::string &rel, const struct stat &st) {
    auto it = dev_initial_.find(rel);
    bool same = it != dev_initial_.end() && it->second.mode == st.st_mode &&
                it->second.rdev == st.st_rdev && it->second.size == st.st_size &&
                it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
                it->second.mtime.tv_nsec == st.st_mtim.tv_nsec;
    // Unchanged entries are skipped, but the walk still descends into them.
    if (same) return true;
    // New entries, changed ones, and directories whose contents changed (as a tree).
    std::string target = JoinPath(dest, "dev/" + rel);
    MakeDirs(target.substr(0, target.rfind('/')));
    CopyEntry(JoinPath(S("dev"), rel), target, st);
    return true;
  });
  for (const auto &[rel, state] : dev_initial_) {
    struct stat st;
    if (!LStat(JoinPath(S("dev"), rel), &st)) deleted.push_back("/dev/" + rel);
  }
  WalkTree(S("kernel"), [&](const std::string &rel, const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return true;
    std::string value;
    // A kernel file counts as changed when its content differs from the snapshot or it was not
    // there at start.
    ReadFile(JoinPath(S("kernel"), rel), &value);
    auto it = kernel_initial_.find(rel);
    if (it != kernel_initial_.end() && it->second == value) return true;
    std::string target = JoinPath(dest, "proc/sys/kernel/" + rel);
    MakeDirs(target.substr(0, target.rfind('/')));
    CopyEntry(JoinPath(S("kernel"), rel), target, st);
    return true;
  });
  for (const auto &[rel, value] : kernel_initial_) {
    struct stat st;
    if (!LStat(JoinPath(S("kernel"), rel), &st)) deleted.push_back("/proc/sys/kernel/" + rel);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    CopyAttributes(JoinPath(dest, it->first), it->second);
  // The deleted list is sorted so the file does not depend on walk order.
  std::sort(deleted.begin(), deleted.end());
  std::string text;
  for (const auto &d : deleted) text += d + "\n";
  WriteFile(JoinPath(out, "deleted"), text);
}

// Copies the files of a partition into out/<name> through a read-only mount. ext4 is tried before
// ext2, and MS_SILENT keeps the failed attempt quiet. The Unmount guard unmounts on every exit,
// including exceptions, and falls back to a lazy detach when the mount is busy.
void Appliance::SavePartition(const LoopDevice *loop, const std::string &name,
                              const std::string &out) {
  if (loop == nullptr) return;
  std::string mnt = S("mnt/" + name);
  MakeDirs(mnt);
  bool mounted = false;
  for (const char *type : {"ext4", "ext2"}) {
    if (mount(loop->path().c_str(), mnt.c_str(), type, MS_RDONLY | MS_SILENT, nullptr) == 0) {
      mounted = true;
      break;
    }
  }
  if (!mounted) return;  // no file system on it (--boot-raw, or the run wiped it)
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (umount2(path.c_str(), 0) != 0) umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{mnt};
  std::string dest = JoinPath(out, name);
  MakeDirs(dest);
  for (const auto &entry : Names(mnt)) {
    std::string src = JoinPath(mnt, entry);
    struct stat st;
    if (!LStat(src, &st)) continue;
    // The file system's own lost+found is not part of the partition's files.
    if (entry == "lost+found" && S_ISDIR(st.st_mode) && Names(src).empty()) continue;
    if (S_ISDIR(st.st_mode))
      CopyTree(src, JoinPath(dest, entry));
    else
      CopyEntry(src, JoinPath(dest, entry), st);
  }
}

// Each step checks and resets its own state, so a second call from the destructor after Run does
// nothing. Init is killed and reaped first. The scratch tree is detached before the loop devices
// are released, and the scratch directory is removed only once it is unmounted.
void Appliance::Teardown() {
  if (init_pid_ > 0) {
    kill(init_pid_, SIGKILL);
    while (waitpid(init_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    init_pid_ = -1;
  }
  boot_job_.reset();
  system_job_.reset();
  syslog_.reset();
  if (scratch_mounted_) {
    umount2(scratch_.c_str(), MNT_DETACH);
    scratch_mounted_ = false;
  }
  boot_loop_.reset();
  system_loop_.reset();
  if (!scratch_.empty()) {
    rmdir(scratch_.c_str());
    scratch_.clear();
  }
}

}  // namespace hmx::sandbox
