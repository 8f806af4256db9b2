// The upgrade scenarios' shared fixture (see upgrade_fixture.h).
#include "upgrade_fixture.h"

#include <unistd.h>

#include <sstream>

namespace hmx::test {

// Each value is written as key="value" on its own line, with buildphase fixed at "0". For
// VersionFile(4, 2, 3100, true) this gives unique, then "4", "2", "0", "3100", then
// extractsize="2048" from the header's default, with the other two sizes "0".
std::string VersionFile(int major, int minor, int build, bool patch, const std::string &unique,
                        int extractSize) {
  std::string v = "unique=\"" + unique + "\"\nmajorversion=\"" + std::to_string(major) +
                  "\"\nminorversion=\"" + std::to_string(minor) +
                  "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
  // Only a patch's file carries the extract sizes; a system's file ends at buildnumber.
  if (patch) {
    v += "extractsize=\"" + std::to_string(extractSize) +
         "\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n";
  }
  return v;
}

void SystemAndPatchVersions(Sandbox &sb, const std::string &sysVersion,
                            const std::string &sysInfo) {
  // An empty argument selects the default, so an empty version file cannot be requested this way.
  sb.RootFile("/etc.defaults/VERSION",
              sysVersion.empty() ? VersionFile(4, 1, 3000, false) : sysVersion);
  sb.RootFile(
      "/etc.defaults/zovainfo.conf",
      sysInfo.empty() ? "unique=\"" + std::string(kUnique) + "\"\nsupportraid=\"yes\"\n" : sysInfo);
  sb.RootFile("/patch-src/VERSION", VersionFile(4, 2, 3100, true));
  sb.Md0Size(256);
}

void RunningSystem(Sandbox &sb, const std::string &sysVersion, const std::string &sysInfo) {
  SystemAndPatchVersions(sb, sysVersion, sysInfo);
  sb.BootFile("zImage", "old kernel\n");
  sb.BootFile("rd.gz", "old rd\n");
  sb.BootFile("grub_cksum.zova", "old sums\n");
}

// Keeps the text before the second colon: "R:0:x\n" gives "R:0". Text with fewer than two colons
// comes back whole, line feed included.
std::string ProgressRecord(const SandboxRun &run) {
  std::string text = run.RootFile(kProgressFile);
  size_t first = text.find(':');
  // With no first colon, npos carries over and the whole text is returned.
  size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  return second == std::string::npos ? text : text.substr(0, second);
}

Lines SplitLines(const std::string &text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Lines LogTexts(const SandboxRun &run) {
  Lines texts;
  for (const std::string &line : SplitLines(run.RootFile(kUpgradeLogFile))) {
    // The time stamp is whatever precedes the first tab; a line without a tab is kept whole.
    size_t tab = line.find('\t');
    texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return texts;
}

void UpgradeTest::SetUp() {
  // Skipping in SetUp stops the test body from running.
  if (geteuid() != 0) GTEST_SKIP() << "the appliance sandbox needs root";
}

}  // namespace hmx::test
