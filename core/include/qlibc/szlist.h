/* String lists (SzList) and string hashes (SzHash), and the string and UTF-8 helpers.
 *
 * Each container is one heap block: header, slots and texts. Slots and the text fields hold
 * 32-bit byte offsets from the block's start (0 = none), so the block can be copied or stored
 * as it is. Operations that may grow a container take the caller's handle by address.
 *
 * Conventions:
 *   - Results: int operations return the index, count or length on success and -1 on failure;
 *     pointer operations return null on failure. Finders (QLIBCSzListFind, QLIBCSzHashGetValue,
 *     ...) answer -1 or null for an absent text without setting the error state; every other -1
 *     or null sets it (ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY, ...).
 *   - A text returned by a getter or a remover points into the block: it stays valid until the
 *     container is changed or freed.
 *   - Ownership: QLIBCSzListAlloc / QLIBCSzHashAlloc blocks, the new lists of SZLIST_NEW and
 *     QLIBCListDBUnpack are the caller's, freed with QLIBCSzListFree / QLIBCSzHashFree; packed
 *     blocks (QLIBCListDBPack) and strings of QLIBCStrGet, QLIBCStrSet, QLIBCStrCat and
 *     QLIBCSzListJoin are heap blocks freed with free(). */
#ifndef QLIBC_SZLIST_H
#define QLIBC_SZLIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SZLIST_UNSORTED 0
#define SZLIST_SORT 1       /* kept sorted byte-wise (strcmp order) */
#define SZLIST_SORT_CASE 16 /* kept sorted by QLIBCUnicodeUTF8StrCaseCmp */
#define SZLIST_NEW 0x1000   /* QLIBCSzListOr/And: leave the target alone, return a new list */

/* Header of a list block (24 bytes); `count` 32-bit slots follow it. */
typedef struct SzList {
  uint32_t size;        /* total bytes of the block */
  uint32_t count;       /* slots in use */
  uint32_t freeBytes;   /* bytes between the slot array and the lowest text */
  uint32_t sortMode;    /* SZLIST_UNSORTED, SZLIST_SORT or SZLIST_SORT_CASE */
  uint32_t textTop;     /* offset of the lowest byte used by texts */
  uint32_t emptyMarker; /* offset of the block's last byte (always 0): a hole points here */
} SzList;

SzList *QLIBCSzListAlloc(int cbInit);
void QLIBCSzListFree(SzList *list);
const char *QLIBCSzListGet(const SzList *list, int index);
int QLIBCSzListPush(SzList **pList, const char *text);
int QLIBCSzListInsert(SzList **pList, int index, const char *text);
int QLIBCSzListInsertHead(SzList **pList, const char *text);
int QLIBCSzListSet(SzList **pList, int index, const char *text);
const char *QLIBCSzListRemove(SzList *list, int index);
const char *QLIBCSzListPop(SzList *list);
const char *QLIBCSzListShift(SzList *list);
int QLIBCSzListRemoveAll(SzList *list);
int QLIBCSzListFind(const SzList *list, const char *text);
int QLIBCSzListCaseFind(const SzList *list, const char *text);
/* Sets the sort mode, sorting an unsorted list (or one changing between the two orders):
 * 0, or -1 with the error state set. QLIBCSzListSort, QLIBCSzListCaseFind and
 * QLIBCListDBUnpack bring ICU into a program; the other list and hash operations do not. */
int QLIBCSzListSort(SzList *list, int sortMode);
SzList *QLIBCSzListOr(SzList **pTarget, const SzList *other, int flags);
SzList *QLIBCSzListAnd(SzList *target, const SzList *other, int flags);
int QLIBCSzListJoin(const SzList *list, const char *separator, char **pBuf, int *pcbBuf);
void *QLIBCListDBPack(const SzList *list, int cbCopy);
SzList *QLIBCListDBUnpack(const void *packed, int cbPacked);

/* Header of a hash block (20 bytes); `slotCount` pairs of 32-bit (key, value) offsets follow,
 * then the text area. */
typedef struct SzHash {
  uint32_t capacity;  /* bytes of the text area */
  uint32_t freeBytes; /* bytes still free in the text area */
  uint32_t slotCount; /* 31 for a new hash */
  uint32_t keyCount;
  uint32_t textTop; /* offset of the next free byte of the text area */
} SzHash;

SzHash *QLIBCSzHashAlloc(int cbText);
void QLIBCSzHashFree(SzHash *hash);
const char *QLIBCSzHashGetValue(const SzHash *hash, const char *key);
int QLIBCSzHashSetValue(SzHash **pHash, const char *key, const char *value);
const char *QLIBCSzHashRemoveKey(SzHash *hash, const char *key);
int QLIBCSzHashEnumKey(const SzHash *hash, SzList **pList);
void QLIBCSzHashRemoveAll(SzHash *hash);

/* String helpers. */
int QLIBCStrTrimSpace(char *text, char *out);
char *QLIBCStrNextToken(char **pText, const char *delimiters);
int QLIBCStrTok(const char *text, const char *delimiters, SzList **pList);
int QLIBCStrSep(const char *text, const char *delimiters, SzList **pList);
int QLIBCStrSepPair(const char *text, SzList **pList);
int QLIBCStrCat(char **pBuf, size_t *pcbBuf, const char *text);
char *QLIBCStrGet(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *QLIBCStrSet(char *buf, size_t *pcbBuf, size_t *pcchLen, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int QLIBCStrReplace(char *text, const char *pattern, const char *replacement, char *out,
                    size_t cbOut);
int QLIBCStrBackslashEscape(const char *text, char *out, size_t cbOut);
int QLIBCStrCaseLower(char *text, char *out, size_t cbOut);
int QLIBCStrDecodeColon(const char *text, char *out, size_t cbOut);
int QLIBCCheckAndRealloc(void **pBuf, size_t *pcbAlloc, size_t cbNeed);

/* UTF-8 helpers (ICU). Linking any of these brings ICU into the program. */
int QLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b);
int QLIBCUnicodeUTF8StrUpper(const char *text, char *out, size_t cbOut);
int QLIBCUnicodeUTF8StrCountChar(const char *text);
/* Sets the locale of the case-insensitive comparison ("" = root); ERR_NOT_FOUND for others. */
int QLIBCUnicodeLocaleSet(const char *locale);

#ifdef __cplusplus
}
#endif

#endif
