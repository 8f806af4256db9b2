/* [section] configuration files: a header line "[name]" followed by key=value lines. Sections
 * are read into a string hash and written from one, keys in the hash's slot order. The writers
 * refuse (ERR_INVALID_ARGUMENT, file unchanged) a section name, key or value that holds a line
 * feed: it would write a line of its own. */
#ifndef QLIBC_FILE_SECTION_H
#define QLIBC_FILE_SECTION_H

#include <stdio.h>

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_SECTION_WRITE 0x1 /* QLIBCFileModifySection: write the hash as the new section */

/* Adds the keys of the first section of that name to the caller's hash: the hash's key count
 * (0 when the section is missing or empty and the hash was empty), -1 on failure. */
int QLIBCFileGetSection(const char *path, const char *section, SzHash **pHash);
/* One value of a section into the buffer (cut to its size): 0, or -1 (ERR_SECTION_NOT_FOUND,
 * ERR_NOT_FOUND, ...). */
int QLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *value,
                             int cbValue);
/* Pushes every section name, in file order, onto the list: the list's count, or -1. */
int QLIBCFileEnumSection(const char *path, SzList **pList);
/* Appends the section: 1 appended, 0 a section of that name exists (file unchanged), -1. */
int QLIBCFileAddSection(const char *path, const char *section, const SzHash *hash,
                        const char *format);
/* Replaces every section of that name (optionally renamed) by the hash: 1 replaced, 0 not
 * found (ERR_NOT_FOUND, nothing added), -1. */
int QLIBCFileSetSection(const char *path, const char *section, const char *newName,
                        const SzHash *hash, const char *format);
/* Sets one key of an existing, non-empty section (the section is rewritten): 0, or -1. */
int QLIBCFileSetSectionValue(const char *path, const char *section, const char *key,
                             const char *value, const char *format);
/* Removes every section of that name (its comment lines stay): 1 removed, 0 not found, -1. */
int QLIBCFileRemoveSection(const char *path, const char *section);
/* Rewrites every section of that name: dropped, or with QLIBC_SECTION_WRITE replaced by the
 * hash under newName (or its own name). 1 when met, 0 when not (ERR_NOT_FOUND), -1. */
int QLIBCFileModifySection(const char *path, const char *section, const char *newName,
                           const SzHash *hash, int flags, const char *format);
/* Writes "[section]\n" (when named) and one format(key, value) line per key: 0 or -1. */
int QLIBCSzHashToFile(FILE *out, const char *section, const SzHash *hash, const char *format);
/* 1 when the line format is accepted (null is), else 0 with ERR_BAD_FORMAT. */
int QLIBCFileCheckFormat(const char *format);

#ifdef __cplusplus
}
#endif

#endif
