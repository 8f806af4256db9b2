// The mount table and the volumes (see updater/mounts.h).
#include "updater/mounts.h"

#include <mntent.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "hmx/log.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"

namespace {

constexpr const char kSrc[] = "updater";

// Deleter so the unique_ptr closes the table with endmntent on every return from ForEachMount,
// including a break out of the loop.
struct MountTableCloser {
  void operator()(FILE *f) const { endmntent(f); }
};

// Calls visit(entry) for every entry of the mount table but the layers of a union mount ("aufs"),
// in order, until it returns false. False (errno set) when the table cannot be opened.
template <typename Visit>
bool ForEachMount(Visit visit) {
  std::unique_ptr<FILE, MountTableCloser> table(setmntent(kMountTable, "r"));
  if (!table) return false;
  mntent entry;
  // getmntent_r writes each entry's strings into buf, so the fields of entry point into it and
  // hold only until the next call; visit must copy whatever it keeps.
  char buf[4096];
  while (getmntent_r(table.get(), &entry, buf, sizeof buf) != nullptr) {
    if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
    if (!visit(entry)) break;
  }
  return true;
}

// Copies src into a fixed buffer, cut at its size.
void CopyCut(char *dst, size_t cb, const char *src) {
  // snprintf with size 0 would write nothing, so returning early only skips the call; otherwise
  // the copy always ends in a NUL, e.g. a 20-character path put into an 8-byte field keeps its
  // first 7 characters.
  if (cb == 0) return;
  std::snprintf(dst, cb, "%s", src);
}

// Whether the digits at the start of s run to its end or a "/" (at least one digit).
bool DigitsToEndOrSlash(std::string_view s, int *pNumber) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // For example, "12/data" and "12" both give 12 and true, while "12a" or "/x" give false and
  // leave *pNumber untouched.
  if (n == 0 || (n < s.size() && s[n] != '/')) return false;
  *pNumber = std::atoi(std::string(s.substr(0, n)).c_str());
  return true;
}

}  // namespace

// The type name "ext4" is checked first and gives 3 whatever the magic is. Otherwise the statfs
// magic decides, several magics share one code, and an unknown magic gives -1, which makes
// FSInfoGetAll drop the mount.
int FSKindFromStat(const char *fsType, uint64_t magic) {
  if (fsType != nullptr && std::strcmp(fsType, "ext4") == 0) return 3;
  switch (magic) {
    case 0xEF53:
    case 0x6969:
    case 0x01021994:
      return 2;
    case 0x4D44:
      return 1;
    case 0x5346544E:
    case 0x65735546:
      return 4;
    case 0xFF534D42:
      return 5;
    case 0x482B:
      return 6;
    case 0x9660:
      return 7;
    case 0x15013346:
      return 8;
    case 0x25521814:
      return 0;
    default:
      return -1;
  }
}

void FSInfoFree(FSInfo *info) { std::free(info); }

// slots must be the length FSInfoGetAll was given. Null slots are fine, because free ignores null.
void FSInfoArrayFree(FSInfo **array, int slots) {
  if (array == nullptr) return;
  for (int i = 0; i < slots; ++i) std::free(array[i]);
  std::free(array);
}

int FSInfoGetAll(const SzList *dirs, FSInfo ***pArray) {
  if (dirs == nullptr || pArray == nullptr) {
    QLIBI_LOG("%s:%d null input found in FSInfoGetAll()");
    if (pArray != nullptr) *pArray = nullptr;
    return -1;
  }
  *pArray = nullptr;
  // Slot i belongs to entry i of dirs, so there is one slot per requested directory whether it is
  // mounted or not. Asking calloc for at least one slot keeps an empty list from getting a null
  // array back and being taken for out of memory.
  const int slots = static_cast<int>(dirs->count);
  auto **array = static_cast<FSInfo **>(std::calloc(slots > 0 ? slots : 1, sizeof(FSInfo *)));
  if (array == nullptr) {
    QLIBI_LOG("%s:%d Failed to calloc for FS_INFO pointer array");
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  bool outOfMemory = false;
  const bool walked = ForEachMount([&](const mntent &entry) {
    // Each mount entry is searched against dirs in a straight scan; if a directory appears twice
    // in dirs, only its first index is filled.
    int slot = -1;
    for (int i = 0; i < slots; ++i) {
      const char *dir = QLIBCSzListGet(dirs, i);
      if (dir != nullptr && std::strcmp(dir, entry.mnt_dir) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) return true;
    auto *info = static_cast<FSInfo *>(std::calloc(1, sizeof(FSInfo)));
    if (info == nullptr) {
      QLIBI_LOG("%s:%d Failed to calloc for %s", entry.mnt_dir);
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      outOfMemory = true;
      return false;
    }
    CopyCut(info->mountDir, sizeof info->mountDir, entry.mnt_dir);
    CopyCut(info->device, sizeof info->device, entry.mnt_fsname);
    // 2 when the options begin with "ro", 1 otherwise.
    info->readOnly = std::strncmp(entry.mnt_opts, "ro", 2) == 0 ? 2 : 1;
    struct statfs st {};
    // A mount that statfs cannot read is dropped and the walk goes on; any earlier info already in
    // that slot is kept.
    if (statfs(entry.mnt_dir, &st) != 0) {
      QLIBI_LOG("%s:%d Failed to statfs %s", entry.mnt_dir);
      std::free(info);
      return true;
    }
    // Block size times block count, widened to 64 bits first: 4096-byte blocks with 1000 available
    // blocks give 4096000 bytes.
    info->totalBytes = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
    info->availBytes = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
    info->kind = FSKindFromStat(entry.mnt_type, static_cast<uint64_t>(st.f_type));
    if (info->kind < 0) {
      std::free(info);
      return true;
    }
    // A later entry for the same directory is the mount on top: it replaces the earlier one.
    std::free(array[slot]);
    array[slot] = info;
    return true;
  });
  // On either failure, every info found so far is freed with the array, and *pArray stays null.
  if (!walked || outOfMemory) {
    if (!walked) QLIBI_LOG("%s:%d Failed to open /proc/mounts, errno=%m");
    FSInfoArrayFree(array, slots);
    return -1;
  }
  // Only filled slots are counted, so the result can be below dirs->count; 0 means none of the
  // directories is a mount with a known kind.
  int count = 0;
  for (int i = 0; i < slots; ++i)
    if (array[i] != nullptr) ++count;
  *pArray = array;
  return count;
}

int FSInfoGet(const char *dir, FSInfo **pInfo) {
  if (dir == nullptr || pInfo == nullptr) {
    QLIBI_LOG("%s:%d bad parameter");
    return -1;
  }
  *pInfo = nullptr;
  hmx::SzListOwner list(512);
  if (!list || QLIBCSzListPush(list.addr(), dir) < 0) return -1;
  FSInfo **array = nullptr;
  int ret = FSInfoGetAll(list.get(), &array);
  // The array is null only on failure (ret -1). On success slot 0 is moved out and nulled before
  // the free, so the info handed to the caller survives; ret is 1 when found and 0 with *pInfo
  // null when not.
  if (array == nullptr) {
    QLIBI_LOG("%s:%d FSInfoGetAll(): rgpFSInfo is NULL");
  } else {
    *pInfo = array[0];
    array[0] = nullptr;
    FSInfoArrayFree(array, 1);
  }
  return ret;
}

int VolumePathParse(const char *path, int *pNumber, int *pKind) {
  if (path == nullptr || pNumber == nullptr || pKind == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  std::string_view p(path);
  int number = 0, kind = 0;
  // The longer prefixes are tried before "/volume", which begins each of them. For example,
  // "/volume2/share" gives internal volume 2, while "/volumeX" alone gives kind 0.
  if (p.starts_with("/volumeX")) {
    if (DigitsToEndOrSlash(p.substr(8), &number)) kind = kVolumeX;
  } else if (p.starts_with("/volumeUSB")) {
    // The USB and SATA forms take atoi of whatever follows the prefix, so "/volumeUSB" with no
    // digits gives number 0 with the kind still set.
    number = std::atoi(path + 10);
    kind = kVolumeUSB;
  } else if (p.starts_with("/volumeSATA")) {
    number = std::atoi(path + 11);
    kind = kVolumeSATA;
  } else if (p.starts_with("/volume")) {
    if (DigitsToEndOrSlash(p.substr(7), &number)) kind = kVolumeInternal;
  }
  // Unsupported paths return 0 and leave both outputs untouched.
  if (kind == 0) {
    QLIBILog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", kSrc, __LINE__, path);
    return 0;
  }
  *pNumber = number;
  *pKind = kind;
  return 1;
}

uint64_t FSGetFsAvailSize(const char *path) {
  if (path == nullptr) {
    QLIBILog(LOG_ERR, "%s(%d)bad parameter", "fs_get_fs_avail_size", __LINE__);
    return 0;
  }
  struct statfs st {};
  // A statfs failure also returns 0, the same as a file system with no blocks left for
  // unprivileged users.
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}

int FSPathEnum(const char *prefix, int flags, SzList **pList) {
  // *pList must already point to a list; matching directories are appended after whatever it
  // holds.
  if (pList == nullptr || *pList == nullptr) {
    QLIBILog(LOG_DEBUG, "%s:%d bad parameter", kSrc, __LINE__);
    return -1;
  }
  bool pushed = true;
  const bool walked = ForEachMount([&](const mntent &entry) {
    // The match is on the start of the mount directory only, so a prefix of "/volume1" also
    // matches "/volume10".
    if (prefix != nullptr && std::strncmp(entry.mnt_dir, prefix, std::strlen(prefix)) != 0)
      return true;
    // Bit 1 keeps read-write mounts and bit 2 read-only ones, judged by the first option; 0 keeps
    // all mounts. For example, flags 2 with options "rw,noatime" skips the entry.
    if (flags != 0) {
      bool rw = std::strncmp(entry.mnt_opts, "rw", 2) == 0;
      bool ro = std::strncmp(entry.mnt_opts, "ro", 2) == 0;
      if (!((rw && (flags & 1)) || (ro && (flags & 2)))) return true;
    }
    // A failed push stops the walk and makes the result -1; entries pushed before it stay in the
    // list.
    pushed = QLIBCSzListPush(pList, entry.mnt_dir) >= 0;
    return pushed;
  });
  if (!walked) {
    QLIBILog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", kSrc, __LINE__);
    return -1;
  }
  if (!pushed) return -1;
  return 0;
}
