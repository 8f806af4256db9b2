// The README's "Build, check and try a patch" works as written: its shell block, run from the
// top of the source tree with this build's tools (the dependency and build lines left to the
// test harness), builds, checks and signs a patch and upgrades an appliance with it.
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hmx/process.h"
#include "test_util.h"

namespace {

const std::string kSource = HMX_SOURCE_DIR;
const std::string kBin = HMX_BINARY_DIR "/bin";

// The first ```sh block after the heading.
std::string ShellBlock(const std::string &readme, const std::string &heading) {
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  size_t start = readme.find("```sh\n", at);
  size_t end = start == std::string::npos ? start : readme.find("\n```\n", start);
  if (end == std::string::npos) return "";
  return readme.substr(start + 6, end + 1 - (start + 6));
}

TEST(ReadmeWalkthrough, BuildCheckAndTryAPatchWorksAsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
  std::string block =
      ShellBlock(hmx::test::ReadFile(kSource + "/README.md"), "## Build, check and try a patch");
  ASSERT_FALSE(block.empty());
  std::string script = "set -euo pipefail\n";
  std::istringstream in(block);
  bool sawTools = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("bash scripts/install-deps.sh", 0) == 0 || line.rfind("cmake ", 0) == 0)
      continue;  // the harness built this tree's tools already
    if (line.rfind("B=", 0) == 0) {
      line = "B=" + kBin;
      sawTools = true;
    }
    script += line + "\n";
  }
  ASSERT_TRUE(sawTools) << block;
  std::string out;
  hmx::RunOptions opts;
  opts.inheritEnv = true;
  opts.captureStderr = true;
  hmx::RunResult r =
      hmx::RunCapture({"/bin/bash", "-c", "cd \"$0\" && eval \"$1\"", kSource, script}, out, opts);
  ASSERT_TRUE(r.ok()) << out;
  EXPECT_NE(out.find("files signed by "), std::string::npos) << out;
  EXPECT_NE(out.find("100% completed"), std::string::npos) << out;
  EXPECT_NE(out.find("\nkernel 5.3\nR:0:"), std::string::npos) << out;
  EXPECT_NE(out.find("\netc/\netc/release\n"), std::string::npos) << out;
}

}  // namespace
