// The system partition: device path, mounting on "/tmpRoot", size check, partition query and
// the mount-table records.
#include "updater/partition.h"
#include "updater/mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hmx/log.h"
#include "hmx/process.h"
#include "hmx/szowner.h"
#include "partition_dev.h"
#include "qlibc/error.h"
#include "qlibc/info.h"

namespace {

constexpr const char kSrc[] = "updater";

// Copies src into a fixed buffer, cut at its size.
void CopyCut(char *dst, size_t cb, const char *src) {
  if (cb == 0) return;
  std::snprintf(dst, cb, "%s", src);
}

// The first line of "/sbin/sfdisk -l -uS -N<n> /dev/<disk>", run without a shell with its error
// output dropped, cut to cbLine - 1 bytes. False when it could not run or printed nothing.
bool SfdiskFirstLine(int number, const char *disk, char *line, size_t cbLine) {
  // sfdisk gets only this PATH as its environment.
  static const char *const kEnv[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  hmx::RunOptions options;
  options.envp = kEnv;
  std::string out;
  const hmx::RunResult result = hmx::RunCapture(
      {kSfdiskProgram, "-l", "-uS", "-N" + std::to_string(number), std::string("/dev/") + disk},
      out, options);
  // A cbLine of 0 leaves no room even for the NUL, so it fails.
  if (!result.started || out.empty() || cbLine == 0) return false;
  size_t eol = out.find('\n');
  // The newline is kept when it fits. With cbLine 256 and a 300-byte first line, 255 bytes are
  // copied and the NUL goes at index 255.
  size_t n = std::min(eol == std::string::npos ? out.size() : eol + 1, cbLine - 1);
  std::memcpy(line, out.data(), n);
  line[n] = '\0';
  return true;
}

bool ParseDecimal(std::string_view field, uint64_t *out) {
  if (field.empty()) return false;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    // The check stops before v * 10 + 9 could go past UINT64_MAX, so the value never wraps.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool ParseHex(std::string_view field, int *out) {
  // At most seven hex digits keeps the value at or below 0xFFFFFFF, which fits an int.
  if (field.empty() || field.size() > 7) return false;
  int v = 0;
  for (char c : field) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int DiskSysDevicePathGet(char *buf, int cbBuf) {
  int raid = QLIBCConfSupportRaid();
  if (buf == nullptr || cbBuf <= 0) {
    QLIBILog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
             "disk_sys_device_path_get", __LINE__);
    return -1;
  }
  // With RAID support the fixed RAID device is copied; otherwise the result is "/dev/sda1", cut to
  // cbBuf.
  if (raid == 1)
    CopyCut(buf, static_cast<size_t>(cbBuf), kRaidSystemDevice);
  else
    std::snprintf(buf, static_cast<size_t>(cbBuf), "%s/%sa1", "/dev", "sd");
  return 0;
}

int MountRootPartition(const char *dev, const char *dir) {
  if (dev == nullptr || dir == nullptr) return -1;
  // mkdir -p also succeeds when the directory already exists, so only a real failure stops here.
  int ret = updt::RunMkdirP(dir);
  if (ret != 0) {
    QLIBI_LOG("%s:%d fail to make directory :%s", dir);
    return ret;
  }
  FSInfo *info = nullptr;
  // Mounting is skipped only when dir is already a mount of exactly dev, compared as strings; a
  // different device there is mounted over.
  if (FSInfoGet(dir, &info) > 0 && info != nullptr && std::strcmp(info->device, dev) == 0) {
    QLIBI_LOG("%s:%d already mounted. dev=%s, path=%s", dev, dir);
    FSInfoFree(info);
    return 0;
  }
  // On the not-found path info is null, and freeing null does nothing.
  FSInfoFree(info);
  ret = updt::RunMount(dev, dir);
  if (ret != 0) {
    QLIBI_LOG("%s:%d mount root partition failed. devPath=%s, path=%s", dev, dir);
    return ret;
  }
  return 0;
}

int UmountRootPartition(const char *dir) {
  if (dir == nullptr) return -1;
  // The forced unmount's exit status is returned as is.
  return updt::RunUmountForce(dir);
}

// Reads five blank-separated fields: field 1 is the start and field 3 the size, both decimal, and
// field 4 is the hex type; fields 0 and 2 are only skipped.
int64_t RCPartitionLineParse(const char *line, uint64_t *pStart, int *pType) {
  if (line == nullptr) return -1;
  std::string_view rest(line);
  std::string_view fields[5];
  for (int i = 0; i < 5; ++i) {
    size_t b = 0;
    while (b < rest.size() && IsBlank(rest[b])) ++b;
    rest.remove_prefix(b);
    size_t e = 0;
    while (e < rest.size() && !IsBlank(rest[e]) && rest[e] != '\n') ++e;
    // A line with fewer than five fields fails, e.g. one that ends right after the size.
    if (e == 0) return -1;
    fields[i] = rest.substr(0, e);
    rest.remove_prefix(e);
  }
  // The type must be followed by a blank: its name comes after it.
  if (rest.empty() || !IsBlank(rest.front())) return -1;
  uint64_t start = 0, size = 0;
  int type = 0;
  // "/dev/hda1 2048 8390655 8388608 83 Linux" gives start 2048, size 8388608 and type 0x83.
  // Keeping the size within INT64_MAX stops the signed return from turning negative and passing
  // for an error.
  if (!ParseDecimal(fields[1], &start) || !ParseDecimal(fields[3], &size) ||
      !ParseHex(fields[4], &type) || size > static_cast<uint64_t>(INT64_MAX))
    return -1;
  if (pStart != nullptr) *pStart = start;
  if (pType != nullptr) *pType = type;
  return static_cast<int64_t>(size);
}

int64_t RCPartitionConfigs(int number, const char *disk, uint64_t *pStart, int *pType) {
  if (number <= 0 || disk == nullptr) return -1;
  std::string_view name(disk);
  // Accepts both "hda" and "/dev/hda"; the name is cut at 63 characters.
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  char diskName[64];
  std::snprintf(diskName, sizeof diskName, "%.*s", static_cast<int>(name.size()), name.data());
  char line[256];
  if (!SfdiskFirstLine(number, diskName, line, sizeof line)) return -1;
  return RCPartitionLineParse(line, pStart, pType);
}

int IsSystemPartitionResizeable(uint64_t sectors) {
  uint64_t start = 0;
  int type = 0;
  // Any read failure, and a start not past the fixed limit, both answer 0. Only then must the
  // sector count equal one of the two fixed sizes.
  if (RCPartitionConfigs(3, kLegacyDisk, &start, &type) < 0) {
    QLIBI_LOG("%s:%d RCPartitionConfigs(/dev/hda3) failed");
    return 0;
  }
  if (start <= kResizeablePart3MinStart) {
    QLIBI_LOG("%s:%d System Partition is not resizeable. (%llu)",
              static_cast<unsigned long long>(start));
    return 0;
  }
  return (sectors == kResizeableSectorsSmall || sectors == kResizeableSectorsLarge) ? 1 : 0;
}

int CheckSystemPartitionSize(int64_t extractKiB) {
  uint32_t sizeKiB = 0;
  // With RAID the size comes from the block device in bytes. Otherwise it comes from partition 1's
  // sector count, halved into KiB because sfdisk ran with -uS: 1048576 sectors give 524288 KiB.
  if (QLIBCConfSupportRaid() == 1) {
    uint64_t bytes = 0;
    int ret = updt::BlockDeviceSize(kRaidSystemDevice, &bytes);
    if (ret == -1) {
      QLIBI_LOG("%s:%d Failed to open [%s]", kRaidSystemDevice);
      return 0;
    }
    if (ret != 0) {
      QLIBI_LOG("%s:%d Failed to ioctl get size [BLKGETSIZE64]");
      return 0;
    }
    sizeKiB = static_cast<uint32_t>(bytes / 1024);
  } else {
    uint64_t start = 0;
    int type = 0;
    int64_t sectors = RCPartitionConfigs(1, kLegacyDisk, &start, &type);
    if (sectors < 0) {
      QLIBI_LOG("%s:%d RCPartitionConfigs(/dev/hda1) failed");
      return 0;
    }
    // A resizeable partition is credited with a fixed size instead of its current one.
    if (IsSystemPartitionResizeable(static_cast<uint64_t>(sectors)))
      sizeKiB = kResizeableSizeKiB;
    else
      sizeKiB = static_cast<uint32_t>(static_cast<uint64_t>(sectors) / 2);
  }
  // Saturate rather than wrap for absurd sizes read from the patch.
  int64_t required =
      extractKiB > INT64_MAX - kSystemReserveKiB ? INT64_MAX : extractKiB + kSystemReserveKiB;
  // 1 when the extracted size plus the reserve fits. Every failure to learn the size answers 0,
  // the same as a shortage.
  if (required <= static_cast<int64_t>(sizeKiB)) return 1;
  QLIBI_LOG("%s:%d System Partition is not sufficient. (%lu < %lld)",
            static_cast<unsigned long>(sizeKiB), static_cast<long long>(required));
  return 0;
}
