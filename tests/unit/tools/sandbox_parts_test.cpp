// Parts of hmx-sandbox on their own: the command line, system-log lines, partition-query
// lines, and where fixture files land in the layers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsutil.h"
#include "layer.h"
#include "options.h"
#include "skeleton.h"
#include "syslog.h"

namespace {

namespace fs = std::filesystem;
using hmx::sandbox::FormatSyslogLine;
using hmx::sandbox::Options;
using hmx::sandbox::ParseOptions;

// Each case pairs a raw datagram, as a sender puts it on the log socket, with the line
// FormatSyslogLine must produce. The priority splits as facility times 8 plus severity: <11> is
// 1*8+3, so user.err; <30> is 3*8+6, so daemon.info; <165> is 20*8+5, so local4.notice. With no
// priority, or an unclosed one such as "<1", the line falls back to user.notice and keeps the text
// as it was.
TEST(SyslogLine, SendersFormats) {
  struct Case {
    std::string datagram;
    std::string line;
  };
  // The case with an embedded NUL is built with an explicit length of 17, because a plain literal
  // would end the string at the NUL.
  const std::vector<Case> cases = {
      // glibc syslog(), with and without LOG_PID
      {"<11>Dec 13 01:20:00 updater: updater:123 Start of the updater...",
       "user.err updater: updater:123 Start of the updater..."},
      {"<30>Dec  3 01:20:00 crond[42]: started\n", "daemon.info crond[42]: started"},
      // no time stamp, no tag, no priority
      {"<11>updater: text", "user.err updater: text"},
      {"<11>just words here", "user.err : just words here"},
      {"no priority", "user.notice : no priority"},
      {"", "user.notice : "},
      {"<1", "user.notice : <1"},
      {"<999>x", "user.debug : x"},
      // the newer format, with structured data holding an escaped "]"
      {"<165>1 2003-10-11T22:14:15.003Z host app 1234 ID47 [ex@1 a=\"b\\]c\"][t q=\"1\"] msg",
       "local4.notice app[1234]: msg"},
      {"<13>1 - - - - - - bare", "user.notice : bare"},
      {"<13>1 2024-01-01T00:00:00Z h logger - - - \xEF\xBB\xBFwith bom",
       "user.notice logger: with bom"},
      // control characters are escaped, trailing line feeds dropped
      {"<11>t: a\tb\x01\nc\n\n", "user.err t: a#011b#001#012c"},
      {std::string("<11>t: nul\0inside", 17), "user.err t: nul#000inside"},
  };
  // Streaming the datagram names the failing case, since the vector has no labels.
  for (const auto &c : cases) EXPECT_EQ(FormatSyslogLine(c.datagram), c.line) << c.datagram;
}

// Builds an argv the way main receives it: the program name goes in front because ParseOptions
// counts it, and a trailing nullptr ends the array. The char pointers point into the by-value
// args, so they stay valid for the whole call. When no options come back, code carries the exit
// status: 125 for a bad line, 0 for --help.
std::optional<Options> Parse(std::vector<std::string> args, int *code) {
  args.insert(args.begin(), "hmx-sandbox");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argc is taken after the insert, so it counts the program name but not the trailing nullptr.
  return ParseOptions(static_cast<int>(args.size()), argv.data(), code);
}

// "--root X" and "--root=X" both append, in order. The trailing slash of a volume path is dropped,
// and OutName turns "/volumeUSB1/usbshare" into "volumeUSB1_usbshare". "/dev/hda:1" and "hda:1"
// name the same partition: the later one replaces the earlier and moves to the end, so hda:3 ends
// up first. The type field is hex, so "fd" is 0xfd. Everything after "--" is the command.
TEST(SandboxOptions, FullCommandLine) {
  int code = -1;
  auto opts = Parse({"--root",
                     "/r1",
                     "--root=/r2",
                     "--boot",
                     "/b",
                     "--system",
                     "/s",
                     "--md0-size",
                     "200",
                     "--volume",
                     "/volume1:512",
                     "--volume",
                     "/volumeUSB1/usbshare/:64",
                     "--partition",
                     "/dev/hda:1:63:530082:83",
                     "--partition",
                     "hda:3:1333332:100:fd",
                     "--partition",
                     "hda:1:1:2:5",
                     "--network-install",
                     "--out",
                     "o",
                     "--keep-going",
                     "--",
                     "sh",
                     "-c",
                     "x"},
                    &code);
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->roots, (std::vector<std::string>{"/r1", "/r2"}));
  EXPECT_EQ(opts->boot_dir, "/b");
  EXPECT_EQ(opts->system_dir, "/s");
  EXPECT_EQ(opts->md0_mib, 200u);
  ASSERT_EQ(opts->volumes.size(), 2u);
  EXPECT_EQ(opts->volumes[1].path, "/volumeUSB1/usbshare");
  EXPECT_EQ(opts->volumes[1].mib, 64u);
  EXPECT_EQ(opts->volumes[1].OutName(), "volumeUSB1_usbshare");
  ASSERT_EQ(opts->partitions.size(), 2u);  // hda:1 given twice: the later one counts
  EXPECT_EQ(opts->partitions[0].number, 3u);
  EXPECT_EQ(opts->partitions[0].type, 0xfdu);
  EXPECT_EQ(opts->partitions[1].disk, "hda");
  EXPECT_EQ(opts->partitions[1].start, 1u);
  EXPECT_TRUE(opts->network_install);
  EXPECT_TRUE(opts->keep_going);
  EXPECT_EQ(opts->out_dir, "o");
  EXPECT_EQ(opts->command, (std::vector<std::string>{"sh", "-c", "x"}));
}

// Without "--", the first word that is not an option starts the command, and later dash words go
// to the command unparsed. With no --volume given, one /volume1 of 1024 MiB is assumed.
TEST(SandboxOptions, DefaultsAndCommandWithoutSeparator) {
  int code = -1;
  auto opts = Parse({"/bin/true", "--not-an-option-of-ours"}, &code);
  ASSERT_TRUE(opts);
  ASSERT_EQ(opts->volumes.size(), 1u);
  EXPECT_EQ(opts->volumes[0].path, "/volume1");
  EXPECT_EQ(opts->volumes[0].mib, 1024u);
  EXPECT_FALSE(opts->boot_dir || opts->boot_raw || opts->system_dir || opts->md0_mib);
  EXPECT_EQ(opts->command, (std::vector<std::string>{"/bin/true", "--not-an-option-of-ours"}));
}

// Each line must fail with no options, exit code 125 and a message starting "hmx-sandbox: ". The
// cases cover a missing command, --boot together with --boot-raw, a zero or non-numeric md0 size,
// volumes that lack a size or are relative, "/", under /proc or /tmp, contain ".." or ",", or
// repeat, partitions with four fields, number 0, a dash in the disk, a type above two hex digits
// or not hex, an unknown option, a missing value and an empty --out.
TEST(SandboxOptions, BadCommandLinesExit125) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--"},
      {"--boot", "/b", "--boot-raw", "--", "true"},
      {"--md0-size", "0", "--", "true"},
      {"--md0-size", "12x", "--", "true"},
      {"--volume", "/volume1", "--", "true"},
      {"--volume", "/volume1:x", "--", "true"},
      {"--volume", "/volume1:0", "--", "true"},
      {"--volume", "volume1:5", "--", "true"},
      {"--volume", "/:5", "--", "true"},
      {"--volume", "/proc/x:5", "--", "true"},
      {"--volume", "/tmp/v:5", "--", "true"},
      {"--volume", "/a/../b:5", "--", "true"},
      {"--volume", "/a,b:5", "--", "true"},
      {"--volume", "/v:5", "--volume", "/v:6", "--", "true"},
      {"--partition", "hda:1:63:530082", "--", "true"},
      {"--partition", "hda:0:63:530082:83", "--", "true"},
      {"--partition", "hd-a:1:63:530082:83", "--", "true"},
      {"--partition", "hda:1:63:530082:123", "--", "true"},
      {"--partition", "hda:1:x:530082:83", "--", "true"},
      {"--partition", "hda:1:63:530082:zz", "--", "true"},
      {"--bogus", "--", "true"},
      {"--root"},
      {"--out", "", "--", "true"},
  };
  for (const auto &args : bad) {
    std::string joined;
    for (const auto &a : args) joined += a + " ";
    int code = -1;
    // stderr is captured so its prefix can be checked. rfind(prefix, 0) == 0 is a starts-with
    // test.
    testing::internal::CaptureStderr();
    auto opts = Parse(args, &code);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opts) << joined;
    EXPECT_EQ(code, 125) << joined;
    EXPECT_EQ(err.rfind("hmx-sandbox: ", 0), 0u) << joined << err;
  }
}

// --help returns no options but exit code 0, with the usage on stdout.
TEST(SandboxOptions, Help) {
  int code = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Parse({"--help"}, &code));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("--partition DISK:N:START:SIZE:TYPE"), std::string::npos);
}

// End is start + size - 1: 63 + 530082 - 1 = 530144. With size 0 the end equals the start. A disk
// name ending in a digit gets "p" before the number (nvme0n1p2). The type prints as lowercase hex
// and a name, and 0xab has no name, so it shows "Unknown".
TEST(PartitionLine, FieldsAndNames) {
  using hmx::sandbox::PartitionLine;
  using hmx::sandbox::PartitionOption;
  EXPECT_EQ(PartitionLine(PartitionOption{"hda", 1, 63, 530082, 0x83}),
            "/dev/hda1            63     530144     530082  83  Linux");
  EXPECT_EQ(PartitionLine(PartitionOption{"nvme0n1", 2, 10, 0, 0x0}),
            "/dev/nvme0n1p2         10         10          0   0  Empty");
  EXPECT_EQ(PartitionLine(PartitionOption{"sda", 5, 1, 1, 0xab}),
            "/dev/sda5             1          1          1  ab  Unknown");
}

// Where fixture files land: through the host's links, into /dev and /proc/sys/kernel of
// their own, with whiteouts for what must be absent.
class FixtureLayerTest : public ::testing::Test {
 protected:
  // Layout under a fresh temp dir: "lower" receives fixture files, and "host" holds a relative
  // link (bin), an absolute one (abs), one that climbs with "..", a loop1/loop2 cycle, and a link
  // under tmp. "dev" and "kernel" are the separate targets for /dev and /proc/sys/kernel.
  void SetUp() override {
    char tmpl[] = "/tmp/hmx-layer-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char *d :
         {"lower", "host/usr/bin", "host/usr/lib", "host/etc", "host/tmp", "dev", "kernel"})
      fs::create_directories(dir_ + "/" + d);
    fs::create_symlink("usr/bin", dir_ + "/host/bin");
    fs::create_symlink("/usr/lib", dir_ + "/host/abs");
    fs::create_symlink("../etc", dir_ + "/host/usr/up");
    fs::create_symlink("loop2", dir_ + "/host/loop1");
    fs::create_symlink("loop1", dir_ + "/host/loop2");
    fs::create_symlink("/etc", dir_ + "/host/tmp/link");  // hidden: /tmp is the appliance's
    // etc gets an unusual mode so a later test can see that a merged directory copies it from the
    // host.
    chmod((dir_ + "/host/etc").c_str(), 0750);
    std::ofstream(dir_ + "/host/etc/hostname") << "host\n";
    layer_ = std::make_unique<hmx::sandbox::FixtureLayer>(dir_ + "/lower", dir_ + "/host",
                                                          dir_ + "/dev", dir_ + "/kernel");
    // The probe runs after the layer is built. It skips every test of this fixture when trusted
    // xattrs cannot be set on lower.
    if (lsetxattr((dir_ + "/lower").c_str(), "trusted.hmx-test", "1", 1, 0) != 0)
      GTEST_SKIP() << "trusted xattrs need root";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Absolute path of a file relative to the lower layer.
  std::string Lower(const std::string &rel) const { return dir_ + "/lower/" + rel; }

  std::string dir_;
  std::unique_ptr<hmx::sandbox::FixtureLayer> layer_;
};

// bin/tool follows the relative link to usr/bin. abs/lib.so resolves its absolute link inside the
// host tree, not on the real root. usr/up goes up to etc. etc.defaults, absent on the host, is
// placed as written. "./etc/../etc/y" reduces to etc/y. dev and proc/sys/kernel paths go to their
// own directories.
TEST_F(FixtureLayerTest, PlacesThroughTheHostsLinks) {
  struct Case {
    std::string rel;
    std::string placed;
  };
  const std::vector<Case> cases = {
      {"bin/tool", "lower/usr/bin/tool"},    {"abs/lib.so", "lower/usr/lib/lib.so"},
      {"usr/up/x.conf", "lower/etc/x.conf"}, {"etc.defaults/VERSION", "lower/etc.defaults/VERSION"},
      {"tmp/link/x", "lower/tmp/link/x"},    {"dev/zovabios", "dev/zovabios"},
      {"dev/sub/node", "dev/sub/node"},      {"proc/sys/kernel/flag", "kernel/flag"},
      {"./etc/../etc/y", "lower/etc/y"},
  };
  // tmp is made opaque before any Place call, so tmp/link is not followed into the host's /etc and
  // stays a plain path in lower.
  layer_->MakeOpaqueDir("tmp", 01777);
  for (const auto &c : cases) EXPECT_EQ(layer_->Place(c.rel), dir_ + "/" + c.placed) << c.rel;
  // A directory that merges with the host's keeps the host's attributes.
  struct stat st;
  // Placing etc/x.conf created lower/etc, which must carry the host's 0750 and not a default mode.
  ASSERT_EQ(stat(Lower("etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(FixtureLayerTest, RefusesWhatCannotBePlaced) {
  // loop1 and loop2 point at each other, so resolving them never ends. Under /proc, only
  // sys/kernel has a target.
  EXPECT_THROW(layer_->Place("loop1/x"), hmx::sandbox::SetupError);
  EXPECT_THROW(layer_->Place("proc/cpuinfo"), hmx::sandbox::SetupError);
  EXPECT_THROW(layer_->Place("proc/sys/vm/swappiness"), hmx::sandbox::SetupError);
}

// A file present on the host gets a character device 0:0 in lower. A file the host lacks gets
// nothing, because nothing needs hiding.
TEST_F(FixtureLayerTest, AbsentHostFilesGetAWhiteout) {
  layer_->MakeAbsent("etc/hostname");
  layer_->MakeAbsent("etc/not-on-the-host");
  struct stat st;
  ASSERT_EQ(lstat(Lower("etc/hostname").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0));
  EXPECT_NE(lstat(Lower("etc/not-on-the-host").c_str(), &st), 0);
  // A later fixture file replaces the whiteout.
  layer_->WriteFile("etc/hostname", "appliance\n", 0644);
  ASSERT_EQ(lstat(Lower("etc/hostname").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// CopyTreeIn goes through the same placement as single files: the tree's bin/tool lands in
// usr/bin, a.conf overwrites the earlier "old", b.conf stays a link, and dev/zovabios goes to the
// dev directory.
TEST_F(FixtureLayerTest, CopiesTreesLaterOnesWin) {
  const std::string tree = dir_ + "/tree";
  fs::create_directories(tree + "/bin");
  fs::create_directories(tree + "/etc/zova");
  fs::create_directories(tree + "/dev");
  std::ofstream(tree + "/bin/tool") << "tool";
  std::ofstream(tree + "/etc/zova/a.conf") << "a";
  std::ofstream(tree + "/dev/zovabios") << "bios";
  fs::create_symlink("a.conf", tree + "/etc/zova/b.conf");
  layer_->WriteFile("etc/zova/a.conf", "old", 0644);
  layer_->CopyTreeIn(tree);
  std::string value;
  EXPECT_TRUE(hmx::sandbox::ReadFile(Lower("usr/bin/tool"), &value));
  EXPECT_EQ(value, "tool");
  EXPECT_TRUE(hmx::sandbox::ReadFile(Lower("etc/zova/a.conf"), &value));
  EXPECT_EQ(value, "a");
  EXPECT_EQ(fs::read_symlink(Lower("etc/zova/b.conf")), "a.conf");
  EXPECT_TRUE(hmx::sandbox::ReadFile(dir_ + "/dev/zovabios", &value));
  EXPECT_EQ(value, "bios");
  // The fixture's own "bin" directory must not hide the host's link to usr/bin.
  struct stat st;
  EXPECT_NE(lstat(Lower("bin").c_str(), &st), 0);
}

}  // namespace
