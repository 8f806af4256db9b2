// Helpers shared by the migration step tests: the steps' messages without their source prefix,
// files reset to a fixture, and programs run as real peers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "hmx/process.h"
#include "test_util.h"

namespace hmx::test {

using Lines = std::vector<std::string>;

// Messages without their "source:line " prefix.
inline Lines Texts(const LogCapture &log) {
  Lines texts;
  for (const auto &line : log.Lines()) {
    auto space = line.find(' ');
    texts.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return texts;
}

// Replaces whatever is at path by a file with these contents (parents made).
inline void Reset(const std::string &path, const std::string &contents) {
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, contents);
}

// Runs a program (argument vector) and returns what it printed on its standard output and
// error; *status gets its exit status (-1 when it did not end normally).
inline std::string RunPeer(const std::vector<std::string> &argv, int *status = nullptr) {
  std::string out;
  hmx::RunOptions options;
  options.captureStderr = true;
  options.inheritEnv = true;
  options.timeoutMs = 60000;
  hmx::RunResult r = hmx::RunCapture(argv, out, options);
  if (status != nullptr) *status = r.started && r.signal == 0 ? r.exitCode : -1;
  return out;
}

}  // namespace hmx::test
