// The mount table and the volumes: the mounted file systems of "/proc/mounts", their kinds and
// free space, and the volume paths of the appliance. One walk of the mount table serves them all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlibc/szlist.h"

inline constexpr char kMountTable[] = "/proc/mounts";

// One mounted file system.
struct FSInfo {
  char mountDir[256];
  char device[256];
  int readOnly;  // 2 mounted read-only, 1 read-write
  uint64_t totalBytes;
  uint64_t availBytes;  // available to unprivileged users
  int kind;             // see FSKindFromStat
};

// File-system kind from the type name and the statistics' magic number; -1 for one not known.
int FSKindFromStat(const char *fsType, uint64_t magic);
// One record per listed mount directory found in the mount table (slots of directories not
// found stay null). The count of records, or -1. Free with FSInfoArrayFree.
int FSInfoGetAll(const SzList *dirs, FSInfo ***pArray);
void FSInfoArrayFree(FSInfo **array, int slots);
// The record of one mount directory: the result of FSInfoGetAll for it; *pInfo stays null when it
// is not a mount point. Free with FSInfoFree.
int FSInfoGet(const char *dir, FSInfo **pInfo);
void FSInfoFree(FSInfo *info);

// Appends the mount directories of the mount table to *pList: prefix (or null) and flags (1
// read-write, 2 read-only, 0 any). 0, or -1.
int FSPathEnum(const char *prefix, int flags, SzList **pList);
// Bytes available to unprivileged users on the file system holding path; 0 when unknown.
uint64_t FSGetFsAvailSize(const char *path);

// Volume kinds of VolumePathParse.
enum VolumeKind : int {
  kVolumeInternal = 1,
  kVolumeX = 2,
  kVolumeUSB = 4,
  kVolumeSATA = 8,
};
// 1 with *pNumber and *pKind when path is a volume path, 0 when not, -1 for a missing argument.
int VolumePathParse(const char *path, int *pNumber, int *pKind);
