// The host is left exactly as it was, however a run ends: normally, by a crash of the
// command, by a failed build, or by SIGTERM or SIGKILL of hmx-sandbox in the middle.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::Sandbox;
using hmx::test::SandboxRun;

constexpr key_t kBootSemKey = 0x09335808;

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a run might leave behind on the host, all tied to its scratch parent and a marker
// in the command line.
struct Leftovers {
  std::vector<std::string> loops;      // loop devices backed by a file below the scratch parent
  std::vector<std::string> mounts;     // host mounts that mention the scratch parent
  std::vector<std::string> processes;  // processes whose command line has the marker
  std::vector<std::string> files;      // non-empty entries of the scratch parent
  bool semaphore = false;
  bool bootmnt = false;
  std::string hostname;

  bool Clean(const std::string &host) const {
    return loops.empty() && mounts.empty() && processes.empty() && files.empty() && !semaphore &&
           !bootmnt && hostname == host;
  }
};

std::ostream &operator<<(std::ostream &os, const Leftovers &l) {
  auto list = [&](const char *what, const std::vector<std::string> &items) {
    for (const auto &i : items) os << what << ": " << i << "\n";
  };
  list("loop", l.loops);
  list("mount", l.mounts);
  list("process", l.processes);
  list("file", l.files);
  if (l.semaphore) os << "boot semaphore on the host\n";
  if (l.bootmnt) os << "/tmp/bootmnt on the host\n";
  return os << "host name: " << l.hostname << "\n";
}

Leftovers Look(const std::string &scratch, const std::string &marker) {
  Leftovers l;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/sys/block", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::string backing = Slurp(e.path().string() + "/loop/backing_file");
    if (backing.rfind(scratch, 0) == 0) l.loops.push_back(name + " " + backing);
  }
  std::istringstream mounts(Slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);)
    if (line.find(scratch) != std::string::npos) l.mounts.push_back(line);
  for (const auto &e : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = Slurp(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) l.processes.push_back(cmdline);
  }
  // A killed hmx-sandbox cannot remove its (empty) scratch directory; anything else counts.
  for (const auto &e : fs::recursive_directory_iterator(scratch, ec)) {
    if (e.is_directory() && fs::is_empty(e.path())) continue;
    if (e.is_directory()) continue;
    l.files.push_back(e.path().string());
  }
  l.semaphore = semget(kBootSemKey, 0, 0) >= 0;
  l.bootmnt = access("/tmp/bootmnt", F_OK) == 0;
  l.hostname = HostName();
  return l;
}

// The kernel finishes some teardown after the process is gone (namespace and loop device
// release): wait until the host is clean, for a generous while.
Leftovers WaitClean(const std::string &scratch, const std::string &marker,
                    const std::string &host) {
  Leftovers l;
  for (int i = 0; i < 1000; ++i) {
    l = Look(scratch, marker);
    if (l.Clean(host)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return l;
}

class HostCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
    ASSERT_NE(access("/tmp/bootmnt", F_OK), 0) << "the host has a /tmp/bootmnt already";
    ASSERT_EQ(semget(kBootSemKey, 0, 0), -1) << "the host has the boot semaphore already";
    host_ = HostName();
    scratch_ = sb_.dir() + "/scratch";
    fs::create_directories(scratch_);
    sb_.SetEnv("TMPDIR", scratch_);
    sb_.BootFile("zImage", "kernel");
    sb_.SystemFile("/etc.defaults/VERSION", "buildnumber=\"1\"\n");
    sb_.Volume("/volume1", 64);
    marker_ = "31337." + std::to_string(getpid());
  }

  // A command that takes everything an appliance can hold: mounts of the boot and system
  // partitions, the boot semaphore, a new host name, a background process; then says
  // "ready" and runs `tail`.
  std::vector<std::string> BusyCommand(const std::string &tail) const {
    return {"/bin/sh", "-c",
            "mkdir /tmp/bootmnt /tmpRoot && mount /dev/zovaboot2 /tmp/bootmnt && "
            "mount /dev/md0 /tmpRoot && hostname busy && "
            "/usr/bin/python3 -c 'import ctypes; assert ctypes.CDLL(None).semget(0x09335808, 1, "
            "0o1666) >= 0' && "
            "(sleep " +
                marker_ + " &) && echo ready && " + tail};
  }

  Sandbox sb_;
  std::string host_;
  std::string scratch_;
  std::string marker_;
};

TEST_F(HostCleanTest, KilledMidRun) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto proc = sb_.Start(BusyCommand("exec sleep " + marker_));
    ASSERT_TRUE(proc->WaitForLine("ready")) << proc->output();
    ASSERT_FALSE(Look(scratch_, marker_).processes.empty());  // the run is really going
    proc->Signal(sig);
    int status = proc->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    Leftovers l = WaitClean(scratch_, marker_, host_);
    EXPECT_TRUE(l.Clean(host_)) << l;
  }
}

TEST_F(HostCleanTest, CommandCrashes) {
  SandboxRun run = sb_.Run(BusyCommand("kill -SEGV $$"));
  EXPECT_EQ(run.exit_code, 128 + SIGSEGV) << run.output;
  Leftovers l = WaitClean(scratch_, marker_, host_);
  EXPECT_TRUE(l.Clean(host_)) << l;
  EXPECT_TRUE(fs::is_empty(scratch_));  // a run that ends by itself removes its scratch dir
}

TEST_F(HostCleanTest, BuildFailsHalfWay) {
  struct Case {
    const char *what;
    const char *path;  // a fixture file that makes the build fail
  };
  // Early: while the file systems are being made. Late: after the loop devices, the overlay
  // and the /dev mount are in place (a file where a volume is to be mounted).
  for (const Case &c : {Case{"early", "/proc/version"}, Case{"late", "/volume1"}}) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    sb.SetEnv("TMPDIR", scratch_);
    sb.BootFile("zImage", "kernel");
    sb.SystemFile("/etc.defaults/VERSION", "buildnumber=\"1\"\n");
    sb.RootFile(c.path, "in the way");
    SandboxRun run = sb.Run(BusyCommand("true"));
    EXPECT_EQ(run.exit_code, 125) << run.output;
    EXPECT_NE(run.output.find(c.path), std::string::npos) << run.output;
    Leftovers l = WaitClean(scratch_, marker_, host_);
    EXPECT_TRUE(l.Clean(host_)) << l;
    EXPECT_TRUE(fs::is_empty(scratch_));
  }
}

}  // namespace
