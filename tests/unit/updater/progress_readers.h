// The progress file's readers for the report tests: the record head a reader takes, and a
// process that holds the file's lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace hmx::test {

// The part of a progress file a reader takes: up to and including the second colon.
inline std::string RecordHead(const std::string &contents) {
  size_t first = contents.find(':');
  if (first == std::string::npos) return {};
  size_t second = contents.find(':', first + 1);
  return second == std::string::npos ? std::string() : contents.substr(0, second + 1);
}

// A child process that holds an exclusive flock on a file until it is told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR);
      char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() {
    close(release_);  // end of file lets the child go
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace hmx::test
