// The system partition of the disk: its device, mounting it on "/tmpRoot", the check that it can
// hold an extracted system, and the partition query. (The mount table: updater/mounts.h.)
#pragma once

#include <cstdint>

inline constexpr char kRootMountDir[] = "/tmpRoot";
inline constexpr char kRaidSystemDevice[] = "/dev/md0";
inline constexpr char kSfdiskProgram[] = "/sbin/sfdisk";
// Disk whose partitions are queried on machines without RAID support.
inline constexpr char kLegacyDisk[] = "/dev/hda";

// Partition 1 sizes (sectors) of the old system partitions that an upgrade enlarges, the sector
// after which partition 3 must start for that, and the size (KiB) assumed for them.
inline constexpr uint64_t kResizeableSectorsSmall = 273042;
inline constexpr uint64_t kResizeableSectorsLarge = 530082;
inline constexpr uint64_t kResizeablePart3MinStart = 1333331;
inline constexpr uint32_t kResizeableSizeKiB = 361431;
// Space kept free on top of the extracted system, KiB.
inline constexpr int64_t kSystemReserveKiB = 10240;

// The system device ("/dev/md0" with RAID support, else "/dev/sda1") into buf: 0, or -1 for a
// missing buffer or size 0.
int DiskSysDevicePathGet(char *buf, int cbBuf);

// Mounts dev on dir (made when missing): 0 when mounted (or it already was); otherwise the
// failing command's exit status.
int MountRootPartition(const char *dev, const char *dir);
// "umount -f" of dir; its exit status.
int UmountRootPartition(const char *dir);

// 1 when the system partition can hold extractKiB plus the reserve; 0 when not, or when its size
// cannot be found.
int CheckSystemPartitionSize(int64_t extractKiB);
// 1 when partition 1 of the legacy disk, of `sectors` sectors, is one that an upgrade enlarges.
int IsSystemPartitionResizeable(uint64_t sectors);

// Queries partition `number` of `disk` ("hda" or "/dev/hda"): its size in sectors, with the start
// sector and partition type; -1 on failure.
int64_t RCPartitionConfigs(int number, const char *disk, uint64_t *pStart, int *pType);
// The partition line parser behind RCPartitionConfigs: "DEV START END SIZE TYPE NAME...".
int64_t RCPartitionLineParse(const char *line, uint64_t *pStart, int *pType);
