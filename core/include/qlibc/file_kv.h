/* key=value configuration files. The writers refuse (ERR_INVALID_ARGUMENT, file unchanged) a key
 * or value that holds a line feed: it would write a line of its own. */
#ifndef QLIBC_FILE_KV_H
#define QLIBC_FILE_KV_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_KV_LAST 0x1 /* QLIBCFileGetKeyValue: take the last matching line */

int QLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int cbBuf, int flags);
int QLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
int QLIBCFileRemoveKey(const char *path, const char *key);
int QLIBCFileSetKeys(const char *path, SzHash **pSet, SzHash **pDelete, const char *format);
int QLIBCFileGetKeys(const char *path, const SzList *wanted, SzHash **pHash,
                     const char *delimiters);
int QLIBCFileGetPair(const char *path, SzHash **pHash);
int QLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int ifAbsent);

#ifdef __cplusplus
}
#endif

#endif
