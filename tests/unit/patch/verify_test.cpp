// hmx-patch verify: one verdict per file on stdout, each problem once and in words on stderr,
// nothing followed out of the patch folder; --json carries the same verdicts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patch_fixture.h"
#include "updater/boot_media.h"

namespace hmx::test {
namespace {

namespace fs = std::filesystem;

// The checksum file with `from` replaced by `to` once.
void Edit(const std::string &path, const std::string &from, const std::string &to) {
  // Only the first occurrence of `from` is replaced.
  std::string text = ReadFile(path);
  size_t at = text.find(from);
  // A failed ASSERT returns from Edit alone, and the test's later checks still run.
  ASSERT_NE(at, std::string::npos) << from;
  WriteFile(path, text.replace(at, from.size(), to));
}

// The line of the checksum file that names `name`.
std::string LineOf(const std::string &list, const std::string &name) {
  // Data lines read "CRC SIZE NAME SIZE BYTESUM", as at the "another line holds the name" case.
  // Blanks on both sides keep "zImage" from matching "zImage.old", and the returned line keeps its
  // "\n" so that Edit can delete the whole line.
  for (const auto &line : SplitLines(ReadFile(list)))
    if (line.find(" " + name + " ") != std::string::npos) return line + "\n";
  return "";
}

TEST_F(PatchTest, VerifyNamesEachProblemOnceInWords) {
  BuildPatch();
  // `good` is the intact patch that each case starts from.
  const std::string good = dir_.Path("good");
  fs::copy(Patch(), good, fs::copy_options::recursive);
  const std::string list = Patch("checksum.zova");
  struct Case {
    const char *what;
    std::function<void()> change;
    std::string failed;   // the file whose verdict fails
    std::string message;  // on stderr, after "PATCH/<failed>: "
  };
  const Case cases[] = {
      {"empty list", [&] { WriteFile(list, ""); }, "checksum.zova", "is empty"},
      {"binary list",
       [&] { WriteFile(list, std::string("\0\x01\x02\xff", 4) + RandomBytes(4000, 9)); },
       "checksum.zova", "is not a text file (it holds NUL bytes)"},
      {"100 MB list", [&] { ASSERT_EQ(truncate(list.c_str(), 100 << 20), 0); }, "checksum.zova",
       "is larger than 1048576 bytes"},
      {"10 KB line", [&] { WriteFile(list, std::string(10240, 'x') + "\n" + ReadFile(list)); },
       "checksum.zova", "line 1 is too long (10240 characters; at most 511 with its line feed)"},
      {"name out of the folder", [&] { Edit(list, " zImage ", " ../patch/zImage "); },
       "checksum.zova",
       "line 1 names \"../patch/zImage\", which is not a file of the patch folder"},
      {"name with a blank", [&] { Edit(list, " zImage ", " z Image "); }, "checksum.zova",
       "line 1 is not a data line (6 words;"},
      {"name with quotes", [&] { Edit(list, " zImage ", " \"zImage\" "); }, "\"zImage\"",
       "missing file (line 1 of checksum.zova names it)"},
      {"long word", [&] { WriteFile(list, "1234567890123456 3 rd.gz 3 0\n" + ReadFile(list)); },
       "checksum.zova", "line 1: \"1234567890123456\" is longer than 15 characters"},
      {"text after the trailer", [&] { WriteFile(list, ReadFile(list) + std::string(60000, 'z')); },
       "checksum.zova", "text after the trailer (60000 bytes from line 9 on)"},
      {"comment line", [&] { WriteFile(list, "# built today\n" + ReadFile(list)); },
       "checksum.zova", "line 1 is not a data line (a \"#\" line other than the trailer"},
      {"empty line", [&] { WriteFile(list, "\n" + ReadFile(list)); }, "checksum.zova",
       "line 1 is empty"},
      {"no trailer", [&] { Edit(list, "# Zovacksum", ""); }, "checksum.zova", "no trailer line"},
      {"trailer off by one", [&] { Edit(list, "# Zovacksum ", "# Zovacksum 1"); }, "checksum.zova",
       "line 8: the trailer's sum of sizes is 1"},
      {"no line for a boot file", [&] { Edit(list, LineOf(list, "rd.gz"), ""); }, "rd.gz",
       "no line for rd.gz in checksum.zova"},
      {"line twice", [&] { WriteFile(list, LineOf(list, "zImage") + ReadFile(list)); },
       "checksum.zova", "line 2 repeats the line for zImage (line 1)"},
      {"list is a link",
       [&] {
         // The link points to an identical list, so being a link is its only fault.
         fs::remove(list);
         fs::create_symlink(good + "/checksum.zova", list);
       },
       "checksum.zova", "is a symbolic link"},
      {"image is a link out of the folder",
       [&] {
         fs::remove(Patch("zImage"));
         fs::create_symlink("/etc/passwd", Patch("zImage"));
       },
       "zImage", "is a symbolic link"},
      {"required image missing", [&] { fs::remove(Patch("rd.gz")); }, "rd.gz",
       "missing file (line 2 of checksum.zova names it)"},
      {"size differs", [&] { WriteFile(Patch("rd.gz"), ReadFile(Patch("rd.gz")) + "+"); }, "rd.gz",
       "size differs: 5000 in checksum.zova, 5001 on disk"},
      {"same size, other bytes", [&] { WriteFile(Patch("vender"), "abc"); }, "vender",
       "CRC differs: "},
      {"byte sum word",
       [&] {
         // The line's last word, its byte sum, is replaced by 1, and everything else on the line
         // stays the same.
         std::string line = LineOf(list, "grub_cksum.zova");
         Edit(list, line, line.substr(0, line.rfind(' ')) + " 1\n");
       },
       "grub_cksum.zova", "sampled bytes differ: byte sum 1 in checksum.zova, 2767 on disk"},
      {"VERSION lacks a key", [&] { Edit(Patch("VERSION"), "buildnumber=\"3100\"\n", ""); },
       "VERSION", "VERSION lacks buildnumber"},
      {"no BIOS image", [&] { fs::remove(Patch("bios.ROM")); }, "bios.ROM",
       "missing file (the updater's BIOS step needs it; build with --bios)"},
      {"no updater", [&] { fs::remove(Patch("updater")); }, "updater",
       "missing file (line 6 of checksum.zova names it)"},
      {"another line holds the name",
       [&] {
         WriteFile(Patch("zImage.old"), "old");
         updt::ChecksumFacts f;
         ASSERT_EQ(updt::ChecksumFactsGet(Patch("zImage.old").c_str(), 3, &f), 0);
         Edit(list, "# Zovacksum",
              std::string(f.cksum) + " 3 zImage.old 3 " + std::to_string(f.byteSum) +
                  "\n# Zovacksum");
       },
       "zImage",
       "lines 1 and 8 of checksum.zova all hold \"zImage\"; the updater's install collects every "
       "one of them"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Patch());
    // copy_symlinks copies any link as a link rather than as the file it points to.
    fs::copy(good, Patch(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.change();
    RunResult r = Tool({"verify", Patch()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(Patch(c.failed) + ": FAILED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("hmx-patch: " + Patch(c.failed) + ": " + c.message), std::string::npos)
        << r.err;
    // One verdict per file, every reason one line.
    std::map<std::string, int> seen;
    for (const auto &line : SplitLines(r.out))
      EXPECT_EQ(++seen[line.substr(0, line.rfind(':'))], 1) << line;
    // Fewer than 12 lines on stderr, which keeps each problem from being reported again and again.
    EXPECT_LT(SplitLines(r.err).size(), 12u) << r.err;
    // No hexadecimal "0x" values on stdout.
    EXPECT_EQ(r.out.find("0x"), std::string::npos) << r.out;
  }
  // A patch folder that does not exist is a failed verify (1), not a usage error (2).
  EXPECT_EQ(Tool({"verify", dir_.Path("none")}).status, 1);
  // Usage errors give status 2: no folder, or two folders; --help gives 0.
  EXPECT_EQ(Tool({"verify"}).status, 2);
  EXPECT_EQ(Tool({"verify", "a", "b"}).status, 2);
  EXPECT_EQ(Tool({"verify", "--help"}).status, 0);
}

TEST_F(PatchTest, VerifyJsonCarriesTheVerdicts) {
  BuildPatch();
  RunResult r = Tool({"verify", Patch(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["patch"], Patch());
  EXPECT_EQ(doc["ok"], true);
  // The patch is unsigned and no --key was given, so "signature" is null.
  EXPECT_TRUE(doc["signature"].is_null());
  EXPECT_EQ(doc["version"]["buildnumber"], "3100");
  EXPECT_EQ(doc["version"]["unique"], "zova_x86_ds420");
  std::vector<std::string> names;
  for (const auto &f : doc["files"]) {
    names.push_back(f["name"]);
    EXPECT_EQ(f["verdict"], "OK");
    EXPECT_TRUE(f["reason"].is_null());
  }
  // The files come in the order of the checksum list, with the list itself first.
  EXPECT_EQ(names, (std::vector<std::string>{"checksum.zova", "zImage", "rd.gz", "vender",
                                             "grub_cksum.zova", "hda1.tgz", "updater", "VERSION"}));

  // A damaged file, and a file name that is not UTF-8 named by the checksum file.
  WriteFile(Patch("vender"), "abc");
  Edit(Patch("checksum.zova"), "# Zovacksum", "1 1 caf\xe9 1 1\n# Zovacksum");
  r = Tool({"verify", Patch(), "--json"});
  EXPECT_EQ(r.status, 1);
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  std::map<std::string, nlohmann::json> byName;
  for (const auto &f : doc["files"]) byName[f["name"]] = f;
  EXPECT_EQ(byName["vender"]["verdict"], "FAILED");
  EXPECT_NE(byName["vender"]["reason"].get<std::string>().find("CRC differs"), std::string::npos);
  // In JSON the invalid byte comes out as U+FFFD, whose UTF-8 is EF BF BD.
  EXPECT_EQ(byName["caf\xef\xbf\xbd"]["reason"], "missing file (line 8 of checksum.zova names it)");
  // The added line's size no longer agrees with the trailer's sum of sizes.
  EXPECT_NE(byName["checksum.zova"]["reason"].get<std::string>().find("the trailer's sum"),
            std::string::npos);
}

}  // namespace
}  // namespace hmx::test
