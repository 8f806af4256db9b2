// ZOVAChecksumVerify on directories of this machine's temporary folder, and UPDTFileLineReplace.
// (hmx-patch's checksum files are checked by the updater's verification in tests/unit/patch.)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/error.h"
#include "test_util.h"
#include "updater/boot_media.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Directory of the built programs; CksumWords runs hmx-cksum from it.
const std::string kBin = std::string(HMX_BINARY_DIR) + "/bin";

// Status stays -1 when popen fails or the child does not exit normally, so a failed launch never
// looks like exit code 0.
struct Result {
  int status = -1;
  std::string out;
};

// Appending "2>&1" merges the command's error output into out. The loop reads until end of stream,
// so out holds everything the command printed, and status is taken only after pclose has reaped
// the child.
Result Shell(const std::string &cmd) {
  Result r;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each byte is the low 8 bits of one mt19937 draw, so a given seed always yields the same content
// and "big" has the same checksum on every run.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto &c : data) c = static_cast<char>(gen());
  return data;
}

// "CRC SIZE" of a file as "cksum -o 3" prints them.
std::string CksumWords(const std::string &path) {
  // The first two whitespace-separated words of the output are kept; if the tool prints nothing,
  // both are empty and the result is a single space.
  Result r = Shell(kBin + "/hmx-cksum -o 3 '" + path + "'");
  std::istringstream in(r.out);
  std::string crc, size;
  in >> crc >> size;
  return crc + " " + size;
}

// Each test gets a fresh temporary directory holding a regular file with known bytes, an empty
// file, a large random file, a fifo, a link to "eight" and a link to a missing target;
// checksum.zova is written into the same directory by Verify.
class ChecksumVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // 8 bytes 10, 20, ..., 80: a sample of bytes 2 to 5 sums to 30 + 40 + 50 + 60 = 180.
    WriteFile(dir_.Path("eight"), std::string("\x0a\x14\x1e\x28\x32\x3c\x46\x50", 8));
    WriteFile(dir_.Path("empty"), "");
    WriteFile(dir_.Path("big"), RandomBytes(100000, 7));
    // ASSERT in SetUp ends the test if the fifo or a link cannot be made. The link target "eight"
    // is relative, so it resolves inside the temporary directory.
    ASSERT_EQ(mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("eight", dir_.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", dir_.Path("dangling").c_str()), 0);
  }
  // The list is rewritten on each call, so cases checked in one loop do not see each other's
  // lines.
  int Verify(const std::string &list, int strict = 0) {
    WriteFile(dir_.Path("checksum.zova"), list);
    return ZOVAChecksumVerify(dir_.path().c_str(), strict);
  }
  // Builds "CRC SIZE NAME FIELD SUM": the CRC word comes from cksum and the size from lstat.
  std::string Line(const std::string &name, long field, long sum) {
    return CksumWords(dir_.Path(name)).substr(0, CksumWords(dir_.Path(name)).find(' ')) + " " +
           std::to_string(SizeOf(name)) + " " + name + " " + std::to_string(field) + " " +
           std::to_string(sum) + "\n";
  }
  // lstat does not follow links, so a link reports the length of its own target text, for example
  // 5 for "eight", and a fifo reports 0.
  long SizeOf(const std::string &name) {
    struct stat st;
    EXPECT_EQ(lstat(dir_.Path(name).c_str(), &st), 0);
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;
  }
  TempDir dir_;
};

// Read together, the first cases fix a 4-byte sample that starts at the position field minus the
// size. Field 8 starts at byte 0 and sums 10+20+30+40 = 100. Field 14 would start at byte 6, so it
// is pulled back to byte 2 and sums 180. Field 7 lies before the file. For a link, the sum word is
// the field minus the link's length: 9 - 5 = 4.
TEST_F(ChecksumVerify, LinesOfEveryKindOfFile) {
  const std::string eight = CksumWords(dir_.Path("eight"));
  struct Case {
    const char *what;
    std::string list;
    int strict;
    int want;
  } cases[] = {
      // Position field 14 of an 8-byte file: position 6 is pulled back by 4.
      {"sample pulled back", eight + " eight 14 180\n", 0, 0},
      {"sample at its position", eight + " eight 8 " + std::to_string(10 + 20 + 30 + 40) + "\n", 0,
       0},
      {"wrong byte sum", eight + " eight 14 181\n", 0, kCksumErrMismatch},
      {"wrong crc", "1 8 eight 14 180\n", 0, kCksumErrMismatch},
      {"size as other text", eight.substr(0, eight.find(' ')) + " 08 eight 14 180\n", 0,
       kCksumErrMismatch},
      {"position before the file", eight + " eight 7 180\n", 0, kCksumErrBadPosition},
      {"sample past the end", eight + " eight 100 0\n", 0, 0x0A00},
      {"fifo", "0 0 fifo 0 1824\n", 0, 0},
      {"fifo with another sum", "0 0 fifo 0 1814\n", 0, kCksumErrMismatch},
      {"empty file", "0 0 empty 5 2767\n", 0, 0},
      {"link: its length, sum = position", "0 5 link 9 4\n", 0, 0},
      {"dangling link", "0 19 dangling 19 0\n", 0, 0},
      {"link read as its target", eight + " link 14 180\n", 0, kCksumErrMismatch},
      {"missing file", "0 0 nothing 0 2767\n", 0, 0x2700},
      {"missing word", eight + " eight 14\n", 0, kCksumErrMismatch},
      {"number that is not one", eight + " eight 1x 180\n", 0, kCksumErrMismatch},
      {"empty line", eight + " eight 14 180\n\n", 0, kCksumErrMismatch},
      {"no data line", "# Zovacksum 0 0 0\n", 0, kCksumErrMismatch},
      {"no trailer, not strict", eight + " eight 14 180\n0 0 fifo 0 1824\n", 0, 0},
      {"no trailer, strict", eight + " eight 14 180\n", 1, kCksumErrMismatch},
      {"trailer", eight + " eight 14 180\n0 0 fifo 0 1824\n#Zovacksum 8 14 2004\n", 1, 0},
      {"trailer with blanks", eight + " eight 14 180\n#  \tZovacksum 8 14 180\n", 1, 0},
      {"trailer ends the file", eight + " eight 14 180\n# Zovacksum 8 14 180\n\ngarbage\n", 1, 0},
      {"trailer sums differ", eight + " eight 14 180\n# Zovacksum 8 14 181\n", 0,
       kCksumErrMismatch},
      {"trailer number missing", eight + " eight 14 180\n# Zovacksum 8 14\n", 0, kCksumErrMismatch},
      {"other comment", eight + " eight 14 180\n# comment\n", 0, kCksumErrMismatch},
  };
  // The loop runs every case even after a failure; c.what names the case that failed.
  for (const auto &c : cases) EXPECT_EQ(Verify(c.list, c.strict), c.want) << c.what;
}

// A null and an empty directory name give the same code. A real directory gives a different one
// because SetUp writes no checksum.zova.
TEST_F(ChecksumVerify, BadArgumentsAndMissingList) {
  EXPECT_EQ(ZOVAChecksumVerify(nullptr, 0), 0x3100);
  EXPECT_EQ(ZOVAChecksumVerify("", 0), 0x3100);
  EXPECT_EQ(ZOVAChecksumVerify(dir_.path().c_str(), 0), 0x0900);
}

TEST_F(ChecksumVerify, LongWordsAreCutAndReadOn) {
  // A 16-digit checksum word is cut after 15 characters; its last digit becomes the size word.
  std::string list = "1234567890123458 eight 14 180\n";
  EXPECT_EQ(Verify(list), kCksumErrMismatch);
  // A path longer than the path buffer is never examined (it could name another file).
  std::string name(250, 'n');
  // Same result as the "missing file" line in the table.
  EXPECT_EQ(Verify("0 0 " + name + " 0 2767\n"), 0x2700);
}

// 64 bytes of 1 make every 4-byte sample sum to 4. The trailer 64 -1 4 is the total of the single
// line, so strict mode also passes.
TEST_F(ChecksumVerify, NegativePositionSamplesAtRandom) {
  // Uniform bytes give the same sum wherever the sample is taken.
  WriteFile(dir_.Path("uniform"), std::string(64, '\x01'));
  std::string words = CksumWords(dir_.Path("uniform"));
  EXPECT_EQ(Verify(words + " uniform -1 4\n# Zovacksum 64 -1 4\n", 1), 0);
  // A file whose bytes differ does not verify every time: the sample moves.
  int failures = 0;
  std::string big = CksumWords(dir_.Path("big"));
  // Over 20 runs the sample lands on different bytes of "big", so a fixed sum of 300 must fail at
  // least once.
  for (int i = 0; i < 20; ++i) failures += Verify(big + " big -1 300\n") != 0;
  EXPECT_GT(failures, 0);
}

// The lambda captures nothing, so it converts to the plain callback type; the vector reaches it
// through the context pointer.
TEST_F(ChecksumVerify, ReportsEveryCheckedLine) {
  WriteFile(dir_.Path("checksum.zova"),
            CksumWords(dir_.Path("eight")) + " eight 14 180\n0 0 fifo 0 1814\n0 0 empty 0 2767\n");
  std::vector<std::pair<std::string, int>> seen;
  auto observer = [](const char *name, int result, void *context) {
    static_cast<decltype(seen) *>(context)->emplace_back(name, result);
  };
  EXPECT_EQ(updt::ChecksumVerifyEach(dir_.path().c_str(), 0, observer, &seen), kCksumErrMismatch);
  // Only two lines are reported: checking stops at the fifo's mismatch, so "empty" is never
  // examined, and the overall result is the fifo's.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("eight"), 0));
  EXPECT_EQ(seen[1], std::make_pair(std::string("fifo"), kCksumErrMismatch));
}

// Every result of the verification has words of its own, for a file and for the list itself.
TEST(ChecksumErrorText, NamesEveryResultInWords) {
  // An empty name selects the wording for the list itself. Only the mismatch and open-failure
  // codes word the two cases differently, and an unknown code such as 0x7700 falls back to
  // "failed".
  struct {
    int result;
    const char *forFile;
    const char *forList;
  } cases[] = {
      {0, "verified", "verified"},
      {kCksumErrMismatch, "does not match its line",
       "a line is malformed, or the trailer does not match"},
      {kCksumErrBadPosition, "bad position field", "bad position field"},
      {kCksumErrSeek, "cannot seek to the sampled position", "cannot seek to the sampled position"},
      {ERR_READ_FAILED, "shorter than its line says", "shorter than its line says"},
      {ERR_STAT_FAILED, "missing, or its status cannot be read",
       "missing, or its status cannot be read"},
      {ERR_SYSCALL_FAILED, "its checksum cannot be computed", "its checksum cannot be computed"},
      {ERR_OPEN_FAILED, "cannot be opened", "missing, or cannot be opened"},
      {ERR_FORMAT_FAILED, "no directory given", "no directory given"},
      {ERR_OUT_OF_MEMORY, "out of memory", "out of memory"},
      {0x7700, "failed", "failed"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(updt::ChecksumErrorText(c.result, "zImage"), c.forFile) << c.result;
    EXPECT_STREQ(updt::ChecksumErrorText(c.result, ""), c.forList) << c.result;
  }
}

// Members are initialised in declaration order, so dir_ must stay above src_ and dst_, which call
// dir_.Path.
class FileLineReplace : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string src_ = dir_.Path("src");
  std::string dst_ = dir_.Path("dst");
};

// In every case, each target line containing "zImage" is dropped, other lines keep their order,
// and only the first source line with the pattern is appended ("9 9 zImage 9 9" never appears). A
// last line without a newline gets one before the appended line.
TEST_F(FileLineReplace, ReplacesTheMatchingLinesByTheSourceLine) {
  WriteFile(src_, "1 2 rd.gz 3 4\n5 6 zImage 7 8\n9 9 zImage 9 9\n");
  struct Case {
    const char *what;
    const char *target;
    const char *want;
  } cases[] = {
      {"replaced, moved last", "a zImage old\nb rd.gz\n", "b rd.gz\n5 6 zImage 7 8\n"},
      {"every match dropped", "zImage x\nkeep\nzImage y\n", "keep\n5 6 zImage 7 8\n"},
      {"added", "keep\n", "keep\n5 6 zImage 7 8\n"},
      {"last line without newline", "keep", "keep\n5 6 zImage 7 8\n"},
      {"empty target", "", "5 6 zImage 7 8\n"},
  };
  for (const auto &c : cases) {
    WriteFile(dst_, c.target);
    EXPECT_EQ(UPDTFileLineReplace(src_.c_str(), dst_.c_str(), "zImage"), 0) << c.what;
    EXPECT_EQ(ReadFile(dst_), c.want) << c.what;
  }
  // No temporary file is left beside the source.
  Result left = Shell("ls " + dir_.path());
  // ls lists names sorted, so the two fixture files must be the only entries.
  EXPECT_EQ(left.out, "dst\nsrc\n");
}

// Each failing call returns -1 and logs exactly one line, in call order. A pattern absent from the
// source is refused before the target is touched, so dst_ still holds "keep".
TEST_F(FileLineReplace, Failures) {
  LogCapture log;
  WriteFile(src_, "1 2 rd.gz 3 4\n");
  WriteFile(dst_, "keep\n");
  EXPECT_EQ(UPDTFileLineReplace(nullptr, dst_.c_str(), "x"), -1);
  EXPECT_EQ(UPDTFileLineReplace(src_.c_str(), dst_.c_str(), "zImage"), -1);
  EXPECT_EQ(UPDTFileLineReplace(dir_.Path("none").c_str(), dst_.c_str(), "rd.gz"), -1);
  EXPECT_EQ(UPDTFileLineReplace(src_.c_str(), dir_.Path("none").c_str(), "rd.gz"), -1);
  EXPECT_EQ(ReadFile(dst_), "keep\n");
  ASSERT_EQ(log.Lines().size(), 4u);
  EXPECT_NE(log.Lines()[0].find("Bad parameter"), std::string::npos);
  EXPECT_NE(log.Lines()[1].find("Pattern [zImage] doesn't present in [" + src_ + "]"),
            std::string::npos);
  EXPECT_NE(log.Lines()[2].find("Failed to open " + dir_.Path("none")), std::string::npos);
  EXPECT_NE(log.Lines()[3].find("Failed to open " + dir_.Path("none")), std::string::npos);
  EXPECT_EQ(Shell("ls " + dir_.path()).out, "dst\nsrc\n");
}

}  // namespace
