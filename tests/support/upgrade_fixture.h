// The upgrade scenarios' shared fixture: a running 4.1 system (build 3000) of the sample model
// with its old boot images on an appliance, the version files of the system and of the 4.2
// patch (build 3100), and readers of what a run left (progress record, upgrade log).
//
//   class UpgradeRun : public hmx::test::UpgradeTest {};     // skipped without root
//   TEST_F(UpgradeRun, Works) {
//     hmx::test::Sandbox sb;
//     hmx::test::RunningSystem(sb);
//     hmx::test::SandboxRun run = sb.Shell(...);
//     EXPECT_EQ(hmx::test::ProgressRecord(run), "R:0");
//   }
//
// Link the CMake target hmx_sandbox_support.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace hmx::test {

using Lines = std::vector<std::string>;

// The build's programs, and the BIOS vendor's stand-in utility of tests/fixtures/bios (constant
// at compile time: other tests' constants are made from them during static initialisation).
inline constexpr char kBinDir[] = HMX_BINARY_DIR "/bin";
inline constexpr char kBiosFixture[] = HMX_SOURCE_DIR "/tests/fixtures/bios";
// The sample model's identity.
inline constexpr char kUnique[] = "zova_x86_ds420";
inline constexpr char kProgressFile[] = "/tmp/update.progress";
inline constexpr char kUpgradeLogFile[] = "/var/log/zovaupdate.log";

// A version file ("/etc.defaults/VERSION" of a system, "VERSION" of a patch); with `patch` the
// three extract sizes follow (extractsize `extractSize` KiB, the others 0).
std::string VersionFile(int major, int minor, int build, bool patch,
                        const std::string &unique = kUnique, int extractSize = 2048);

// The system's version files (4.1, build 3000, or `sysVersion`; the defaults `sysInfo`) and the
// patch's (4.2, build 3100) in "/patch-src/VERSION", and a system partition of 256 MiB.
void SystemAndPatchVersions(Sandbox &sb, const std::string &sysVersion = "",
                            const std::string &sysInfo = "");
// As SystemAndPatchVersions, with the old boot images ("old kernel\n", "old rd\n",
// "old sums\n").
void RunningSystem(Sandbox &sb, const std::string &sysVersion = "",
                   const std::string &sysInfo = "");

// The progress record a run left, up to its second colon ("R:0").
std::string ProgressRecord(const SandboxRun &run);
// The upgrade log's texts, without their time stamps.
Lines LogTexts(const SandboxRun &run);
// The lines of a text (without line feeds).
Lines SplitLines(const std::string &text);

// The fixture of the scenario suites: skipped without root (the appliance needs it).
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace hmx::test
