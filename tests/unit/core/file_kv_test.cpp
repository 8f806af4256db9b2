/*
 * Exercises the key=value file functions: the single-key reader, the writers that set one key, a
 * set of keys or remove a key, the readers that fill a hash, and the case-insensitive checker.
 * Small helpers turn results into strings or maps so that tables of cases can state what each file
 * should read as or become. Writer tests also check that each rewrite leaves no temporary file,
 * keeps the file's owner and mode, creates a missing file with mode 0644, and leaves the target
 * byte-identical when it refuses. Later tests feed huge, binary and unopenable inputs, and a last
 * test compares the reader with the shell's own reading of /etc/os-release.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// The value QLIBCFileGetKeyValue gives, or "<rc>" with the error code when it fails or finds
// nothing.
std::string Get(const std::string &path, const char *key, int flags = 0) {
  // Prefilling with 'X' makes a missing terminator or an unexpected write show up in the result.
  char buf[256];
  std::memset(buf, 'X', sizeof(buf));
  int rc = QLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof(buf), flags);
  // A positive result counts the terminating NUL, so "value" returns 6 and rc - 1 characters are
  // taken.
  if (rc > 0) return std::string(buf, static_cast<size_t>(rc - 1));
  char text[64];
  // A miss or failure becomes text such as "<0 0x2000>" or "<-1 0x0900>", so the expected strings
  // in the tables can state both the return value and the stored code.
  std::snprintf(text, sizeof(text), "<%d 0x%04X>", rc, QLIBCErrorGet());
  return text;
}

struct ReadCase {
  const char *file;
  const char *key;
  int flags;
  // Either the expected value or the error form that Get produces.
  const char *want;  // value, or "<rc code>"
};

TEST(FileGetKeyValue, LineSyntax) {
  // These cases show that a line starting with '#' or ';' is a comment, but after leading blanks
  // those characters become part of the key. An unquoted empty value reads as not found, while a
  // blank or a quoted empty value reads as "". Quotes are stripped only when they enclose the
  // whole value, and only the first '=' splits the line.
  const ReadCase cases[] = {
      {"key=value\n", "key", 0, "value"},
      {"  key = \"a=b # c\"  \n", "key", 0, "a=b # c"},
      {"#key=1\n;key=1\n", "key", 0, "<0 0x2000>"},
      {" #key=1\n", "#key", 0, "1"},
      {" ;key=1\n", ";key", 0, "1"},
      {"key=\n", "key", 0, "<0 0x2000>"},
      {"key\n", "key", 0, "<0 0x2000>"},
      {"key= \n", "key", 0, ""},
      {"key=\"\"\n", "key", 0, ""},
      {"key=\r\n", "key", 0, ""},
      {"key=1\r\n", "key", 0, "1"},
      {"a=1\na=2\n", "a", 0, "1"},
      {"a=1\na=2\n", "a", QLIBC_KV_LAST, "2"},
      {"a=1\na=\na\n", "a", QLIBC_KV_LAST, "1"},  // later matches without value leave it
      {"a\na=1\n", "a", 0, "<0 0x2000>"},         // the first match ends the search
      {"a\na=1\n", "a", QLIBC_KV_LAST, "1"},
      {"a=1", "a", 0, "1"},  // no final line feed
      {"\"a\"=1\n", "a", 0, "1"},
      {"\t\"a b\" =  x y \n", "a b", 0, "x y"},
      {"=a=b\n", "a", 0, "b"},  // leading "=" skipped
      {"==a\n", "a", 0, "<0 0x2000>"},
      {"a=x\"y\n", "a", 0, "x\"y"},
      {"a=\"x\" \"y\"\n", "a", 0, "x\" \"y"},
      {"a=b=c;d#e\n", "a", 0, "b=c;d#e"},
      {"A=1\n", "a", 0, "<0 0x2000>"},  // keys are case-sensitive
      {"ab=1\na=2\n", "a", 0, "2"},
      {"", "a", 0, "<0 0x2000>"},
      {"\n\n\n", "a", 0, "<0 0x2000>"},
  };
  // All cases reuse one file, and WriteFile replaces its contents before each lookup.
  TempDir dir;
  std::string path = dir.Path("f.conf");
  for (const auto &c : cases) {
    WriteFile(path, c.file);
    EXPECT_EQ(Get(path, c.key, c.flags), c.want) << "file [" << c.file << "] key " << c.key;
  }
}

TEST(FileGetKeyValue, BufferSizeRules) {
  TempDir dir;
  std::string path = dir.Path("f");
  WriteFile(path, "key=value\n");
  char buf[8];
  std::memcpy(buf, "XXXXXXX", 8);
  // A size of 6 fits exactly the five characters plus the NUL.
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", buf, 6, 0), 6);
  EXPECT_STREQ(buf, "value");
  std::memcpy(buf, "XXXXXXX", 8);
  // One byte short fails with ERR_BUFFER_TOO_SMALL, and the check below shows that nothing at all
  // is written into the buffer.
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", buf, 5, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "XXXXXXX") << "a buffer too small is not written";
  // A null buffer with size 0 returns the size the value would need, here 6, without failing.
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 6) << "size query";

  // With the last-match flag an earlier value stays in the buffer when a later one is too long.
  WriteFile(path, "k=ab\nk=abcdefgh\n");
  std::memcpy(buf, "XXXXXXX", 8);
  // The first "ab" is stored; the later "abcdefgh" needs 9 bytes, which is more than 8, so the
  // call fails while the buffer keeps "ab".
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "k", buf, 8, QLIBC_KV_LAST), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "ab");
}

TEST(FileGetKeyValue, RejectsBadArguments) {
  char buf[4];
  struct {
    const char *path;
    const char *key;
    char *buf;
    int size;
    int flags;
  } cases[] = {
      {nullptr, "k", buf, 4, 0},  {"/x", nullptr, buf, 4, 0}, {"/x", "k", buf, 4, -1},
      {"/x", "k", nullptr, 4, 0}, {"/x", "", buf, 4, 0},
  };
  for (const auto &c : cases) {
    // Clearing first proves that the call itself set the code rather than an earlier case.
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
}

// Runs QLIBCFileSetKeyValue on a file holding `before` and returns what the file holds after.
std::string SetOn(const TempDir &dir, const std::string &before, const char *key, const char *value,
                  const char *format = nullptr) {
  std::string path = dir.Path("set.conf");
  WriteFile(path, before);
  EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), key, value, format), 1) << before;
  // Only the target remains in the directory, so any temporary file used for the rewrite has been
  // removed or renamed over it.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"set.conf"}) << "no temporary file is left";
  return ReadFile(path);
}

TEST(FileSetKeyValue, ReplacesFirstDropsLaterAppendsWhenAbsent) {
  struct {
    const char *before;
    const char *key;
    const char *format;
    const char *after;
  } cases[] = {
      {"a=1\nb=2\na=3\n", "a", nullptr, "a=9\nb=2\n"},
      {"b=2\n", "a", nullptr, "b=2\na=9\n"},
      {"b=2", "a", nullptr, "b=2\na=9\n"},  // line feed added before the new line
      {"", "a", nullptr, "a=9\n"},          // an empty file gets no extra line feed
      {"a=1", "a", nullptr, "a=9\n"},
      {"  a =old\n", "a", "%s=\"%s\"\n", "  a =\"9\"\n"},  // the key part is kept unchanged
      {"\"a\"=old\n", "a", nullptr, "\"a\"=9\n"},
      {"a\n", "a", nullptr, "a=9\n"},  // a key without "="
      {"a=\n", "a", nullptr, "a=9\n"},
      {"=a=old\n", "a", nullptr, "=a=9\n"},                 // the key survives a leading "="
      {"#a=1\n;a=2\n", "a", nullptr, "#a=1\n;a=2\na=9\n"},  // comments never match
      {" #a=1\n", "#a", nullptr, " #a=9\n"},
      {"x=1\n\n# c\ny = 2\n", "y", "%s = %s\n", "x=1\n\n# c\ny  = 9\n"},
      {"k=v\n", "a", "%s=%%%s\n", "k=v\na=%9\n"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    // Every case writes the same value "9" through SetOn, which also checks that the return value
    // is 1.
    EXPECT_EQ(SetOn(dir, c.before, c.key, "9", c.format), c.after) << c.before;
  }
}

TEST(FileSetKeyValue, WrittenValuesReadBack) {
  TempDir dir;
  std::string path = dir.Path("rt.conf");
  const char *values[] = {"plain", "", " spaced ", "a=b#c;d", "quote\"inside", "x y z"};
  // Each value is written over the same file with each format and then read back with Get.
  for (const char *fmt : {"%s=%s\n", "%s=\"%s\"\n"}) {
    for (const char *v : values) {
      ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", v, fmt), 1);
      std::string want = v;
      // Unquoted values lose their outer blanks, and an unquoted empty value reads as none.
      if (std::string(fmt) == "%s=%s\n" && want == " spaced ") want = "spaced";
      if (std::string(fmt) == "%s=%s\n" && want.empty()) want = "<0 0x2000>";
      EXPECT_EQ(Get(path, "k"), want) << fmt << " [" << v << "]";
    }
  }
}

TEST(FileSetKeyValue, CreatesAMissingFile) {
  TempDir dir;
  std::string path = dir.Path("new.conf");
  // The umask is set to 022 so the expected 0644 is not an accident of the test runner's own mask.
  mode_t old = umask(022);
  EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "a", "1", "%s=\"%s\"\n"), 1);
  umask(old);
  EXPECT_EQ(ReadFile(path), "a=\"1\"\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A path under a missing directory fails to open rather than creating directories.
  EXPECT_EQ(QLIBCFileSetKeyValue(dir.Path("no/such/dir").c_str(), "a", "1", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

TEST(FileSetKeyValue, KeepsOwnerGroupAndMode) {
  TempDir dir;
  std::string path = dir.Path("own.conf");
  // The set of modes covers set-user-id, sticky and all-zero modes, each of which must survive the
  // rewrite.
  for (mode_t mode : {0600, 04755, 01640, 0}) {
    WriteFile(path, "a=1\n");
    // Only root may chown to arbitrary IDs, so the owner checks run only then.
    bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0);  // after chown, which clears set-id bits
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "a", "2", nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_EQ(ReadFile(path), "a=2\n");
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"own.conf"});
}

TEST(FileSetKeyValue, RejectsBadFormatsAndArguments) {
  TempDir dir;
  std::string path = dir.Path("f");
  WriteFile(path, "a=1\n");
  // The rejected formats are: a non-%s conversion, a single %s, no final line feed, three %s, a
  // trailing lone '%', and %n.
  for (const char *fmt : {"%s=%d\n", "%s\n", "%s=%s", "%s=%s=%s\n", "%s=%s%\n", "%n%s=%s\n"}) {
    EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "a", "2", fmt), -1) << fmt;
    EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_FORMAT) << fmt;
  }
  EXPECT_EQ(QLIBCFileSetKeyValue(nullptr, "a", "2", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // A null value fails as well; only the return is checked here, and the next call's code is
  // checked after it.
  EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "a", nullptr, nullptr), -1);
  EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "", "2", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // None of the refused calls changed the file.
  EXPECT_EQ(ReadFile(path), "a=1\n");
}

TEST(FileRemoveKey, RemovesEveryMatchingLine) {
  TempDir dir;
  std::string path = dir.Path("r.conf");
  // Four lines match "a": the plain line, the indented one with spaces, the bare key, and the
  // quoted key on the last line, which has no line feed. The "#a=c" comment stays.
  WriteFile(path, "a=1\n#a=c\nb=2\n a = 3\na\n\"a\"=4");
  EXPECT_EQ(QLIBCFileRemoveKey(path.c_str(), "a"), 4);
  EXPECT_EQ(ReadFile(path), "#a=c\nb=2\n");

  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // With no match the function returns 0 and sets ERR_NOT_FOUND.
  EXPECT_EQ(QLIBCFileRemoveKey(path.c_str(), "zz"), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_FOUND);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // An unchanged inode shows that the file was left in place instead of being replaced by a
  // rewritten copy.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file is not rewritten";
  EXPECT_EQ(ReadFile(path), "#a=c\nb=2\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"r.conf"});

  // A code set in advance lets the test see whether the failing call sets a code of its own; here
  // it does not.
  QLIBCErrorSetAt(0x1234, "earlier", 1);
  EXPECT_EQ(QLIBCFileRemoveKey(dir.Path("missing").c_str(), "a"), -1);
  EXPECT_EQ(QLIBCErrorGet(), 0x1234) << "an unopenable file sets no code";
}

// A hash filled from key/value pairs.
SzHash *Hash(const std::vector<std::pair<const char *, const char *>> &pairs) {
  // The test can pass 0 to QLIBCSzHashAlloc, and keys are then added one by one with
  // QLIBCSzHashSetValue.
  SzHash *h = QLIBCSzHashAlloc(0);
  for (const auto &[k, v] : pairs) EXPECT_GE(QLIBCSzHashSetValue(&h, k, v), 0);
  return h;
}

TEST(FileSetKeys, ReplacesDeletesAppendsAndConsumesTheHashes) {
  TempDir dir;
  std::string path = dir.Path("keys.conf");
  WriteFile(path, "a=0\nb=0\nb=5\n  # a=x\n\n\"c\" = 0\na=7\n");
  SzHash *set = Hash({{"a", "1"}, {"c", "3"}, {"d", "4"}});
  SzHash *del = Hash({{"b", ""}});
  // The first "a" and the quoted "c" lines get new values through the format, and the key part of
  // "c" is rewritten plainly. Only the first "b" line is deleted; the later "b=5" and "a=7" lines
  // stay, and the absent "d" is appended. The return of 4 equals the three set keys plus the one
  // deleted key.
  EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), &set, &del, "%s=\"%s\"\n"), 4);
  EXPECT_EQ(ReadFile(path), "a=\"1\"\nb=5\n  # a=x\n\nc=\"3\"\na=7\nd=\"4\"\n");
  // Both hashes are left empty, so the applied entries were removed from the caller's hashes,
  // which the caller still frees.
  EXPECT_EQ(set->keyCount, 0u);
  EXPECT_EQ(del->keyCount, 0u);
  QLIBCSzHashFree(set);
  QLIBCSzHashFree(del);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"keys.conf"});
}

TEST(FileSetKeys, AppendedKeysStartOnTheirOwnLine) {
  TempDir dir;
  std::string path = dir.Path("k");
  WriteFile(path, "x=1");
  SzHash *set = Hash({{"y", "2"}});
  EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), &set, nullptr, nullptr), 1);
  // The file had no final line feed, so one is inserted before the appended key.
  EXPECT_EQ(ReadFile(path), "x=1\ny=2\n");
  EXPECT_EQ(Get(path, "x"), "1");
  QLIBCSzHashFree(set);
}

// A line feed in a key or value would write a line of its own: both writers refuse it and leave
// the file (or its absence) as it was.
TEST(FileKvWriters, RefuseALineFeedWithoutTouchingTheFile) {
  TempDir dir;
  std::string path = dir.Path("f");
  std::string missing = dir.Path("missing");
  const std::string before = "a=1\nroot=no\n";
  WriteFile(path, before);
  // Each pair puts a line feed into the value or the key, either embedded or as the whole string.
  const std::pair<const char *, const char *> bad[] = {
      {"a", "x\nroot=yes"}, {"a\nroot", "yes"}, {"a", "\n"}, {"\n", "1"}};
  // The missing path checks that a refused write does not create the file either.
  for (const std::string &p : {path, missing}) {
    for (const auto &[key, value] : bad) {
      EXPECT_EQ(QLIBCFileSetKeyValue(p.c_str(), key, value, nullptr), -1) << key << value;
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      SzHash *set = Hash({{"b", "fine"}, {key, value}});
      EXPECT_EQ(QLIBCFileSetKeys(p.c_str(), &set, nullptr, nullptr), -1) << key << value;
      EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
      // The valid "b" entry is not consumed either, so the hash is checked before anything is
      // applied.
      EXPECT_EQ(set->keyCount, 2u) << "nothing consumed";
      QLIBCSzHashFree(set);
    }
  }
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"f"});
  // A carriage return stays on its line.
  EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "a", "x\ry", nullptr), 1);
  EXPECT_EQ(Get(path, "a"), "x\ry");
}

TEST(FileSetKeys, MissingFileIsCreatedWithMode0644) {
  TempDir dir;
  std::string path = dir.Path("fresh");
  // Even under umask 077 the new file ends up 0644, so the mode does not follow the umask.
  mode_t old = umask(077);
  // The entry with an empty key is skipped, which is why the return is 1 and only "k=v" is
  // written.
  SzHash *set = Hash({{"k", "v"}, {"", "skipped"}});
  EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), &set, nullptr, nullptr), 1);
  umask(old);
  EXPECT_EQ(ReadFile(path), "k=v\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, getuid());
  QLIBCSzHashFree(set);

  // A null pointer for the set hash is refused with ERR_INVALID_ARGUMENT.
  EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  SzHash *one = Hash({{"k", "v"}});
  EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), &one, nullptr, "%s\n"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BAD_FORMAT);
  QLIBCSzHashFree(one);
}

// Builds a map of only those candidate keys that the hash holds, so a comparison shows both the
// values and which keys are absent.
std::map<std::string, std::string> Contents(const SzHash *h, const std::vector<std::string> &keys) {
  std::map<std::string, std::string> m;
  for (const auto &k : keys) {
    const char *v = QLIBCSzHashGetValue(h, k.c_str());
    if (v != nullptr) m[k] = v;
  }
  return m;
}

TEST(FileGetKeys, AllKeysOrWantedOnesWithADelimiterSet) {
  TempDir dir;
  std::string path = dir.Path("g");
  // The file has the lines "a=1", " b = "2" ", "#c=3", "nokey", "=", ":x: 9", "e=" and "a=last",
  // the last of which has no line feed.
  WriteFile(path, "a=1\n b = \"2\" \n#c=3\nnokey\n=\n:x: 9\ne=\na=last");
  const std::vector<std::string> all = {"a", "b", "c", "nokey", "x", "e", ""};

  SzHash *h = nullptr;
  // With "=" alone, "a" keeps its last value. The comment line, the line with no delimiter and the
  // line with an empty key are not stored, and the return of 3 equals the three distinct keys even
  // though "a" occurs twice.
  EXPECT_EQ(QLIBCFileGetKeys(path.c_str(), nullptr, &h, "="), 3);
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(Contents(h, all), (M{{"a", "last"}, {"b", "2"}, {"e", ""}}));
  QLIBCSzHashFree(h);

  h = nullptr;
  // Adding ':' as a delimiter makes ":x: 9" give key "x" with value "9", so the leading delimiter
  // is skipped and the count becomes 4.
  EXPECT_EQ(QLIBCFileGetKeys(path.c_str(), nullptr, &h, "=:"), 4);
  EXPECT_EQ(Contents(h, all), (M{{"a", "last"}, {"b", "2"}, {"x", "9"}, {"e", ""}}));
  QLIBCSzHashFree(h);

  SzList *wanted = QLIBCSzListAlloc(0);
  QLIBCSzListPush(&wanted, "a");
  QLIBCSzListPush(&wanted, "e");
  QLIBCSzListPush(&wanted, "zz");
  h = QLIBCSzHashAlloc(0);
  // With a list of wanted keys the function fills the hash the caller allocated. Only "a" and "e"
  // are found, "a" takes its first value, and the return of 2 does not count the absent "zz".
  EXPECT_EQ(QLIBCFileGetKeys(path.c_str(), wanted, &h, "="), 2);
  EXPECT_EQ(Contents(h, all), (M{{"a", "1"}, {"e", ""}})) << "the first line of a wanted key";
  EXPECT_EQ(wanted->count, 3u) << "the caller's list is left alone";
  QLIBCSzListFree(wanted);
  QLIBCSzHashFree(h);

  EXPECT_EQ(QLIBCFileGetKeys(dir.Path("none").c_str(), nullptr, &h, "="), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  // A null delimiter set is refused with ERR_INVALID_ARGUMENT.
  EXPECT_EQ(QLIBCFileGetKeys(path.c_str(), nullptr, &h, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST(FileGetPair, SplitsEveryLineAtItsFirstEquals) {
  TempDir dir;
  std::string path = dir.Path("p");
  WriteFile(path, "a = 1\n;b=2\n=x\nnoeq\nc=\"v=w\"\nd=\na=3");
  SzHash *h = nullptr;
  // The line ";b=2" is a comment and is skipped, as are "=x" with its empty key and "noeq" with no
  // '='. The "a" key takes its last value, "3", and the quotes around "v=w" are removed, giving
  // three keys.
  EXPECT_EQ(QLIBCFileGetPair(path.c_str(), &h), 3);
  EXPECT_EQ(Contents(h, {"a", "b", "c", "d", "", "x", "noeq"}),
            (std::map<std::string, std::string>{{"a", "3"}, {"c", "v=w"}, {"d", ""}}));
  QLIBCSzHashFree(h);
  EXPECT_EQ(QLIBCFileGetPair(nullptr, &h), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST(FileCheckKeyValue, ComparesIgnoringCase) {
  TempDir dir;
  std::string path = dir.Path("c");
  WriteFile(path, "k=yes\nempty=\nlong=" + std::string(600, 'x') + "\n");
  // The key's value matches "YES" ignoring case, so the call returns 1, and a different value
  // returns 0. An absent key and an empty value both give the caller's default, -5 or 7.
  EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "k", "YES", -5), 1);
  EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "k", "no", -5), 0);
  EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "absent", "yes", -5), -5);
  EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "empty", "", 7), 7);
  // A null path returns 0 rather than the default of 3.
  EXPECT_EQ(QLIBCFileCheckKeyValue(nullptr, "k", "yes", 3), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

  hmx::test::LogCapture log;
  // The 600-byte value does not fit the checker's own read, so the call returns 0. It logs one
  // line at debug priority that starts with "file_kv:" and names the failed read with its code.
  EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "long", std::string(600, 'x').c_str(), 3), 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("file_kv:", 0), 0u) << log.Lines()[0];
  EXPECT_NE(log.Lines()[0].find("QLIBCFileGetKeyValue(long) failed [0x0100 "), std::string::npos)
      << log.Lines()[0];
  EXPECT_EQ(log.Priorities()[0], LOG_DEBUG);
}

// ---- Bad input: nothing crashes, every failure has its code, targets stay byte-identical.

TEST(FileKvBadInput, HugeLinesNulBytesAndNoFinalLineFeed) {
  TempDir dir;
  std::string path = dir.Path("big");
  std::string huge(10 * 1024 * 1024, 'h');
  // The eight bytes include a NUL inside the value, so the length is given explicitly to the
  // string constructor.
  std::string nul("bin=\x01\x00\x02\n", 8);
  std::string before = "first=1\n" + huge + "\n" + nul + "big=" + huge + "\nlast=2";
  WriteFile(path, before);
  EXPECT_EQ(Get(path, "last"), "2");
  // The size query reports the 10 MiB value plus one byte for the terminator.
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "big", nullptr, 0, 0), 10 * 1024 * 1024 + 1);
  char small[4];
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "big", small, sizeof(small), 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_BUFFER_TOO_SMALL);
  char bin[8];
  // The return of 4 is the three value bytes, NUL included, plus the terminator.
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "bin", bin, sizeof(bin), 0), 4);
  EXPECT_EQ(std::string(bin, 3), std::string("\x01\x00\x02", 3)) << "NUL bytes are data";

  ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "first", "9", nullptr), 1);
  // before.substr(8) drops exactly "first=1\n", which is 8 bytes, so everything after the replaced
  // line must come back byte for byte.
  EXPECT_EQ(ReadFile(path), "first=9\n" + before.substr(8)) << "the other lines are copied as is";
  ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "new", "n", nullptr), 1);
  // The original last line "last=2" had no line feed, so one is added before "new=n".
  EXPECT_EQ(ReadFile(path), "first=9\n" + before.substr(8) + "\nnew=n\n");
  EXPECT_EQ(QLIBCFileRemoveKey(path.c_str(), "big"), 1);
  EXPECT_EQ(Get(path, "last"), "2");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"big"});
}

TEST(FileGetKeyValue, LargeFilesFirstAndLastMatchAcrossReadBuffers) {
  TempDir dir;
  std::string path = dir.Path("large");
  std::string text = "dup=first\n";
  // Each line holds a quoted value. At i = 0, 5000, 10000 and 15000 it adds decoys: a comment line
  // naming key_19999, a line where key_19999 appears only as a value, and a new "dup" line. The
  // last "dup" is therefore 15000.
  for (int i = 0; i < 20000; ++i) {
    text += "key_" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
    if (i % 5000 == 0)
      text += "# key_19999=comment\nother=key_19999\ndup=" + std::to_string(i) + "\n";
  }
  WriteFile(path, text);
  EXPECT_EQ(Get(path, "key_0"), "value 0");
  EXPECT_EQ(Get(path, "key_10000"), "value 10000");
  EXPECT_EQ(Get(path, "key_19999"), "value 19999");
  // The key "key_1999" is a prefix of key_19999 and must match only its own line.
  EXPECT_EQ(Get(path, "key_1999"), "value 1999");
  EXPECT_EQ(Get(path, "dup"), "first");
  EXPECT_EQ(Get(path, "dup", QLIBC_KV_LAST), "15000");
  EXPECT_EQ(Get(path, "key_20000"), "<0 0x2000>");
}

TEST(FileKvBadInput, BinaryGarbageIsCopiedUnchanged) {
  TempDir dir;
  std::string path = dir.Path("garbage");
  // A fixed seed makes every run produce the same garbage, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    // Each round writes between 0 and 69999 random bytes.
    std::string bytes(static_cast<size_t>(rng() % 70000), '\0');
    for (auto &b : bytes) b = static_cast<char>(rng());
    WriteFile(path, bytes);
    (void)Get(path, "k");
    SzHash *h = nullptr;
    EXPECT_GE(QLIBCFileGetPair(path.c_str(), &h), 0);
    QLIBCSzHashFree(h);
    h = nullptr;
    EXPECT_GE(QLIBCFileGetKeys(path.c_str(), nullptr, &h, "=:"), 0);
    QLIBCSzHashFree(h);
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "hmx_test_key", "v", nullptr), 1);
    // A line feed is expected before the appended line unless the garbage is empty or already ends
    // with one.
    std::string sep = bytes.empty() || bytes.back() == '\n' ? "" : "\n";
    EXPECT_EQ(ReadFile(path), bytes + sep + "hmx_test_key=v\n");
    EXPECT_EQ(Get(path, "hmx_test_key"), "v");
  }
}

// Every writer on a target it cannot use: the error code, nothing created, nothing left.
void ExpectAllWritersFail(const TempDir &dir, const std::string &path, int code,
                          const std::string &name) {
  // The listing taken first is compared at the end, proving that no file was created and no
  // temporary file was left.
  std::vector<std::string> before = dir.List();
  EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "a", "1", nullptr), -1) << name;
  EXPECT_EQ(QLIBCErrorGet(), code) << name;
  SzHash *set = Hash({{"a", "1"}});
  EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), &set, nullptr, nullptr), -1) << name;
  EXPECT_EQ(QLIBCErrorGet(), code) << name;
  QLIBCSzHashFree(set);
  // Only the return of -1 is checked for removal; its code is not.
  EXPECT_EQ(QLIBCFileRemoveKey(path.c_str(), "a"), -1) << name;
  EXPECT_EQ(dir.List(), before) << name;
}

TEST(FileKvBadInput, DirectoriesFifosAndUnopenableFiles) {
  TempDir dir;
  // A directory where a file is expected.
  std::string sub = dir.Path("adir");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // A directory opens for the reader but fails it with -1 and code 0x0900, the same result as the
  // symlink loop and the path through a plain file below.
  EXPECT_EQ(Get(sub, "a"), "<-1 0x0900>");
  SzHash *h = nullptr;
  EXPECT_EQ(QLIBCFileGetPair(sub.c_str(), &h), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  ExpectAllWritersFail(dir, sub, ERR_OPEN_FAILED, "directory");

  // A FIFO without a writer reads as empty and is never replaced by a plain file.
  std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(Get(fifo, "a"), "<0 0x2000>");
  ExpectAllWritersFail(dir, fifo, ERR_OPEN_FAILED, "fifo");
  struct stat st {};
  // lstat looks at the path itself, confirming that the FIFO is still there and was not replaced
  // by a regular file.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Files that exist but cannot be opened (a symbolic-link loop; a path through a plain file):
  // the writers fail rather than create a new file in their place.
  std::string loop = dir.Path("loop");
  // The link points to its own name, so opening it loops.
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  EXPECT_EQ(Get(loop, "a"), "<-1 0x0900>");
  ExpectAllWritersFail(dir, loop, ERR_OPEN_FAILED, "symlink loop");
  std::string plain = dir.Path("plain");
  WriteFile(plain, "a=1\n");
  // A path that goes through a regular file as if it were a directory cannot be opened.
  std::string through = plain + "/x";
  EXPECT_EQ(Get(through, "a"), "<-1 0x0900>");
  ExpectAllWritersFail(dir, through, ERR_OPEN_FAILED, "not a directory");
  EXPECT_EQ(ReadFile(plain), "a=1\n");
}

TEST(FileKvBadInput, ReadErrorIsNotEndOfFile) {
  // Reading this process's memory file from offset 0 fails with EIO after a successful open.
  EXPECT_EQ(Get("/proc/self/mem", "a"), "<-1 0x0A00>");
  SzHash *h = nullptr;
  EXPECT_EQ(QLIBCFileGetPair("/proc/self/mem", &h), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_READ_FAILED);
  QLIBCSzHashFree(h);
}

TEST(FileKvBadInput, TemporaryFileThatCannotBeCreated) {
  // A name of 250 bytes exists, but "<name>.XXXXXX" is longer than a file name may be.
  TempDir dir;
  // The 250-byte name plus the 7-byte suffix gives 257 bytes, above the usual 255-byte limit,
  // while the name itself still fits.
  std::string path = dir.Path(std::string(250, 'n'));
  WriteFile(path, "a=1\n");
  ExpectAllWritersFail(dir, path, ERR_OPEN_FAILED, "long name");
  EXPECT_EQ(ReadFile(path), "a=1\n");
}

// ---- Real peer: the shell reads /etc/os-release the same way.

std::string ShellValue(const std::string &key) {
  // The shell sources the file and prints the variable with printf %s, so no line feed is added to
  // the output.
  std::string cmd = "sh -c '. /etc/os-release; printf %s \"$" + key + "\"'";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(FileKvRealPeer, OsReleaseReadsAsTheShellReadsIt) {
  const std::string path = "/etc/os-release";
  std::string text = ReadFile(path);
  if (text.empty()) GTEST_SKIP() << "no /etc/os-release on this machine";
  size_t compared = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    // Blank lines, comments and lines without '=' are not compared.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string raw = line.substr(eq + 1);
    // Only values the shell takes literally: no escapes, expansions or single quotes.
    if (raw.find_first_of("\\$`'") != std::string::npos) continue;
    EXPECT_EQ(Get(path, key.c_str()), ShellValue(key)) << line;
    ++compared;
  }
  // At least four keys must be compared, so the test cannot pass by skipping every line.
  EXPECT_GT(compared, 3u);
}

}  // namespace
