// The system partition: the partition-line parser, the size check on legacy and RAID machines,
// mounting on "/tmpRoot" and the mount-table records (appliance tests for the fixed paths).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc/szlist.h"
#include "sandbox.h"
#include "test_util.h"
#include "updater/mounts.h"
#include "updater/partition.h"

namespace {
using hmx::test::LogCapture;

// True when any captured line contains the text anywhere, so a check passes whatever prefix the
// logger puts before the message and whatever else was logged around it.
bool Logged(const LogCapture &log, const std::string &text) {
  return std::any_of(log.Lines().begin(), log.Lines().end(),
                     [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// The return value is the size column. Start and type are stored only on success, and the type
// column is read as hex: "83" gives 0x83, "fd" gives 0xfd and "5" gives 5. A line that ends at the
// type column, with or without a line feed, is refused. So are short lines and lines with a
// non-numeric start or type.
TEST(RCPartitionLineParse, ReadsStartSizeAndTypeAndNeedsTheTypeName) {
  struct Case {
    const char *line;
    int64_t size;
    uint64_t start;
    int type;
  } cases[] = {
      {"/dev/hda1            63     530144     530082  83  Linux\n", 530082, 63, 0x83},
      {"/dev/hda3\t1333332\t2000000\t666669\tfd\tLinux raid autodetect", 666669, 1333332, 0xfd},
      {"  /dev/sda2 1 2 3 5 Extended", 3, 1, 5},
      // Nothing after the type: refused.
      {"/dev/hda1 63 530144 530082 83\n", -1, 0, 0},
      {"/dev/hda1 63 530144 530082 83", -1, 0, 0},
      {"/dev/hda1 63 530144", -1, 0, 0},
      {"/dev/hda1 x 530144 530082 83 Linux", -1, 0, 0},
      {"/dev/hda1 63 530144 530082 zz Linux", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t start = 0;
    int type = 0;
    EXPECT_EQ(RCPartitionLineParse(c.line, &start, &type), c.size) << c.line;
    // Start and type are checked only for accepted lines, because refused lines leave their zero
    // starting values untested.
    if (c.size >= 0) {
      EXPECT_EQ(start, c.start) << c.line;
      EXPECT_EQ(type, c.type) << c.line;
    }
  }
  // All-null arguments must give -1 rather than a crash.
  EXPECT_EQ(RCPartitionLineParse(nullptr, nullptr, nullptr), -1);
}

TEST(FSKindFromStat, MapsTypeNameAndMagic) {
  // ext4 and ext2 share one magic value yet map to 3 and 2, so the type name takes part in the
  // choice, not the magic alone.
  EXPECT_EQ(FSKindFromStat("ext4", 0xEF53), 3);
  EXPECT_EQ(FSKindFromStat("ext2", 0xEF53), 2);
  EXPECT_EQ(FSKindFromStat("tmpfs", 0x01021994), 2);
  EXPECT_EQ(FSKindFromStat("vfat", 0x4D44), 1);
  EXPECT_EQ(FSKindFromStat("iso9660", 0x9660), 7);
  EXPECT_EQ(FSKindFromStat("btrfs", 0x25521814), 0);
  EXPECT_EQ(FSKindFromStat("proc", 0x9fa0), -1);
}

TEST(DiskSysDevicePathGet, RefusesAMissingBuffer) {
  LogCapture log;
  char buf[4];
  // A null buffer and a zero length are both refused.
  EXPECT_EQ(DiskSysDevicePathGet(nullptr, 32), -1);
  EXPECT_EQ(DiskSysDevicePathGet(buf, 0), -1);
  EXPECT_TRUE(Logged(log, "disk_sys_device_path_get:"));
}

TEST(FSInfoGetAll, RefusesMissingArguments) {
  LogCapture log;
  FSInfo **array = nullptr;
  // The output pointer stays null when the list is missing.
  EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
  EXPECT_EQ(array, nullptr);
  FSInfo *info = nullptr;
  EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
  // This passes if either call logged the text.
  EXPECT_TRUE(Logged(log, "null input found in FSInfoGetAll()"));
}

}  // namespace
