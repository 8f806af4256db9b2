/* The record database: Berkeley DB 1.85 B-tree files (dbopen) holding records by key, walked
 * with a cursor, with a few metadata records (keys beginning with "#") that a walk can skip.
 *
 * Values are stored encoded (a keyed, length-keeping byte substitution) and decoded when read;
 * keys are stored as given.
 *
 * Output buffers of QLIBCBdbGet and QLIBCBdbCursorGet are heap buffers that the call grows with
 * realloc as needed: pass the address of the buffer pointer (null for none) and the address of
 * its size (0 for none). On success the size becomes the length of the data copied, and the
 * buffer holds one more byte, a zero, after it. The caller frees the buffers with free().
 *
 * Conventions: 0 on success and -1 on failure with the error state set (the code as each
 * operation says); a handle from QLIBCBdbOpen is closed and freed with QLIBCBdbClose, whatever
 * happened; the output buffers are the caller's (grown with realloc, freed with free()). */
#ifndef QLIBC_DB_H
#define QLIBC_DB_H

#include <stddef.h>
#include <stdint.h>

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QLIBCBdb QLIBCBdb;

/* Cursor modes of QLIBCBdbCursorSetType. */
#define QLIBC_BDB_CURSOR_KEY 1   /* position at the key given in the key buffer */
#define QLIBC_BDB_CURSOR_FIRST 2 /* first record */
#define QLIBC_BDB_CURSOR_LAST 3  /* last record */
#define QLIBC_BDB_CURSOR_NEXT 4  /* next record: the mode of a newly opened handle */
#define QLIBC_BDB_CURSOR_PREV 5  /* previous record */

/* Metadata keys. */
#define QLIBC_BDB_KEY_SYNC_TIME "#ZOVA@SYNC@TIME"         /* stored without its zero byte */
#define QLIBC_BDB_KEY_FILE_SYNC_TIME "#ZOVA@SYNC@TIME@%s" /* stored with its zero byte */
#define QLIBC_BDB_KEY_DEPRECATED "#ZOVA@DEPRECATED"       /* stored with its zero byte */

/* Opens (with O_CREAT in flags: creates) a B-tree file; fDup 1 allows duplicate keys. Null on
 * failure: ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY, ERR_DB_ACCESS, ERR_DB_MISSING, ERR_NO_SPACE,
 * ERR_DB_FORMAT (a file that is no database is removed) or ERR_OPEN_FAILED. */
QLIBCBdb *QLIBCBdbOpen(const char *szPath, int flags, int fDup);
/* Closes the file and frees the handle: 0 (also when closing failed; the error is then set),
 * -1 for a null handle. */
int QLIBCBdbClose(QLIBCBdb *pDb);

/* The decoded value of the key: 0, or -1 (ERR_NOT_FOUND when the key is absent). */
int QLIBCBdbGet(QLIBCBdb *pDb, const void *pKey, size_t cbKey, void **ppValue, size_t *pcbValue);
/* Stores the value under the key (a metadata key replaces its record): 0 or -1. */
int QLIBCBdbSet(QLIBCBdb *pDb, const void *pKey, size_t cbKey, const void *pValue, size_t cbValue);
/* Removes the key's records: 0, or -1 (ERR_NOT_FOUND when the key is absent). */
int QLIBCBdbDelete(QLIBCBdb *pDb, const void *pKey, size_t cbKey);

/* Sets the cursor mode (1 to 5): 0, or -1 with ERR_INVALID_ARGUMENT. */
int QLIBCBdbCursorSetType(QLIBCBdb *pDb, int mode);
/* Reads the record the cursor mode selects (in mode 1 the key buffer holds the position) into
 * the key buffer (as stored) and the value buffer (decoded). With fSkipMeta 1, metadata records
 * are passed over. The mode is not advanced: after reading the first (last) record, set mode 4
 * (5). 0, or -1 (ERR_NO_MORE_RECORDS at the end). */
int QLIBCBdbCursorGet(QLIBCBdb *pDb, int fSkipMeta, void **ppKey, size_t *pcbKey, void **ppValue,
                      size_t *pcbValue);

/* The time stamp of the last synchronisation of the whole database. */
int QLIBCBdbConfSyncTimeSet(QLIBCBdb *pDb, uint32_t syncTime);
int QLIBCBdbConfSyncTimeGet(QLIBCBdb *pDb, uint32_t *pSyncTime);
/* Records the modification time of a file (path shorter than 240 characters). */
int QLIBCBdbFileSyncTimeSet(QLIBCBdb *pDb, const char *szFileName);
/* 1 when the stored synchronisation time differs from syncTime (or none is stored), 0 when it
 * is equal, -1 on failure. */
int QLIBCBdbIsNeedToRebuild(QLIBCBdb *pDb, uint32_t syncTime);
/* The "deprecated" mark: set it (0 or -1) / read it (the stored flag, or -1). */
int QLIBCBdbDeprecatedSet(QLIBCBdb *pDb, int32_t flag);
int QLIBCBdbDeprecatedGet(QLIBCBdb *pDb);

/* Stores a whole string list as one record: key = the name upper-cased with its zero byte
 * (preceded by "#" when fMetaKey is 1), value = the packed list (QLIBCListDBUnpack reads it
 * back). 0 or -1. */
int QLIBCListDBSet(QLIBCBdb *pDb, const char *szName, const SzList *pList, int fMetaKey);

#ifdef __cplusplus
}
#endif

#endif
