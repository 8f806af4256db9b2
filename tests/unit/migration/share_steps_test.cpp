// Migration steps of the backup configuration files, the shares and the system crontab, each
// run inside an appliance from an old release's files to the expected ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "hmx/szowner.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_section.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"
#include "zovasdk/share.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::Reset;
using hmx::test::RunPeer;
using hmx::test::Texts;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;
using Section = std::map<std::string, std::string>;

// Paths the steps under test read and rewrite; each test touches them only after
// HMX_RUN_IN_SANDBOX has run.
constexpr char kLocal[] = "/etc/zovalocalbkp.conf";
constexpr char kNet[] = "/etc/zovanetbkp.conf";
constexpr char kS3[] = "/etc/zovanetbkps3.conf";
constexpr char kInfo[] = "/etc/zovainfo.conf";
constexpr char kSmb[] = "/usr/zova/etc/smb.conf";
constexpr char kCrontab[] = "/etc/crontab";

// Reads one section with the same qlibc parser the steps use: the keys are enumerated into a list,
// then each is looked up in the hash again. The result is a sorted map, so a test can compare it
// with a Section literal whatever order the file uses.
Section ReadSection(const char *path, const char *name) {
  hmx::SzHashOwner hash(1024);
  EXPECT_GE(QLIBCFileGetSection(path, name, hash.addr()), 0);
  hmx::SzListOwner keys(512);
  QLIBCSzHashEnumKey(hash.get(), keys.addr());
  Section section;
  for (int i = 0; i < keys.count(); ++i) {
    const char *key = QLIBCSzListGet(keys.get(), i);
    section[key] = QLIBCSzHashGetValue(hash.get(), key);
  }
  return section;
}

// Every line of a rewritten section has the task format "\t%s=\"%s\"".
void ExpectTaskFormat(const std::string &text, const std::string &name) {
  size_t at = text.find("[" + name + "]\n");
  ASSERT_NE(at, std::string::npos) << text;
  at += name.size() + 3;
  // A tab, a key without "=" or line feed, "=", then a quoted value to the end of the line. A "\r"
  // left on a line fails the match, so the CRLF section passing shows its line ends were
  // rewritten.
  static const std::regex kLine("\t[^=\n]+=\"[^\n]*\"");
  // Checks each line up to the next section header or the end of the text. Comment lines starting
  // with "#" are not held to the format.
  while (at < text.size() && text[at] != '[') {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    if (line[0] != '#') {
      EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
    at = nl + 1;
  }
}

TEST(BkpShareToFolder, SharesBecomeFolders) {
  HMX_RUN_IN_SANDBOX();
  // Already has bkp_folders and no bkp_shares, so it is expected to stay exactly as written.
  const std::string converted = "[done]\n\tbkp_folders=\"/a\"\n\tdest=\"usb1\"\n";
  // A leading comment, a comment between sections, a CRLF section holding both keys and a section
  // with an empty share list.
  Reset(kLocal,
        "# local backup tasks\n"
        "[daily]\n\tbkp_shares=\"music,photo,home\"\n\tdest=\"usb1\"\n\tschedule_id=\"-1\"\n"
        "# made by the wizard\n" +
            converted +
            "[weekly]\r\n\tbkp_shares=\"old\"\r\n\tbkp_folders=\"/x:/y\"\r\n"
            "[empty]\n\tbkp_shares=\"\"\n\tdest=\"usb2\"\n");
  Reset(kNet, "[remote]\n\tbkp_shares=\"docs\"\n\tbkp_ip=\"10.0.0.2\"\n");
  fs::remove(kS3);
  LogCapture log;
  ASSERT_EQ(UpdateBkpShareToFolder(), 0);
  EXPECT_EQ(Texts(log), Lines{});
  // Each share gets a leading "/" and the commas become ":", so "music,photo,home" turns into
  // "/music:/photo:/home".
  EXPECT_EQ(
      ReadSection(kLocal, "daily"),
      (Section{{"bkp_folders", "/music:/photo:/home"}, {"dest", "usb1"}, {"schedule_id", "-1"}}));
  // weekly held both keys: bkp_shares is dropped and the existing "/x:/y" is kept, not merged with
  // "/old".
  EXPECT_EQ(ReadSection(kLocal, "weekly"), (Section{{"bkp_folders", "/x:/y"}}));
  // An empty share list becomes an empty folder list, not a lone "/".
  EXPECT_EQ(ReadSection(kLocal, "empty"), (Section{{"bkp_folders", ""}, {"dest", "usb2"}}));
  EXPECT_EQ(ReadSection(kNet, "remote"),
            (Section{{"bkp_folders", "/docs"}, {"bkp_ip", "10.0.0.2"}}));
  const std::string local = ReadFile(kLocal);
  for (const char *name : {"daily", "weekly", "empty"}) ExpectTaskFormat(local, name);
  // A converted section stays byte for byte; comments of a rewritten section stay in it.
  EXPECT_NE(local.find(converted), std::string::npos) << local;
  EXPECT_EQ(local.rfind("# local backup tasks\n[daily]\n", 0), 0u) << local;
  EXPECT_NE(local.find("# made by the wizard\n[done]"), std::string::npos) << local;
  // A missing S3 file is skipped without a log line and is not created.
  EXPECT_FALSE(fs::exists(kS3));
  // Run again: nothing left to convert, every file stays as it is.
  const std::string net = ReadFile(kNet);
  ASSERT_EQ(UpdateBkpShareToFolder(), 0);
  EXPECT_EQ(ReadFile(kLocal), local);
  EXPECT_EQ(ReadFile(kNet), net);
}

TEST(BkpShareToFolder, ASectionWithoutSharesFailsItsFile) {
  HMX_RUN_IN_SANDBOX();
  const std::string s3 = "[cloud]\n\tbkp_shares=\"a\"\n";
  struct Case {
    const char *name;
    std::string net;
    const char *failure;  // null: converted
  };
  const std::string longShares(4092, 'x');  // "/" and 4092 characters: 4093
  // At the limit, "/" plus 4092 characters gives 4093 bytes and passes, and one more character
  // fails. 2047 commas split into 2048 empty names, which give 2048 "/" and 2047 ":", 4095 bytes,
  // past the limit.
  const Case cases[] = {
      {"no list",
       "[first]\n\tbkp_shares=\"a,b\"\n[bad]\n\tdest=\"x\"\n[last]\n\tbkp_shares=\"c\"\n",
       "Failed to UpdateNetBkpConf"},
      {"folders at the limit", "[long]\n\tbkp_shares=\"" + longShares + "\"\n", nullptr},
      {"folders past the limit", "[long]\n\tbkp_shares=\"" + longShares + "y\"\n",
       "Failed to UpdateNetBkpConf"},
      {"commas past the limit", "[long]\n\tbkp_shares=\"" + std::string(2047, ',') + "\"\n",
       "Failed to UpdateNetBkpConf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset(kLocal, "[daily]\n\tbkp_shares=\"music\"\n");
    Reset(kNet, c.net);
    Reset(kS3, s3);
    LogCapture log;
    if (c.failure == nullptr) {
      ASSERT_EQ(UpdateBkpShareToFolder(), 0);
      EXPECT_EQ(ReadSection(kNet, "long")["bkp_folders"], "/" + longShares);
      continue;
    }
    // The local file is converted first and the net file fails, so the S3 file after it is never
    // reached. The log holds the per-file line and then the step's own line.
    EXPECT_EQ(UpdateBkpShareToFolder(), -1);
    EXPECT_EQ(Texts(log), (Lines{"Fail to convert bkp_share to bkp_folder in /etc/zovanetbkp.conf",
                                 c.failure}));
    EXPECT_EQ(ReadSection(kLocal, "daily")["bkp_folders"], "/music");
    EXPECT_EQ(ReadFile(kS3), s3);  // the files after a failure are not converted
    // first converts before bad fails; last, after it, keeps its bkp_shares.
    if (c.net.find("[first]") != std::string::npos) {
      // Sections before the failure stay converted; the failing one and those after it stay.
      EXPECT_EQ(ReadSection(kNet, "first")["bkp_folders"], "/a:/b");
      EXPECT_EQ(ReadSection(kNet, "bad"), (Section{{"dest", "x"}}));
      EXPECT_EQ(ReadSection(kNet, "last"), (Section{{"bkp_shares", "c"}}));
    } else {
      // In the length cases the only section fails, so the file stays byte for byte.
      EXPECT_EQ(ReadFile(kNet), c.net);
    }
  }
}

TEST(BkpShareToFolder, AThousandSections) {
  HMX_RUN_IN_SANDBOX();
  std::string conf;
  for (int i = 0; i < 1000; ++i)
    conf += "[task" + std::to_string(i) + "]\n\tbkp_shares=\"s" + std::to_string(i) +
            ",t\"\n\tdest=\"usb\"\n";
  Reset(kS3, conf);
  fs::remove(kLocal);
  fs::remove(kNet);
  // The time is printed for information only; no limit is asserted.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(UpdateBkpShareToFolder(), 0);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  std::printf("1000 sections converted in %.2f s\n", seconds.count());
  // Spot checks of the first, middle and last sections.
  for (int i : {0, 499, 999}) {
    const std::string name = "task" + std::to_string(i);
    EXPECT_EQ(ReadSection(kS3, name.c_str()),
              (Section{{"bkp_folders", "/s" + std::to_string(i) + ":/t"}, {"dest", "usb"}}));
  }
  hmx::SzListOwner names(512);
  // Exactly 1000 sections remain, so none was dropped or duplicated, and no bkp_shares key is left
  // anywhere.
  EXPECT_EQ(QLIBCFileEnumSection(kS3, names.addr()), 1000);
  EXPECT_EQ(ReadFile(kS3).find("bkp_shares"), std::string::npos);
}

TEST(RecycleBinConf, TheGlobalSwitchBecomesPerShare) {
  HMX_RUN_IN_SANDBOX();
  const std::string smb =
      "[global]\n\tworkgroup=HOME\n[homes]\n\tbrowseable=no\n"
      "[music]\n\tpath=/volume1/music\n[video]\n\tpath=/volume1/video\n\tvfs objects=fruit\n";
  struct Case {
    const char *value;  // null: no key
    bool enabled;
  };
  // Only "yes", in any case, enables. "no", an empty value and a missing key leave smb.conf
  // untouched. In every case the old key leaves zovainfo.conf.
  const Case cases[] = {{"yes", true}, {"YES", true}, {"no", false}, {"", false}, {nullptr, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    Reset(kSmb, smb);
    const std::string info =
        std::string("hostname=\"nas\"\n") +
        (c.value ? std::string("cifs_recycle_bin_enabled=\"") + c.value + "\"\n" : "");
    Reset(kInfo, info);
    LogCapture log;
    ASSERT_EQ(UpdateRecycleBinConf(), 0);
    EXPECT_EQ(Texts(log), Lines{});
    if (c.enabled) {
      // When enabled, the global key is replaced by enable_homeshare_recyclebin and both ordinary
      // shares report their recycle bin as on.
      EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\nenable_homeshare_recyclebin=\"yes\"\n");
      EXPECT_EQ(ZOVAShareRecycleBinGet("music"), 1);
      EXPECT_EQ(ZOVAShareRecycleBinGet("video"), 1);
    } else {
      EXPECT_EQ(ReadFile(kInfo), "hostname=\"nas\"\n");
      EXPECT_EQ(ReadFile(kSmb), smb);
    }
  }
  // Shares that cannot be listed: the switch stays for the next run.
  fs::remove(kSmb);
  Reset(kInfo, "cifs_recycle_bin_enabled=\"yes\"\n");
  LogCapture log;
  // Without smb.conf the shares cannot be listed: the step returns -1, logs the message with its
  // error code, and leaves the old key in place for a later run.
  EXPECT_EQ(UpdateRecycleBinConf(), -1);
  ASSERT_EQ(Texts(log).size(), 1u);
  EXPECT_EQ(Texts(log)[0].rfind("Upgrade recycle bin conf failed. [0x0900 ", 0), 0u)
      << Texts(log)[0];
  EXPECT_EQ(ReadFile(kInfo), "cifs_recycle_bin_enabled=\"yes\"\n");
}

TEST(RemovePackageRcScripts, ScriptsOfInstalledPackagesGo) {
  HMX_RUN_IN_SANDBOX();
  const std::string rc = "/usr/local/etc/rc.d";
  fs::remove_all(rc);
  fs::remove_all("/var/packages");
  // Both an absent rc.d folder and one holding no scripts give -1.
  EXPECT_EQ(UpdateRemovePackageRcScripts(), -1);  // no folder
  fs::create_directories(rc);
  EXPECT_EQ(UpdateRemovePackageRcScripts(), -1);  // no script
  // Only names of the form <package>.sh are candidates. .hidden.sh stays although
  // /var/packages/hidden exists, and "sh" and "keep.txt" never match.
  for (const char *name : {"a.sh", "b.sh", "c.sh", ".hidden.sh", "keep.txt", "sh"})
    WriteFile(rc + "/" + name, "#!/bin/sh\n");
  // d.sh is a folder whose package d exists, and it must survive.
  fs::create_directories(rc + "/d.sh");
  fs::create_directories("/var/packages/a");
  fs::create_directories("/var/packages/d");
  fs::create_directories("/var/packages/hidden");
  // A plain file under /var/packages counts as an installed package, so c.sh goes.
  WriteFile("/var/packages/c", "");
  ASSERT_EQ(UpdateRemovePackageRcScripts(), 0);
  Lines left;
  for (const auto &e : fs::directory_iterator(rc)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // a and c have a package; a folder is not deleted; b has none; the others do not match.
  EXPECT_EQ(left, (Lines{".hidden.sh", "b.sh", "d.sh", "keep.txt", "sh"}));
}

TEST(CrondConf, ObsoleteLinesGoAsGrepWouldDropThem) {
  HMX_RUN_IN_SANDBOX();
  const std::string crontab =
      "MAILTO=\"\"\n"
      "0\t3\t*\t*\t*\troot\t/usr/bin/vacuumdb --all\n"
      "#30\t2\t*\t*\t*\troot\t/usr/syno/bin/vacuumdb-weekly\n"
      "10\t4\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n"
      "11\t4\t*\t*\t*\troot\t/bin/rm -f /var/log/*Xhtml > /dev/null\n"
      "12\t4\t*\t*\t*\troot\t/bin/rm -f /var/log/*.htm\n"
      "13\t4\t*\t*\t*\troot\t/bin/rm -f /var/log/x.html\n"
      "0\t0\t*\t*\t0\troot\t/usr/zova/bin/zovalocalbkp -a \"daily\"\n"
      "5\t1\t*\t*\t*\troot\tVACUUMDB\n"
      "1\t1\t*\t*\t*\troot\t/bin/true";  // no line feed at the end
  Reset(kCrontab, crontab);
  // Restricted mode, so the test can show that the rewrite keeps it.
  chmod(kCrontab, 0600);
  LogCapture log;
  ASSERT_EQ(UpdateCrondConf(), 0);
  // The step logs "UpdateCrondConf" even when it succeeds.
  EXPECT_EQ(Texts(log), Lines{"UpdateCrondConf"});
  // The real grep, on the same file, with the same two patterns.
  Reset("/tmp/expected", crontab);
  // grep is case-sensitive, so the VACUUMDB line stays and the commented vacuumdb line goes. In
  // '\*.html' the star is literal and the dot matches any character, so "*Xhtml" goes while
  // "*.htm" and "x.html" stay. grep also ends the last line with a line feed.
  const std::string expected =
      RunPeer({"/bin/sh", "-c",
               "grep -v 'vacuumdb' /tmp/expected | grep -v '/bin/rm -f /var/log/\\*.html'"});
  EXPECT_EQ(ReadFile(kCrontab), expected);
  EXPECT_EQ(expected.find("vacuumdb"), std::string::npos);
  EXPECT_NE(expected.find("/bin/rm -f /var/log/*.htm\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(kCrontab, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing left to drop: the crontab is not even rewritten.
  const ino_t inode = st.st_ino;
  ASSERT_EQ(UpdateCrondConf(), 0);
  ASSERT_EQ(stat(kCrontab, &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(ReadFile(kCrontab), expected);
  EXPECT_FALSE(fs::exists("/tmp/crontab_tmp"));

  // No crontab: none is made. A folder in its place: both removals fail, the step does not.
  fs::remove(kCrontab);
  // With no crontab the step still returns 0 and does not create one.
  ASSERT_EQ(UpdateCrondConf(), 0);
  EXPECT_FALSE(fs::exists(kCrontab));
  fs::create_directory(kCrontab);
  LogCapture failures;
  // A folder in the crontab's place makes both removals fail and be logged, yet the step returns
  // 0.
  ASSERT_EQ(UpdateCrondConf(), 0);
  EXPECT_EQ(Texts(failures), (Lines{"Failed to remove vacuumdb from crontab.",
                                    "Failed to remove \"rm -f /var/log/\\*.html\" from crontab.",
                                    "UpdateCrondConf"}));
}

}  // namespace
