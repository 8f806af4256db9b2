/*
 * Runs the helpers that make partition images and binds those images to loop devices. SpawnHelper
 * forks a child that dies with this process and logs to a file. ImageJob creates a sparse image,
 * starts mke2fs on it through SpawnHelper, and in Finish waits for it, turning a failure into a
 * SetupError that carries the log's text. LoopDevice gets a free index from /dev/loop-control,
 * binds the image with autoclear and retries when a parallel run takes the device first; its
 * destructor unbinds the device and removes it if this run created it.
 */
#include "devices.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hmx::sandbox {

pid_t SpawnHelper(const std::vector<std::string> &argv, const std::string &log_path) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Taken before fork so that the child can tell whether its parent died before PR_SET_PDEATHSIG
  // took effect.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) FailErrno("cannot start " + argv[0]);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent already exited between fork and prctl, the death signal would never come; the
    // parent pid then differs and the child quits.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives fork and exec; an empty one gives the helper normal signal
    // handling, so SIGKILL and the usual stop signals reach it.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(args[0], args.data());
    // stderr is the log by now, so Finish shows this message too.
    dprintf(STDERR_FILENO, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

namespace {

int WaitChild(pid_t pid) {
  int status = 0;
  // Retries on EINTR; on any other error it returns -1, which WIFEXITED rejects, so Finish reports
  // a failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

const char *Mke2fs() { return access("/sbin/mke2fs", X_OK) == 0 ? "/sbin/mke2fs" : "mke2fs"; }

}  // namespace

ImageJob::ImageJob(std::string image, std::uint64_t bytes, const char *fstype,
                   const std::optional<std::string> &dir, std::string what)
    : image_(std::move(image)), log_(image_ + ".log"), what_(std::move(what)) {
  {
    // ftruncate on the fresh, truncated file only sets its length, so the image takes no blocks.
    // The inner scope closes the fd before mke2fs opens the image.
    Fd fd(open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
      FailErrno("cannot create the " + what_ + " image");
  }
  // pid_ stays -1, so Finish and the destructor do nothing.
  if (fstype == nullptr) return;
  std::vector<std::string> argv = {Mke2fs(), "-q", "-F", "-t", fstype, "-E"};
  // Inode tables and the journal of a fresh sparse image are zero already.
  argv.emplace_back(std::string(fstype) == "ext2"
                        ? "nodiscard"
                        : "nodiscard,lazy_itable_init=1,lazy_journal_init=1");
  if (dir) {
    argv.emplace_back("-d");
    argv.push_back(*dir);
  }
  argv.push_back(image_);
  pid_ = SpawnHelper(argv, log_);
}

// An mke2fs that is still running is killed and reaped, so no zombie is left.
ImageJob::~ImageJob() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitChild(pid_);
  }
}

void ImageJob::Finish() {
  if (pid_ <= 0) return;
  int status = WaitChild(pid_);
  // Cleared before the status check, so a throw here does not make the destructor signal a pid
  // that was already reaped.
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::string log;
  ReadFile(log_, &log, 4096);
  while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
  // The status is the raw wait status: mke2fs exiting with 1 shows as "status 256".
  Fail("cannot make the " + what_ + " file system (mke2fs status " + std::to_string(status) +
       (log.empty() ? ")" : "): " + log));
}

namespace {

std::set<int> ExistingLoopIndexes() {
  std::set<int> found;
  DIR *dir = opendir("/dev");
  if (dir == nullptr) return found;
  while (dirent *e = readdir(dir)) {
    int n;
    char rest;
    // Exactly one conversion means nothing follows the number: "loop3" counts as 3, while
    // "loop3p1" (two conversions) and "loop-control" (none) are skipped.
    if (std::sscanf(e->d_name, "loop%d%c", &n, &rest) == 1) found.insert(n);
  }
  closedir(dir);
  return found;
}

bool Configure(int loop_fd, int image_fd, const std::string &image) {
  loop_config config;
  std::memset(&config, 0, sizeof config);
  config.fd = static_cast<__u32>(image_fd);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char *>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
  if (ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0) return true;
  // EINVAL and ENOTTY mean the ioctl is unknown, so the older two-step path is tried. Any other
  // errno, such as EBUSY, goes back to the caller unchanged.
  if (errno != EINVAL && errno != ENOTTY) return false;
  // Kernels before 5.8 lack LOOP_CONFIGURE.
  if (ioctl(loop_fd, LOOP_SET_FD, image_fd) != 0) return false;
  if (ioctl(loop_fd, LOOP_SET_STATUS64, &config.info) != 0) {
    int saved = errno;
    // Undoes the half-done bind, and keeps the status call's errno for the caller's EBUSY test and
    // message.
    ioctl(loop_fd, LOOP_CLR_FD, 0);
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace

LoopDevice::LoopDevice(const std::string &image) {
  Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) FailErrno("cannot open /dev/loop-control");
  Fd image_fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!image_fd.valid()) FailErrno("cannot open " + image);
  // Parallel runs race for free devices: a device taken meanwhile is busy, try the next.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Taken before LOOP_CTL_GET_FREE, which can create a new node, so that created_ can tell
    // whether this run added the device.
    std::set<int> before = ExistingLoopIndexes();
    int index = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (index < 0) FailErrno("cannot get a free loop device");
    std::string path = "/dev/loop" + std::to_string(index);
    Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
      // The node is missing or already gone, so the next attempt asks for another index.
      if (errno == ENOENT || errno == ENXIO) continue;
      FailErrno("cannot open " + path);
    }
    if (!Configure(fd.get(), image_fd.get(), image)) {
      // Another run bound this device between GET_FREE and the bind.
      if (errno == EBUSY) continue;
      FailErrno("cannot bind " + path + " to " + image);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) FailErrno("cannot examine " + path);
    fd_ = std::move(fd);
    rdev_ = st.st_rdev;
    path_ = path;
    index_ = index;
    created_ = before.count(index) == 0;
    return;
  }
  Fail("no free loop device (all taken by other runs)");
}

LoopDevice::~LoopDevice() {
  if (!fd_.valid()) return;
  // Nothing is mounted from it any more: unbind now rather than on the last close.
  ioctl(fd_.get(), LOOP_CLR_FD, 0);
  fd_.Reset();
  // Devices that existed before this run are left in place for other users.
  if (created_) {
    Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.valid()) ioctl(control.get(), LOOP_CTL_REMOVE, index_);
  }
}

}  // namespace hmx::sandbox
