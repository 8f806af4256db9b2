// Reading the version records of an installed system (under a root directory) and of a patch
// directory, on trees in a temporary directory; the model identity comparison.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "test_util.h"
#include "updater/report.h"
#include "updater/version.h"
#include "version_trees.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

using namespace hmx::test::versions;

// The default tree reads as major 4, minor 1, phase 7 and build 2000, and release comes out as
// major times 100 plus minor: 4*100+1 = 401. The identity comes from the info file that SystemRoot
// writes, not from the version file.
TEST(SystemVersionInfo, ReadsEveryField) {
  SystemRoot sys(kSysVersion);
  SystemVersionInfo info;
  int err;
  ASSERT_EQ(ReadSystem(sys.root(), &info, &err), 0);
  EXPECT_STREQ(info.unique, "zova_x86_ds420");
  EXPECT_EQ(info.major, 4);
  EXPECT_EQ(info.minor, 1);
  EXPECT_EQ(info.release, 401);
  EXPECT_EQ(info.buildPhase, 7);
  EXPECT_EQ(info.build, 2000);
  EXPECT_EQ(err, 0);

  // The running system's root "/" gives paths that begin with two slashes: the same file.
  SystemRoot nested(kSysVersion);
  // Appending "/" makes every joined path contain "//", which resolves to the same files, so the
  // read succeeds with the same values.
  std::string slashRoot = nested.root() + "/";
  ASSERT_EQ(ReadSystem(slashRoot, &info, &err), 0);
  EXPECT_EQ(info.build, 2000);
}

// Release is expected as major*100 plus minor's remainder by 100, using C's truncating remainder.
// So "4" and "105" give 400+5 = 405, and "3" and "-5" give 300+(-5) = 295. The eight-digit build
// "99999999" is still accepted here.
TEST(SystemVersionInfo, ReleaseNumberAndConversions) {
  struct Case {
    const char *major, *minor, *phase, *build;
    int32_t release, buildPhase, buildNumber;
  } cases[] = {
      {"4", "105", "0", "2000", 405, 0, 2000},    // minor remainder 100
      {"5", "0", "rc1", "1", 500, 0, 1},          // text without digits gives 0
      {" 6", "+2", "12abc", "42x", 602, 12, 42},  // blanks, sign, stop at the first non-digit
      {"3", "-5", "-1", "99999999", 295, -1, 99999999},
  };
  for (const Case &c : cases) {
    // Only the four version keys vary; the identity stays the default, so any failure comes from
    // the version file.
    SystemRoot sys({{"majorversion", c.major},
                    {"minorversion", c.minor},
                    {"buildphase", c.phase},
                    {"buildnumber", c.build}});
    SystemVersionInfo info;
    int err;
    ASSERT_EQ(ReadSystem(sys.root(), &info, &err), 0) << c.minor;
    EXPECT_EQ(info.release, c.release) << c.major << "." << c.minor;
    EXPECT_EQ(info.buildPhase, c.buildPhase) << c.phase;
    EXPECT_EQ(info.build, c.buildNumber) << c.build;
  }
}

// Code 8 marks a missing identity, and code 6 marks every problem with the version file. A missing
// key, a nine-digit build or a five-digit major all count as unreadable. A value that reads but
// yields build 0 is refused afterwards, as is release 99 (0*100+99). The message then quotes the
// raw build text ("abc", or empty), then major and minor.
TEST(SystemVersionInfo, RefusalsWithCodeAndMessage) {
  struct Case {
    const char *what;
    std::vector<Key> version;
    bool noUnique;
    int code;
    std::string message;  // after "updater:<line> "; "@" stands for the version file's path
  } cases[] = {
      {"no unique", kSysVersion, true, 8, "fail to read company in @info"},
      {"no major", With(kSysVersion, "", "", "majorversion"), false, 6,
       "fail to read major version in @"},
      {"no minor", With(kSysVersion, "", "", "minorversion"), false, 6,
       "fail to read minor version in @"},
      {"no phase", With(kSysVersion, "", "", "buildphase"), false, 6,
       "fail to read buildphase in @"},
      {"no build", With(kSysVersion, "", "", "buildnumber"), false, 6,
       "fail to read buildnumber in @"},
      {"empty build", With(kSysVersion, "buildnumber", ""), false, 6,  // present, empty: 0
       "bad buildnumber or version of system in [@root]: , 4, 1"},
      {"build too long", With(kSysVersion, "buildnumber", "123456789"), false, 6,
       "fail to read buildnumber in @"},
      {"major too long", With(kSysVersion, "majorversion", "10000"), false, 6,
       "fail to read major version in @"},
      {"build 0", With(kSysVersion, "buildnumber", "0"), false, 6,
       "bad buildnumber or version of system in [@root]: 0, 4, 1"},
      {"build no digits", With(kSysVersion, "buildnumber", "abc"), false, 6,
       "bad buildnumber or version of system in [@root]: abc, 4, 1"},
      {"release 99", With(With(kSysVersion, "majorversion", "0"), "minorversion", "99"), false, 6,
       "bad buildnumber or version of system in [@root]: 2000, 0, 99"},
  };
  for (const Case &c : cases) {
    // An empty identity makes SystemRoot write no info file at all, which is how the "no unique"
    // row is built.
    SystemRoot sys(c.version, c.noUnique ? "" : "zova_x86_ds420");
    std::string message = c.message;
    // Only the first occurrence is replaced. "@info" and "@root" must go before the bare "@":
    // otherwise "@" would match their leading character and leave "info" or "root" after the
    // version path.
    auto replace = [&](const std::string &from, const std::string &to) {
      size_t at = message.find(from);
      if (at != std::string::npos) message.replace(at, from.size(), to);
    };
    replace("@info", sys.InfoPath());
    replace("@root", sys.root());
    replace("@", sys.VersionPath());

    // A fresh capture per row, so the one-line count below applies to this row's read alone.
    LogCapture log;
    SystemVersionInfo info;
    int err;
    EXPECT_EQ(ReadSystem(sys.root(), &info, &err), -1) << c.what;
    EXPECT_EQ(err, c.code) << c.what;
    ASSERT_EQ(log.Lines().size(), 1u) << c.what;
    EXPECT_TRUE(log.Lines()[0].starts_with("updater:")) << log.Lines()[0];
    // Matching only the tail, with its leading space, keeps the variable line number after
    // "updater:" out of the comparison.
    EXPECT_TRUE(log.Lines()[0].ends_with(" " + message)) << c.what << ": " << log.Lines()[0];
  }
}

// GetSystemVersionInfo is called directly because ReadSystem would write through the null
// pointers. Each null argument gives -1 and one "bad parameters" line, and err keeps its 0 even
// when info is null.
TEST(SystemVersionInfo, MissingArguments) {
  SystemVersionInfo info{};
  int err = 0;
  LogCapture log;
  EXPECT_EQ(GetSystemVersionInfo(nullptr, &info, &err), -1);
  EXPECT_EQ(GetSystemVersionInfo("/", nullptr, &err), -1);
  EXPECT_EQ(GetSystemVersionInfo("/", &info, nullptr), -1);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(log.Lines().size(), 3u);
  for (const std::string &line : log.Lines()) EXPECT_TRUE(line.ends_with(" bad parameters"));
}

// An extract size of 9000000000000 is beyond 32 bits, so extractSize must hold 64-bit values.
// Release is 4*100+2 = 402.
TEST(PatchVersionInfo, ReadsEveryField) {
  PatchDir patch(With(kPatchVersion, "extractsize", "9000000000000"));
  PatchVersionInfo info;
  int err;
  ASSERT_EQ(ReadPatch(patch.dir(), &info, &err), 0);
  EXPECT_STREQ(info.unique, "zova_x86_ds420");
  EXPECT_EQ(info.major, 4);
  EXPECT_EQ(info.minor, 2);
  EXPECT_EQ(info.release, 402);
  EXPECT_EQ(info.buildPhase, 3);
  EXPECT_EQ(info.build, 2100);
  EXPECT_EQ(info.extractSize, 9000000000000LL);
  EXPECT_EQ(info.packageExtractSize, 2048);
  EXPECT_EQ(info.indexdbExtractSize, 1024);
}

TEST(PatchVersionInfo, TheVersionFileMustBeANonEmptyReadableRegularFile) {
  struct Case {
    const char *what;
    void (*prepare)(const std::string &path);
  } cases[] = {
      {"missing", [](const std::string &path) { unlink(path.c_str()); }},
      {"empty", [](const std::string &path) { WriteFile(path, ""); }},
      {"no owner-read bit", [](const std::string &path) { chmod(path.c_str(), 0244); }},
      {"directory",
       [](const std::string &path) {
         // The file is removed first because mkdir fails on an existing path; the version path
         // then names a directory.
         unlink(path.c_str());
         mkdir(path.c_str(), 0755);
       }},
  };
  for (const Case &c : cases) {
    PatchDir patch(kPatchVersion);
    // Each prepare starts from a valid version file and damages only that one file in its own way.
    c.prepare(patch.Path());
    LogCapture log;
    PatchVersionInfo info;
    int err;
    // All four states give code 7 and a log line ending with the file's path in brackets.
    EXPECT_EQ(ReadPatch(patch.dir(), &info, &err), -1) << c.what;
    EXPECT_EQ(err, 7) << c.what;
    ASSERT_EQ(log.Lines().size(), 1u) << c.what;
    EXPECT_TRUE(log.Lines()[0].ends_with(" the file [" + patch.Path() + "]")) << log.Lines()[0];
  }
  // Only the owner-read bit counts (the program runs as root).
  PatchDir readable(kPatchVersion);
  // Mode 0400 grants nothing but owner read, and that alone is enough; 0244 above keeps group and
  // other read bits yet is refused.
  chmod(readable.Path().c_str(), 0400);
  PatchVersionInfo info;
  int err;
  EXPECT_EQ(ReadPatch(readable.dir(), &info, &err), 0);
}

// An identity that is missing or 33 characters long fails with 9 and logs nothing. Every other row
// fails with 7. A 17-digit build phase counts as unreadable. Build 0 and major 0 (release 0*100+2
// = 2) read fine but are refused afterwards.
TEST(PatchVersionInfo, RefusalsWithCodeAndMessage) {
  struct Case {
    std::vector<Key> version;
    int code;
    const char *message;  // null: nothing logged
  } cases[] = {
      {With(kPatchVersion, "", "", "unique"), 9, nullptr},
      {With(kPatchVersion, "unique", std::string(33, 'u')), 9, nullptr},
      {With(kPatchVersion, "", "", "majorversion"), 7, "Fail to read new major version"},
      {With(kPatchVersion, "", "", "minorversion"), 7, "Fail to read new minor version"},
      {With(kPatchVersion, "", "", "buildphase"), 7, "Fail to read new build phase"},
      {With(kPatchVersion, "buildphase", std::string(17, '1')), 7, "Fail to read new build phase"},
      {With(kPatchVersion, "", "", "buildnumber"), 7, "Fail to read new build number"},
      {With(kPatchVersion, "", "", "extractsize"), 7, "Fail to get patch size"},
      {With(kPatchVersion, "", "", "packageextractsize"), 7, "Fail to get package size"},
      {With(kPatchVersion, "", "", "indexdbextractsize"), 7, "Fail to get indexdb size"},
      {With(kPatchVersion, "buildnumber", "0"), 7,
       "bad buildnumber or version of patch in [@]: 0, 4, 2"},
      {With(kPatchVersion, "majorversion", "0"), 7,
       "bad buildnumber or version of patch in [@]: 2100, 0, 2"},
  };
  for (const Case &c : cases) {
    PatchDir patch(c.version);
    LogCapture log;
    PatchVersionInfo info;
    int err;
    EXPECT_EQ(ReadPatch(patch.dir(), &info, &err), -1) << c.code;
    EXPECT_EQ(err, c.code);
    // Rows with no message require complete silence from the reader.
    if (c.message == nullptr) {
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    std::string message = c.message;
    // The version file's path replaces the first '@' only.
    if (size_t at = message.find('@'); at != std::string::npos)
      message.replace(at, 1, patch.Path());
    ASSERT_EQ(log.Lines().size(), 1u) << message;
    EXPECT_TRUE(log.Lines()[0].starts_with("updater:")) << log.Lines()[0];
    EXPECT_TRUE(log.Lines()[0].ends_with(" " + message)) << log.Lines()[0];
  }
}

// A mismatch gives -1, code 12 and one line quoting both identities. Case differs in one row, one
// character in another, and the patch identity is empty in the last; each counts as different.
TEST(ModelIdentity, ComparedUpToThirtyTwoCharactersCaseSensitively) {
  struct Case {
    const char *sys, *patch;
    bool same;
  } cases[] = {
      {"zova_x86_ds420", "zova_x86_ds420", true},
      {"zova_x86_ds420", "ZOVA_x86_ds420", false},
      {"zova_x86_ds420", "zova_x86_ds421", false},
      {"zova_x86_ds420", "", false},
  };
  for (const Case &c : cases) {
    // The structures are value-initialised, and snprintf bounded by the field size keeps each
    // identity terminated.
    SystemVersionInfo sys{};
    PatchVersionInfo patch{};
    snprintf(sys.unique, sizeof(sys.unique), "%s", c.sys);
    snprintf(patch.unique, sizeof(patch.unique), "%s", c.patch);
    LogCapture log;
    int err = 0;
    EXPECT_EQ(CheckModelIdentity(&sys, &patch, &err), c.same ? 0 : -1) << c.patch;
    EXPECT_EQ(err, c.same ? 0 : 12);
    if (!c.same) {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_TRUE(log.Lines()[0].ends_with(std::string(" Org Unique = [") + c.sys +
                                           "], New Unique=[" + c.patch + "]"))
          << log.Lines()[0];
    }
  }
  // Read from files, identities of the full 32 characters compare equal.
  std::string unique32(32, 'm');
  SystemRoot root(kSysVersion, unique32);
  PatchDir patch(With(kPatchVersion, "unique", unique32));
  SystemVersionInfo s;
  PatchVersionInfo p;
  int err;
  // err is reused across calls; ReadSystem and ReadPatch reset it to 0 before each call.
  ASSERT_EQ(ReadSystem(root.root(), &s, &err), 0);
  ASSERT_EQ(ReadPatch(patch.dir(), &p, &err), 0);
  EXPECT_EQ(CheckModelIdentity(&s, &p, &err), 0);
}

}  // namespace
