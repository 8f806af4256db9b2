// Internals shared by the string-list units (szlist, szlist_case, list_pack).
//
// A list block is the 24-byte header, `count` 32-bit slots, free room, then the texts stored
// downwards from the block's end. Slots, the text top and the empty marker are byte offsets
// from the block's start. The block's last byte is always 0: a slot holding its offset (the
// empty marker) is a hole and reads as "".
//
// Lists kept in case-insensitive order need ICU. The list code itself reaches that order only
// through the comparison installed by QLIBISzListCaseInstall (szlist_case.cpp), so a program that
// never sorts, case-finds or unpacks a list does not link ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qlibc/szlist.h"

namespace qlibi {

constexpr uint32_t kListHeaderSize = sizeof(SzList);
static_assert(kListHeaderSize == 24, "the list header is six 32-bit fields");
constexpr uint32_t kListMinSize = 512;
// Largest block a list may grow to: its size must stay a positive int (packing takes an int).
constexpr uint64_t kListMaxSize = 0x7FFFFFFF;

inline uint32_t *ListSlots(SzList *list) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(list) + kListHeaderSize);
}
inline const uint32_t *ListSlots(const SzList *list) {
  return reinterpret_cast<const uint32_t *>(reinterpret_cast<const unsigned char *>(list) +
                                            kListHeaderSize);
}
inline const char *ListText(const SzList *list, uint32_t offset) {
  return reinterpret_cast<const char *>(list) + offset;
}
inline char *ListText(SzList *list, uint32_t offset) {
  return reinterpret_cast<char *>(list) + offset;
}
inline const char *ListItem(const SzList *list, uint32_t index) {
  return ListText(list, ListSlots(list)[index]);
}
inline bool ListIsHole(const SzList *list, uint32_t index) {
  return ListSlots(list)[index] == list->emptyMarker;
}
inline uint32_t ListSlotEnd(const SzList *list) { return kListHeaderSize + 4 * list->count; }
inline bool IsSortedMode(uint32_t mode) { return mode == SZLIST_SORT || mode == SZLIST_SORT_CASE; }
inline bool IsValidMode(int mode) {
  return mode == SZLIST_UNSORTED || mode == SZLIST_SORT || mode == SZLIST_SORT_CASE;
}
// True when `p` points into the list's block (a text the caller took from the list itself).
inline bool PointsInto(const void *block, uint32_t size, const void *p) {
  auto b = reinterpret_cast<uintptr_t>(block), q = reinterpret_cast<uintptr_t>(p);
  return q >= b && q < b + size;
}

// Three-way comparison of two texts: -1, 0 or 1; kCompareFailed when the comparison could not
// be made (the error state is then set).
constexpr int kCompareFailed = -2;
using CompareFn = int (*)(const char *a, const char *b);

// The case-insensitive order (a total order: texts that are not valid UTF-8 sort after all
// others, byte-wise among themselves); it fails only when memory runs out.
void ListSetCaseCompare(CompareFn compare);
// Installs the case-insensitive order (defined in szlist_case.cpp; links ICU).
void QLIBISzListCaseInstall();

int CompareBytes(const char *a, const char *b);
// Comparison for a sort mode: byte-wise for 0 and 1; the installed case order for 16 (null
// with ERR_INVALID_ARGUMENT when no case order is installed).
CompareFn ListCompareFor(uint32_t mode);

// Binary search over a sorted list, optionally leaving out the item at `skip`: `found` with
// the index of an equal item, else the insertion position; `failed` when a comparison failed.
struct Position {
  uint32_t index = 0;
  bool found = false;
  bool failed = false;
};
Position ListSearch(const SzList *list, const char *text, CompareFn compare, int64_t skip = -1);

// Index of the first non-hole item equal to `text` under `compare` (linear), or -1.
int ListFindLinear(const SzList *list, const char *text, CompareFn compare);

// Removes the holes.
void ListCompact(SzList *list);

// Inserts `text` at `position` (inside the list, or at/after its end leaving holes), growing
// the block through the handle when needed. The position or -1 (error state set).
int ListInsertAt(SzList **pList, uint32_t position, const char *text);

}  // namespace qlibi
