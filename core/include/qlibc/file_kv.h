/* key=value configuration files. The writers refuse (ERR_INVALID_ARGUMENT, file unchanged) a key
 * or value that holds a line feed: it would write a line of its own.
 *
 * A value is the text after the first "=" of the first line (QLIBC_KV_LAST: the last) whose key
 * part, trimmed of blanks and one pair of double quotes, is the key; comment lines ("#", ";")
 * never count. Writers replace the file whole through a temporary file (see the file writers of
 * the project): a failure leaves it as it was.
 *
 * Conventions (results; the error state is set whenever -1 is returned):
 *   - QLIBCFileGetKeyValue: the value's length + 1 with the value copied into buf (a null buf
 *     asks for the length only); 0 when the key is absent (ERR_NOT_FOUND); -1 on failure
 *     (ERR_BUFFER_TOO_SMALL when it does not fit in cbBuf bytes, ERR_OPEN_FAILED, ...).
 *   - QLIBCFileSetKeyValue: 1 (the key's first line replaced and its other lines dropped, or the
 *     line appended, or a missing file created with it), -1 on failure.
 *   - QLIBCFileRemoveKey: the number of lines removed, 0 when none held the key (ERR_NOT_FOUND),
 *     -1 on failure (a file that cannot be opened sets no code of its own: errno says why).
 *   - QLIBCFileSetKeys: sets the keys of *pSet and removes those of *pDelete in one rewrite; the
 *     keys handled are taken out of the hashes, which stay the caller's. The number of lines
 *     written or removed, or -1.
 *   - QLIBCFileGetKeys and QLIBCFileGetPair add pairs to the caller's hash (allocated when
 *     *pHash is null; the caller frees it with QLIBCSzHashFree): its key count, or -1.
 *   - QLIBCFileCheckKeyValue: 1 when the value equals `expected` ignoring case, 0 when it does not
 *     or cannot be read, `ifAbsent` when the key is absent. */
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
