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

bool Logged(const LogCapture &log, const std::string &text) {
  return std::any_of(log.Lines().begin(), log.Lines().end(),
                     [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// A machine without RAID support: the legacy disk's partitions decide.
struct LegacyCase {
  uint64_t part3Start;
  int64_t fits;  // largest extract size (KiB) that fits
};

class LegacySystemPartition : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacySystemPartition, SizeCheck) {
  hmx::test::Sandbox sb;
  sb.RootFile("/etc.defaults/zovainfo.conf", "unique=\"zova_x86_64_nas412\"\nsupportraid=\"no\"\n");
  sb.Partition("hda", 1, 63, 530082, 0x83);
  sb.Partition("hda", 3, GetParam().part3Start, 1000000, 0x83);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  const int64_t fits = GetParam().fits;
  EXPECT_EQ(CheckSystemPartitionSize(fits), 1);
  EXPECT_EQ(CheckSystemPartitionSize(fits + 1), 0);
  EXPECT_EQ(CheckSystemPartitionSize(-20000), 1);
  char line[96];
  std::snprintf(line, sizeof line, "System Partition is not sufficient. (%lld < %lld)",
                static_cast<long long>(fits + 10240), static_cast<long long>(fits + 10241));
  EXPECT_TRUE(Logged(log, line)) << line;
  // Both spellings of the disk reach the same partition.
  uint64_t start = 0;
  int type = 0;
  EXPECT_EQ(RCPartitionConfigs(1, "hda", &start, &type), 530082);
  EXPECT_EQ(RCPartitionConfigs(1, "/dev/hda", &start, &type), 530082);
  EXPECT_EQ(start, 63u);
  EXPECT_EQ(type, 0x83);
  EXPECT_EQ(RCPartitionConfigs(2, "/dev/hda", &start, &type), -1);
  EXPECT_EQ(RCPartitionConfigs(0, "/dev/hda", &start, &type), -1);
  char dev[32];
  ASSERT_EQ(DiskSysDevicePathGet(dev, sizeof dev), 0);
  EXPECT_STREQ(dev, "/dev/sda1");
}

INSTANTIATE_TEST_SUITE_P(LegacyReleases, LegacySystemPartition,
                         ::testing::Values(LegacyCase{1333332, 351191},  // resizeable: 361431
                                           LegacyCase{1333331, 254801}   // 530082 / 2
                                           ));

TEST(SystemPartition, RaidUsesMd0AndMountsItOnce) {
  hmx::test::Sandbox sb;
  sb.RootFile("/etc.defaults/zovainfo.conf",
              "unique=\"zova_x86_64_nas412\"\nsupportraid=\"YESx\"\n");
  sb.Md0Size(64);
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  // 64 MiB = 65536 KiB; the partition query is not asked (no partitions are known).
  EXPECT_EQ(CheckSystemPartitionSize(65536 - 10240), 1);
  EXPECT_EQ(CheckSystemPartitionSize(65536 - 10240 + 1), 0);
  EXPECT_FALSE(Logged(log, "RCPartitionConfigs"));

  char dev[32];
  ASSERT_EQ(DiskSysDevicePathGet(dev, sizeof dev), 0);
  ASSERT_STREQ(dev, "/dev/md0");
  char cut[6];
  ASSERT_EQ(DiskSysDevicePathGet(cut, sizeof cut), 0);
  EXPECT_STREQ(cut, "/dev/");

  ASSERT_EQ(access("/tmpRoot", F_OK), -1);
  ASSERT_EQ(MountRootPartition(dev, "/tmpRoot"), 0);
  FSInfo *info = nullptr;
  ASSERT_EQ(FSInfoGet("/tmpRoot", &info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->device, "/dev/md0");
  EXPECT_EQ(info->kind, 3);
  EXPECT_EQ(info->readOnly, 1);
  EXPECT_GT(info->totalBytes, 0u);
  FSInfoFree(info);

  EXPECT_EQ(MountRootPartition(dev, "/tmpRoot"), 0);
  EXPECT_TRUE(Logged(log, "already mounted. dev=/dev/md0, path=/tmpRoot"));

  // Another file system on top: the upper mount decides, and a mount of md0 runs again.
  ASSERT_EQ(mount("none", "/tmpRoot", "tmpfs", MS_RDONLY, "size=1m"), 0);
  ASSERT_EQ(FSInfoGet("/tmpRoot", &info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->device, "none");
  EXPECT_EQ(info->readOnly, 2);
  EXPECT_EQ(info->kind, 2);
  FSInfoFree(info);

  // Several directories at once; one that is no mount point keeps a null slot.
  SzList *dirs = QLIBCSzListAlloc(256);
  ASSERT_GE(QLIBCSzListPush(&dirs, "/no/such/mount"), 0);
  ASSERT_GE(QLIBCSzListPush(&dirs, "/volume1"), 0);
  FSInfo **array = nullptr;
  EXPECT_EQ(FSInfoGetAll(dirs, &array), 1);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[0], nullptr);
  ASSERT_NE(array[1], nullptr);
  EXPECT_STREQ(array[1]->mountDir, "/volume1");
  FSInfoArrayFree(array, 2);
  QLIBCSzListFree(dirs);

  EXPECT_EQ(UmountRootPartition("/tmpRoot"), 0);
  EXPECT_EQ(UmountRootPartition("/tmpRoot"), 0);
  ASSERT_EQ(FSInfoGet("/tmpRoot", &info), 0);
  EXPECT_EQ(info, nullptr);
  // Not mounted any more: a second unmount fails harmlessly.
  EXPECT_NE(UmountRootPartition("/tmpRoot"), 0);
}

TEST(SystemPartition, FailedMountReportsTheStatus) {
  hmx::test::Sandbox sb;
  sb.RootFile("/etc.defaults/zovainfo.conf", "unique=\"zova_x86_64_nas412\"\nsupportraid=\"no\"\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  LogCapture log;
  EXPECT_NE(MountRootPartition("/dev/no-such-disk", "/tmpRoot"), 0);
  EXPECT_TRUE(Logged(log, "mount root partition failed. devPath=/dev/no-such-disk, path=/tmpRoot"));
  // No RAID and no partition table: the size cannot be found.
  EXPECT_EQ(CheckSystemPartitionSize(1), 0);
  EXPECT_TRUE(Logged(log, "RCPartitionConfigs(/dev/hda1) failed"));
}

}  // namespace
