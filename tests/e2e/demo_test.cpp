// The demo (scripts/demo.sh, the README's first command) with the tools of this build: the
// sample appliance upgrades with success, its configuration step included, and the failure demo
// behind --fail-verify rolls the boot images back.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

struct Demo {
  int status;
  std::string out;  // standard output and error together
};

Demo RunDemo(const std::string &option) {
  hmx::test::TempDir dir;
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "exec bash \"$0\" --bin \"$1\" $2 2>&1",
                                   HMX_SOURCE_DIR "/scripts/demo.sh",
                                   HMX_BINARY_DIR "/bin",
                                   option};
  hmx::test::RunResult r = hmx::test::RunProgram(dir, argv);
  return {r.status, r.out};
}

// The text of the section "== TITLE" of the demo's output, up to the next section.
std::string Section(const std::string &out, const std::string &title) {
  size_t start = out.find("\n== " + title);
  if (start == std::string::npos) return "";
  start = out.find('\n', start + 1);
  size_t end = out.find("\n== ", start);
  return out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  }
};

TEST_F(DemoTest, SampleApplianceUpgradesWithItsConfiguration) {
  Demo demo = RunDemo("");
  ASSERT_EQ(demo.status, 0) << demo.out;
  EXPECT_NE(Section(demo.out, "Boot partition after").find("kernel 4.2 (build 3100)"),
            std::string::npos)
      << demo.out;
  EXPECT_NE(Section(demo.out, "Progress file").find("R:0:"), std::string::npos) << demo.out;
  EXPECT_NE(
      Section(demo.out, "Upgrade log").find("Congratulation!! The update has been completed!!"),
      std::string::npos);
  // The configuration step ran its steps and none failed.
  const std::string log = Section(demo.out, "The updater's system-log lines");
  EXPECT_NE(log.find("Original info before upgrade, hmxversion: 3000"), std::string::npos) << log;
  EXPECT_EQ(log.find("faile to do config update"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to exec"), std::string::npos) << log;
  EXPECT_NE(demo.out.find("no configuration migration step failed"), std::string::npos);
  // What it migrated is shown: the warning thresholds rotate between the device kinds.
  const std::string changed = Section(demo.out, "Settings the configuration step changed");
  EXPECT_NE(changed.find("+usb_disk_warning_percent=\"20\""), std::string::npos) << changed;
  EXPECT_NE(changed.find("+esata_disk_warning_percent=\"10\""), std::string::npos) << changed;
}

TEST_F(DemoTest, FailureDemoRollsTheBootImagesBack) {
  Demo demo = RunDemo("--fail-verify");
  EXPECT_EQ(demo.status, 21) << demo.out;
  EXPECT_NE(Section(demo.out, "Boot partition after").find("kernel 4.1 (build 3000)"),
            std::string::npos)
      << demo.out;
  EXPECT_NE(Section(demo.out, "Progress file").find("P:-21:"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("/tmp/bootmnt/zImage fails verification: does not match its line"),
            std::string::npos)
      << demo.out;
}

TEST(Demo, UsageAndHelp) {
  hmx::test::TempDir dir;
  hmx::test::RunResult r =
      hmx::test::RunProgram(dir, {"/bin/bash", HMX_SOURCE_DIR "/scripts/demo.sh", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--fail-verify"), std::string::npos) << r.out;
  r = hmx::test::RunProgram(dir, {"/bin/bash", HMX_SOURCE_DIR "/scripts/demo.sh", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
}

}  // namespace
