// The scheduler's writers under strace's fault injection, on an appliance: when a write, fsync or
// rename of new contents fails, the writer fails, every file it writes (the crontab, the task
// file and its working copy, the power schedule file) is byte-identical and no temporary file
// is left behind.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_util.h"

namespace {
using hmx::test::ReadFile;
using hmx::test::WriteFile;

const char *const kFiles[] = {"/etc/crontab", "/usr/zova/etc/scheduled_tasks",
                              "/tmp/scheduled_tasks", "/etc/power_sched.conf"};

void Prepare() {
  std::filesystem::create_directories("/usr/zova/etc");
  WriteFile("/etc/crontab", "SHELL=/bin/sh\n30\t2\t*\t*\t*\troot\t/usr/bin/other\n");
  const std::string tasks =
      "[1]\nid=1\nname=a\nstate=enabled\ntype=daily\nrun hour=1\nrun min=0\napp=a\n"
      "app name=n\naction=x\ncmd=ZWNobw==\n";
  WriteFile("/usr/zova/etc/scheduled_tasks", tasks);
  WriteFile("/tmp/scheduled_tasks", tasks);
  WriteFile("/etc/power_sched.conf", "[Power On schedule]\n[Power Off schedule]\n");
}

std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> files;
  for (const char *f : kFiles) files[f] = ReadFile(f);
  return files;
}

// Names in the files' folders that a writer could have left behind.
std::vector<std::string> Leftovers() {
  std::vector<std::string> left;
  for (const char *dir : {"/etc", "/usr/zova/etc", "/tmp"}) {
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      for (const char *stem : {"crontab.", "scheduled_tasks.", "power_sched.conf."}) {
        if (name.rfind(stem, 0) == 0) left.push_back(e.path().string());
      }
    }
  }
  return left;
}

int RunDriver(const std::vector<std::string> &strace, const char *mode) {
  std::vector<std::string> args = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
  args.insert(args.end(), strace.begin(), strace.end());
  args.insert(args.end(), {HMX_SCHED_FAULT_DRIVER, mode});
  return hmx::test::RunUnderTracer(std::move(args));
}

// Which call of each kind (counted from 1 as strace's when= counts them) is the writer's first
// on a new file: a write or fsync on a descriptor of a file it created exclusively, a rename of
// such a file. A plain trace finds them (the sanitizers make calls of their own).
std::map<std::string, int> WriterCalls(const char *mode) {
  const std::string trace = "/tmp/probe.trace";
  RunDriver({"-o", trace, "-e", "trace=openat,write,fsync,rename"}, mode);
  static const std::regex kLine(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+))");
  std::map<std::string, int> count;
  std::map<std::string, int> first;
  std::vector<std::string> fds;
  std::vector<std::string> names;
  std::ifstream in(trace);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, m, kLine)) continue;
    const std::string name = m[1], args = m[2], result = m[3];
    const int n = ++count[name];
    if (name == "openat" && args.find("O_EXCL") != std::string::npos) {
      fds.push_back(result);
      size_t a = args.find('"') + 1;
      names.push_back(args.substr(a, args.find('"', a) - a));
      continue;
    }
    if (first.count(name) != 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      const bool ours = name == "rename" ? args.rfind("\"" + names[i] + "\"", 0) == 0
                                         : args == fds[i] || args.rfind(fds[i] + ",", 0) == 0;
      if (ours) first[name] = n;
    }
  }
  std::filesystem::remove(trace);
  return first;
}

TEST(SchedFaults, AFailedWriteLeavesEveryFileAsItWas) {
  HMX_RUN_IN_SANDBOX();
  const char *const modes[] = {"append", "replace", "remove", "rebuild", "task", "power"};
  const struct {
    const char *call;
    const char *error;
  } faults[] = {{"write", "ENOSPC"}, {"fsync", "EIO"}, {"rename", "EXDEV"}};
  for (const char *mode : modes) {
    // Without a fault the writer changes something (the power time also fails on this
    // machine's missing BIOS device, after its files are written).
    Prepare();
    const auto before = Snapshot();
    const int clean = RunDriver({}, mode);
    EXPECT_TRUE(clean == 0 || std::string(mode) == "power") << mode;
    EXPECT_NE(Snapshot(), before) << mode;
    Prepare();
    const std::map<std::string, int> calls = WriterCalls(mode);
    for (const auto &fault : faults) {
      SCOPED_TRACE(std::string(mode) + " " + fault.call);
      ASSERT_EQ(calls.count(fault.call), 1u);
      Prepare();
      const auto files = Snapshot();
      const std::string inject = std::string("inject=") + fault.call + ":error=" + fault.error +
                                 ":when=" + std::to_string(calls.at(fault.call));
      EXPECT_EQ(RunDriver({"-e", inject}, mode), 1);
      EXPECT_EQ(Snapshot(), files);
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
  }
}

}  // namespace
