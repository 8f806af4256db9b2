/*
 * Checks the section-level readers and writers of the qlibc config-file API against a file named
 * "conf" in a fresh temporary directory per test. The Hash wrapper owns an SzHash, fills it in the
 * order listed and reports its keys in slot order, so the expected output of a rewrite is built
 * with Lines rather than written out in a guessed order. FileSectionTest writes the file, reads a
 * section back through QLIBCFileGetSection into a sorted map, and checks that a rewrite leaves
 * only the target in the directory. The last two tests hand the written file to Python's
 * configparser and Samba's testparm and skip when these are not installed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// A hash filled in the given order, freed with the object.
class Hash {
 public:
  Hash() : hash_(QLIBCSzHashAlloc(1024)) {}
  Hash(std::initializer_list<std::pair<std::string, std::string>> pairs) : Hash() {
    // Pairs go in one set call at a time in list order, so the slot order that Keys reports comes
    // from these calls and not from sorting.
    for (const auto &[k, v] : pairs) QLIBCSzHashSetValue(&hash_, k.c_str(), v.c_str());
  }
  ~Hash() { QLIBCSzHashFree(hash_); }
  // Copying is deleted because the destructor frees hash_, and two copies would free the same hash
  // twice.
  Hash(const Hash &) = delete;
  Hash &operator=(const Hash &) = delete;
  SzHash *get() const { return hash_; }
  // Hands out the pointer's address for calls that take an SzHash **, such as QLIBCFileGetSection;
  // whatever pointer they leave in hash_ is what the destructor frees.
  SzHash **addr() { return &hash_; }
  // The std::map sorts by key, so comparisons through Map ignore slot order; tests that care about
  // order use Keys or Lines instead.
  std::map<std::string, std::string> Map() const {
    std::map<std::string, std::string> m;
    for (const std::string &k : Keys()) m[k] = QLIBCSzHashGetValue(hash_, k.c_str());
    return m;
  }
  // Keys in slot order: the order in which a section is written.
  std::vector<std::string> Keys() const {
    SzList *list = QLIBCSzListAlloc(512);
    QLIBCSzHashEnumKey(hash_, &list);
    std::vector<std::string> keys;
    // Each entry is copied into a std::string before the list is freed below, so the returned
    // names never point into the freed list.
    for (uint32_t i = 0; i < list->count; ++i) keys.emplace_back(QLIBCSzListGet(list, i));
    QLIBCSzListFree(list);
    return keys;
  }
  // The lines QLIBCSzHashToFile writes for the hash with the format.
  std::string Lines(const char *format) const {
    std::string out;
    for (const std::string &k : Keys()) {
      // Each line is built in a 512-byte buffer and snprintf cuts anything longer, so Lines only
      // matches the library's output for the short keys and values used here.
      char line[512];
      // The format takes the key first and the value second, the same two-%s shape that
      // QLIBCFileCheckFormat accepts.
      snprintf(line, sizeof(line), format, k.c_str(), QLIBCSzHashGetValue(hash_, k.c_str()));
      out += line;
    }
    return out;
  }

 private:
  SzHash *hash_;
};

// Returns the listed headers in file order, or an empty vector when QLIBCFileEnumSection returns a
// negative value, so a failure and a file without headers look the same here; tests that need the
// error code call the function directly.
std::vector<std::string> Sections(const std::string &path) {
  SzList *list = QLIBCSzListAlloc(512);
  std::vector<std::string> names;
  if (QLIBCFileEnumSection(path.c_str(), &list) >= 0) {
    for (uint32_t i = 0; i < list->count; ++i) names.emplace_back(QLIBCSzListGet(list, i));
  }
  QLIBCSzListFree(list);
  return names;
}

class FileSectionTest : public ::testing::Test {
 protected:
  void Write(const std::string &contents) { WriteFile(path_, contents); }
  // A negative return is recorded as a test failure, but the map of whatever the hash holds is
  // still returned.
  std::map<std::string, std::string> Read(const char *section) {
    Hash h;
    EXPECT_GE(QLIBCFileGetSection(path_.c_str(), section, h.addr()), 0);
    return h.Map();
  }
  // A temporary file left beside the target by a rewrite would show up in this listing and fail
  // the check.
  void ExpectOnlyTarget() { EXPECT_EQ(dir_.List(), std::vector<std::string>{"conf"}); }
  TempDir dir_;
  // path_ must stay declared after dir_: members are initialized in declaration order, so dir_
  // exists before Path is called on it.
  std::string path_ = dir_.Path("conf");
};

// A line is the [global] header only when "[global]" starts it exactly, in the same case, followed
// by nothing but blanks, a tab or a CR before the line feed.
TEST_F(FileSectionTest, HeaderRule) {
  struct Case {
    const char *header;
    bool isGlobal;
  };
  const Case cases[] = {
      {"[global]\n", true},    {"[global]   \n", true}, {"[global]\t\n", true},
      {"[global]\r\n", true},  {" [global]\n", false},  {"[ global ]\n", false},
      {"[global] x\n", false}, {"[Global]\n", false},
  };
  for (const Case &c : cases) {
    // k0 comes before any header, so every case also checks that lines outside a section are never
    // read into it.
    Write(std::string("k0=outside\n") + c.header + "k=v\n");
    auto got = Read("global");
    EXPECT_EQ(got.count("k") == 1, c.isGlobal) << c.header;
    EXPECT_EQ(got.count("k0"), 0u) << c.header;
  }
  // '[global] x' is no header at all: the section before it goes on through it when rewriting.
  Write("[a]\nk=1\n[global] x\nk=2\n[b]\nk=3\n");
  // "[global] x" is not a header, so it and k=2 belong to [a]'s body and go with it; the call
  // returns 1 and only [b] is left.
  ASSERT_EQ(QLIBCFileRemoveSection(path_.c_str(), "a"), 1);
  EXPECT_EQ(ReadFile(path_), "[b]\nk=3\n");
}

// Body lines are trimmed around the key, the "=" and the value, and surrounding double quotes are
// removed; a line without "=" or with an empty key is skipped, a later duplicate key wins (x ends
// as "2"), "#a" is an ordinary key, and reading stops at [other].
TEST_F(FileSectionTest, ReadsBodyLinesLikeKeyValuePairs) {
  Write(
      "top=ignored\n[global]\n\tworkgroup = \"WORK GROUP\"\n#a=1\nnoequals\n = empty key\n"
      "x=1\nx = 2 \n\"q\"=\"\"\n[other]\ny=1\n");
  auto got = Read("global");
  std::map<std::string, std::string> expected = {
      {"workgroup", "WORK GROUP"}, {"#a", "1"}, {"x", "2"}, {"q", ""}};
  EXPECT_EQ(got, expected);
}

// Any line starting with "[" ends the section, even one that is not a valid header, so b=2 is
// never read.
TEST_F(FileSectionTest, ReadingStopsAtAnyLineStartingWithABracket) {
  Write("[s]\na=1\n[not a header\nb=2\n");
  EXPECT_EQ(Read("s"), (std::map<std::string, std::string>{{"a", "1"}}));
}

// The return is the number of keys in the hash after reading: "pre" already there plus "a" gives
// 2. Only the first [s] is read, so b=2 from the second one is absent.
TEST_F(FileSectionTest, GetSectionCountsKeysAlreadyInTheHashAndReadsTheFirstOccurrence) {
  Write("[s]\na=1\n[t]\n[s]\nb=2\n");
  Hash h({{"pre", "x"}});
  EXPECT_EQ(QLIBCFileGetSection(path_.c_str(), "s", h.addr()), 2);
  EXPECT_EQ(h.Map(), (std::map<std::string, std::string>{{"pre", "x"}, {"a", "1"}}));
  Hash empty;
  // A missing section and an empty one both return 0 rather than an error; only a file that cannot
  // be opened or a null section name return -1, each with its own error code.
  EXPECT_EQ(QLIBCFileGetSection(path_.c_str(), "missing", empty.addr()), 0);
  EXPECT_EQ(QLIBCFileGetSection(path_.c_str(), "t", empty.addr()), 0);
  EXPECT_EQ(QLIBCFileGetSection(dir_.Path("nope").c_str(), "s", empty.addr()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileGetSection(path_.c_str(), nullptr, empty.addr()), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST_F(FileSectionTest, GetSectionValue) {
  Write("[s]\nname=a long value\n[empty]\n");
  // With cbValue 7 at most 6 bytes plus the terminator are copied: "a long value" comes back as "a
  // long" and the call still returns 0.
  char buf[7];
  EXPECT_EQ(QLIBCFileGetSectionValue(path_.c_str(), "s", "name", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "a long");  // cut to the buffer without error
  EXPECT_EQ(QLIBCFileGetSectionValue(path_.c_str(), "s", "other", buf, sizeof(buf)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(QLIBCFileGetSectionValue(path_.c_str(), "empty", "name", buf, sizeof(buf)), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_SECTION_NOT_FOUND);
  // The log is captured only from here on, so the single expected line is the argument check for
  // the zero-length buffer.
  hmx::test::LogCapture log;
  EXPECT_EQ(QLIBCFileGetSectionValue(path_.c_str(), "s", "name", buf, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Invaild Argument (0 < cbValue)=[0]"), std::string::npos);
}

TEST_F(FileSectionTest, EnumSectionListsEveryHeaderInOrder) {
  // Every header is listed each time it appears, duplicates included, with inner blanks kept as
  // part of the name and blanks after "]" allowed; lines with no closing bracket or starting with
  // a blank are skipped.
  Write("x=1\n[a]\nk=1\n[b]  \n[a]\n[bad\n[c\n \"[q]\"\n[ spaced ]\n");
  EXPECT_EQ(Sections(path_), (std::vector<std::string>{"a", "b", "a", " spaced "}));
  // 1020 name bytes plus both brackets and the line feed make a 1023-byte line, which is still
  // listed.
  Write("[a]\n[" + std::string(1020, 'h') + "]\n");  // 1023 bytes with its line feed
  EXPECT_EQ(Sections(path_).size(), 2u);
  // At 1021 name bytes the line is 1024 bytes long; from there on the whole listing fails with
  // ERR_BUFFER_TOO_SMALL instead of cutting or skipping the header.
  for (size_t length : {1021, 5000}) {
    Write("[a]\n[" + std::string(length, 'h') + "]\n");
    SzList *list = QLIBCSzListAlloc(512);
    EXPECT_EQ(QLIBCFileEnumSection(path_.c_str(), &list), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
    QLIBCSzListFree(list);
  }
}

// The whole [s] section is rewritten: its keys come out in the hash's slot order in the given
// format, blank lines in it are dropped, its comments follow the keys, and the other sections,
// including [tail] without a final line feed, stay byte for byte.
TEST_F(FileSectionTest, SetSectionValueRewritesTheSectionInSlotOrderKeepingComments) {
  Write("# head\n[other]\nz=9\n\n[s]\nc=3\n# keep me\na=1\n\nb=2\n[tail]\nt=1");
  ASSERT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "s", "d", "4", "\t%s=%s\n"), 0);
  // Filling the hash in file order and then adding d gives the same slot order the library's own
  // hash gets, so the expected text does not depend on the hash's internal layout.
  Hash expected({{"c", "3"}, {"a", "1"}, {"b", "2"}, {"d", "4"}});
  EXPECT_EQ(ReadFile(path_), "# head\n[other]\nz=9\n\n[s]\n" + expected.Lines("\t%s=%s\n") +
                                 "# keep me\n[tail]\nt=1");
  ExpectOnlyTarget();
}

// A missing section and one with no keys are both refused with -1 and never created, and the file
// stays as it was.
TEST_F(FileSectionTest, SetSectionValueNeedsAnExistingNonEmptySection) {
  Write("[empty]\n[s]\na=1\n");
  const std::string before = ReadFile(path_);
  EXPECT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "missing", "k", "v", "%s=%s\n"), -1);
  EXPECT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "empty", "k", "v", "%s=%s\n"), -1);
  EXPECT_EQ(ReadFile(path_), before);
  hmx::test::LogCapture log;
  // A null format is refused here, though QLIBCFileCheckFormat accepts null, and the refusal logs
  // exactly one line.
  EXPECT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "s", "k", "v", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("Invaild Argument (NULL != szFormat)"), std::string::npos);
}

// Both occurrences of [a] are removed with their blank lines, while the ";" comment line is kept
// and the blank line inside [b] stays.
TEST_F(FileSectionTest, RemoveSectionDropsHeaderBodyAndBlankLinesButNotComments) {
  Write("pre\n[a]\nk=1\n; note\n\n[b]\nk=2\n\n[a]\nk=3\n");
  EXPECT_EQ(QLIBCFileRemoveSection(path_.c_str(), "a"), 1);
  EXPECT_EQ(ReadFile(path_), "pre\n; note\n[b]\nk=2\n\n");
  // Once no [a] is left the call returns 0 with ERR_NOT_FOUND and changes nothing.
  EXPECT_EQ(QLIBCFileRemoveSection(path_.c_str(), "a"), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(ReadFile(path_), "pre\n; note\n[b]\nk=2\n\n");
  ExpectOnlyTarget();
}

TEST_F(FileSectionTest, SetSectionReplacesEveryOccurrenceAndCanRename) {
  Write("[a]\nold=1\n[b]\nk=2\n[a]\nold=3\n");
  Hash h({{"new", "x y"}});
  // The body of every occurrence of [a] is replaced and the call returns 1, not the number of
  // occurrences.
  EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "a", nullptr, h.get(), "%s=\"%s\"\n"), 1);
  EXPECT_EQ(ReadFile(path_), "[a]\nnew=\"x y\"\n[b]\nk=2\n[a]\nnew=\"x y\"\n");
  // A non-null new name renames only that header, and a null format writes plain key=value lines
  // without quotes.
  EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "b", "renamed", h.get(), nullptr), 1);
  EXPECT_EQ(ReadFile(path_), "[a]\nnew=\"x y\"\n[renamed]\nnew=x y\n[a]\nnew=\"x y\"\n");
}

TEST_F(FileSectionTest, SetSectionNeverAddsAndAddSectionNeverReplaces) {
  Write("[a]\nk=1\n");
  Hash h({{"k", "2"}});
  // SetSection on a missing section returns 0 with ERR_NOT_FOUND, and AddSection on an existing
  // one returns 0; neither touches the file.
  EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "b", nullptr, h.get(), nullptr), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  EXPECT_EQ(ReadFile(path_), "[a]\nk=1\n");
  EXPECT_EQ(QLIBCFileAddSection(path_.c_str(), "a", h.get(), nullptr), 0);
  EXPECT_EQ(ReadFile(path_), "[a]\nk=1\n");
  // A null hash makes SetSection fail with ERR_INVALID_ARGUMENT.
  EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "a", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ExpectOnlyTarget();
}

// AddSection appends: an empty file gets a blank line before the header, and a file without a
// final line feed gets one before the header.
TEST_F(FileSectionTest, AddSectionAppendsInPlace) {
  struct Case {
    const char *before;
    const char *after;
  };
  const Case cases[] = {
      {"", "\n[n]\n\tk=v\n"},
      {"[a]\nx=1\n", "[a]\nx=1\n[n]\n\tk=v\n"},
      {"[a]\nx=1", "[a]\nx=1\n[n]\n\tk=v\n"},
  };
  Hash h({{"k", "v"}});
  for (const Case &c : cases) {
    Write(c.before);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    EXPECT_EQ(QLIBCFileAddSection(path_.c_str(), "n", h.get(), "\t%s=%s\n"), 1);
    EXPECT_EQ(ReadFile(path_), c.after);
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    // The same inode before and after shows the file was written in place rather than replaced by
    // renaming another file over it.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  std::string fresh = dir_.Path("fresh");
  Hash none;
  // A path that does not exist is created, and a hash with no keys writes only the header.
  EXPECT_EQ(QLIBCFileAddSection(fresh.c_str(), "n", none.get(), nullptr), 1);
  EXPECT_EQ(ReadFile(fresh), "\n[n]\n");
}

// Accepted formats put the key %s first, then an "=" somewhere, then the value %s, and end with a
// line feed; literal %% is allowed. Anything without the final line feed or the "=", with another
// conversion, a width, a third %s or a lone trailing % is refused.
TEST_F(FileSectionTest, FormatCheck) {
  struct Case {
    const char *format;
    int accepted;
  };
  const Case cases[] = {
      {nullptr, 1},       {"%s=%s\n", 1},    {"\t%s=%s\n", 1}, {"\t%s=\"%s\"\n", 1},
      {"    %s=%s\n", 1}, {"%s = %s\n", 1},  {"%s=%s%%\n", 1}, {"%s=%s", 0},
      {"%s %s\n", 0},     {"%s=\n", 0},      {"=%s%s\n", 0},   {"%s=%d\n", 0},
      {"%s=%s%n\n", 0},   {"%s=%s %s\n", 0}, {"%s=%5s\n", 0},  {"%s=%s\n%", 0},
  };
  for (const Case &c : cases) {
    // The error is cleared first so the ERR_BAD_FORMAT check cannot pass on a code left by an
    // earlier case.
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCFileCheckFormat(c.format), c.accepted) << (c.format ? c.format : "(null)");
    if (!c.accepted) {
      EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_FORMAT);
    }
  }
}

// The writers report a refused format as ERR_INVALID_ARGUMENT, not ERR_BAD_FORMAT, and the file
// stays byte for byte.
TEST_F(FileSectionTest, EveryWriterRefusesABadFormatWithoutTouchingTheFile) {
  const std::string before = "[a]\nk=1\n";
  Write(before);
  Hash h({{"k", "2"}});
  for (const char *format : {"%s=%s", "%s=%s%n\n"}) {
    EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "a", nullptr, h.get(), format), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QLIBCFileAddSection(path_.c_str(), "b", h.get(), format), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "a", "k", "3", format), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QLIBCSzHashToFile(stdout, "a", h.get(), format), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ReadFile(path_), before);
  }
  ExpectOnlyTarget();
}

// A line feed in a section name, key or value would write lines of its own ("x\n[global]\n..."
// adds a section): every writer refuses it and leaves the file as it was (a missing one missing).
TEST_F(FileSectionTest, EveryWriterRefusesALineFeedWithoutTouchingTheFile) {
  const std::string before = "[a]\nk=1\n[global]\nworkgroup=HOME\n";
  const std::string missing = dir_.Path("missing");
  Write(before);
  Hash badValue({{"k", "x\n[global]\nworkgroup=EVIL"}});
  Hash badKey({{"k\nworkgroup", "EVIL"}});
  Hash good({{"k", "2"}});
  // Each refusal is tried on the existing file and on a path that does not exist; ExpectOnlyTarget
  // below shows the missing path was never created.
  for (const std::string &path : {path_, missing}) {
    for (SzHash *hash : {badValue.get(), badKey.get()}) {
      EXPECT_EQ(QLIBCFileSetSection(path.c_str(), "a", nullptr, hash, nullptr), -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      EXPECT_EQ(QLIBCFileAddSection(path.c_str(), "b", hash, nullptr), -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      // QLIBCFileModifySection with QLIBC_SECTION_WRITE is held to the same line-feed rule as the
      // public writers.
      EXPECT_EQ(QLIBCFileModifySection(path.c_str(), "a", "b", hash, QLIBC_SECTION_WRITE, nullptr),
                -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      EXPECT_EQ(QLIBCSzHashToFile(stdout, "a", hash, nullptr), -1);
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    }
    // These two calls check only the -1 return; the error code is not asserted for them.
    EXPECT_EQ(QLIBCFileSetSectionValue(path.c_str(), "a", "k", "x\nworkgroup=EVIL", "%s=%s\n"), -1);
    EXPECT_EQ(QLIBCFileSetSectionValue(path.c_str(), "a", "k\nx", "1", "%s=%s\n"), -1);
    EXPECT_EQ(QLIBCFileAddSection(path.c_str(), "b]\n[global", good.get(), nullptr), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QLIBCFileSetSection(path.c_str(), "a", "b]\n[global", good.get(), nullptr), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QLIBCSzHashToFile(stdout, "b]\n[global", good.get(), nullptr), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(ReadFile(path_), before);
  ExpectOnlyTarget();
  // A carriage return, "]" or blanks stay one line and read back as written.
  Hash odd({{"k", "a\rb ] c"}});
  // Only a line feed is refused: a "]" in the section name and a CR or blanks in the value are
  // written and read back unchanged.
  EXPECT_EQ(QLIBCFileAddSection(path_.c_str(), "my share]", odd.get(), nullptr), 1);
  EXPECT_EQ(Read("my share]"), (std::map<std::string, std::string>{{"k", "a\rb ] c"}}));
}

// Each call writes "[name]\n" and then one formatted line per key in slot order; a null hash
// writes only the header, a null name only the key lines, and "%" in a value is written as is.
TEST_F(FileSectionTest, SzHashToFileWritesHeaderAndKeysInSlotOrder) {
  Hash h({{"b", "2"}, {"a", "1"}, {"pct", "100%"}});
  FILE *out = fopen(path_.c_str(), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(QLIBCSzHashToFile(out, "s", h.get(), "%s=%s\n"), 0);
  EXPECT_EQ(QLIBCSzHashToFile(out, "only-header", nullptr, nullptr), 0);
  EXPECT_EQ(QLIBCSzHashToFile(out, nullptr, h.get(), "    %s=%s\n"), 0);
  fclose(out);
  EXPECT_EQ(ReadFile(path_),
            "[s]\n" + h.Lines("%s=%s\n") + "[only-header]\n" + h.Lines("    %s=%s\n"));
}

// A rewrite keeps the file's permission bits (0600 here) and leaves no other file behind.
TEST_F(FileSectionTest, RewritesKeepModeAndRefuseNonFiles) {
  Write("[a]\nk=1\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "a", "k", "2", "%s=%s\n"), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ExpectOnlyTarget();

  // A missing path and a directory both fail to open, for removal and for appending alike.
  EXPECT_EQ(QLIBCFileRemoveSection(dir_.Path("missing").c_str(), "a"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileRemoveSection(dir_.path().c_str(), "a"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  Hash h;
  EXPECT_EQ(QLIBCFileAddSection(dir_.path().c_str(), "a", h.get(), nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

TEST_F(FileSectionTest, OddFilesGiveClearResults) {
  Hash h({{"k", "v"}});
  // No header at all: nothing to read or change, and the file stays as it was.
  Write("just\ntext\nk=1");
  // "k=1" lies outside any section, so there is no section named "k" to read or replace.
  EXPECT_EQ(Read("k").size(), 0u);
  EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "k", nullptr, h.get(), nullptr), 0);
  EXPECT_EQ(ReadFile(path_), "just\ntext\nk=1");
  // Headers only.
  Write("[a]\n[b]\n[a]");
  EXPECT_EQ(Sections(path_), (std::vector<std::string>{"a", "b", "a"}));
  // A headers-only file gets the body added under each [a], and the last header, which had no line
  // feed, gets one.
  EXPECT_EQ(QLIBCFileSetSection(path_.c_str(), "a", nullptr, h.get(), nullptr), 1);
  EXPECT_EQ(ReadFile(path_), "[a]\nk=v\n[b]\n[a]\nk=v\n");
  // A 5,000-byte header can be read and rewritten, though not listed.
  const std::string big(4998, 'n');
  Write("[" + big + "]\nx=1\n");
  EXPECT_EQ(Read(big.c_str()).count("x"), 1u);
  EXPECT_EQ(QLIBCFileSetSectionValue(path_.c_str(), big.c_str(), "x", "2", "%s=%s\n"), 0);
  EXPECT_EQ(ReadFile(path_), "[" + big + "]\nx=2\n");
  // Binary garbage with NUL bytes: lines compare up to their first NUL, and are carried over.
  static const char kGarbage[] = "\xff\x00[s]\n[s]\x00junk\nk\x00=1\nk=2\n\x80";
  // sizeof minus one drops only the literal's own terminator, so the NUL bytes inside stay in the
  // string written to the file.
  const std::string garbage(kGarbage, sizeof(kGarbage) - 1);
  Write(garbage);
  EXPECT_EQ(Read("s"), (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_EQ(Sections(path_), std::vector<std::string>{"s"});
  // Removing a section that is not there returns 0 and leaves the bytes identical, NULs included.
  EXPECT_EQ(QLIBCFileRemoveSection(path_.c_str(), "t"), 0);
  EXPECT_EQ(ReadFile(path_), garbage);
  ExpectOnlyTarget();
}

// Python's configparser reads what the section writer writes with the same keys and values.
TEST_F(FileSectionTest, ConfigParserReadsWrittenSections) {
  // The test skips unless python3 can import configparser.
  if (system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 not available";
  }
  // The existing [general] body is replaced by keys whose values hold "%", "&", "#", ";", an
  // apostrophe, an empty string and doubled blanks.
  Write("[general]\n\tname=old\n");
  Hash general({{"name", "HMX box"},
                {"url", "http://x/?a=b&c=d"},
                {"pct", "50%"},
                {"empty", ""},
                {"spaced", "a b  c"}});
  Hash share({{"path", "/volume1/public"}, {"comment", "it's #1; ok"}});
  ASSERT_EQ(QLIBCFileSetSection(path_.c_str(), "general", nullptr, general.get(), "\t%s=%s\n"), 1);
  ASSERT_EQ(QLIBCFileAddSection(path_.c_str(), "share", share.get(), "\t%s=%s\n"), 1);
  std::string script = dir_.Path("dump.py");
  // interpolation=None keeps "%" literal, only "=" separates key from value, and optionxform=str
  // keeps keys as written instead of lowercasing them.
  WriteFile(script,
            "import configparser, sys\n"
            "p = configparser.ConfigParser(interpolation=None, delimiters=('=',))\n"
            "p.optionxform = str\n"
            "p.read(sys.argv[1])\n"
            "for s in p.sections():\n"
            "    for k, v in p.items(s):\n"
            "        print(f'{s}\\t{k}\\t{v}')\n");
  std::string out;
  FILE *pipe = popen(("python3 " + script + " " + path_).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  ASSERT_EQ(pclose(pipe), 0);
  std::string expected;
  // The expected text joins each section's keys in sorted order; sorting the printed lines gives
  // the same order because "general" sorts before "share" and the tab after each key sorts before
  // any letter, so a key that is a prefix of another comes first in both.
  for (const auto &[name, hash] : {std::pair{"general", &general}, std::pair{"share", &share}}) {
    for (const auto &[k, v] : hash->Map()) expected += std::string(name) + "\t" + k + "\t" + v;
  }
  std::vector<std::string> lines;
  // Each printed line ends with a line feed, so the lines are split on it and joined back without
  // it.
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string got;
  for (const std::string &l : lines) got += l;
  EXPECT_EQ(got, expected);
}

// Samba's testparm accepts a smb.conf whose [global] section was rewritten.
TEST_F(FileSectionTest, TestparmAcceptsRewrittenGlobalSection) {
  // The test skips unless testparm is present and executable at that path.
  if (access("/usr/bin/testparm", X_OK) != 0) GTEST_SKIP() << "testparm not installed";
  Write(
      "# Samba configuration\n[global]\n\tworkgroup=ZOVA\n\tserver string=HMX box\n"
      "\tmax protocol=SMB3\n\n[public]\n\tpath=/volume1/public\n\tread only=no\n");
  // "max protocol" exists and is changed in place; "min protocol" does not and is added to
  // [global].
  ASSERT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "global", "max protocol", "SMB2", "\t%s=%s\n"),
            0);
  ASSERT_EQ(QLIBCFileSetSectionValue(path_.c_str(), "global", "min protocol", "NT1", "\t%s=%s\n"),
            0);
  std::string out;
  FILE *pipe = popen(("testparm -s " + path_ + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  // testparm must exit with status 0; its full output is printed on any failure.
  ASSERT_EQ(pclose(pipe), 0) << out;
  EXPECT_NE(out.find("Loaded services file OK."), std::string::npos) << out;
  EXPECT_EQ(out.find("Unknown parameter"), std::string::npos) << out;
  EXPECT_EQ(out.find("badly formed"), std::string::npos) << out;
  EXPECT_NE(out.find("server max protocol = SMB2"), std::string::npos) << out;
  EXPECT_NE(out.find("server min protocol = NT1"), std::string::npos) << out;
  EXPECT_NE(out.find("workgroup = ZOVA"), std::string::npos) << out;
  EXPECT_NE(out.find("path = /volume1/public"), std::string::npos) << out;
}

}  // namespace
