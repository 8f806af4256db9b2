/*
 * Covers qlibc's file helpers: directory listing by kind and pattern, directory and existence
 * checks, touching, temporary files and the rename and remove wrappers, the extended status calls
 * and the setting of file times. Each test works in its own TempDir. Listed gathers
 * QLIBCFileEnumDir results sorted, so expectations do not depend on the order the directory is
 * read in. QLIBIStatCreateTimeFallback, from the internal header, is tested directly on hand-built
 * stat structures, and several tests capture the log to check the exact message each argument
 * check produces.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_util_internal.h"
#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// Besides listing, checks that the returned count equals the number of names put in the list.
std::vector<std::string> Listed(const std::string &dir, const char *pattern, int flags) {
  SzList *list = QLIBCSzListAlloc(512);
  std::vector<std::string> names;
  int n = QLIBCFileEnumDir(dir.c_str(), pattern, &list, flags);
  EXPECT_EQ(n, static_cast<int>(list->count));
  for (uint32_t i = 0; i < list->count; ++i) names.emplace_back(QLIBCSzListGet(list, i));
  QLIBCSzListFree(list);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileEnumDir, ListsByKindAndPattern) {
  TempDir dir;
  for (const char *name : {"a.conf", "b.txt", "#x.conf", "conf.d"}) WriteFile(dir.Path(name), "");
  ASSERT_EQ(mkdir(dir.Path("sub.conf").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a.conf", dir.Path("link.conf").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.Path("dangling.conf").c_str()), 0);

  using V = std::vector<std::string>;
  // With flags 0 regular files, directories and a link to a file are listed, but not the dangling
  // link or "." and "..".
  EXPECT_EQ(Listed(dir.path(), nullptr, 0),
            (V{"#x.conf", "a.conf", "b.txt", "conf.d", "link.conf", "sub.conf"}));
  // QLIBC_ENUM_DIR keeps only the directory; link.conf points at a file and is left out.
  EXPECT_EQ(Listed(dir.path(), nullptr, QLIBC_ENUM_DIR), (V{"sub.conf"}));
  // QLIBC_LINE_END matches names ending in ".conf", and with QLIBC_ENUM_FILE the "#x.conf" file is
  // left out even though flags 0 lists it.
  EXPECT_EQ(Listed(dir.path(), ".conf", QLIBC_ENUM_FILE | QLIBC_LINE_END),
            (V{"a.conf", "link.conf"}));
  // QLIBC_LINE_START with QLIBC_LINE_ICASE matches names starting with "conf" in any case, which
  // is only conf.d.
  EXPECT_EQ(Listed(dir.path(), "CONF", QLIBC_LINE_START | QLIBC_LINE_ICASE), (V{"conf.d"}));

  SzList *list = QLIBCSzListAlloc(512);
  // A missing directory, flags of -1 and a null list pointer each fail with -1 and their own error
  // code.
  EXPECT_EQ(QLIBCFileEnumDir(dir.Path("missing").c_str(), nullptr, &list, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileEnumDir(dir.path().c_str(), nullptr, &list, -1), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCFileEnumDir(dir.path().c_str(), nullptr, nullptr, 0), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  QLIBCSzListFree(list);
}

// Only an existing absolute directory other than "/" passes; a file or a missing path simply
// fails, while "/", a relative path, an empty string or null also log an argument error.
TEST(FileHelpers, CheckDirRefusesRelativePathsAndTheRoot) {
  TempDir dir;
  WriteFile(dir.Path("f"), "");
  EXPECT_TRUE(QLIBCFileCheckDir(dir.path().c_str()));
  EXPECT_FALSE(QLIBCFileCheckDir(dir.Path("f").c_str()));
  EXPECT_FALSE(QLIBCFileCheckDir(dir.Path("missing").c_str()));
  hmx::test::LogCapture log;
  for (const char *bad : {"/", "tmp", ""}) {
    // Cleared each time so the ERR_INVALID_ARGUMENT check belongs to this case alone.
    QLIBCErrorSet(0);
    EXPECT_FALSE(QLIBCFileCheckDir(bad)) << bad;
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  EXPECT_FALSE(QLIBCFileCheckDir(nullptr));
  ASSERT_EQ(log.Lines().size(), 4u);
  // rfind with position 0 only matches at the start, so this checks that the line begins with
  // "file_util:".
  EXPECT_EQ(log.Lines()[0].rfind("file_util:", 0), 0u);
  EXPECT_NE(log.Lines()[0].find(" Parameters error. [0x0D00 file_util:"), std::string::npos);
}

TEST(FileHelpers, ExistAndTouch) {
  TempDir dir;
  std::string file = dir.Path("f");
  // QLIBCFileExist returns 1 only for a regular file; a missing path and a directory both give 0.
  EXPECT_EQ(QLIBCFileExist(file.c_str()), 0);
  EXPECT_EQ(QLIBCFileTouch(file.c_str()), 0);
  EXPECT_EQ(QLIBCFileExist(file.c_str()), 1);
  EXPECT_EQ(QLIBCFileExist(dir.path().c_str()), 0);

  // An existing file keeps its contents and modification time.
  WriteFile(file, "data");
  // utimensat takes the access time first and the modification time second.
  struct timespec old[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  EXPECT_EQ(QLIBCFileTouch(file.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Touching an existing file keeps its modification time at 2000 and its contents.
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(ReadFile(file), "data");

  hmx::test::LogCapture log;
  EXPECT_EQ(QLIBCFileTouch(dir.path().c_str()), -1);
  std::string fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(QLIBCFileTouch(fifo.c_str()), -1);  // never blocks on a FIFO
  EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  // Three lines, one each for the directory, the FIFO and null; the FIFO's line is not inspected.
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_NE(log.Lines()[0].find(" file exist: " + dir.path() + ", errno="), std::string::npos);
  EXPECT_NE(log.Lines()[2].find(" Bad parameters"), std::string::npos);
}

TEST(FileHelpers, TempfileOpenAndWrappers) {
  TempDir dir;
  std::string tmpl = dir.Path("t.XXXXXX");
  // The template's XXXXXX is replaced inside the caller's buffer, which is why tmpl.data() is
  // passed and then searched; the file is created with mode 0600.
  FILE *fp = QLIBCFileTempfileOpen(tmpl.data());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
  fputs("x", fp);
  fclose(fp);
  struct stat st {};
  ASSERT_EQ(stat(tmpl.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(tmpl), "x");

  std::string bad = dir.Path("no-template");
  // A name without the XXXXXX template cannot be opened and gives ERR_OPEN_FAILED.
  EXPECT_EQ(QLIBCFileTempfileOpen(bad.data()), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(QLIBCFileTempfileOpen(nullptr), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

  std::string moved = dir.Path("moved");
  EXPECT_EQ(QLIBCFileRename(tmpl.c_str(), moved.c_str()), 0);
  EXPECT_EQ(QLIBCFileUnlink(moved.c_str()), 0);
  // A second unlink of the same name fails, and QLIBCFileRemove removes an empty directory.
  EXPECT_EQ(QLIBCFileUnlink(moved.c_str()), -1);
  ASSERT_EQ(mkdir(moved.c_str(), 0755), 0);
  EXPECT_EQ(QLIBCFileRemove(moved.c_str()), 0);
  EXPECT_TRUE(dir.List().empty());
}

// In this environment each extended status call, the creation-time query included, fails with -1
// and ERR_NOT_PERMITTED instead of returning partial data.
TEST(FileExtendedStat, FailsWithTheMappedCodeWithoutTheStorageKernel) {
  TempDir dir;
  std::string file = dir.Path("f");
  WriteFile(file, "");
  ZOVASTAT st{};
  // The four path-based variants share one signature, so a single loop over function pointers
  // covers them all.
  struct Call {
    const char *name;
    int (*fn)(const char *, unsigned int, ZOVASTAT *);
  };
  for (const Call &c :
       {Call{"stat", QLIBCFileStat}, Call{"stat caseless", QLIBCFileStatCaseless},
        Call{"lstat", QLIBCFileLStat}, Call{"lstat caseless", QLIBCFileLStatCaseless}}) {
    QLIBCErrorSet(0);
    EXPECT_EQ(c.fn(file.c_str(), ZOVAST_CREATE_TIME, &st), -1) << c.name;
    EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_PERMITTED) << c.name;
  }
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_EQ(QLIBCFileFStat(fd, 0, &st), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_PERMITTED);
  close(fd);
  struct timespec created {};
  EXPECT_EQ(QLIBCFileGetCreateTime(file.c_str(), &created), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_PERMITTED);

  // Argument checks: the caseless flag on QLIBCFileStat, a null path, a null result, a negative
  // descriptor and a null timespec each fail with -1 and log one line, in this order.
  hmx::test::LogCapture log;
  EXPECT_EQ(QLIBCFileStat(file.c_str(), ZOVAST_IS_CASELESS, &st), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCFileLStat(nullptr, 0, &st), -1);
  EXPECT_EQ(QLIBCFileStat(file.c_str(), 0, nullptr), -1);
  EXPECT_EQ(QLIBCFileFStat(-1, 0, &st), -1);
  EXPECT_EQ(QLIBCFileGetCreateTime(file.c_str(), nullptr), -1);
  std::vector<std::string> expected = {"(!(flags & ZOVAST_IS_CASELESS))",
                                       "(((void *)0) != szFilePath)", "(NULL != pSt)",
                                       "(0 <= fd)=[-1]", "(NULL != pTimeSpec)"};
  ASSERT_EQ(log.Lines().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(log.Lines()[i].find("Invaild Argument " + expected[i]), std::string::npos)
        << log.Lines()[i];
  }
}

// The fallback takes the earliest of access, modification and change time and compares nanoseconds
// on equal seconds, so 200.5 beats 200.9; an access time of zero or below is ignored, leaving the
// earlier of the other two (150 from 200 and 150, 120 from 120 and 150).
TEST(FileExtendedStat, CreationTimeFallbackFromTheBasicStatus) {
  struct Case {
    struct timespec atime, mtime, ctime, expected;
  };
  const Case cases[] = {
      {{300, 0}, {200, 5}, {200, 9}, {200, 5}},  // the earliest of the three
      {{100, 0}, {200, 0}, {300, 0}, {100, 0}},
      {{0, 0}, {200, 0}, {150, 0}, {150, 0}},  // unset access time: modification or change
      {{-1, 0}, {120, 0}, {150, 0}, {120, 0}},
  };
  for (const Case &c : cases) {
    struct stat st {};
    st.st_atim = c.atime;
    st.st_mtim = c.mtime;
    st.st_ctim = c.ctime;
    struct timespec got = QLIBIStatCreateTimeFallback(&st);
    EXPECT_EQ(got.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec);
  }
  // On a real file: never later than any of its times.
  TempDir dir;
  WriteFile(dir.Path("f"), "x");
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("f").c_str(), &st), 0);
  struct timespec got = QLIBIStatCreateTimeFallback(&st);
  EXPECT_LE(got.tv_sec, st.st_mtim.tv_sec);
  EXPECT_LE(got.tv_sec, st.st_ctim.tv_sec);
  // On a real file the result is never later than its modification or change time and is above
  // zero.
  EXPECT_GT(got.tv_sec, 0);
}

TEST(FileUTime, SetsAccessAndModificationTimes) {
  TempDir dir;
  std::string file = dir.Path("f");
  WriteFile(file, "");
  // Three entries are passed; with QLIBC_UTIME_ACCESS_MODIFY the first sets the access time and
  // the second the modification time, nanoseconds included.
  const struct timespec times[3] = {{1111, 0}, {2222, 500}, {3333, 0}};
  ASSERT_EQ(QLIBCFileUTime(file.c_str(), QLIBC_UTIME_ACCESS_MODIFY, times), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1111);
  EXPECT_EQ(st.st_mtim.tv_sec, 2222);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);

  // Null times set both to the current time, which is far past 2222 seconds.
  ASSERT_EQ(QLIBCFileUTime(file.c_str(), QLIBC_UTIME_ACCESS_MODIFY, nullptr), 0);  // now
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 2222);

  std::string link = dir.Path("link");
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  // QLIBC_UTIME_NOFOLLOW sets the times of the link itself, so the file it points to keeps its own
  // modification time.
  ASSERT_EQ(QLIBCFileUTime(link.c_str(), QLIBC_UTIME_ACCESS_MODIFY | QLIBC_UTIME_NOFOLLOW, times),
            0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2222);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 2222);
}

TEST(FileUTime, FailuresMapToTheirCodes) {
  TempDir dir;
  std::string file = dir.Path("f");
  WriteFile(file, "");
  const struct timespec times[3] = {{1, 0}, {2, 0}, {3, 0}};
  // QLIBC_UTIME_LOG makes a failure log a line, so only the two calls with that flag add to the
  // capture.
  hmx::test::LogCapture log;
  // Without the storage kernel the creation time cannot be set.
  EXPECT_EQ(QLIBCFileUTime(file.c_str(), QLIBC_UTIME_CREATE | QLIBC_UTIME_LOG, times), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_PERMITTED);
  EXPECT_EQ(QLIBCFileUTime(dir.Path("missing").c_str(), QLIBC_UTIME_ACCESS_MODIFY | QLIBC_UTIME_LOG,
                           times),
            -1);
  // A missing file fails with ERR_SYSCALL_FAILED, and its log line carries the system's error
  // text.
  EXPECT_EQ(QLIBCErrorGet(), ERR_SYSCALL_FAILED);
  EXPECT_EQ(QLIBCFileUTime(dir.Path("missing").c_str(), QLIBC_UTIME_ACCESS_MODIFY, times), -1);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find(" failed to ZOVAUtime [" + file + "], err: "), std::string::npos);
  EXPECT_NE(log.Lines()[1].find(" failed to __NR_utimensat [" + dir.Path("missing") +
                                "], err: No such file or directory"),
            std::string::npos);

  // QLIBC_UTIME_CREATE with null times is refused as an invalid argument.
  EXPECT_EQ(QLIBCFileUTime(file.c_str(), QLIBC_UTIME_CREATE, nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCFileUTime(file.c_str(), 0x4, times), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_NOT_PERMITTED);
}

}  // namespace
