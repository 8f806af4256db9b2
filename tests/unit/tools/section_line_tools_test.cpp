// hmx-conf's [section] and line commands: what they print, what they change, and their exit
// statuses (0 done, 1 absent, 2 error with a message on stderr).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// HMX_BINARY_DIR comes from the build, so the tests run the freshly built hmx-conf.
const std::string kConf = std::string(HMX_BINARY_DIR) + "/bin/hmx-conf";

using Result = hmx::test::RunResult;

// Prepends the program path and runs it in dir. The result gives the exit status, stdout and
// stderr.
Result Conf(const TempDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), kConf);
  return hmx::test::RunProgram(dir, std::move(args));
}

// The keys of a section as section-get prints them: the library's hash in slot order.
std::string LibrarySection(const std::string &path, const char *section) {
  // The expected text comes from qlibc itself, so the test does not fix a key order: section-get
  // follows the hash's slot order.
  SzHash *hash = QLIBCSzHashAlloc(1024);
  std::string out;
  // A missing or empty section leaves out empty. The hash is freed either way.
  if (QLIBCFileGetSection(path.c_str(), section, &hash) > 0) {
    SzList *keys = QLIBCSzListAlloc(512);
    QLIBCSzHashEnumKey(hash, &keys);
    for (uint32_t i = 0; i < keys->count; ++i) {
      const char *k = QLIBCSzListGet(keys, static_cast<int>(i));
      out += std::string(k) + "=" + QLIBCSzHashGetValue(hash, k) + "\n";
    }
    QLIBCSzListFree(keys);
  }
  QLIBCSzHashFree(hash);
  return out;
}

// file_ is declared after dir_ because its initializer calls dir_.Path, and members are built in
// declaration order.
class SectionToolTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string file_ = dir_.Path("smb.conf");
};

// Quotes around a value are dropped ("ZOVA"), keys may hold blanks, and "#c=1" is a comment, not a
// key. An empty section prints nothing and succeeds. A missing section or key, including a key
// asked of an empty section, exits 1. sections lists headers in file order. Files that cannot be
// read exit 2 with a reason.
TEST_F(SectionToolTest, SectionGetPrintsWhatTheLibraryReads) {
  WriteFile(file_,
            "[global]\n\tworkgroup = \"ZOVA\"\n\tserver string=HMX box\n#c=1\n[empty]\n"
            "[share]\npath=/volume1/share\n");
  Result r = Conf(dir_, {"section-get", file_, "global"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, LibrarySection(file_, "global"));
  EXPECT_NE(r.out.find("workgroup=ZOVA\n"), std::string::npos);
  r = Conf(dir_, {"section-get", file_, "global", "server string"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "HMX box\n");
  r = Conf(dir_, {"section-get", file_, "empty"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Conf(dir_, {"section-get", file_, "missing"}).status, 1);
  EXPECT_EQ(Conf(dir_, {"section-get", file_, "global", "missing"}).status, 1);
  EXPECT_EQ(Conf(dir_, {"section-get", file_, "empty", "k"}).status, 1);
  r = Conf(dir_, {"sections", file_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "global\nempty\nshare\n");
  r = Conf(dir_, {"section-get", dir_.Path("none"), "global"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
  r = Conf(dir_, {"sections", dir_.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

// A missing file is created, starting with a blank line before the header. The --format argument
// holds literal backslash escapes, which the tool turns into a tab and a line feed.
TEST_F(SectionToolTest, SectionSetAddsWhatIsMissing) {
  std::string fresh = dir_.Path("fresh.conf");
  EXPECT_EQ(
      Conf(dir_, {"section-set", fresh, "global", "workgroup", "ZOVA", "--format", "\\t%s=%s\\n"})
          .status,
      0);
  EXPECT_EQ(ReadFile(fresh), "\n[global]\n\tworkgroup=ZOVA\n");

  WriteFile(file_, "[global]\n\ta=1\n# note\n[empty]\n[other]\nx=1\n");
  EXPECT_EQ(
      Conf(dir_, {"section-set", file_, "global", "b", "2", "--format", "\\t%s=%s\\n"}).status, 0);
  // Without --format, keys are written as "k=v" with no indent. A new section is appended at the
  // end of the file.
  EXPECT_EQ(Conf(dir_, {"section-set", file_, "empty", "k", "v"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"section-set", file_, "new", "k", "v v"}).status, 0);
  // The tool rewrites [global] from a hash, so the expected order of a and b is taken from qlibc's
  // enumeration of the same two keys.
  SzHash *expected = QLIBCSzHashAlloc(1024);
  QLIBCSzHashSetValue(&expected, "a", "1");
  QLIBCSzHashSetValue(&expected, "b", "2");
  SzList *keys = QLIBCSzListAlloc(512);
  QLIBCSzHashEnumKey(expected, &keys);
  std::string global;
  for (uint32_t i = 0; i < keys->count; ++i) {
    const char *k = QLIBCSzListGet(keys, static_cast<int>(i));
    global += std::string("\t") + k + "=" + QLIBCSzHashGetValue(expected, k) + "\n";
  }
  QLIBCSzListFree(keys);
  QLIBCSzHashFree(expected);
  EXPECT_EQ(ReadFile(file_),
            "[global]\n" + global + "# note\n[empty]\nk=v\n[other]\nx=1\n[new]\nk=v v\n");

  const std::string before = ReadFile(file_);
  // A format whose conversions are not two %s, and --format with no value, both exit 2 and leave
  // the file as it was.
  Result r = Conf(dir_, {"section-set", file_, "global", "c", "3", "--format", "%s=%d\\n"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad line format"), std::string::npos) << r.err;
  r = Conf(dir_, {"section-set", file_, "global", "c", "3", "--format"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("needs a value"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(file_), before);
}

// A section that occurs twice: section-set would rewrite both copies with the first one's keys,
// so it refuses, naming the copies, unless --all-copies is given.
TEST_F(SectionToolTest, SectionSetRefusesRepeatedSectionsUnlessAllCopies) {
  const std::string before =
      "[global]\nworkgroup=HOME\n# kept\n[homes]\nbrowseable=no\n[global]\nsecurity=user\n"
      "[global]\t \nlog level=1\n";
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"global", "workgroup", "X"}, "section [global] occurs 3 times (lines 1, 6 and 8)"},
      {{"global", "new", "1"}, "section [global] occurs 3 times (lines 1, 6 and 8)"},
  };
  // Every case starts from the same text and checks that the message is prefixed by the file path
  // and points to --all-copies.
  for (const auto &c : cases) {
    WriteFile(file_, before);
    std::vector<std::string> argv = {"section-set", file_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = Conf(dir_, argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(file_ + ": " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--all-copies"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(file_), before) << "nothing changed";
  }
  // Two copies, one of them empty.
  WriteFile(file_, "[a]\n[b]\nk=1\n[a]\nx=2\n");
  Result r = Conf(dir_, {"section-set", file_, "a", "k", "v"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("section [a] occurs 2 times (lines 1 and 4)"), std::string::npos) << r.err;
  // A single copy, or a look-alike that is no header of the section, is no repeat.
  WriteFile(file_, "[global]\nworkgroup=HOME\n[ global ]\nx=1\n[global] x\n");
  EXPECT_EQ(Conf(dir_, {"section-set", file_, "global", "workgroup", "X"}).status, 0);
  EXPECT_EQ(ReadFile(file_), "[global]\nworkgroup=X\n[ global ]\nx=1\n[global] x\n");

  WriteFile(file_, before);
  // With --all-copies, copies 2 and 3 lose security=user and "log level=1" and get workgroup=X.
  // The header with trailing blanks is written back as plain "[global]".
  r = Conf(dir_, {"section-set", file_, "global", "workgroup", "X", "--all-copies"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(file_),
            "[global]\nworkgroup=X\n# kept\n[homes]\nbrowseable=no\n[global]\nworkgroup=X\n"
            "[global]\nworkgroup=X\n");
}

// Line feeds would add lines (a value "x\n[global]\nworkgroup=EVIL" adds a section): every
// writing command refuses them, and "]" or an empty name in a section name, leaving the file as
// it was; an empty pattern would match the first line and is refused too.
TEST_F(SectionToolTest, WritingCommandsRefuseWhatWouldNotReadBack) {
  // Refused are line feeds in any argument, keys containing "=", keys starting with "[" or "#",
  // empty keys, section names with "]" or empty, and empty patterns.
  const std::string before = "[global]\nworkgroup=HOME\nserver a\n";
  const std::vector<std::vector<std::string>> refused = {
      {"section-set", file_, "global", "workgroup", "x\n[global]\nworkgroup=EVIL"},
      {"section-set", file_, "global", "a\nb", "1"},
      {"section-set", file_, "global", "a=b", "1"},
      {"section-set", file_, "global", "[x", "1"},
      {"section-set", file_, "global", "#x", "1"},
      {"section-set", file_, "global", "", "1"},
      {"section-set", file_, "x]\n[global", "k", "1"},
      {"section-set", file_, "a]b", "k", "1"},
      {"section-set", file_, "", "k", "1"},
      {"section-set", dir_.Path("new.conf"), "", "k", "1"},
      {"set", file_, "workgroup", "x\nroot=1"},
      {"set", file_, "a\nb", "1"},
      {"line-add", file_, "a\nb"},
      {"line-add", file_, "a\nb", "--append"},
      {"line-add", file_, "x", "--after", ""},
      {"line-add", file_, "x", "--before", ""},
      {"line-add", dir_.Path("new.conf"), "a\nb"},
      {"line-set", file_, "server", "a\nb"},
      {"line-set", file_, "", "x"},
      {"line-set", dir_.Path("new.conf"), "", "x"},
      {"line-remove", file_, ""},
      {"line-get", file_, ""},
      {"line-get", file_, "", "--last"},
  };
  // Each case starts from a fresh copy. It must exit 2, print nothing on stdout, start stderr with
  // "hmx-conf <command>: " and leave the file unchanged.
  for (const auto &args : refused) {
    WriteFile(file_, before);
    Result r = Conf(dir_, args);
    // args[1] is the long temp path, so the label shows the command and the arguments after it.
    std::string shown = args[0] + " " + args[2] + (args.size() > 3 ? " " + args[3] : "");
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err.rfind("hmx-conf " + args[0] + ": ", 0), 0u) << shown << ": " << r.err;
    EXPECT_EQ(ReadFile(file_), before) << shown;
  }
  // The cases that name new.conf must not have created it.
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"smb.conf"}) << "nothing created";
  // A section name with blanks, a value with "]" and "=": one line each, read back as written.
  EXPECT_EQ(Conf(dir_, {"section-set", file_, "my share", "comment", "a ] b = c"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"section-get", file_, "my share", "comment"}).out, "a ] b = c\n");
}

// Removing a section drops its header and keys. A second removal finds nothing, exits 1 and leaves
// the file as it was.
TEST_F(SectionToolTest, SectionRemove) {
  WriteFile(file_, "[a]\nk=1\n[b]\nk=2\n");
  EXPECT_EQ(Conf(dir_, {"section-remove", file_, "a"}).status, 0);
  EXPECT_EQ(ReadFile(file_), "[b]\nk=2\n");
  EXPECT_EQ(Conf(dir_, {"section-remove", file_, "a"}).status, 1);
  EXPECT_EQ(ReadFile(file_), "[b]\nk=2\n");
}

TEST_F(SectionToolTest, LineCommands) {
  // "# server old" is never the line returned or changed for "server": line-get prints "server a",
  // and line-set later replaces "server a".
  WriteFile(file_, "# server old\nserver a\nserver b\nStraße 1\n");
  Result r = Conf(dir_, {"line-get", file_, "server"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "server a\n");
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "server", "--last"}).out, "server b\n");
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "b", "--end"}).out, "server b\n");
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "b", "--start"}).status, 1);
  // Case-insensitive matching with Unicode upper-casing (sharp s becomes SS).
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "STRASSE", "--icase"}).out, "Straße 1\n");
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "STRASSE"}).status, 1);
  // --start and --end together are a usage error, exit 2.
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "b", "--start", "--end"}).status, 2);

  // --after and --before act at the first match. --append puts the line at the end, and with no
  // flag it goes at the top. An unmatched anchor exits 1, and an anchor together with --append
  // exits 2.
  EXPECT_EQ(Conf(dir_, {"line-add", file_, "server new", "--after", "server"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"line-add", file_, "first", "--before", "server a"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"line-add", file_, "last", "--append"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"line-add", file_, "top"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"line-add", file_, "x", "--after", "nothing"}).status, 1);
  EXPECT_EQ(Conf(dir_, {"line-add", file_, "x", "--after", "a", "--append"}).status, 2);
  EXPECT_EQ(ReadFile(file_),
            "top\n# server old\nfirst\nserver a\nserver new\nserver b\nStraße 1\nlast\n");

  EXPECT_EQ(Conf(dir_, {"line-set", file_, "server", "server z"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"line-remove", file_, "Straße"}).status, 0);
  EXPECT_EQ(Conf(dir_, {"line-remove", file_, "Straße"}).status, 1);
  EXPECT_EQ(Conf(dir_, {"line-set", file_, "nothing", "x"}).status, 1);
  EXPECT_EQ(ReadFile(file_), "top\n# server old\nfirst\nserver z\nserver new\nserver b\nlast\n");

  // A line longer than any fixed buffer.
  std::string longLine = "key " + std::string(100000, 'v');
  WriteFile(file_, "a\n" + longLine + "\n");
  EXPECT_EQ(Conf(dir_, {"line-get", file_, "key"}).out, longLine + "\n");
  // Errors on a path take the form "hmx-conf: <path>: <command>: <reason>".
  r = Conf(dir_, {"line-set", dir_.path(), "a", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("hmx-conf: " + dir_.path() + ": line-set: "), std::string::npos) << r.err;
  // Nothing to remove from a missing file: an error, and no file appears.
  const std::string missing = dir_.Path("missing.conf");
  r = Conf(dir_, {"line-remove", missing, "a"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "hmx-conf: " + missing + ": line-remove: cannot open: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SectionToolTest, SectionHelpSaysWhichCommentsAreKept) {
  for (const char *cmd : {"section-set", "section-remove"}) {
    // Both writing section commands must state in their help which comment lines survive a
    // rewrite.
    Result r = Conf(dir_, {cmd, "--help"});
    EXPECT_NE(r.out.find("lines whose first character is '#' or ';'"), std::string::npos) << cmd;
  }
  EXPECT_NE(Conf(dir_, {"section-set", "--help"}).out.find("--all-copies"), std::string::npos);
}

// Every command prints a usage line starting with its own name on --help, with status 0. Run with
// no arguments, it exits 2 and shows the usage on stderr.
TEST_F(SectionToolTest, EveryCommandHasHelp) {
  for (const char *cmd : {"section-get", "section-set", "section-remove", "sections", "line-get",
                          "line-add", "line-set", "line-remove"}) {
    Result r = Conf(dir_, {cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(r.out.rfind(std::string("Usage: hmx-conf ") + cmd + " ", 0), 0u) << r.out;
    r = Conf(dir_, {cmd});
    EXPECT_EQ(r.status, 2) << cmd;
    EXPECT_NE(r.err.find("Usage: hmx-conf"), std::string::npos) << cmd;
  }
}

TEST_F(SectionToolTest, StartsWithoutTheUnicodeLibrary) {
  // Scripts call hmx-conf often; ICU is loaded only for --icase.
  std::string cmd = "readelf -d " + kConf + " | grep -qi icu";
  if (system("command -v readelf >/dev/null") != 0) GTEST_SKIP() << "readelf not installed";
  EXPECT_NE(system(cmd.c_str()), 0);
}

}  // namespace
