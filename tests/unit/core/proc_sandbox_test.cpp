// Named locks and started programs, on an appliance (the lock files live in "/tmp/lock").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "sandbox.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// A program started while the caller holds a named lock has no descriptor of it, the caller
// keeps holding it meanwhile, and its lock table is intact afterwards.
TEST(ProcLocks, ProgramsKeepNoNamedLocksOfTheCaller) {
  HMX_RUN_IN_SANDBOX();
  TempDir dir;
  const std::string out = dir.Path("fds");
  const std::string script = "ls -l /proc/$$/fd/ > " + out;
  ASSERT_EQ(QLIBCFileLock(0x806, 0), 0);
  ASSERT_EQ(QLIBCProcExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(out).find("lock_"), std::string::npos) << ReadFile(out);
  ASSERT_EQ(QLIBCProcTimedExecWithEnv(10, "/bin/sh", "-c", script.c_str(), nullptr), 0);
  EXPECT_EQ(ReadFile(out).find("lock_"), std::string::npos) << ReadFile(out);
  // Still held by the caller: another process cannot take it.
  EXPECT_EQ(QLIBCProcExec("/usr/bin/flock", "-n", "/tmp/lock/lock_zovainfo", "/bin/true", nullptr),
            1);
  ASSERT_EQ(QLIBCFileUnlock(0x800), 0);
  EXPECT_EQ(QLIBCProcExec("/usr/bin/flock", "-n", "/tmp/lock/lock_zovainfo", "/bin/true", nullptr),
            0);
  // Nested requests still count as before.
  ASSERT_EQ(QLIBCFileLock(0x805, 0), 0);
  ASSERT_EQ(QLIBCProcExec("/bin/true", nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QLIBCFileLock(0x805, 0), 0);
  ASSERT_EQ(QLIBCFileUnlock(0x800), 0);
  EXPECT_EQ(QLIBCProcExec("/usr/bin/flock", "-n", "/tmp/lock/lock_zovainfo", "/bin/true", nullptr),
            1);
  ASSERT_EQ(QLIBCFileUnlock(0x800), 0);
  EXPECT_EQ(QLIBCProcExec("/usr/bin/flock", "-n", "/tmp/lock/lock_zovainfo", "/bin/true", nullptr),
            0);
}

}  // namespace
