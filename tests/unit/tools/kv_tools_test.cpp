// get_key_value and hmx-conf's key=value commands agree with the library on every case, and
// keep their exit statuses: 0 done, 1 absent / not equal, 2 error with a message on stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

const std::string kBin = std::string(HMX_BINARY_DIR) + "/bin/";

using hmx::test::RunResult;

RunResult RunTool(const TempDir &dir, std::vector<std::string> argv) {
  return hmx::test::RunProgram(dir, std::move(argv));
}

// These contents probe the reader's rules: blanks and quotes around keys and values, '=' and '#'
// inside quotes, comment lines, and empty and repeated keys. They also cover CRLF, a line with no
// '=', an empty key, an unclosed quote, the case of keys, no final line feed and empty files.
const char *const kFiles[] = {
    "key=value\n",
    "  key = \"a=b # c\"  \n",
    "#key=1\n;key=1\n #key=2\n",
    "key=\nkey=late\n",
    "key= \n",
    "key=\"\"\n",
    "key=1\r\nkey=2\n",
    "key\nkey=1\n",
    "=key=b\n==x\n",
    "key=x\"y\nother = \"q\"\n",
    "KEY=1\nkey=2",
    "",
    "\n\n",
    "k=v1\nk=v2\n\"q k\" = \" spaced \"\nbin=a\tb\n",
};
// The keys occur in a file, occur only in comments, differ only in case, or never occur.
const char *const kKeys[] = {"key", "#key", "x", "k", "q k", "bin", "other", "KEY", "none"};

// What the library says, as the tools print it.
RunResult Expected(const std::string &path, const char *key, int flags) {
  RunResult r;
  int size = QLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, flags);
  if (size < 0) {
    r.status = 2;
    return r;
  }
  if (size == 0) {
    r.status = 1;
    return r;
  }
  std::vector<char> buf(static_cast<size_t>(size));
  // The second call must report the same size as the first, or the buffer would not match the
  // value.
  EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), key, buf.data(), size, flags), size);
  r.status = 0;
  r.out.assign(buf.data(), static_cast<size_t>(size - 1));
  r.out += "\n";
  return r;
}

TEST(KvTools, GetAgreesWithTheLibrary) {
  TempDir dir;
  std::string path = dir.Path("f.conf");
  for (const char *file : kFiles) {
    WriteFile(path, file);
    for (const char *key : kKeys) {
      // For each file and key, get_key_value and hmx-conf get are checked against the library with
      // no flags, and hmx-conf get --last against QLIBC_KV_LAST.
      RunResult want = Expected(path, key, 0);
      RunResult gkv = RunTool(dir, {kBin + "get_key_value", path, key});
      EXPECT_EQ(gkv.status, want.status) << "[" << file << "] " << key;
      EXPECT_EQ(gkv.out, want.out) << "[" << file << "] " << key;
      // get_key_value must write nothing to stderr for any of these cases.
      EXPECT_EQ(gkv.err, "");
      RunResult conf = RunTool(dir, {kBin + "hmx-conf", "get", path, key});
      EXPECT_EQ(conf.status, want.status) << "[" << file << "] " << key;
      EXPECT_EQ(conf.out, want.out) << "[" << file << "] " << key;
      RunResult last = RunTool(dir, {kBin + "hmx-conf", "get", path, key, "--last"});
      RunResult wantLast = Expected(path, key, QLIBC_KV_LAST);
      EXPECT_EQ(last.status, wantLast.status) << "[" << file << "] " << key;
      EXPECT_EQ(last.out, wantLast.out) << "[" << file << "] " << key;
    }
  }
}

TEST(KvTools, LongValuesAndNulBytesArePrintedWhole) {
  TempDir dir;
  std::string path = dir.Path("long");
  std::string big(100000, 'v');
  // The length 8 keeps the NUL inside the literal. get_key_value must print it, giving the 4 bytes
  // a, NUL, b and a line feed.
  WriteFile(path, "big=" + big + "\n" + std::string("nul=a\0b\n", 8));
  EXPECT_EQ(RunTool(dir, {kBin + "get_key_value", path, "big"}).out, big + "\n");
  EXPECT_EQ(RunTool(dir, {kBin + "hmx-conf", "get", path, "big"}).out, big + "\n");
  EXPECT_EQ(RunTool(dir, {kBin + "get_key_value", path, "nul"}).out, std::string("a\0b\n", 4));
}

TEST(KvTools, SetAndRemoveWriteWhatTheLibraryWrites) {
  TempDir dir;
  std::string byTool = dir.Path("tool.conf");
  std::string byLib = dir.Path("lib.conf");
  struct {
    const char *before;
    const char *key;
    const char *value;
    bool quote;
  } cases[] = {
      {"a=1\nb=2\na=3\n", "a", "new", false},
      {"b=2", "a", "x y", true},
      {"", "a", "", false},
      {"  a = old\n#a=c\n", "a", "-v", true},
      {"=a=old\n", "a", "--quote", false},
  };
  for (const auto &c : cases) {
    WriteFile(byTool, c.before);
    WriteFile(byLib, c.before);
    // The -- lets values such as -v and --quote be taken as values, as the fourth and fifth cases
    // need.
    std::vector<std::string> argv = {kBin + "hmx-conf", "set", byTool, c.key, "--", c.value};
    if (c.quote) argv.insert(argv.begin() + 2, "--quote");
    RunResult r = RunTool(dir, argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // The tool's --quote must match the library format that wraps the value in double quotes;
    // without it, a null format is passed.
    ASSERT_EQ(
        QLIBCFileSetKeyValue(byLib.c_str(), c.key, c.value, c.quote ? "%s=\"%s\"\n" : nullptr), 1);
    EXPECT_EQ(ReadFile(byTool), ReadFile(byLib)) << c.before;

    r = RunTool(dir, {kBin + "hmx-conf", "remove", byTool, c.key});
    int removed = QLIBCFileRemoveKey(byLib.c_str(), c.key);
    // remove exits 0 only when the library removed at least one line, and 1 otherwise.
    EXPECT_EQ(r.status, removed > 0 ? 0 : 1);
    EXPECT_EQ(ReadFile(byTool), ReadFile(byLib)) << c.before;
    // A second remove finds nothing and must exit 1.
    r = RunTool(dir, {kBin + "hmx-conf", "remove", byTool, c.key});
    EXPECT_EQ(r.status, 1) << "nothing left to remove";
  }
  // set creates a missing file, and --quote is also accepted after the value.
  RunResult r = RunTool(dir, {kBin + "hmx-conf", "set", dir.Path("created"), "k", "v", "--quote"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir.Path("created")), "k=\"v\"\n");
}

// `set` keeps the quoting of the line it replaces, quotes a new key as most of the file's values
// are, and writes what --quote or --format choose.
TEST(KvTools, SetKeepsTheQuotingOfTheFile) {
  TempDir dir;
  std::string path = dir.Path("q.conf");
  struct {
    const char *before;
    std::vector<std::string> args;  // after FILE
    const char *after;
  } cases[] = {
      {"a=\"1\"\nb=2\n", {"a", "x y"}, "a=\"x y\"\nb=2\n"},
      {"a=1\nb=\"2\"\nc=\"3\"\n", {"a", "x y"}, "a=x y\nb=\"2\"\nc=\"3\"\n"},
      {"  a = \"1\"  \n", {"a", "v"}, "  a =\"v\"\n"},
      {"a=\"\"\n", {"a", "v"}, "a=\"v\"\n"},                // quoted and empty
      {"a=1\na=\"2\"\n", {"a", "v"}, "a=v\n"},              // the first line with the key counts
      {"a=\nb=\"2\"\n", {"a", "v"}, "a=\"v\"\nb=\"2\"\n"},  // no value: as the file
      {"b=\"1\"\nc=\"2\"\nd=3\n", {"a", "v"}, "b=\"1\"\nc=\"2\"\nd=3\na=\"v\"\n"},
      {"b=\"1\"\nd=3\n", {"a", "v"}, "b=\"1\"\nd=3\na=v\n"},  // a tie: no quotes
      {"#b=\"1\"\n;c=\"2\"\nd=3\n", {"a", "v"}, "#b=\"1\"\n;c=\"2\"\nd=3\na=v\n"},
      {"", {"a", "v"}, "a=v\n"},
      {"a=\"1\"\n", {"a", "v", "--format", "%s=%s\\n"}, "a=v\n"},
      {"a=1\n", {"a", "v", "--quote"}, "a=\"v\"\n"},
      {"a=1\n", {"a", "v", "--format", "%s = '%s'\\n"}, "a = 'v'\n"},
  };
  // A replaced line keeps its own quoting even when most lines differ. A new key is quoted when
  // quoted values outnumber unquoted ones (2 to 1), but not on a tie (1 to 1), and comment lines
  // do not count. Leading blanks before the key stay, while trailing ones go.
  for (const auto &c : cases) {
    WriteFile(path, c.before);
    std::vector<std::string> argv = {kBin + "hmx-conf", "set", path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunTool(dir, argv);
    EXPECT_EQ(r.status, 0) << c.before << r.err;
    EXPECT_EQ(ReadFile(path), c.after) << c.before;
  }
  RunResult r = RunTool(dir, {kBin + "hmx-conf", "set", dir.Path("new.conf"), "a", "v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir.Path("new.conf")), "a=v\n");
  WriteFile(path, "a=1\n");
  // Conflicting or bad options are --quote with --format, a format with one %s, and --format with
  // no value. Each exits 2 with a message and leaves the file as it was.
  for (const std::vector<std::string> &bad :
       std::vector<std::vector<std::string>>{{"a", "v", "--quote", "--format", "%s=%s\\n"},
                                             {"a", "v", "--format", "%s\\n"},
                                             {"a", "v", "--format"}}) {
    std::vector<std::string> argv = {kBin + "hmx-conf", "set", path};
    argv.insert(argv.end(), bad.begin(), bad.end());
    r = RunTool(dir, argv);
    EXPECT_EQ(r.status, 2) << bad.back();
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(ReadFile(path), "a=1\n");
}

// `get` prints what `set` stored, also for values that the reader would trim without quotes.
TEST(KvTools, SetValuesReadBackWithGet) {
  TempDir dir;
  std::string path = dir.Path("rb.conf");
  const struct {
    const char *value;
    const char *line;  // the line `set` writes in a file of unquoted values
  } cases[] = {
      {"plain value", "a=plain value\n"},
      {"  x  ", "a=\"  x  \"\n"},
      {"\tx", "a=\"\tx\"\n"},
      {"x ", "a=\"x \"\n"},
      {"\"y\"", "a=\"\"y\"\"\n"},
      {"\"half", "a=\"half\n"},
  };
  // The file's values are unquoted, so quotes are added only where the reader would otherwise
  // change the value: blanks at either end, or a value wrapped in quotes. A lone leading quote is
  // written as it is.
  for (const auto &c : cases) {
    WriteFile(path, "a=1\nb=2\n");
    ASSERT_EQ(RunTool(dir, {kBin + "hmx-conf", "set", path, "a", c.value}).status, 0) << c.value;
    EXPECT_EQ(ReadFile(path), std::string(c.line) + "b=2\n") << c.value;
    RunResult r = RunTool(dir, {kBin + "hmx-conf", "get", path, "a"});
    EXPECT_EQ(r.status, 0) << c.value;
    EXPECT_EQ(r.out, std::string(c.value) + "\n");
  }
}

// A settings file that start-up scripts source stays valid shell after values with blanks are
// set: the shell reads back what was set.
TEST(KvTools, SourcedFileStaysValidShell) {
  TempDir dir;
  std::string path = dir.Path("rc.conf");
  // These values are quoted, so the new key motd is also written quoted. The shell then reads the
  // blank and the ';' inside quotes as part of the value.
  WriteFile(path, "# settings\nhostname=\"nas\"\nworkgroup=\"HOME\"\nport=\"22\"\n");
  ASSERT_EQ(RunTool(dir, {kBin + "hmx-conf", "set", path, "hostname", "my nas"}).status, 0);
  ASSERT_EQ(RunTool(dir, {kBin + "hmx-conf", "set", path, "motd", "hello there; world"}).status, 0);
  // The file path is passed as $0 of the inline script, so it is sourced with its name quoted.
  RunResult r = RunTool(
      dir,
      {"/bin/sh", "-c", ". \"$0\" && printf '%s|%s|%s' \"$hostname\" \"$motd\" \"$port\"", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "my nas|hello there; world|22");
}

TEST(KvTools, CheckAndKeys) {
  TempDir dir;
  std::string path = dir.Path("c.conf");
  for (const char *file : kFiles) {
    WriteFile(path, file);
    for (const char *key : kKeys) {
      for (const char *expected : {"1", "VALUE", "", "late"}) {
        // check must exit 0 exactly when the library returns 1, and 1 otherwise, also for an empty
        // expected value.
        int lib = QLIBCFileCheckKeyValue(path.c_str(), key, expected, -1);
        RunResult r = RunTool(dir, {kBin + "hmx-conf", "check", path, key, expected});
        EXPECT_EQ(r.status, lib == 1 ? 0 : 1) << "[" << file << "] " << key << " " << expected;
      }
    }
    // Every pair printed is what get gives for its key, and every key get finds is printed.
    RunResult keys = RunTool(dir, {kBin + "hmx-conf", "keys", path});
    EXPECT_EQ(keys.status, 0);
    std::vector<std::string> printed;
    size_t start = 0;
    while (start < keys.out.size()) {
      size_t end = keys.out.find('\n', start);
      std::string line = keys.out.substr(start, end - start);
      start = end + 1;
      size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      std::string key = line.substr(0, eq);
      EXPECT_EQ(Expected(path, key.c_str(), 0).out, line.substr(eq + 1) + "\n") << line;
      printed.push_back(key);
    }
    // The reverse direction, checked for the test's keys only: every key that get finds must be
    // printed.
    for (const char *key : kKeys) {
      bool found = Expected(path, key, 0).status == 0;
      bool listed = std::find(printed.begin(), printed.end(), key) != printed.end();
      EXPECT_EQ(found, listed) << "[" << file << "] " << key;
    }
  }
}

TEST(KvTools, ErrorsAndUsage) {
  TempDir dir;
  std::string sub = dir.Path("sub");
  // A folder stands in place of a file for the error cases.
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string missing = dir.Path("missing");
  // Each call must fail with status 2, empty stdout and a message. The inputs include folders and
  // missing files, missing arguments, and an unknown option or command. They also include a key
  // holding '=' or starting with '#', and a value whose line feed would add a line of its own.
  const std::vector<std::vector<std::string>> failing = {
      {kBin + "get_key_value", sub, "k"},
      {kBin + "get_key_value", missing, "k"},
      {kBin + "get_key_value", sub},
      {kBin + "hmx-conf", "get", sub, "k"},
      {kBin + "hmx-conf", "get", missing, "k"},
      {kBin + "hmx-conf", "set", sub, "k", "v"},
      {kBin + "hmx-conf", "set", missing + "/x", "k", "v"},
      {kBin + "hmx-conf", "remove", missing, "k"},
      {kBin + "hmx-conf", "remove", sub, "k"},
      {kBin + "hmx-conf", "check", sub, "k", "v"},
      {kBin + "hmx-conf", "keys", sub},
      {kBin + "hmx-conf", "keys", missing},
      {kBin + "hmx-conf", "get", missing},
      {kBin + "hmx-conf", "get", missing, "k", "--bogus"},
      {kBin + "hmx-conf", "set", missing, "a=b", "v"},
      {kBin + "hmx-conf", "set", missing, "#a", "v"},
      {kBin + "hmx-conf", "set", missing, "a", "v\nroot=x"},
      {kBin + "hmx-conf", "frobnicate"},
      {kBin + "hmx-conf"},
  };
  for (const auto &argv : failing) {
    RunResult r = RunTool(dir, argv);
    std::string shown = argv.size() > 1 ? argv[1] : argv[0];
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err, "") << shown;
  }
  // No failing call may leave a file behind, not even set on a missing file, which otherwise
  // creates it.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"sub"}) << "nothing created";
  RunResult r = RunTool(dir, {kBin + "hmx-conf", "remove", missing, "k"});
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  r = RunTool(dir, {kBin + "hmx-conf", "set", sub, "k", "v"});
  EXPECT_NE(r.err.find("directory"), std::string::npos) << r.err;
  // A file whose temporary file cannot be made: the folder and the reason are named.
  const std::string longName = sub + "/" + std::string(250, 'n');
  WriteFile(longName, "k=old\n");
  r = RunTool(dir, {kBin + "hmx-conf", "set", longName, "k", "v"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(": set: cannot create a temporary file in " + sub + ": File name too long"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(longName), "k=old\n");

  for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
           {kBin + "get_key_value", "--help"},
           {kBin + "hmx-conf", "--help"},
           {kBin + "hmx-conf", "get", "--help"},
           {kBin + "hmx-conf", "set", "--help"},
           {kBin + "hmx-conf", "remove", "--help"},
           {kBin + "hmx-conf", "check", "--help"},
           {kBin + "hmx-conf", "keys", "--help"},
       }) {
    r = RunTool(dir, argv);
    EXPECT_EQ(r.status, 0) << argv.back();
    // rfind from position 0 is a prefix check, so stdout must start with Usage: followed by a
    // space.
    EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << argv.back();
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
