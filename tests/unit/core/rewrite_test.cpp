// The line reader and the rewrite procedure that every file writer of the library uses.
#include "hmx/file_write.h"
#include "line_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Collects every line LineReader yields and checks the NUL byte that follows each line's view. If
// failed is given, it receives the reader's error state after the last line.
std::vector<std::string> ReadLines(const std::string &path, bool *failed = nullptr) {
  FILE *fp = fopen(path.c_str(), "r");
  EXPECT_NE(fp, nullptr);
  std::vector<std::string> lines;
  hmx::LineReader reader(fp);
  std::string_view line;
  while (reader.Next(line)) {
    EXPECT_EQ(line.data()[line.size()], '\0') << "a NUL byte follows every line";
    lines.emplace_back(line);
  }
  if (failed != nullptr) *failed = reader.Failed();
  fclose(fp);
  return lines;
}

TEST(LineReader, LinesOfAnyLengthAroundTheBufferSize) {
  TempDir dir;
  std::string path = dir.Path("lines");
  // The lengths straddle 32768 and 65536 on both sides to probe where a line crosses a buffer
  // boundary. The b line, about half as long, lands at a different offset from a.
  for (size_t len : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{65534},
                     size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string a(len, 'a');
    std::string b(len / 2 + 1, 'b');
    WriteFile(path, a + "\n" + b + "\nlast");
    std::vector<std::string> want = {a + "\n", b + "\n", "last"};
    EXPECT_EQ(ReadLines(path), want) << len;
  }
  WriteFile(path, "");
  EXPECT_TRUE(ReadLines(path).empty());
  // The six bytes are split only at line feeds, with embedded NULs kept: "x\0y\n" (4 bytes) and
  // "\0\n" (2 bytes).
  WriteFile(path, std::string("x\0y\n\0\n", 6));
  EXPECT_EQ(ReadLines(path),
            (std::vector<std::string>{std::string("x\0y\n", 4), std::string("\0\n", 2)}));
}

TEST(LineReader, BlocksHoldWholeLinesInOrder) {
  TempDir dir;
  std::string path = dir.Path("blocks");
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + "\n";
  text += std::string(150000, 'x');  // a last line longer than the first buffer, no line feed
  WriteFile(path, text);
  FILE *fp = fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  hmx::LineReader reader(fp);
  std::string joined;
  std::string_view block;
  int blocks = 0;
  // NextBlock hands out runs of whole lines. The 30000 short lines plus a 150000-byte final line
  // must arrive as more than one block, and together they must equal the file exactly.
  while (reader.NextBlock(block)) {
    ++blocks;
    EXPECT_EQ(block.data()[block.size()], '\0');
    joined.append(block);
    if (joined.size() < text.size()) {
      EXPECT_EQ(block.back(), '\n') << "only the last block may end without a line feed";
    }
  }
  EXPECT_FALSE(reader.Failed());
  // The file ends without a line feed, so LastHadNewline reports false.
  EXPECT_FALSE(reader.LastHadNewline());
  EXPECT_GT(blocks, 1);
  EXPECT_EQ(joined, text);
  fclose(fp);
}

TEST(LineReader, LinesMayBeEditedInPlace) {
  TempDir dir;
  std::string path = dir.Path("edit");
  WriteFile(path, "abc\ndef\n");
  FILE *fp = fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  hmx::LineReader reader(fp);
  std::string_view line;
  ASSERT_TRUE(reader.Next(line));
  // LineData exposes the current line's buffer for writing, and the change is visible through the
  // view returned by Next.
  reader.LineData()[0] = 'X';
  EXPECT_EQ(line, "Xbc\n");
  ASSERT_TRUE(reader.Next(line));
  EXPECT_EQ(line, "def\n") << "the NUL after a line never leaks into the next one";
  EXPECT_TRUE(reader.LastHadNewline());
  EXPECT_FALSE(reader.Next(line));
  EXPECT_FALSE(reader.Failed());
  fclose(fp);
}

// A stream on a regular file whose reads fail (a descriptor opened with O_PATH).
FILE *UnreadableStream(const std::string &path) {
  // An O_PATH descriptor opens a regular file but cannot be read, so the stream's first read
  // fails.
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "r");
  // Closes the descriptor when fdopen fails, since no stream owns it then.
  if (fp == nullptr) close(fd);
  return fp;
}

TEST(Rewrite, ReadFailureUsesTheCallersCodeAndLeavesNoTrace) {
  TempDir dir;
  std::string path = dir.Path("target");
  WriteFile(path, "a=1\n");
  for (int code : {ERR_WRITE_FAILED, ERR_READ_FAILED}) {
    FILE *in = UnreadableStream(path);
    ASSERT_NE(in, nullptr);
    hmx::Rewrite rw(code);
    // AdoptTarget takes an already open stream in place of opening the path itself.
    ASSERT_EQ(rw.AdoptTarget(in, path.c_str()), hmx::Rewrite::Open::kOk);
    ASSERT_EQ(rw.CreateTemp(), 0);
    // The second directory entry is the temporary file created beside the target.
    EXPECT_EQ(dir.List().size(), 2u);
    std::string_view line;
    EXPECT_FALSE(rw.NextLine(line));
    EXPECT_TRUE(rw.ReadFailed());
    // A read failure is reported with the code given to the constructor, whichever code that is.
    EXPECT_EQ(QLIBCErrorGet(), code);
    // Commit after a read failure returns -1, removes the temporary file and leaves the target
    // untouched.
    EXPECT_EQ(rw.Commit(), -1);
    EXPECT_EQ(QLIBCErrorGet(), code) << "commit after a read failure keeps the read error";
    EXPECT_EQ(dir.List(), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(path), "a=1\n");
  }
}

TEST(Rewrite, CopiesWithChangesAndKeepsAttributes) {
  TempDir dir;
  std::string path = dir.Path("t");
  WriteFile(path, "one\ntwo\nthree");
  // Mode 02640 includes the setgid bit, which must also survive the commit.
  ASSERT_EQ(chmod(path.c_str(), 02640), 0);
  {
    hmx::Rewrite rw(ERR_READ_FAILED);
    ASSERT_EQ(rw.OpenTarget(path.c_str()), hmx::Rewrite::Open::kOk);
    ASSERT_EQ(rw.CreateTemp(), 0);
    std::string_view line;
    while (rw.NextLine(line)) {
      if (line != "two\n") {
        ASSERT_TRUE(rw.Write(line));
      }
    }
    // "three" has no line feed, so the "\n" that starts the next write ends it before "four" is
    // added.
    EXPECT_TRUE(rw.LastLineUnterminated());
    ASSERT_TRUE(rw.Write("\nfour\n"));
    EXPECT_EQ(ReadFile(path), "one\ntwo\nthree") << "nothing changes before the commit";
    ASSERT_EQ(rw.Commit(), 0);
  }
  EXPECT_EQ(ReadFile(path), "one\nthree\nfour\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
}

TEST(Rewrite, UncommittedRewriteRemovesItsTemporaryFile) {
  TempDir dir;
  std::string path = dir.Path("t");
  WriteFile(path, "keep\n");
  {
    hmx::Rewrite rw(ERR_WRITE_FAILED);
    ASSERT_EQ(rw.OpenTarget(path.c_str()), hmx::Rewrite::Open::kOk);
    ASSERT_EQ(rw.CreateTemp(), 0);
    ASSERT_TRUE(rw.Write("half"));
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
  EXPECT_EQ(ReadFile(path), "keep\n");

  hmx::Rewrite missing(ERR_WRITE_FAILED);
  EXPECT_EQ(missing.OpenTarget(dir.Path("none").c_str()), hmx::Rewrite::Open::kMissing);
  hmx::Rewrite through(ERR_WRITE_FAILED);
  // Using a regular file as a directory component makes the open fail with ENOTDIR. It is reported
  // as kOpenFailed, not as kMissing.
  EXPECT_EQ(through.OpenTarget((path + "/x").c_str()), hmx::Rewrite::Open::kOpenFailed);
  EXPECT_EQ(through.OpenErrno(), ENOTDIR);
}

TEST(LineFormat, OnlyTwoStringsAndAFinalLineFeed) {
  // Accepted formats hold exactly two plain %s, any number of %% escapes and a final line feed.
  for (const char *ok : {"%s=%s\n", "%s=\"%s\"\n", "\t%s = %s\n", "%s=%%%s\n"})
    EXPECT_TRUE(qlibi::CheckLineFormat(ok)) << ok;
  // Rejected formats include a width, %d, a third %s, a missing final line feed and a trailing
  // lone %.
  for (const char *bad : {"", "\n", "%s\n", "%s=%s", "%s=%d\n", "%s%s%s\n", "%s=%s%", "%5s=%s\n"})
    EXPECT_FALSE(qlibi::CheckLineFormat(bad)) << bad;
  std::string out;
  // AppendLineFormat substitutes the two strings in order and writes each %% as a single %.
  qlibi::AppendLineFormat(out, "%s=\"%s\" 100%%\n", "k", "v");
  EXPECT_EQ(out, "k=\"v\" 100%\n");
}

}  // namespace
