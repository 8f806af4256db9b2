// The whole-file writers of hmx/file_write.h: symbolic links, fixed temporary names, creation
// that never replaces, appends that leave nothing half-written, the progress record, and what a
// failure says.
#include "hmx/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

using hmx::test::ReadFile;
using hmx::test::TempDir;
using hmx::test::WriteFile;

// readlink does not add a terminator, so the string is built from the returned length; a failure
// gives an empty string.
std::string LinkTarget(const std::string &link) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// lstat looks at the name itself, so this is true only for a link, dangling or not.
bool IsLink(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ReplaceFile follows a chain of links, relative and absolute, and writes into the final regular
// file, keeping both links and its 0640 mode; the temporary file is made in that file's folder and
// none is left afterwards.
TEST(ReplaceFile, ALinkIsFollowedAndStays) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("real").c_str(), 0755), 0);
  const std::string real = dir.Path("real/f.conf");
  WriteFile(real, "old\n");
  chmod(real.c_str(), 0640);
  // A relative link, and a link to that link.
  ASSERT_EQ(symlink("real/f.conf", dir.Path("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("link").c_str(), dir.Path("link2").c_str()), 0);

  ASSERT_EQ(hmx::ReplaceFile(dir.Path("link2").c_str(), "new\n"), 0);
  EXPECT_EQ(ReadFile(real), "new\n");
  EXPECT_TRUE(IsLink(dir.Path("link")));
  // link2 still holds its absolute target, so the links themselves were not rewritten.
  EXPECT_EQ(LinkTarget(dir.Path("link2")), dir.Path("link"));
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The temporary file went beside the real file, and nothing is left of it.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link", "link2", "real"}));
  EXPECT_EQ(TempDir::ListOf(dir.Path("real")), std::vector<std::string>{"f.conf"});

  // The streaming rewrite and the line writer of the library follow it the same way.
  ASSERT_EQ(QLIBCFileSetKeyValue(dir.Path("link").c_str(), "k", "v", nullptr), 1);
  EXPECT_EQ(ReadFile(real), "new\nk=v\n");
  ASSERT_EQ(QLIBCFileSetLine(dir.Path("link").c_str(), "new", "renewed", 0), 1);
  EXPECT_EQ(ReadFile(real), "renewed\nk=v\n");
  EXPECT_TRUE(IsLink(dir.Path("link")));
}

// A dangling link and a loop of two links are both refused at the kLink step with ERR_OPEN_FAILED,
// the errno of the failure and a text naming the cause, and nothing new appears in the folder.
TEST(ReplaceFile, RefusedLinksChangeNothing) {
  TempDir dir;
  ASSERT_EQ(symlink(dir.Path("missing").c_str(), dir.Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("loop-b").c_str(), dir.Path("loop-a").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("loop-a").c_str(), dir.Path("loop-b").c_str()), 0);
  struct Case {
    const char *name;
    int error;
    const char *text;
  } cases[] = {
      {"dangling", ENOENT, "a symbolic link to a missing file"},
      {"loop-a", ELOOP, "a symbolic link loop"},
  };
  for (const Case &c : cases) {
    const std::string path = dir.Path(c.name);
    // Cleared first so the ERR_OPEN_FAILED check is about this case only.
    QLIBCErrorSet(0);
    EXPECT_EQ(hmx::ReplaceFile(path.c_str(), "x"), -1) << c.name;
    EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED) << c.name;
    EXPECT_EQ(hmx::LastWriteFailure().step, hmx::WriteStep::kLink) << c.name;
    EXPECT_EQ(hmx::LastWriteFailure().error, c.error) << c.name;
    EXPECT_NE(hmx::LastWriteFailure().text.find(c.text), std::string::npos)
        << hmx::LastWriteFailure().text;
    EXPECT_TRUE(IsLink(path)) << c.name;
    // The key-value writer neither creates the missing file nor replaces the link.
    EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), -1) << c.name;
    EXPECT_TRUE(IsLink(path)) << c.name;
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"dangling", "loop-a", "loop-b"}));
}

// Needs root because the test must hand the link to another user. In a world-writable sticky
// folder a link owned by someone other than the running user is not followed: the write fails with
// EACCES and the file it points to keeps its contents.
TEST(ReplaceFile, AnotherUsersLinkInASharedStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a link owned by another user)";
  TempDir dir;
  const std::string shared = dir.Path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.Path("victim");
  WriteFile(victim, "precious\n");
  const std::string planted = shared + "/update.message";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  // The link is given uid and gid 65534, which differ from root's.
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);

  EXPECT_EQ(hmx::ReplaceFile(planted.c_str(), "extramsg=\"x\"\n"), -1);
  EXPECT_EQ(hmx::LastWriteFailure().error, EACCES);
  EXPECT_EQ(QLIBCFileSetKeyValue(planted.c_str(), "extramsg", "x", nullptr), -1);
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(IsLink(planted));

  // Root's own link there is followed.
  ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
  EXPECT_EQ(hmx::ReplaceFile(planted.c_str(), "mine\n"), 0);
  EXPECT_EQ(ReadFile(victim), "mine\n");
}

TEST(ReplaceFile, LinksReplaceReplacesTheLinkItself) {
  TempDir dir;
  const std::string zone = dir.Path("zone");
  WriteFile(zone, "zone database file");
  const std::string localtime = dir.Path("localtime");
  ASSERT_EQ(symlink(zone.c_str(), localtime.c_str()), 0);
  hmx::NewFile created;
  created.mode = 0644;
  // With Links::kReplace the link's name gets a regular file with the NewFile mode, and the file
  // the link pointed to is untouched.
  ASSERT_EQ(hmx::ReplaceFile(localtime.c_str(), "copy", created, hmx::Links::kReplace), 0);
  EXPECT_FALSE(IsLink(localtime));
  EXPECT_EQ(ReadFile(localtime), "copy");
  EXPECT_EQ(ReadFile(zone), "zone database file");
}

// A 250-byte name leaves no room within the name-length limit for the temporary suffix, so
// creation fails with "File name too long"; the text names the folder, and the old file stays.
TEST(ReplaceFile, TemporaryFileFailureNamesTheFolderAndTheReason) {
  TempDir dir;
  // A name that leaves no room for the temporary file's suffix.
  const std::string path = dir.Path(std::string(250, 'n'));
  WriteFile(path, "old");
  EXPECT_EQ(hmx::ReplaceFile(path.c_str(), "new"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(hmx::LastWriteFailure().text,
            "cannot create a temporary file in " + dir.path() + ": File name too long");
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(ReplaceFile, MissingFolderIsNamed) {
  TempDir dir;
  const std::string path = dir.Path("no/such/f");
  EXPECT_EQ(hmx::ReplaceFile(path.c_str(), "x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  // The failure is reported at the kCreateTemp step, and the text names the missing parent folder,
  // not the file.
  EXPECT_EQ(hmx::LastWriteFailure().step, hmx::WriteStep::kCreateTemp);
  EXPECT_EQ(hmx::LastWriteFailure().text, "cannot create a temporary file in " +
                                              dir.Path("no/such") + ": No such file or directory");
}

// With umask set the process mask applies to the new file: 0666 under mask 027 gives 0640.
TEST(ReplaceFile, NewFileModesAndResetExisting) {
  TempDir dir;
  const mode_t old = umask(027);
  hmx::NewFile masked;
  masked.mode = 0666;
  masked.umask = true;
  ASSERT_EQ(hmx::ReplaceFile(dir.Path("masked").c_str(), "x", masked), 0);
  // The old mask is put back right after the write so the rest of the process is unaffected.
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string kept = dir.Path("kept");
  WriteFile(kept, "x");
  chmod(kept.c_str(), 0600);
  hmx::NewFile reset;
  reset.mode = 0644;
  // resetExisting gives an existing file the NewFile mode too, turning 0600 into 0644.
  reset.resetExisting = true;
  ASSERT_EQ(hmx::ReplaceFile(kept.c_str(), "y", reset), 0);
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ReplaceFileVia writes through the given temporary name: a regular file left there is overwritten
// and then renamed over the target, which keeps its 0600 mode, leaving only the target.
TEST(ReplaceFileVia, FixedTemporaryNameNeverThroughALink) {
  TempDir dir;
  const std::string path = dir.Path("clock");
  const std::string temp = dir.Path("clock.tmp");
  WriteFile(path, "old\n");
  chmod(path.c_str(), 0600);
  // A regular file left by an interrupted run is taken over.
  WriteFile(temp, "left over");
  ASSERT_EQ(hmx::ReplaceFileVia(path.c_str(), temp.c_str(), "new\n"), 0);
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // kept
  EXPECT_EQ(dir.List(), std::vector<std::string>{"clock"});

  // A link planted under the temporary name stays, and its target is untouched.
  const std::string victim = dir.Path("victim");
  WriteFile(victim, "precious");
  // A link at the temporary name makes the call fail at kCreateTemp, and neither the link's target
  // nor the old file changes; the link is removed afterwards so the next part can use the name.
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  EXPECT_EQ(hmx::ReplaceFileVia(path.c_str(), temp.c_str(), "newer\n"), -1);
  EXPECT_EQ(hmx::LastWriteFailure().step, hmx::WriteStep::kCreateTemp);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(path), "new\n");
  unlink(temp.c_str());

  // A link at the name itself is replaced as a name.
  unlink(path.c_str());
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(hmx::ReplaceFileVia(path.c_str(), temp.c_str(), "own\n"), 0);
  EXPECT_FALSE(IsLink(path));
  EXPECT_EQ(ReadFile(path), "own\n");
  EXPECT_EQ(ReadFile(victim), "precious");

  // A directory as the target is refused with -1.
  EXPECT_EQ(hmx::ReplaceFileVia(dir.path().c_str(), temp.c_str(), "x"), -1);  // a directory
}

// CreateFile returns 1 when it made the file, writing all bytes including the NUL with the given
// mode, 0 when anything already has that name, and -1 with ERR_OPEN_FAILED when the folder is
// missing.
TEST(CreateFile, CreatesOnceAndNeverReplaces) {
  TempDir dir;
  const std::string path = dir.Path("key");
  hmx::NewFile secret;
  secret.mode = 0600;
  ASSERT_EQ(hmx::CreateFile(path.c_str(), std::string("k\0ey", 4), secret), 1);
  EXPECT_EQ(ReadFile(path), std::string("k\0ey", 4));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(hmx::CreateFile(path.c_str(), "other", secret), 0);
  EXPECT_EQ(ReadFile(path), std::string("k\0ey", 4));
  // A dangling link is something with that name: nothing is created through it.
  ASSERT_EQ(symlink(dir.Path("elsewhere").c_str(), dir.Path("link").c_str()), 0);
  // The dangling link counts as an existing name: nothing is created where it points, and the
  // folder still holds just the two names.
  EXPECT_EQ(hmx::CreateFile(dir.Path("link").c_str(), "x"), 0);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"key", "link"}));
  EXPECT_EQ(hmx::CreateFile(dir.Path("no/dir/f").c_str(), "x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
}

// A run stopped while it writes a replacement (a long log conversion, say) leaves the target as
// it was and nothing beside it, and still ends by the signal; what it finished stays finished.
TEST(RemoveTempFilesOnStop, AStoppedReplacementLeavesNoTemporaryFile) {
  // Each signal gets its own folder, and SCOPED_TRACE marks which signal a failure belongs to.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string done = dir.Path("done.conf");
    const std::string target = dir.Path("big.log");
    WriteFile(done, "old\n");
    WriteFile(target, "old\n");
    // The block runs in a child process. RemoveTempFilesOnStop is set up before any temporary file
    // exists; the finished replacement is done, then a second one is left half-written when the
    // signal comes. _exit(1) marks a failed setup and _exit(2) a raise that returned, so only
    // death by the signal itself passes.
    EXPECT_EXIT(
        {
          hmx::RemoveTempFilesOnStop();
          if (hmx::ReplaceFile(done.c_str(), "new\n") != 0) _exit(1);
          hmx::Rewrite rw(ERR_READ_FAILED);
          if (rw.OpenTarget(target.c_str()) != hmx::Rewrite::Open::kOk || rw.CreateTemp() != 0 ||
              !rw.Write("half of the new"))
            _exit(1);
          raise(sig);
          _exit(2);
        },
        testing::KilledBySignal(sig), "");
    // After the child dies only the two real files remain: the stopped rewrite left its target at
    // "old" and removed its temporary file, while the finished one stays "new".
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"big.log", "done.conf"}));
    EXPECT_EQ(ReadFile(target), "old\n");
    EXPECT_EQ(ReadFile(done), "new\n");
  }
}

// AppendFile creates a missing file and adds to its end; a directory and a FIFO are refused with
// -1.
TEST(AppendFile, AppendsCreatesAndRefusesNonFiles) {
  TempDir dir;
  const std::string path = dir.Path("log");
  ASSERT_EQ(hmx::AppendFile(path.c_str(), "a\n"), 0);
  ASSERT_EQ(hmx::AppendFile(path.c_str(), "b\n"), 0);
  EXPECT_EQ(ReadFile(path), "a\nb\n");
  EXPECT_EQ(hmx::AppendFile(dir.path().c_str(), "x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OPEN_FAILED);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(hmx::AppendFile(dir.Path("fifo").c_str(), "x"), -1);  // never blocks on a FIFO
}

TEST(AppendToFd, AppendsAtTheEndOfAFileOpenForReading) {
  TempDir dir;
  const std::string path = dir.Path("f");
  WriteFile(path, "one\n");
  hmx::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  char c;
  // Reading one byte moves the offset off the end, so the check shows AppendToFd writes at the end
  // whatever the offset is.
  ASSERT_EQ(read(fd.get(), &c, 1), 1);  // the offset is not at the end
  ASSERT_EQ(hmx::AppendToFd(fd.get(), "two\n"), 0);
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  // A descriptor of -1 fails with ERR_WRITE_FAILED.
  EXPECT_EQ(hmx::AppendToFd(-1, "x"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_WRITE_FAILED);
}

TEST(InPlaceRecord, OverwritesTheStartAndNeverFollowsALink) {
  TempDir dir;
  const std::string path = dir.Path("progress");
  hmx::InPlaceRecord record;
  ASSERT_EQ(record.Open(path.c_str()), hmx::InPlaceRecord::Opened::kOk);
  // WriteAtStart overwrites only the first bytes and never truncates: the 4-byte "C:5:" replaces
  // "P:10" of the 12-byte record, leaving "C:5:0:      ".
  ASSERT_TRUE(record.WriteAtStart("P:100:      "));
  ASSERT_TRUE(record.WriteAtStart("C:5:"));
  EXPECT_EQ(ReadFile(path), "C:5:0:      ");

  const std::string victim = dir.Path("victim");
  WriteFile(victim, "precious");
  const std::string link = dir.Path("link");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  hmx::InPlaceRecord planted;
  // Open on a link returns kLink without touching the file it points to, and on a directory it
  // returns kFailed.
  EXPECT_EQ(planted.Open(link.c_str()), hmx::InPlaceRecord::Opened::kLink);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(planted.Open(dir.path().c_str()), hmx::InPlaceRecord::Opened::kFailed);
}

}  // namespace
