// hmx-patch build: what it writes is accepted by the updater's own checks and agrees with
// Python's zlib and os.stat; inputs are copied by content; the output folder is new, empty or
// replaced whole; bad inputs are refused with a message and leave nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmx/unique.h"
#include "patch_fixture.h"
#include "updater/boot_media.h"
#include "updater/version.h"

namespace hmx::test {
namespace {

namespace fs = std::filesystem;

TEST_F(PatchTest, BuiltPatchIsAcceptedByTheUpdaterAndAgreesWithPython) {
  // Inputs given through links are copied by content.
  ASSERT_EQ(symlink(In("kernel").c_str(), In("kernel.link").c_str()), 0);
  ASSERT_EQ(symlink(In("packages/a.pkg").c_str(), In("packages/sub/a.link").c_str()), 0);
  std::vector<std::string> args = BuildArgs();
  args[6] = "zImage=" + In("kernel.link");
  RunResult built = Tool(args);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err, "");

  EXPECT_EQ(ZOVAChecksumVerify(Patch().c_str(), 1), 0);
  EXPECT_EQ(ZOVAChecksumVerify(Patch().c_str(), 0), 0);
  PatchVersionInfo info{};
  int err = 0;
  EXPECT_EQ(GetPatchVersionInfo(Patch().c_str(), &info, &err), 0);
  EXPECT_EQ(info.build, 3100);

  struct stat st {};
  ASSERT_EQ(lstat(Patch("zImage").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(Patch("zImage")), ReadFile(In("kernel")));
  ASSERT_EQ(lstat(Patch("packages/sub/a.link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(Patch("packages/sub/b.pkg")), "package b");
  EXPECT_EQ(ReadFile(Patch("indexdb.tgz")), "index");
  EXPECT_EQ(access(Patch("afulnx_64").c_str(), X_OK), 0);
  EXPECT_EQ(access(Patch("updater").c_str(), X_OK), 0);
  EXPECT_TRUE(Leftovers().empty());

  // Every data line: CRC and size as zlib.crc32 and os.stat give them; the trailer adds up.
  Shell py = Sh("cd '" + Patch() +
                "' && /usr/bin/python3 -c 'import os, zlib\n"
                "tot = [0, 0, 0]\n"
                "for l in open(\"checksum.zova\"):\n"
                "  w = l.split()\n"
                "  if w[0] == \"#\":\n"
                "    print(\"trailer\" if [int(x) for x in w[2:5]] != tot else \"\", end=\"\")\n"
                "    continue\n"
                "  if w[0] != str(zlib.crc32(open(w[2], \"rb\").read())): print(\"crc\", w[2])\n"
                "  if w[1] != str(os.stat(w[2]).st_size): print(\"size\", w[2])\n"
                "  for i in range(3): tot[i] += int(w[[1, 3, 4][i]])'");
  EXPECT_EQ(py.status, 0);
  EXPECT_EQ(py.out, "");
  std::string list = ReadFile(Patch("checksum.zova"));
  for (const char *name :
       {"zImage", "rd.gz", "vender", "grub_cksum.zova", "hda1.tgz", "updater", "VERSION"})
    EXPECT_NE(list.find(std::string(" ") + name + " "), std::string::npos) << name;

  RunResult verified = Tool({"verify", Patch()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  for (const auto &line : SplitLines(verified.out))
    EXPECT_EQ(line.substr(line.size() - 4), ": OK") << line;

  // One byte changed: that file fails in words, the others are still checked.
  std::string kernel = ReadFile(Patch("zImage"));
  kernel[123456] = static_cast<char>(kernel[123456] ^ 1);
  WriteFile(Patch("zImage"), kernel);
  verified = Tool({"verify", Patch()});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.out.find(Patch("zImage") + ": FAILED\n"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find(Patch("hda1.tgz") + ": OK\n"), std::string::npos) << verified.out;
  EXPECT_NE(verified.err.find("zImage: CRC differs: "), std::string::npos) << verified.err;
  EXPECT_EQ(verified.out.find("0x"), std::string::npos) << verified.out;
}

TEST_F(PatchTest, SystemFolderOrTarBecomesAnArchiveOfSeveralBlocks) {
  fs::create_directories(In("sys/etc"));
  fs::create_directories(In("sys/usr"));
  WriteFile(In("sys/etc/release"), "4.2\n");
  WriteFile(In("sys/usr/blob"), RandomBytes(9 << 20, 5));  // more than one 8 MiB block
  ASSERT_EQ(symlink("../etc/release", In("sys/usr/release").c_str()), 0);
  std::vector<std::string> args = BuildArgs();
  args.erase(args.begin() + 13, args.begin() + 15);  // no --hda1
  args.insert(args.end(), {"--system", In("sys"), "--xz-level", "0"});
  RunResult built = Tool(args);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(ZOVAChecksumVerify(Patch().c_str(), 1), 0);

  // Several blocks (each decompressed on a thread of its own), names without "./", links kept.
  Shell blocks =
      Sh("xz --robot -lv '" + Patch("hda1.tgz") + "' | awk '$1 == \"totals\" {print $3}'");
  EXPECT_GE(std::stoi("0" + blocks.out), 2) << blocks.out;
  Shell names = Sh("xz -T0 -cd '" + Patch("hda1.tgz") + "' | tar -tvf - | awk '{print $1, $6}'");
  EXPECT_EQ(names.out,
            "drwxr-xr-x etc/\n-rw-r--r-- etc/release\ndrwxr-xr-x usr/\n-rw-r--r-- usr/blob\n"
            "lrwxrwxrwx usr/release\n");
  Shell same = Sh("xz -cd '" + Patch("hda1.tgz") + "' | tar -xOf - usr/blob | cmp - '" +
                  In("sys/usr/blob") + "'");
  EXPECT_EQ(same.status, 0) << same.out;

  // A tar archive is compressed as it is: the same bytes come back.
  ASSERT_EQ(Sh("tar -C '" + In("sys") + "' -cf '" + In("sys.tar") + "' etc usr").status, 0);
  args = BuildArgs(dir_.Path("from-tar"));
  args.erase(args.begin() + 13, args.begin() + 15);
  args.insert(args.end(), {"--system", In("sys.tar"), "--xz-level", "0"});
  built = Tool(args);
  ASSERT_EQ(built.status, 0) << built.err;
  same = Sh("xz -cd '" + dir_.Path("from-tar/hda1.tgz") + "' | cmp - '" + In("sys.tar") + "'");
  EXPECT_EQ(same.status, 0) << same.out;
}

// Sparse inputs (a disk image with holes) are copied with their holes: the same bytes, without
// the holes' zeros written out (a 64 MiB hole copied densely takes 64 MiB of the disk).
TEST_F(PatchTest, SparseInputsKeepTheirHoles) {
  constexpr off_t kHole = 64 << 20;
  struct Case {
    const char *what;
    std::string file;
    std::vector<off_t> data;  // where "data" is written
    off_t size;
  } cases[] = {
      {"data, hole, data, hole at the end", "vender", {0, kHole}, 2 * kHole + 5},
      {"a hole first", "indexdb.tgz", {kHole}, kHole + 4},
      {"holes only", "rd.gz", {}, kHole},
  };
  for (const Case &c : cases) {
    hmx::UniqueFd fd(open(In(c.file).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (off_t at : c.data) ASSERT_EQ(pwrite(fd.get(), "data", 4, at), 4);
    ASSERT_EQ(ftruncate(fd.get(), c.size), 0);
  }
  ASSERT_EQ(Tool(BuildArgs()).status, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = Patch(c.file);
    EXPECT_EQ(Sh("cmp '" + In(c.file) + "' '" + copy + "'").status, 0);
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "holes written out";
  }
  EXPECT_EQ(Tool({"verify", Patch()}).status, 0);
}

// A build killed in the middle (while xz compresses the system) leaves no folder that looks like
// a patch: only its hidden temporary folder beside the output.
TEST_F(PatchTest, KilledBuildLeavesNoPatch) {
  fs::create_directories(In("sys/usr"));
  WriteFile(In("sys/usr/blob"), RandomBytes(24 << 20, 6));
  hmx::Child build;
  std::string temp;
  ASSERT_NO_FATAL_FAILURE(StartSystemBuild(-1, build, temp));  // its own process group
  build.Signal(SIGKILL);
  hmx::RunResult r = build.Wait();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(fs::exists(Patch()));
  EXPECT_EQ(temp.rfind(".patch.hmx-patch-", 0), 0u) << temp;
  EXPECT_FALSE(fs::exists(dir_.Path(temp + "/checksum.zova")));
  // A second build is not disturbed by what the first left.
  RunResult again = Tool(BuildArgs());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ZOVAChecksumVerify(Patch().c_str(), 1), 0);
}

// Processes that still use a path below `dir`: named in their command line, or an open file.
std::vector<std::string> ProcessesUsing(const std::string &dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &p : fs::directory_iterator("/proc", ec)) {
    const std::string pid = p.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(p.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(dir) != std::string::npos) found.push_back(pid + ": " + cmd);
    std::error_code fdEc;
    for (const auto &fd : fs::directory_iterator(p.path() / "fd", fdEc)) {
      std::error_code linkEc;
      const std::string target = fs::read_symlink(fd.path(), linkEc).string();
      if (!linkEc && target.rfind(dir, 0) == 0) found.push_back(pid + " has " + target + " open");
    }
  }
  return found;
}

// A build stopped with SIGTERM or Ctrl-C (SIGINT) while xz compresses the system, the signal
// sent to hmx-patch alone: tar and xz end with it, its temporary folder goes, and it ends by
// that signal.
TEST_F(PatchTest, StoppedBuildEndsItsHelpersAndLeavesNothing) {
  fs::create_directories(In("sys/usr"));
  WriteFile(In("sys/usr/blob"), RandomBytes(24 << 20, 7));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string errPath = scratch_.Path("stopped.err");
    UniqueFd err(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    hmx::Child build;
    std::string temp;
    ASSERT_NO_FATAL_FAILURE(StartSystemBuild(err.get(), build, temp));
    ASSERT_EQ(kill(build.pid(), sig), 0);
    hmx::RunResult r = build.Wait();
    EXPECT_EQ(r.signal, sig);
    EXPECT_NE(ReadFile(errPath).find("build stopped by signal " + std::to_string(sig)),
              std::string::npos)
        << ReadFile(errPath);
    EXPECT_FALSE(fs::exists(Patch()));
    EXPECT_TRUE(Leftovers().empty());
    std::vector<std::string> using_ = ProcessesUsing(dir_.path());
    for (int i = 0; i < 40 && !using_.empty(); ++i) {
      usleep(50000);
      using_ = ProcessesUsing(dir_.path());
    }
    EXPECT_TRUE(using_.empty()) << using_.front();
  }
}

TEST_F(PatchTest, OutputFolderIsNewEmptyOrReplacedWhole) {
  struct Case {
    const char *what;
    std::string setup;  // shell commands run in the test folder before the build
    bool force;
    int status;
    const char *message;
    std::string check;  // shell test run in the test folder afterwards
  } cases[] = {
      {"new, with missing parents", "", false, 0, "", "test -f deep/er/patch/checksum.zova"},
      {"empty", "mkdir -p deep/er/patch", false, 0, "", "test -f deep/er/patch/zImage"},
      {"stale files", "mkdir -p deep/er/patch && echo old > deep/er/patch/hda1.tgz", false, 1,
       "is not empty; give --force",
       "grep -qx old deep/er/patch/hda1.tgz && ! test -e "
       "deep/er/patch/zImage"},
      {"stale files, --force", "mkdir -p deep/er/patch/x && echo old > deep/er/patch/stale", true,
       0, "",
       "! test -e deep/er/patch/stale && ! test -e deep/er/patch/x && test -f "
       "deep/er/patch/zImage"},
      {"a file", "mkdir -p deep/er && echo f > deep/er/patch", true, 1, "is not a folder",
       "grep -qx f deep/er/patch"},
      {"a link to a folder", "mkdir -p deep/er/real && ln -s real deep/er/patch", true, 1,
       "is a symbolic link", "test -L deep/er/patch && ! test -e deep/er/real/zImage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Sh("cd '" + dir_.path() + "' && rm -rf deep && true " +
                 (c.setup.empty() ? "" : "&& " + c.setup))
                  .status,
              0);
    std::vector<std::string> args = BuildArgs(dir_.Path("deep/er/patch"));
    args.erase(args.begin() + 13, args.begin() + 15);  // no --hda1
    if (c.force) args.push_back("--force");
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Sh("cd '" + dir_.path() + "' && " + c.check).status, 0);
    EXPECT_EQ(Sh("ls -a '" + dir_.Path("deep/er") + "' | grep hmx-patch").out, "");
  }
}

TEST_F(PatchTest, BadInputsAreRefusedAndLeaveNothing) {
  struct Case {
    const char *what;
    std::string setup;              // shell commands in the input folder
    std::vector<std::string> args;  // appended to a complete build
    int status;
    std::string message;
  };
  const std::string in = dir_.Path("in");
  std::vector<Case> cases = {
      {"image link that leads nowhere",
       "ln -s gone dangling",
       {"--image", "vender=" + in + "/dangling"},
       1,
       "dangling: a symbolic link that cannot be followed"},
      {"image is a folder",
       "",
       {"--image", "vender=" + in + "/packages"},
       1,
       "packages: is a folder, not a file"},
      {"image is a FIFO",
       "mkfifo fifo",
       {"--image", "vender=" + in + "/fifo"},
       1,
       "fifo: is not a regular file"},
      {"image missing",
       "",
       {"--image", "vender=" + in + "/nothing"},
       1,
       "nothing: No such file or directory"},
      {"link loop in packages",
       "ln -s .. packages/sub/up",
       {},
       1,
       "up: a symbolic link loops back to a folder above it"},
      {"FIFO in packages", "mkfifo packages/p", {}, 1, "packages/p: is not a regular file"},
      {"image named twice",
       "",
       {"--image", "zImage=" + in + "/rd.gz"},
       2,
       "--image zImage given twice"},
      {"unknown image", "", {"--image", "kernel=" + in + "/rd.gz"}, 2, "unknown image name"},
      {"xz level", "", {"--xz-level", "12"}, 2, "--xz-level takes 0 to 9"},
      {"archive twice", "", {"--system", in + "/packages"}, 2, "--hda1 or --system, not both"},
      {"unexpected argument", "", {"extra"}, 2, "unexpected argument"},
      {"updater not executable",
       "printf '#!/bin/sh\\n' > upd && chmod 644 upd",
       {"--updater", in + "/upd"},
       1,
       "upd: is not executable; the front end starts the patch's updater as a program"},
  };
  // The version file: everything the updater reads, nothing that reads two ways.
  std::string v = kVersion;
  auto version = [&](const std::string &text, const char *what, const std::string &message) {
    cases.push_back({what, "printf '%s' '" + text + "' > VERSION", {}, 1, message});
  };
  for (const PatchVersionKey &k : kPatchVersionKeys) {
    std::string without;
    for (const auto &line : SplitLines(v))
      if (line.rfind(std::string(k.key) + "=", 0) != 0) without += line + "\n";
    version(without, k.key, std::string("VERSION lacks ") + k.key);
  }
  std::string crlf;
  for (const auto &line : SplitLines(v)) crlf += line + "\r\n";
  version(crlf, "CRLF", "VERSION has CRLF line ends (line 1 and 7 more)");
  version("\xEF\xBB\xBF" + v, "byte-order mark",
          "VERSION starts with a UTF-8 byte-order mark (EF BB BF); write it without one");
  version(v + "buildnumber=\"3101\"\n", "key twice",
          "\"buildnumber\" is set twice (lines 5 and 9)");
  version("hello world\n" + v, "garbage line", "line 1 is not key=value: \"hello world\"");
  version(v + "\x01\x02\x03\n", "binary line", "line 9 is not key=value: \"\\x01\\x02\\x03\"");
  version(std::string(v).replace(v.find("3100"), 4, "123456789"), "long build number",
          "buildnumber is too long: \"123456789\" has 9 characters, the updater reads at most 8");
  version(std::string(v).replace(v.find("3100"), 4, "31a0"), "not a number",
          "buildnumber is not a number: \"31a0\"");
  version(std::string(v).replace(v.find("3100"), 4, "0"), "build 0", "buildnumber is 0");
  version(std::string(v).replace(v.find("=\"4\""), 4, "=\"1\""), "major 1",
          "majorversion is 1; the updater refuses major versions below 2");

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Sh("rm -rf '" + in + "' && mkdir -p '" + in + "/packages/sub'").status, 0);
    SetUp();
    if (!c.setup.empty()) {
      ASSERT_EQ(Sh("cd '" + in + "' && " + c.setup).status, 0);
    }
    std::vector<std::string> args = BuildArgs();
    if (c.args.size() == 2 && c.args[1].rfind("vender=", 0) == 0)
      args[12] = c.args[1];  // the vendor image from another input
    else
      args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Patch()));
    EXPECT_TRUE(Leftovers().empty());
  }

  SetUp();  // a sound VERSION again

  // Inputs that only one option can name.
  struct Only {
    const char *what;
    std::vector<std::string> replace;  // option, value
    std::string message;
  } only[] = {
      {"version is a folder", {"--version", in + "/packages"}, "is a folder, not a file"},
      {"version missing", {"--version", in + "/none"}, "none: missing file"},
      {"packages is a file", {"--packages", in + "/rd.gz"}, "--packages wants a folder"},
      {"system archive compressed", {"--system", in + "/sys.txz"}, "is compressed already"},
      {"system not a tar", {"--system", in + "/rd.gz"}, "neither a folder nor a tar archive"},
      {"empty system folder", {"--system", in + "/empty"}, "the system folder is empty"},
      {"BIOS file named like a patch file",
       {"--bios", in + "/bios"},
       "bios/checksum.zova: the patch writes a file of that name itself"},
      // The archive would carry the half-built patch onto the appliance's root.
      {"system folder holds the output",
       {"--system", dir_.path()},
       "holds the output folder being built; an input must not hold the output"},
  };
  ASSERT_EQ(Sh("cd '" + in +
               "' && mkdir empty bios && echo x | xz > sys.txz && echo x > bios/checksum.zova")
                .status,
            0);
  for (const Only &o : only) {
    SCOPED_TRACE(o.what);
    std::vector<std::string> args = BuildArgs();
    args.erase(args.begin() + 13, args.begin() + 15);  // no --hda1
    auto it = std::find(args.begin(), args.end(), o.replace[0]);
    if (it != args.end()) {
      *(it + 1) = o.replace[1];
    } else {
      args.insert(args.end(), o.replace.begin(), o.replace.end());
    }
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(o.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Patch()));
    EXPECT_TRUE(Leftovers().empty());
  }

  // A patch without a required image: refused, unless asked for to try the updater's refusal.
  std::vector<std::string> args = BuildArgs();
  args.erase(args.begin() + 9, args.begin() + 11);  // no grub_cksum.zova
  RunResult r = Tool(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("build needs --image grub_cksum.zova=PATH"), std::string::npos) << r.err;
  args.push_back("--incomplete");
  r = Tool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: no --image grub_cksum.zova=PATH"), std::string::npos) << r.err;

  // An input its user cannot read (the build run as nobody: root reads everything).
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    const std::string open = dir_.Path("open");
    fs::create_directories(open);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(In("kernel").c_str(), 0), 0);
    args = BuildArgs(open + "/patch");
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kTool});
    r = RunProgram(scratch_, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(In("kernel") + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(open));
    ASSERT_EQ(chmod(In("kernel").c_str(), 0644), 0);
  }

  // Without the BIOS files every upgrade fails at its BIOS step.
  fs::remove_all(Patch());
  args = BuildArgs();
  args.resize(args.size() - 2);  // no --bios
  r = Tool(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("build: no bios.ROM: the updater's BIOS step fails without it"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Patch()));

  r = Tool({"build", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--system PATH"), std::string::npos);
  EXPECT_EQ(Tool({}).status, 2);
  EXPECT_EQ(Tool({"frobnicate"}).status, 2);
}

}  // namespace
}  // namespace hmx::test
