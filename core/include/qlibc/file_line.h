/* Line files: find, insert, replace and delete lines chosen by a pattern, and read all lines.
 * A new line is one line: one that holds a line feed is refused (ERR_INVALID_ARGUMENT). */
#ifndef QLIBC_FILE_LINE_H
#define QLIBC_FILE_LINE_H

#include "qlibc/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Match flags, shared by the line operations and QLIBCFileEnumDir. */
#define QLIBC_LINE_LAST 0x0001  /* use the last matching line instead of the first */
#define QLIBC_LINE_START 0x0002 /* the pattern must stand at the start of the line */
#define QLIBC_LINE_END 0x0004   /* the pattern must stand at the end of the line */
#define QLIBC_ENUM_DIR 0x0040   /* QLIBCFileEnumDir: list directories */
#define QLIBC_ENUM_FILE 0x0080  /* QLIBCFileEnumDir: list regular files */
#define QLIBC_LINE_AFTER 0x0200 /* QLIBCFileAddLine: after the anchor (no anchor: append) */
#define QLIBC_LINE_ICASE 0x0400 /* compare upper-cased (Unicode) texts */

/* 1 when the line matches the pattern under the flags, else 0. Lines starting with "#" or ";"
 * never match. */
int QLIBCFileLineMatch(const char *line, const char *pattern, int flags);

/* The first (or last) matching line without its line feed: its length + 1; 0 when none matches
 * (ERR_NOT_FOUND); -1 on failure (ERR_BUFFER_TOO_SMALL when it does not fit). */
int QLIBCFileGetLine(const char *path, const char *pattern, char *buf, int cbBuf, int flags);

/* Inserts newLine before (QLIBC_LINE_AFTER: after) the anchor's matching line; without anchor
 * at the top (QLIBC_LINE_AFTER: appended). 1 added, 0 anchor not found, -1 failure. */
int QLIBCFileAddLine(const char *path, const char *anchor, const char *newLine, int flags);

/* Replaces (newLine null: deletes) the first (or last) matching line. 1 done (or the file was
 * created), 0 no match, -1 failure. */
int QLIBCFileSetLine(const char *path, const char *pattern, const char *newLine, int flags);

/* Pushes the file's lines, in chunks of at most 1023 bytes with their line feeds, onto the
 * list. 0 at end of file, -1 on failure. */
int QLIBCFileReadLines(const char *path, SzList **pList);

#ifdef __cplusplus
}
#endif

#endif
