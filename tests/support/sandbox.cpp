/*
 * Tests use this to run commands inside the appliance sandbox program hmx-sandbox. A Sandbox
 * builds fixture trees under its own temporary folder and collects options; each Run or Start
 * turns them into a command line and spawns the program with a filtered environment. Run waits and
 * returns a SandboxRun, which reads the results the program leaves in that run's --out folder
 * (root, boot, system, volumes, deleted, syslog, status). Start returns a SandboxProcess whose
 * output comes through a pipe and can be waited on line by line. RunCurrentTestInSandbox re-runs
 * the current gtest test inside the sandbox and reports its verdict.
 */
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The process environment, copied by ChildEnvironment so the child starts from the test's own
// variables.
extern char **environ;

namespace hmx::test {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string; Run relies on this when no status file was
// written.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are made first, and the mode is set after writing so it does not depend on how
// the file was created.
void Spit(const std::string &path, const std::string &contents, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  chmod(path.c_str(), mode);
}

// Splits on line feeds; a last line without one is still returned, and no empty entry follows a
// final line feed.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Joins an absolute appliance path below a host directory.
std::string Below(const std::string &dir, const std::string &path) {
  // Leading slashes are stripped, so "/etc/a" below "/x" gives "/x/etc/a", and "/" or "" gives the
  // folder itself.
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return rel.empty() ? dir : dir + "/" + rel;
}

// The environment for hmx-sandbox: the test's own, without what would make an inner test
// program behave differently (sharding, output files, filters).
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    // Drops the gtest variables that would shard, filter or redirect an inner test program.
    for (std::string_view name : {"GTEST_OUTPUT=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=",
                                  "GTEST_SHARD_STATUS_FILE=", "GTEST_FILTER="})
      drop = drop || entry.substr(0, name.size()) == name;
    // Also drops any inherited NAME= entry that extra sets, so the value appended below is the
    // only one.
    for (const auto &set : extra)
      drop = drop || entry.substr(0, set.find('=') + 1) == set.substr(0, set.find('=') + 1);
    if (!drop) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts hmx-sandbox with args; its stdout and stderr go to output_fd.
pid_t Spawn(const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
            int output_fd) {
  // Both vectors point into env and args, which stay alive until execve in the child.
  std::vector<std::string> env = ChildEnvironment(extra_env);
  std::vector<char *> argv, envp;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // stdin is /dev/null so the child never waits on the terminal.
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(output_fd, STDOUT_FILENO);
    dup2(output_fd, STDERR_FILENO);
    // execve does no PATH search, so argv[0] must be a path to the program.
    execve(argv[0], argv.data(), envp.data());
    dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit keeps the forked child from running the parent's exit handlers and destructors.
    _exit(127);
  }
  // Returns -1 when fork fails; Run treats a pid that is not positive as a failed wait.
  return pid;
}

int WaitPid(pid_t pid) {
  int status = 0;
  // Retries waits cut short by a signal; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::string SandboxProgram() {
  const char *env = std::getenv("HMX_SANDBOX");
  // An empty HMX_SANDBOX counts as unset.
  if (env != nullptr && env[0] != '\0') return env;
  return std::string(HMX_BINARY_DIR) + "/bin/hmx-sandbox";
}

// Set by the sandbox for what it runs; only presence is checked, so an empty value counts too.
bool InSandbox() { return std::getenv("HMX_APPLIANCE") != nullptr; }

// ---- SandboxRun ----

std::string SandboxRun::RootPath(const std::string &path) const {
  return Below(out_dir + "/root", path);
}
bool SandboxRun::RootHas(const std::string &path) const {
  struct stat st;
  // lstat, so a symlink counts as present even when its target is missing.
  return lstat(RootPath(path).c_str(), &st) == 0;
}
std::string SandboxRun::RootFile(const std::string &path) const { return Slurp(RootPath(path)); }

std::vector<std::string> SandboxRun::Deleted() const { return Lines(Slurp(out_dir + "/deleted")); }

std::string SandboxRun::BootPath(const std::string &name) const {
  return Below(out_dir + "/boot", name);
}
bool SandboxRun::BootHas(const std::string &name) const {
  struct stat st;
  return lstat(BootPath(name).c_str(), &st) == 0;
}
std::string SandboxRun::BootFile(const std::string &name) const { return Slurp(BootPath(name)); }

std::string SandboxRun::SystemPath(const std::string &path) const {
  return Below(out_dir + "/system", path);
}
std::string SandboxRun::SystemFile(const std::string &path) const {
  return Slurp(SystemPath(path));
}

// The volume path becomes one folder name: "/volume1/a" maps to "volumes/volume1_a".
std::string SandboxRun::VolumePath(const std::string &volume, const std::string &path) const {
  std::string name = volume;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '/', '_');
  return Below(out_dir + "/volumes/" + name, path);
}
std::string SandboxRun::VolumeFile(const std::string &volume, const std::string &path) const {
  return Slurp(VolumePath(volume, path));
}

std::vector<std::string> SandboxRun::SyslogLines() const {
  return Lines(Slurp(out_dir + "/syslog"));
}

// Each line reads "facility.severity tag: message", for example "user.info hmx: started" gives
// facility "user", severity "info", tag "hmx" and message "started"; lines missing a dot, space or
// ": " are skipped.
std::vector<SyslogEntry> SandboxRun::Syslog() const {
  std::vector<SyslogEntry> entries;
  for (const auto &line : SyslogLines()) {
    SyslogEntry e;
    std::size_t dot = line.find('.');
    std::size_t space = line.find(' ');
    // ": " is searched only after the first space, so the tag ends at the first ": " that follows
    // it.
    std::size_t colon = line.find(": ", space == std::string::npos ? 0 : space);
    if (dot == std::string::npos || space == std::string::npos || colon == std::string::npos)
      continue;
    e.facility = line.substr(0, dot);
    e.severity = line.substr(dot + 1, space - dot - 1);
    e.tag = line.substr(space + 1, colon - space - 1);
    e.message = line.substr(colon + 2);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> SandboxRun::SyslogMessages() const {
  std::vector<std::string> messages;
  for (auto &e : Syslog()) messages.push_back(std::move(e.message));
  return messages;
}

// Substring match against messages only, not against facility, severity or tag.
bool SandboxRun::SyslogHas(const std::string &text) const {
  for (const auto &m : SyslogMessages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// ---- SandboxProcess ----

SandboxProcess::~SandboxProcess() {
  // A process still running is killed and reaped so no zombie is left; after Wait, pid_ is -1 and
  // this is skipped.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitPid(pid_);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

// pending_ holds bytes not yet split into lines, output_ keeps everything read; lines before the
// match are consumed and the match must be exact.
bool SandboxProcess::WaitForLine(const std::string &line) {
  for (;;) {
    std::size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string got = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (got == line) return true;
    }
    char buf[4096];
    ssize_t n = read(output_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error ends the wait without a match.
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void SandboxProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int SandboxProcess::Wait() {
  // Reaps first, then drains the pipe to its end so output_ holds everything the process wrote.
  int status = WaitPid(pid_);
  pid_ = -1;
  char buf[4096];
  ssize_t n;
  while ((n = read(output_fd_, buf, sizeof buf)) > 0)
    output_.append(buf, static_cast<std::size_t>(n));
  return status;
}

// ---- Sandbox ----

Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "hmx-sandbox-test-XXXXXX").string();
  // Without a private folder no fixture can be built, so the test program stops.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
  fs::create_directories(dir_ + "/fixture/root");
  fs::create_directories(dir_ + "/fixture/boot");
  fs::create_directories(dir_ + "/fixture/system");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Sandbox::RootPath(const std::string &path) {
  // Marks the root fixture as used so Options passes --root; only the parent folders are made
  // here, not the path itself.
  has_root_ = true;
  std::string host = Below(dir_ + "/fixture/root", path);
  fs::create_directories(fs::path(host).parent_path());
  return host;
}

void Sandbox::RootFile(const std::string &path, const std::string &contents, mode_t mode) {
  Spit(RootPath(path), contents, mode);
}

void Sandbox::RootDir(const std::string &path, mode_t mode) {
  std::string host = RootPath(path);
  fs::create_directories(host);
  chmod(host.c_str(), mode);
}

void Sandbox::RootSymlink(const std::string &path, const std::string &target) {
  std::string host = RootPath(path);
  std::error_code ec;
  // An existing entry is removed first, since create_symlink fails when the path exists.
  fs::remove(host, ec);
  fs::create_symlink(target, host);
}

void Sandbox::AddRootTree(const std::string &host_dir) { extra_roots_.push_back(host_dir); }

std::string Sandbox::BootPath(const std::string &name) {
  has_boot_ = true;
  std::string host = Below(dir_ + "/fixture/boot", name);
  fs::create_directories(fs::path(host).parent_path());
  return host;
}

void Sandbox::BootFile(const std::string &name, const std::string &contents, mode_t mode) {
  Spit(BootPath(name), contents, mode);
}

void Sandbox::BootRaw() { boot_raw_ = true; }

std::string Sandbox::SystemPath(const std::string &path) {
  has_system_ = true;
  std::string host = Below(dir_ + "/fixture/system", path);
  fs::create_directories(fs::path(host).parent_path());
  return host;
}

void Sandbox::SystemFile(const std::string &path, const std::string &contents, mode_t mode) {
  Spit(SystemPath(path), contents, mode);
}

void Sandbox::Md0Size(std::uint64_t mib) { md0_mib_ = mib; }

void Sandbox::Volume(const std::string &path, std::uint64_t mib) {
  volumes_.push_back(path + ":" + std::to_string(mib));
}

void Sandbox::Partition(const std::string &disk, unsigned number, std::uint64_t start,
                        std::uint64_t size, unsigned type) {
  char hex[8];
  // The type is written in hex: disk "sda", number 1, start 2048, size 4096, type 0x83 gives
  // "sda:1:2048:4096:83".
  std::snprintf(hex, sizeof hex, "%x", type);
  partitions_.push_back(disk + ":" + std::to_string(number) + ":" + std::to_string(start) + ":" +
                        std::to_string(size) + ":" + hex);
}

void Sandbox::NetworkInstall() { network_install_ = true; }

void Sandbox::NetIf(const std::string &name) { netifs_.push_back(name); }

void Sandbox::SetEnv(const std::string &name, const std::string &value) {
  // A later SetEnv for the same name replaces the earlier value.
  std::erase_if(env_, [&](const std::string &e) { return e.rfind(name + "=", 0) == 0; });
  env_.push_back(name + "=" + value);
}

std::vector<std::string> Sandbox::Options() const {
  std::vector<std::string> args;
  if (has_root_) args.insert(args.end(), {"--root", dir_ + "/fixture/root"});
  for (const auto &r : extra_roots_) args.insert(args.end(), {"--root", r});
  // --boot-raw takes precedence over a boot fixture built with BootFile.
  if (boot_raw_)
    args.emplace_back("--boot-raw");
  else if (has_boot_)
    args.insert(args.end(), {"--boot", dir_ + "/fixture/boot"});
  if (has_system_) args.insert(args.end(), {"--system", dir_ + "/fixture/system"});
  if (md0_mib_ != 0) args.insert(args.end(), {"--md0-size", std::to_string(md0_mib_)});
  for (const auto &v : volumes_) args.insert(args.end(), {"--volume", v});
  for (const auto &p : partitions_) args.insert(args.end(), {"--partition", p});
  if (network_install_) args.emplace_back("--network-install");
  for (const auto &n : netifs_) args.insert(args.end(), {"--netif", n});
  return args;
}

SandboxRun Sandbox::Run(const std::vector<std::string> &command) const {
  SandboxRun run;
  // Each run gets its own numbered output folder and log, so the first run uses out-1 and
  // run-1.log.
  int n = ++runs_;
  run.out_dir = dir_ + "/out-" + std::to_string(n);
  std::string log = dir_ + "/run-" + std::to_string(n) + ".log";
  std::vector<std::string> args = {SandboxProgram()};
  auto opts = Options();
  args.insert(args.end(), opts.begin(), opts.end());
  args.insert(args.end(), {"--out", run.out_dir, "--"});
  args.insert(args.end(), command.begin(), command.end());
  // O_CLOEXEC closes this descriptor at exec while the child's dup2 copies on stdout and stderr
  // survive.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    run.output = "cannot create " + log;
    return run;
  }
  pid_t pid = Spawn(args, env_, fd);
  close(fd);
  int status = pid > 0 ? WaitPid(pid) : -1;
  // A child killed by signal 9 reports 137, following the shell's convention.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = Slurp(log);
  std::string code = Slurp(run.out_dir + "/status");
  // status stays at its default unless the sandbox wrote a status file.
  if (!code.empty()) run.status = std::atoi(code.c_str());
  return run;
}

SandboxRun Sandbox::Shell(const std::string &script) const {
  return Run({"/bin/sh", "-c", script});
}

std::unique_ptr<SandboxProcess> Sandbox::Start(const std::vector<std::string> &command) const {
  std::vector<std::string> args = {SandboxProgram()};
  auto opts = Options();
  args.insert(args.end(), opts.begin(), opts.end());
  args.emplace_back("--");
  args.insert(args.end(), command.begin(), command.end());
  int fds[2];
  // The read end stays only with the parent; once the parent closes its write end, reads see end
  // of file when the child and its descendants close theirs.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = Spawn(args, env_, fds[1]);
  close(fds[1]);
  return std::make_unique<SandboxProcess>(pid, fds[0]);
}

// ---- Running a test body inside ----

void RunCurrentTestInSandbox(const Sandbox &sb, SandboxRun *result) {
  // Without root the sandbox cannot run, so the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(info, nullptr);
  std::error_code ec;
  // The test program runs itself again inside, found through /proc/self/exe.
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << "cannot find the test program: " << ec.message();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  SandboxRun local;
  SandboxRun &run = result != nullptr ? *result : local;
  // Only the current test runs inside, without colour so the summary lines below match literally.
  run = sb.Run({self, "--gtest_filter=" + name, "--gtest_color=no"});
  // A test that skipped itself inside counts as skipped here too.
  if (run.output.find("[  SKIPPED ] 1 test") != std::string::npos && run.exit_code == 0)
    GTEST_SKIP() << "skipped inside the appliance:\n" << run.output;
  EXPECT_EQ(run.exit_code, 0) << "the test failed inside the appliance:\n" << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the test did not run inside the appliance:\n"
      << run.output;
}

// A temporary sandbox with no fixture, removed again when this returns.
void RunCurrentTestInSandbox() { RunCurrentTestInSandbox(Sandbox()); }

}  // namespace hmx::test
