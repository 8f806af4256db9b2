/* File helpers: existence, touch, temporary files, directory listing, and the extended status
 * and time-stamp calls of the storage kernel.
 *
 * Conventions: the results each operation lists; -1 and null come with the error state set,
 * except for the plain system-call wrappers (QLIBCFileRemove, QLIBCFileRename, QLIBCFileUnlink),
 * which return the call's result with errno, and the predicates (1/true or 0/false). A stream from
 * QLIBCFileTempfileOpen is the caller's to fclose (and its file to remove or rename). */
#ifndef QLIBC_FILE_UTIL_H
#define QLIBC_FILE_UTIL_H

#include <stdbool.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include "qlibc/file_line.h"
#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when the absolute path (not "/" itself) is an existing directory. */
bool QLIBCFileCheckDir(const char *path);
/* 1 when the path exists and is a regular file (links followed), else 0. */
int QLIBCFileExist(const char *path);
/* 0 when a regular file exists (left alone) or was created empty; -1 on failure. */
int QLIBCFileTouch(const char *path);
/* mkstemp on the template (ending in "XXXXXX", changed in place) and a write stream on it. */
FILE *QLIBCFileTempfileOpen(char *tmpl);
int QLIBCFileRemove(const char *path);
int QLIBCFileRename(const char *from, const char *to);
int QLIBCFileUnlink(const char *path);

/* Pushes the names of the directory's entries (QLIBC_ENUM_DIR directories, QLIBC_ENUM_FILE
 * regular files, both when neither is given) matching the pattern under the line flags onto the
 * list. The list's count, or -1. */
int QLIBCFileEnumDir(const char *dir, const char *pattern, SzList **pList, int flags);

/* Extended status: the usual status with the file's creation time. */
#define ZOVAST_BASIC 0x1              /* basic status only */
#define ZOVAST_CREATE_TIME 0x8        /* the creation time is wanted */
#define ZOVAST_IS_CASELESS (1u << 28) /* look the path up case-insensitively */

typedef struct ZOVASTAT {
  struct stat st;
  struct timespec createTime;
} ZOVASTAT;

/* Each returns 0, or -1 with ERR_INVALID_ARGUMENT, ERR_NOT_PERMITTED (EACCES, EPERM, or a
 * kernel without the storage calls) or ERR_READ_FAILED. */
int QLIBCFileStat(const char *path, unsigned int flags, ZOVASTAT *st); /* links followed */
int QLIBCFileStatCaseless(const char *path, unsigned int flags, ZOVASTAT *st);
int QLIBCFileLStat(const char *path, unsigned int flags, ZOVASTAT *st); /* links not followed */
int QLIBCFileLStatCaseless(const char *path, unsigned int flags, ZOVASTAT *st);
int QLIBCFileFStat(int fd, unsigned int flags, ZOVASTAT *st);
int QLIBCFileGetCreateTime(const char *path, struct timespec *createTime);

#define QLIBC_UTIME_ACCESS_MODIFY 0x1 /* access and modification times (times[0], times[1]) */
#define QLIBC_UTIME_CREATE 0x2        /* creation time (times[2]) */
#define QLIBC_UTIME_NOFOLLOW 0x1000   /* change a symbolic link itself */
#define QLIBC_UTIME_LOG 0x2000        /* log failures */

/* Sets time stamps of the path; times holds access, modification and creation time (null with
 * QLIBC_UTIME_ACCESS_MODIFY alone: now). 0, or -1 with ERR_NOT_PERMITTED or
 * ERR_SYSCALL_FAILED. */
int QLIBCFileUTime(const char *path, int flags, const struct timespec *times);

#ifdef __cplusplus
}
#endif

#endif
