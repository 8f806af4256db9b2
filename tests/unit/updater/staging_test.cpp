// The space check of the analysis and the staging of the upgrade archive: volume paths, the
// progress of a decompression, and appliance runs with real xz, tar, mv and mounts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/szlist.h"
#include "sandbox.h"
#include "test_util.h"
#include "updater/mounts.h"
#include "updater/partition.h"
#include "updater/report.h"
#include "updater/staging.h"

namespace {
using hmx::test::LogCapture;
using hmx::test::ReadFile;
using hmx::test::WriteFile;
namespace fs = std::filesystem;

// True when any captured line contains text as a substring.
bool Logged(const LogCapture &log, const std::string &text) {
  return std::any_of(log.Lines().begin(), log.Lines().end(),
                     [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// A match is "/volume", then an optional X, USB or SATA, then digits, and then the end of the path
// or "/". A bare "/volumeUSB" matches with number 0, but "/volumeX" and "/volume" do not.
TEST(VolumePathParse, ClassifiesVolumePaths) {
  struct Case {
    const char *path;
    int result, number, kind;
  } cases[] = {
      {"/volume1", 1, 1, kVolumeInternal},
      {"/volume12/share", 1, 12, kVolumeInternal},
      {"/volumeX3", 1, 3, kVolumeX},
      {"/volumeX3/a", 1, 3, kVolumeX},
      {"/volumeUSB2/usbshare", 1, 2, kVolumeUSB},
      {"/volumeUSB", 1, 0, kVolumeUSB},
      {"/volumeSATA1", 1, 1, kVolumeSATA},
      {"/volume1x", 0, 0, 0},
      {"/volumeX", 0, 0, 0},
      {"/volume", 0, 0, 0},
      {"/volumes/1", 0, 0, 0},
      {"/mnt/volume1", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case &c : cases) {
    // The -7 sentinels are compared only for matches, where both outputs must have been written.
    int number = -7, kind = -7;
    EXPECT_EQ(VolumePathParse(c.path, &number, &kind), c.result) << c.path;
    if (c.result == 1) {
      EXPECT_EQ(number, c.number) << c.path;
      EXPECT_EQ(kind, c.kind) << c.path;
    }
  }
  int n, k;
  // A null path or output gives -1, which tells bad arguments apart from 0 for no match.
  EXPECT_EQ(VolumePathParse(nullptr, &n, &k), -1);
  EXPECT_EQ(VolumePathParse("/volume1", nullptr, &k), -1);
}

TEST(SystemPatchFileGet, CopiesTheTableUpToTheBuffer) {
  char buf[1024];
  int count = 0;
  // Names sit in 64-byte slots, each NUL-terminated at the slot's start; 1024 bytes hold all ten
  // slots (640 bytes).
  ASSERT_EQ(SystemPatchFileGet(buf, sizeof buf, &count), 0);
  ASSERT_EQ(count, 10);
  const std::vector<std::string> want = {"zImage",
                                         "rd.gz",
                                         "grub_cksum.zova",
                                         "updater",
                                         "VERSION",
                                         "bios.ROM",
                                         "afulnx_64",
                                         "amifldrv_mod64_2_6_32.o",
                                         "amifldrv_mod64_3_2_11.o",
                                         "amifldrv_mod64.o"};
  for (int i = 0; i < count; ++i) EXPECT_EQ(std::string(buf + i * 64), want[i]);
  char small[70];
  std::fill(std::begin(small), std::end(small), 'x');
  // With size 65 the first slot is whole and only the first byte of the second ("r" of "rd.gz")
  // fits; byte 65 keeps its 'x'.
  ASSERT_EQ(SystemPatchFileGet(small, 65, &count), 0);
  EXPECT_STREQ(small, "zImage");
  EXPECT_EQ(small[64], 'r');
  EXPECT_EQ(small[65], 'x');  // nothing beyond the given size
  LogCapture log;
  EXPECT_EQ(SystemPatchFileGet(nullptr, 64, &count), -1);
  EXPECT_EQ(SystemPatchFileGet(buf, 0, &count), -1);
  EXPECT_TRUE(Logged(log, "parameter cannot be NULL"));
}

// Progress is bytes / (totalKiB × 1024) × 70, truncated and capped at 70. For example 999 KiB of
// 1000 gives 69.93, so 69; 1023 bytes of 1 KiB gives 0; a total of 0 or less gives 0.
TEST(StagingProgress, ScalesTheTargetSizeToSeventy) {
  struct Case {
    int64_t bytes, totalKiB;
    int progress;
  } cases[] = {
      {0, 1000, 0},           {512 * 1024, 1024, 35},  {1023, 1, 0},
      {1024, 1, 70},          {4096 * 1024, 1024, 70},  // more than announced: stays at 70
      {10 * 1024, 0, 0},      {10 * 1024, -5, 0},       // no usable extract size
      {999 * 1024, 1000, 69},
  };
  for (const Case &c : cases)
    EXPECT_EQ(StagingProgress(c.bytes, c.totalKiB), c.progress) << c.bytes << "/" << c.totalKiB;
}

TEST(FSGetFsAvailSize, ReadsTheFileSystemOfAPath) {
  hmx::test::TempDir dir;
  EXPECT_GT(FSGetFsAvailSize(dir.path().c_str()), 0u);
  // A missing path and a null path both give 0; only the null one is checked for its log line.
  EXPECT_EQ(FSGetFsAvailSize((dir.path() + "/missing").c_str()), 0u);
  LogCapture log;
  EXPECT_EQ(FSGetFsAvailSize(nullptr), 0u);
  EXPECT_TRUE(Logged(log, "fs_get_fs_avail_size("));
}

}  // namespace
