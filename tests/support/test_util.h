// Small helpers shared by the unit tests: a temporary directory, whole-file read and write,
// and a capture of the log seam.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qlibc/log.h"

namespace hmx::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hmx-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string Path(const std::string &name) const { return path_ + "/" + name; }
  // Names in the directory, sorted (to check that no temporary file was left behind).
  std::vector<std::string> List() const { return ListOf(path_); }
  // Names in any directory, sorted.
  static std::vector<std::string> ListOf(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with its arguments, its standard output and error kept in files of DIR.
inline RunResult RunProgram(const TempDir &dir, std::vector<std::string> argv) {
  std::string outPath = dir.Path(".stdout");
  std::string errPath = dir.Path(".stderr");
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  RunResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return r;
}

// Runs argv[0] (a path) with its arguments and the standard streams of the test, LeakSanitizer
// off (it cannot run under ptrace: strace starts such programs): the exit status, or 128 + the
// signal that ended it.
inline int RunUnderTracer(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Installs a log sink for its lifetime and keeps every message.
class LogCapture {
 public:
  LogCapture() { QLIBISetLogSink(&LogCapture::Sink, this); }
  ~LogCapture() { QLIBISetLogSink(nullptr, nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  const std::vector<std::string> &Lines() const { return lines_; }
  std::vector<int> &Priorities() { return priorities_; }
  const std::vector<int> &Priorities() const { return priorities_; }

 private:
  static void Sink(int priority, const char *message, void *context) {
    auto *self = static_cast<LogCapture *>(context);
    self->lines_.emplace_back(message);
    self->priorities_.push_back(priority);
  }
  std::vector<std::string> lines_;
  std::vector<int> priorities_;
};

}  // namespace hmx::test
