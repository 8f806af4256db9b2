/*
 * Tests the line-oriented file helpers of qlibc: matching one line against a pattern under anchor,
 * case and comment rules, reading a matching line into a buffer, inserting, replacing or deleting
 * a line, and reading a file into a list of chunks. Each fixture test writes a file in a fresh
 * temporary folder, calls one helper, then checks the return code, the error left for
 * QLIBCErrorGet and the file read back. Many checks also list the folder to prove no temporary
 * file is left. Others compare inode and mode to tell an in-place write from a rewrite.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Gives 0 when stat fails, so a vanished file compares as inode 0 rather than aborting the test.
ino_t Inode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One row of the match table; expected is 1 for a match and 0 for none.
struct MatchCase {
  const char *line;
  const char *pattern;
  int flags;
  int expected;
};

// The rows pin the rules. A line whose first byte is '#' or ';' never matches, but a leading space
// makes it an ordinary line. With no flags the pattern may sit anywhere. LINE_END accepts the
// pattern just before an optional line feed, so "xabc" and "xabc\n" both match. An empty pattern
// matches even an empty line. ICASE folds case beyond ASCII, so "Straße" matches "STRASSE" at the
// start.
TEST(FileLineMatch, FollowsTheAnchorAndCommentRules) {
  const MatchCase cases[] = {
      {"server a\n", "server", 0, 1},
      {"my server\n", "server", 0, 1},
      {"#server x\n", "server", 0, 0},
      {";server x\n", "server", 0, 0},
      {" #server x\n", "server", 0, 1},
      {"abcdef\n", "abc", QLIBC_LINE_START, 1},
      {"xabc\n", "abc", QLIBC_LINE_START, 0},
      {"xabc\n", "abc", QLIBC_LINE_END, 1},
      {"xabc", "abc", QLIBC_LINE_END, 1},
      {"abcx\n", "abc", QLIBC_LINE_END, 0},
      {"ab\n", "abc", QLIBC_LINE_END, 0},
      {"abc\n", "abc", QLIBC_LINE_START | QLIBC_LINE_END, 1},
      {"abcx\n", "abc", QLIBC_LINE_START | QLIBC_LINE_END, 1},  // the start anchor wins
      {"xabc\n", "abc", QLIBC_LINE_START | QLIBC_LINE_END, 0},
      {"anything\n", "", 0, 1},
      {"", "", 0, 1},
      {"Server A\n", "server a", 0, 0},
      {"Server A\n", "server a", QLIBC_LINE_ICASE, 1},
      {"Straße 1\n", "STRASSE", QLIBC_LINE_ICASE | QLIBC_LINE_START, 1},
      {"ÉCOLE\n", "école", QLIBC_LINE_ICASE | QLIBC_LINE_END, 1},
      {"#Server\n", "server", QLIBC_LINE_ICASE, 0},
  };
  for (const MatchCase &c : cases) {
    EXPECT_EQ(QLIBCFileLineMatch(c.line, c.pattern, c.flags), c.expected)
        << "line [" << c.line << "] pattern [" << c.pattern << "] flags " << c.flags;
  }
}

// Null line, null pattern and negative flags each give 0 with ERR_INVALID_ARGUMENT. The reset
// between calls makes each check see an error set by its own call, not one left over.
TEST(FileLineMatch, RejectsBadArguments) {
  EXPECT_EQ(QLIBCFileLineMatch(nullptr, "a", 0), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCFileLineMatch("a", nullptr, 0), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCFileLineMatch("a", "a", -1), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

// dir_ is declared before path_, so it is built first and path_'s initializer can call dir_.Path;
// swapping the two fields would use an unbuilt TempDir.
class FileLineTest : public ::testing::Test {
 protected:
  std::string Write(const std::string &contents) {
    WriteFile(path_, contents);
    return path_;
  }
  TempDir dir_;
  std::string path_ = dir_.Path("lines");
};

// The result is the line's length without its line feed, plus one. "beta=2\r" has 7 bytes, so 8 is
// returned, and the carriage return stays in the buffer. LINE_LAST picks "beta=3" (6 + 1 = 7).
TEST_F(FileLineTest, GetLineReturnsLengthPlusOneWithoutLineFeed) {
  Write("alpha=1\nbeta=2\r\nbeta=3\n");
  char buf[32] = "junk";
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "beta", buf, sizeof(buf), 0), 8);
  EXPECT_STREQ(buf, "beta=2\r");
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "beta", buf, sizeof(buf), QLIBC_LINE_LAST), 7);
  EXPECT_STREQ(buf, "beta=3");
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "ALPHA", buf, sizeof(buf), QLIBC_LINE_ICASE), 8);
  EXPECT_STREQ(buf, "alpha=1");
}

// "#beta" is a comment, so the result is 0 with ERR_NOT_FOUND. "alpha=1" needs 8 bytes with its
// NUL, one more than the 7 given. The 22-byte unterminated last line still matches with LINE_END
// but cannot fit in 8. A directory path fails to open just as a missing file does.
TEST_F(FileLineTest, GetLineErrors) {
  Write("#beta\nalpha=1\nlast line without feed");
  char buf[8];
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "beta", buf, sizeof(buf), 0), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "alpha", buf, 7, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "feed", buf, sizeof(buf), QLIBC_LINE_END), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "a", buf, 0, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCFileGetLine(dir_.Path("missing").c_str(), "a", buf, sizeof(buf), 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileGetLine(dir_.path().c_str(), "a", buf, sizeof(buf), 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

// anchor null means no anchor; result 1 means inserted and 0 means the anchor was not found.
struct AddCase {
  const char *name;
  const char *before;
  const char *anchor;
  int flags;
  int result;
  const char *after;
};

// Without LINE_AFTER the line goes before the first match, or at the top with no anchor. With
// LINE_AFTER it goes after the match, or at the end. LINE_LAST uses the last match. Comment lines
// are never anchors. The new line always gets "\n", and so does an unterminated line it follows,
// but a line it precedes keeps its missing feed.
TEST_F(FileLineTest, AddLinePlacesTheNewLine) {
  const AddCase cases[] = {
      {"after first match", "#server x\nserver a\nserver b\n", "server", QLIBC_LINE_AFTER, 1,
       "#server x\nserver a\nNEW\nserver b\n"},
      {"before first match", "a\nserver a\nserver b\n", "server", 0, 1,
       "a\nNEW\nserver a\nserver b\n"},
      {"after last match", "server a\nserver b\nz\n", "server", QLIBC_LINE_AFTER | QLIBC_LINE_LAST,
       1, "server a\nserver b\nNEW\nz\n"},
      {"no anchor: top", "a\nb\n", nullptr, 0, 1, "NEW\na\nb\n"},
      {"no anchor: append", "a\nb\n", nullptr, QLIBC_LINE_AFTER, 1, "a\nb\nNEW\n"},
      {"append to empty file", "", nullptr, QLIBC_LINE_AFTER, 1, "NEW\n"},
      {"top of empty file", "", nullptr, 0, 1, "NEW\n"},
      {"anchor not found", "a\n#server\n", "server", 0, 0, "a\n#server\n"},
      // A last line without its line feed keeps its own line.
      {"append after unterminated line", "a\nb", nullptr, QLIBC_LINE_AFTER, 1, "a\nb\nNEW\n"},
      {"after unterminated last line", "a\nb", "b", QLIBC_LINE_AFTER, 1, "a\nb\nNEW\n"},
      {"before unterminated last line", "a\nb", "b", 0, 1, "a\nNEW\nb"},
      {"crlf lines copied as they are", "a\r\nserver\r\n", "server", 0, 1, "a\r\nNEW\nserver\r\n"},
  };
  for (const AddCase &c : cases) {
    Write(c.before);
    // Cleared so the ERR_NOT_FOUND check below can only pass if this row's call set it.
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCFileAddLine(path_.c_str(), c.anchor, "NEW", c.flags), c.result) << c.name;
    EXPECT_EQ(ReadFile(path_), c.after) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND) << c.name;
    }
    // Holds on the not-found rows too: a failed insert leaves no stray file behind.
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"lines"}) << c.name;
  }
}

// An unanchored append keeps the inode, so it writes into the file. The anchored insert after "b"
// changes it even though the new line also ends up last: anchored inserts replace the file.
TEST_F(FileLineTest, AddLineAppendsInPlaceAndRewritesOtherwise) {
  Write("a\n");
  ino_t before = Inode(path_);
  ASSERT_EQ(QLIBCFileAddLine(path_.c_str(), nullptr, "b", QLIBC_LINE_AFTER), 1);
  EXPECT_EQ(Inode(path_), before);
  ASSERT_EQ(QLIBCFileAddLine(path_.c_str(), "b", "c", QLIBC_LINE_AFTER), 1);
  EXPECT_NE(Inode(path_), before);
  EXPECT_EQ(ReadFile(path_), "a\nb\nc\n");
}

// A missing file is created holding only the new line; the anchor "nowhere" is not looked for, so
// the result is 1, not 0.
TEST_F(FileLineTest, AddLineCreatesAMissingFileWithoutConsultingTheAnchor) {
  EXPECT_EQ(QLIBCFileAddLine(path_.c_str(), "nowhere", "first", 0), 1);
  EXPECT_EQ(ReadFile(path_), "first\n");
}

// A self-looping link, a directory and a FIFO all fail to open. Neither writer takes them for a
// missing file and creates one: each call gives -1 with ERR_OPEN_FAILED. lstat then proves the
// link was not replaced by a regular file.
TEST_F(FileLineTest, WritersNeverReplaceWhatTheyCannotOpen) {
  // A symbolic link to itself cannot be opened (ELOOP): it is not a missing file.
  std::string loop = dir_.Path("loop");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_EQ(QLIBCFileAddLine(loop.c_str(), nullptr, "x", 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileSetLine(loop.c_str(), "x", "y", 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  struct stat st {};
  ASSERT_EQ(lstat(loop.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  std::string sub = dir_.Path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(QLIBCFileAddLine(sub.c_str(), nullptr, "x", 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileSetLine(sub.c_str(), "x", "y", 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(QLIBCFileSetLine(fifo.c_str(), "x", "y", 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileAddLine(fifo.c_str(), "x", "y", 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

struct SetCase {
  const char *name;
  const char *before;
  const char *newLine;
  int flags;
  int result;
  const char *after;
};

// The pattern is always "k=". Only one matching line changes: the first, or the last with
// LINE_LAST. A null new line deletes it. A replaced unterminated last line comes back with a line
// feed.
TEST_F(FileLineTest, SetLineChangesExactlyOneLine) {
  const SetCase cases[] = {
      {"replace first", "k=1\nk=2\n", "k=3", 0, 1, "k=3\nk=2\n"},
      {"replace last", "k=1\nk=2\nz\n", "k=3", QLIBC_LINE_LAST, 1, "k=1\nk=3\nz\n"},
      {"delete first only", "k=1\nk=2\n", nullptr, 0, 1, "k=2\n"},
      {"replace unterminated last line", "a\nk=1", "k=2", 0, 1, "a\nk=2\n"},
      {"comment never matches", "#k=1\n", "k=2", 0, 0, "#k=1\n"},
      {"no match", "a\n", "k=2", 0, 0, "a\n"},
  };
  for (const SetCase &c : cases) {
    Write(c.before);
    EXPECT_EQ(QLIBCFileSetLine(path_.c_str(), "k=", c.newLine, c.flags), c.result) << c.name;
    EXPECT_EQ(ReadFile(path_), c.after) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND) << c.name;
    }
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"lines"}) << c.name;
  }
}

// A new line is one line: one with a line feed inside would add another, so both writers
// refuse it and leave the file (or its absence) as it was.
TEST_F(FileLineTest, WritersRefuseANewLineHoldingALineFeed) {
  const std::string before = "server a\nserver b\n";
  Write(before);
  const std::string missing = dir_.Path("missing");
  // Running against a missing path as well shows the line-feed check comes before a missing file
  // is created; the final folder listing confirms "missing" never appeared.
  for (const std::string &p : {path_, missing}) {
    for (const char *line : {"x\nroot", "x\n", "\n"}) {
      for (int flags : {0, QLIBC_LINE_AFTER}) {
        EXPECT_EQ(QLIBCFileAddLine(p.c_str(), nullptr, line, flags), -1);
        EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
        EXPECT_EQ(QLIBCFileAddLine(p.c_str(), "server", line, flags), -1);
        EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      }
      EXPECT_EQ(QLIBCFileSetLine(p.c_str(), "server", line, 0), -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    }
  }
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"lines"});
}

// Even a null new line creates a missing file, empty, and counts as success (1) with nothing
// deleted.
TEST_F(FileLineTest, SetLineCreatesAMissingFile) {
  EXPECT_EQ(QLIBCFileSetLine(path_.c_str(), "k=", "k=1", 0), 1);
  EXPECT_EQ(ReadFile(path_), "k=1\n");
  std::string empty = dir_.Path("empty");
  EXPECT_EQ(QLIBCFileSetLine(empty.c_str(), "k=", nullptr, 0), 1);
  EXPECT_EQ(ReadFile(empty), "");
  EXPECT_TRUE(QLIBCFileExist(empty.c_str()));
}

// 02640 includes the setgid bit; masking with 07777 checks that the rewritten file keeps the
// special bits as well as the permissions.
TEST_F(FileLineTest, RewriteKeepsModeAndLeavesNoTemporaryFile) {
  Write("a\nb\n");
  ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
  ASSERT_EQ(QLIBCFileSetLine(path_.c_str(), "a", "A", 0), 1);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"lines"});
}

// A 2000-byte line comes back as two entries: 1023 bytes, then the remaining 977 with the line
// feed. The unterminated "end" stays without one.
TEST_F(FileLineTest, ReadLinesSplitsLongLinesInto1023ByteChunks) {
  std::string longLine(2000, 'x');
  Write("short\n" + longLine + "\nend");
  SzList *list = QLIBCSzListAlloc(512);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(QLIBCFileReadLines(path_.c_str(), &list), 0);
  ASSERT_EQ(list->count, 4u);
  EXPECT_STREQ(QLIBCSzListGet(list, 0), "short\n");
  EXPECT_EQ(std::string(QLIBCSzListGet(list, 1)), std::string(1023, 'x'));
  EXPECT_EQ(std::string(QLIBCSzListGet(list, 2)), std::string(977, 'x') + "\n");
  EXPECT_STREQ(QLIBCSzListGet(list, 3), "end");
  EXPECT_EQ(QLIBCFileReadLines(dir_.Path("missing").c_str(), &list), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileReadLines(path_.c_str(), nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  QLIBCSzListFree(list);
}

// Each line is compared only up to its first NUL. "zz" lies after the NUL of its line, so 0 is
// returned. The "key" line matches and returns 4 ("key" plus one). The insert before it then
// copies every other byte, NULs included, unchanged.
TEST_F(FileLineTest, OddFilesGiveClearResults) {
  // Binary garbage with NUL bytes and no final line feed: lines are compared up to their first
  // NUL byte, and everything else is carried over byte for byte.
  static const char kGarbage[] = "\x01\xff\xfe[\x00zz\nkey\x00=1\n\x80\x81 tail";
  static const char kAdded[] = "\x01\xff\xfe[\x00zz\nNEW\nkey\x00=1\n\x80\x81 tail";
  Write(std::string(kGarbage, sizeof(kGarbage) - 1));
  char buf[64];
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "zz", buf, sizeof(buf), 0), 0);
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "key", buf, sizeof(buf), 0), 4);
  EXPECT_EQ(QLIBCFileAddLine(path_.c_str(), "key", "NEW", 0), 1);
  EXPECT_EQ(ReadFile(path_), std::string(kAdded, sizeof(kAdded) - 1));
  // Invalid UTF-8 cannot be upper-cased: no match, never a crash.
  EXPECT_EQ(QLIBCFileGetLine(path_.c_str(), "TAIL", buf, sizeof(buf), QLIBC_LINE_ICASE), 0);
  // A line of 5 MB.
  Write("a\n" + std::string(5 << 20, 'y') + "z\nb\n");
  // The line is 5 << 20 = 5,242,880 'y' bytes plus "z". LINE_END still finds "yz" at its end, so
  // SetLine replaces the whole line without splitting it into chunks.
  EXPECT_EQ(QLIBCFileSetLine(path_.c_str(), "yz", "short", QLIBC_LINE_END), 1);
  EXPECT_EQ(ReadFile(path_), "a\nshort\nb\n");
}

}  // namespace
