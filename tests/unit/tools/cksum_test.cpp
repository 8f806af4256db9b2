// hmx-cksum agrees with Python's zlib.crc32 and prints what "cksum -o 3" prints.
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hmx/cksum.h"
#include "test_util.h"

namespace {

using hmx::test::TempDir;
using hmx::test::WriteFile;

const std::string kTool = std::string(HMX_BINARY_DIR) + "/bin/hmx-cksum";

struct Result {
  int status = -1;
  std::string out;
};

// Runs a shell command line; returns its exit status and standard output.
Result Shell(const std::string &cmd) {
  Result r;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// zlib.crc32 of every file, one per line.
std::vector<std::string> PythonCrcs(const std::vector<std::string> &paths) {
  std::string cmd = Python() +
                    " -c 'import sys, zlib\n"
                    "for p in sys.argv[1:]: print(zlib.crc32(open(p, \"rb\").read()))'";
  for (const auto &p : paths) cmd += " " + p;
  std::vector<std::string> crcs;
  std::istringstream in(Shell(cmd).out);
  for (std::string line; std::getline(in, line);) crcs.push_back(line);
  return crcs;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto &c : data) c = static_cast<char>(gen());
  return data;
}

class CksumFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes around the CRC's word boundaries, the read block (128 KiB) and the mapped
    // window (16 MiB).
    for (std::size_t size : {0ul, 1ul, 3ul, 4ul, 7ul, 4095ul, 131071ul, 131072ul, 131073ul,
                             1048576ul + 7ul, (16ul << 20) + 4097ul}) {
      std::string path = dir_.Path("f" + std::to_string(size));
      WriteFile(path, RandomBytes(size, static_cast<unsigned>(size)));
      paths_.push_back(path);
      sizes_.push_back(size);
    }
    crcs_ = PythonCrcs(paths_);
    ASSERT_EQ(crcs_.size(), paths_.size()) << "python3 did not answer";
  }

  TempDir dir_;
  std::vector<std::string> paths_;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> crcs_;
};

TEST_F(CksumFiles, SumFdAgreesWithPythonZlib) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    SCOPED_TRACE(paths_[i]);
    int fd = open(paths_[i].c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    hmx::cksum::Sum sum;
    ASSERT_TRUE(hmx::cksum::SumFd(fd, &sum));
    close(fd);
    EXPECT_EQ(std::to_string(sum.crc), crcs_[i]);
    EXPECT_EQ(sum.size, static_cast<std::int64_t>(sizes_[i]));
  }
}

TEST(Cksum, SumFdStartsAtTheCurrentOffset) {
  TempDir dir;
  const std::string data = RandomBytes(3 * 4096 + 100, 3);
  WriteFile(dir.Path("f"), data);
  // A page-aligned offset is summed through mappings, any other through read().
  for (off_t offset : {off_t{4096}, off_t{5}}) {
    SCOPED_TRACE(offset);
    WriteFile(dir.Path("tail"), data.substr(static_cast<std::size_t>(offset)));
    auto crcs = PythonCrcs({dir.Path("tail")});
    ASSERT_EQ(crcs.size(), 1u);
    int fd = open(dir.Path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, offset, SEEK_SET), offset);
    hmx::cksum::Sum sum;
    ASSERT_TRUE(hmx::cksum::SumFd(fd, &sum));
    close(fd);
    EXPECT_EQ(std::to_string(sum.crc), crcs[0]);
    EXPECT_EQ(sum.size, static_cast<std::int64_t>(data.size()) - offset);
  }
}

TEST_F(CksumFiles, ToolPrintsCrcSizeAndNameOfEveryFile) {
  std::string cmd = kTool + " -o 3";
  std::string expected;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    cmd += " " + paths_[i];
    expected += crcs_[i] + " " + std::to_string(sizes_[i]) + " " + paths_[i] + "\n";
  }
  Result r = Shell(cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
}

// As the help says (and as GNU cksum does): without FILE standard input has no name; "-" names
// it "-", also among other files.
TEST_F(CksumFiles, StandardInputIsNamedOnlyWhenGivenAsDash) {
  const std::string &path = paths_.back();
  const std::string sum = crcs_.back() + " " + std::to_string(sizes_.back());
  EXPECT_EQ(Shell(kTool + " < " + path).out, sum + "\n");
  EXPECT_EQ(Shell(kTool + " -o 3 - < " + path).out, sum + " -\n");
  EXPECT_EQ(Shell(kTool + " -o 3 " + path + " - < " + path).out,
            sum + " " + path + "\n" + sum + " -\n");
  if (std::system("cksum --version 2>/dev/null | grep -q GNU") == 0) {
    // Same naming as the system's cksum (its CRC differs: another algorithm).
    Result gnu = Shell("cksum - < " + path);
    EXPECT_EQ(gnu.out.substr(gnu.out.find(' ')), " " + std::to_string(sizes_.back()) + " -\n");
  }
  Result help = Shell(kTool + " --help");
  EXPECT_NE(help.out.find("A FILE of \"-\" is standard\ninput, printed with the name \"-\""),
            std::string::npos)
      << help.out;
}

TEST(Cksum, ErrorsAndUsage) {
  TempDir dir;
  WriteFile(dir.Path("a"), "a");
  // A missing file is reported and the others are still summed.
  Result r = Shell(kTool + " -o 3 " + dir.Path("missing") + " " + dir.Path("a") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("hmx-cksum: " + dir.Path("missing") + ": No such file or directory"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("3904355907 1 " + dir.Path("a") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(Shell(kTool + " " + dir.path() + " 2>/dev/null").status, 1);  // a directory
  EXPECT_EQ(Shell(kTool + " -o 1 " + dir.Path("a") + " 2>/dev/null").status, 2);
  EXPECT_EQ(Shell(kTool + " -x 2>/dev/null").status, 2);
  // Output that cannot be written is an error with its reason, not a silent status.
  r = Shell(kTool + " " + dir.Path("a") + " 2>&1 >/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "hmx-cksum: write error: No space left on device\n");
  r = Shell(kTool + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: hmx-cksum"), std::string::npos);
}

}  // namespace
