// The folder-backup metadata step on backup databases made with the sqlite3 command-line
// program: every backed-up folder inside the share gets its mark; rows that are NULL, relative,
// whole shares, "..", or lead out of the share through a symbolic link are skipped; broken,
// empty and locked databases are reported and skipped. Runs inside an appliance.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hmx/process.h"
#include "migration_steps/migrate_steps.h"
#include "sandbox.h"
#include "step_test_util.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using hmx::test::LogCapture;
using hmx::test::Reset;
using hmx::test::RunPeer;
using hmx::test::Texts;
using hmx::test::WriteFile;
using Lines = std::vector<std::string>;

constexpr char kSmb[] = "/usr/zova/etc/smb.conf";
const std::string kShare = "/volume1/backup";

// Makes a database with the sqlite3 program.
void Sqlite(const std::string &db, const std::string &sql) {
  int status = -1;
  std::string out = RunPeer({"/usr/bin/sqlite3", db, sql}, &status);
  ASSERT_EQ(status, 0) << out;
}

// A backup destination folder of the share: its info database and its archive of sources.
void Destination(const std::string &name, const std::vector<std::string> &rows) {
  const std::string dir = kShare + "/" + name;
  fs::create_directories(dir + "/@app");
  Sqlite(dir + "/zovabkpinfo.db", "create table info (k text, v text);");
  std::string sql = "create table share_archive_tb (src text, dst text, ver integer);";
  for (const auto &row : rows) sql += "insert into share_archive_tb values (" + row + ", 'x', 1);";
  Sqlite(dir + "/@app/_Zova_NetShareArchive.db", sql);
}

std::string Quote(const std::string &text) { return "'" + text + "'"; }

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every ".MetaUpdate" on the system, sorted.
Lines Marks() {
  Lines marks;
  for (const char *root : {"/volume1", "/volume2", "/etc", "/tmp"}) {
    if (!fs::exists(root)) continue;
    for (auto it =
             fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->path().filename() == ".MetaUpdate") marks.push_back(it->path());
  }
  std::sort(marks.begin(), marks.end());
  return marks;
}

TEST(FolderBackupMeta, MarksTheBackedUpFoldersInsideTheShare) {
  HMX_RUN_IN_SANDBOX();
  Reset(kSmb,
        "[global]\n\tworkgroup=HOME\n"
        "[backup]\n\tpath=/volume1/backup\n"
        "[music]\n\tpath=/volume1/music\n"
        "[nopath]\n\tcomment=x\n"
        "[gone]\n\tpath=/volume1/gone\n");
  fs::create_directories("/volume1/music");
  const std::string task = kShare + "/task1";
  for (const char *dir : {"music/albums/2020", "photo/summer", "docs"})
    fs::create_directories(task + "/" + dir);
  const std::string longPath = "/volume1/music/" + std::string(5000, 'a');
  Destination("task1", {"NULL", Quote("/volume1/music/albums/2020"), Quote("/volume2/photo/summer"),
                        Quote("/volume1/music"), Quote("relative/music/x"), Quote("/etc/cron.d/x"),
                        Quote("/volume1/music/../../../../etc"), Quote("/volume1/music/missing"),
                        Quote("/volume1/out/etc"), Quote("/volume1/inside/albums"),
                        Quote("/volume1/abs/x"), Quote(longPath), "x'00'"});
  // Links: one leading out of the share, one absolute, one staying inside.
  fs::create_symlink("../../../etc", task + "/out");
  fs::create_symlink("/volume1/backup/task1/music", task + "/abs");
  fs::create_symlink("music", task + "/inside");
  WriteFile(task + "/docs/.MetaUpdate", "");
  chmod((task + "/docs/.MetaUpdate").c_str(), 0600);
  // Broken, empty and table-less databases, a destination without its archive, a plain file.
  fs::create_directories(kShare + "/corrupt/@app");
  WriteFile(kShare + "/corrupt/zovabkpinfo.db", "x");
  WriteFile(kShare + "/corrupt/@app/_Zova_NetShareArchive.db", std::string(4096, 'Z'));
  fs::create_directories(kShare + "/empty/@app");
  WriteFile(kShare + "/empty/zovabkpinfo.db", "");
  WriteFile(kShare + "/empty/@app/_Zova_NetShareArchive.db", "");
  fs::create_directories(kShare + "/noarchive");
  WriteFile(kShare + "/noarchive/zovabkpinfo.db", "");
  Destination("norows", {});
  WriteFile(kShare + "/plain", "");

  LogCapture log;
  ASSERT_EQ(UpdateFolderBackupMeta(), 0);
  EXPECT_EQ(Marks(),
            (Lines{task + "/docs/.MetaUpdate",          // made before
                   task + "/music/albums/.MetaUpdate",  // through the link "inside"
                   task + "/music/albums/2020/.MetaUpdate", task + "/photo/summer/.MetaUpdate"}));
  EXPECT_EQ(ModeOf(task + "/music/albums/2020/.MetaUpdate"), 0777u);
  EXPECT_EQ(ModeOf(task + "/docs/.MetaUpdate"), 0600u);  // "/volume?/docs" is a whole share
  EXPECT_FALSE(fs::exists("/etc/.MetaUpdate"));

  Lines texts = Texts(log);
  auto has = [&](const std::string &text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  auto count = [&](const std::string &text) {
    return std::count(texts.begin(), texts.end(), text);
  };
  EXPECT_TRUE(has("Fail to get share path (nopath)"));
  EXPECT_TRUE(has("Fail to open folder (/volume1/gone) (No such file or directory)"));
  EXPECT_TRUE(has("Invalid parameter"));
  EXPECT_TRUE(has("Fail to invoke ZOVAShareNamePathGet()"));
  EXPECT_TRUE(has("Skip a source folder outside the share (" + task + "/out/etc/.MetaUpdate)"));
  EXPECT_TRUE(has("Skip a source folder outside the share (" + task + "/abs/x/.MetaUpdate)"));
  EXPECT_TRUE(has("Fail to invoke QLIBCFileTouch() (" + task +
                  "/music/missing/.MetaUpdate) (2)(No such file or directory)"));
  EXPECT_TRUE(has("Fail to invoke QLIBCFileTouch() (" + task + "/" + longPath.substr(9) +
                  "/.MetaUpdate) (36)(File name too long)"));
  // NULL; relative, outside the volumes, "..", and the blob of a zero byte (read as an empty
  // text), which are no share paths; missing; long.
  EXPECT_EQ(count("Fail to invoke ZOVAShareNamePathGet()"), 4);
  EXPECT_EQ(count("Fail to mark folder base backup"), 7);
  EXPECT_EQ(count("Fail to query archive database"), 2);  // corrupt, empty
  EXPECT_EQ(count("Fail to check folder base backup"), 2);
  for (const auto &text : texts) EXPECT_EQ(text.find("noarchive"), std::string::npos) << text;

  // Run again: the same marks, nothing else.
  ASSERT_EQ(UpdateFolderBackupMeta(), 0);
  EXPECT_EQ(Marks().size(), 4u);

  // No share list: the step fails.
  fs::remove(kSmb);
  LogCapture failure;
  EXPECT_EQ(UpdateFolderBackupMeta(), -1);
  EXPECT_EQ(Texts(failure),
            (Lines{"Fail to enum share folder", "Fail to update folder base metadata"}));
}

TEST(FolderBackupMeta, ALockedDatabaseIsReportedNotWaitedFor) {
  HMX_RUN_IN_SANDBOX();
  Reset(kSmb, "[backup]\n\tpath=/volume1/backup\n");
  fs::create_directories(kShare + "/task1/music/albums");
  Destination("task1", {Quote("/volume1/music/albums")});
  // Another process holds the database's exclusive lock until it is killed.
  const std::string db = kShare + "/task1/@app/_Zova_NetShareArchive.db";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  hmx::Child holder;
  ASSERT_TRUE(hmx::StartToFd({"/usr/bin/sqlite3", "-cmd", "begin exclusive;", "-cmd",
                              "insert into share_archive_tb values ('/volume1/x/y', 'x', 1);",
                              "-cmd", ".shell echo locked", "-cmd", ".shell sleep 60", db},
                             ready[1], -1, holder));
  close(ready[1]);
  char buf[16] = {};
  ASSERT_GT(read(ready[0], buf, sizeof(buf)), 0);
  LogCapture log;
  ASSERT_EQ(UpdateFolderBackupMeta(), 0);
  holder.Signal(SIGKILL);
  holder.Wait();
  close(ready[0]);
  const Lines texts = Texts(log);
  ASSERT_FALSE(texts.empty());
  const bool reported =
      std::find(texts.begin(), texts.end(), "Fail to query archive database") != texts.end() ||
      std::find(texts.begin(), texts.end(), "sqlite3_step: [5] database is locked\n") !=
          texts.end();
  EXPECT_TRUE(reported) << ::testing::PrintToString(texts);
  EXPECT_FALSE(fs::exists(kShare + "/task1/music/albums/.MetaUpdate"));
}

}  // namespace
