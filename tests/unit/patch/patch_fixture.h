// A sound patch built by hmx-patch from inputs in a temporary folder, and the means to run the
// tool and the peers that check what it writes (the updater's code, Python, sha256sum, xz, tar).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmx/process.h"
#include "test_util.h"

namespace hmx::test {

inline const std::string kBin = std::string(HMX_BINARY_DIR) + "/bin";
inline const std::string kTool = kBin + "/hmx-patch";
inline const std::string kBiosFixture = std::string(HMX_SOURCE_DIR) + "/tests/fixtures/bios";

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto &c : data) c = static_cast<char>(gen());
  return data;
}

inline const char kVersion[] =
    "unique=\"zova_x86_ds420\"\nmajorversion=\"4\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
    "buildnumber=\"3100\"\nextractsize=\"100\"\npackageextractsize=\"1\"\n"
    "indexdbextractsize=\"1\"\n";

// A shell command's output and status (standard error kept apart unless merged by the command).
struct Shell {
  int status = -1;
  std::string out;
};
inline Shell Sh(const std::string &cmd) {
  Shell s;
  hmx::RunOptions opts;
  opts.inheritEnv = true;
  hmx::RunResult r = hmx::RunCapture({"/bin/sh", "-c", cmd}, s.out, opts);
  s.status = r.signal != 0 ? 128 + r.signal : r.exitCode;
  return s;
}

inline std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(In("packages/sub"));
    WriteFile(In("VERSION"), kVersion);
    WriteFile(In("kernel"), RandomBytes(300000, 1));
    WriteFile(In("rd.gz"), RandomBytes(5000, 2));
    WriteFile(In("grub"), "");
    WriteFile(In("vender"), RandomBytes(3, 3));
    WriteFile(In("hda1.tgz"), RandomBytes(70000, 4));
    WriteFile(In("indexdb.tgz"), "index");
    WriteFile(In("packages/a.pkg"), "package a");
    WriteFile(In("packages/sub/b.pkg"), "package b");
  }

  std::string In(const std::string &name) const { return dir_.Path("in/" + name); }
  std::string Patch(const std::string &name = "") const {
    return name.empty() ? patch_ : patch_ + "/" + name;
  }

  // The arguments of a complete build into `out` (the patch folder by default).
  std::vector<std::string> BuildArgs(const std::string &out = "") const {
    return {"build",
            "--out",
            out.empty() ? patch_ : out,
            "--version",
            In("VERSION"),
            "--image",
            "zImage=" + In("kernel"),
            "--image",
            "rd.gz=" + In("rd.gz"),
            "--image",
            "grub_cksum.zova=" + In("grub"),
            "--image",
            "vender=" + In("vender"),
            "--hda1",
            In("hda1.tgz"),
            "--packages",
            In("packages"),
            "--indexdb",
            In("indexdb.tgz"),
            "--bios",
            kBiosFixture};
  }

  RunResult Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), kTool);
    return RunProgram(scratch_, args);
  }

  void BuildPatch() {
    RunResult r = Tool(BuildArgs());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Starts a build that makes "hda1.tgz" from the system folder in/sys (with stderr to `errFd`,
  // or /dev/null for -1) and waits until xz writes the archive in the build's temporary folder,
  // whose name it gives in `temp`.
  void StartSystemBuild(int errFd, hmx::Child &build, std::string &temp) const {
    std::vector<std::string> args = BuildArgs();
    args.erase(args.begin() + 13, args.begin() + 15);  // no --hda1
    args.insert(args.end(), {"--system", In("sys"), "--xz-level", "6"});
    args.insert(args.begin(), kTool);
    ASSERT_TRUE(hmx::StartToFd(args, -1, errFd, build));
    temp.clear();
    for (int i = 0; i < 600 && temp.empty(); ++i) {
      for (const auto &name : Leftovers())
        if (std::filesystem::exists(dir_.Path(name + "/hda1.tgz"))) temp = name;
      if (temp.empty()) usleep(50000);
    }
    ASSERT_FALSE(temp.empty()) << "the build never started its archive";
  }

  // Names in the folder that holds the patch that a build left behind besides its output.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n.find(".hmx-patch-") != std::string::npos) names.push_back(n);
    }
    return names;
  }

  TempDir dir_;
  TempDir scratch_;  // the tool's captured output
  std::string patch_ = dir_.Path("patch");
};

}  // namespace hmx::test
