// String lists: one heap block holding the header, the slots and the texts.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"
#include "szlist_internal.h"

namespace qlibi {
namespace {
constexpr const char kSrc[] = "szlist";

// Starts null. ListCompareFor hands it out for SZLIST_SORT_CASE, so every case-sorted operation
// fails until ListSetCaseCompare has set it.
CompareFn g_caseCompare = nullptr;

// Bytes a text of `length` takes when stored: its length + 1, and one byte more for an empty
// text stored first, which would otherwise start on the block's last byte (the empty marker)
// and be taken for a hole.
uint64_t TextCost(uint64_t length, bool first) { return length + 1 + (length == 0 && first); }

// Texts grow downward from the block's end: textTop starts at size and drops by each text's cost.
// For example, with size 512 and no text yet, an empty text costs 2 and lands at 510, so it never
// sits at the empty marker 511.
uint32_t StoreText(SzList *list, const char *text, size_t length) {
  auto cost = static_cast<uint32_t>(TextCost(length, list->textTop == list->size));
  uint32_t offset = list->textTop - cost;
  char *dst = ListText(list, offset);
  memcpy(dst, text, length);
  dst[length] = '\0';
  list->textTop = offset;
  list->freeBytes -= cost;
  return offset;
}

// Bytes the live texts (holes left out) take when stored compactly into a fresh block.
uint64_t LiveTextBytes(const SzList *list) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    if (!ListIsHole(list, i)) total += TextCost(strlen(ListItem(list, i)), total == 0);
  }
  return total;
}

// Makes room for `slotBytes` more bytes of slots and a text of `length` bytes: while the free
// bytes are too few, the block doubles and its texts are stored again compactly from its end.
// The handle is replaced only after a successful growth.
bool Reserve(SzList **pList, uint64_t slotBytes, size_t length) {
  SzList *list = *pList;
  // Fast path: the free bytes already cover the new slots plus the text, with the first-text extra
  // byte counted exactly as StoreText will count it.
  if (list->freeBytes >= slotBytes + TextCost(length, list->textTop == list->size)) return true;
  uint64_t live = LiveTextBytes(list);
  // Sizes the compacted result: slots up to ListSlotEnd, the live texts, the new slots and the new
  // text. Texts no slot refers to any more are left out.
  uint64_t needed = ListSlotEnd(list) + live + slotBytes + TextCost(length, live == 0);
  // The block at least doubles even when compaction alone would make room. It keeps doubling until
  // the result fits, or until it passes kListMaxSize, which fails the call.
  uint64_t size = uint64_t{list->size} * 2;
  while (size < needed && size <= kListMaxSize) size *= 2;
  if (size > kListMaxSize) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return false;
  }
  auto *grown = static_cast<SzList *>(calloc(1, size));
  if (grown == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return false;
  }
  *grown = *list;
  // The header was copied whole, so count and sortMode carry over. Every field tied to the block's
  // size is then reset for the new, empty text area.
  grown->size = static_cast<uint32_t>(size);
  grown->emptyMarker = grown->size - 1;
  grown->textTop = grown->size;
  grown->freeBytes = grown->size - ListSlotEnd(list);
  const uint32_t *from = ListSlots(list);
  uint32_t *to = ListSlots(grown);
  // Slot order is kept, so indexes stay the same across growth. Only the offsets change: holes
  // take the new block's marker, and texts are stored again from the new end downward.
  for (uint32_t i = 0; i < list->count; ++i) {
    if (from[i] == list->emptyMarker) {
      to[i] = grown->emptyMarker;
    } else {
      const char *text = ListText(list, from[i]);
      to[i] = StoreText(grown, text, strlen(text));
    }
  }
  free(list);
  *pList = grown;
  return true;
}

// Keeps a copy of a text that lies inside the list's own block, which growth may free.
const char *Detach(const SzList *list, const char *text, std::string &keep) {
  // Callers detach before Reserve because Reserve frees the old block, which would leave a text
  // taken from the list dangling.
  if (!PointsInto(list, list->size, text)) return text;
  keep = text;
  return keep.c_str();
}

int InsertChecked(SzList **pList, int index, const char *text) {
  SzList *list = *pList;
  uint32_t position = static_cast<uint32_t>(index);
  // In a sorted list the caller's index is ignored. The text goes where the binary search places
  // it, so a sorted insert never makes holes.
  if (IsSortedMode(list->sortMode)) {
    CompareFn compare = ListCompareFor(list->sortMode);
    if (compare == nullptr) return -1;
    Position found = ListSearch(list, text, compare);
    if (found.failed) return -1;
    position = found.index;
  }
  return ListInsertAt(pList, position, text);
}

bool ValidHandle(SzList **pList, const char *text) {
  return pList != nullptr && *pList != nullptr && text != nullptr;
}

const char *RemoveAt(SzList *list, int64_t index) {
  // The returned text still lies in the block: only the slot's 4 bytes return to freeBytes. It
  // stays readable until later stores overwrite it or the block is replaced. Removing a hole
  // returns the empty text at the marker.
  if (list == nullptr || list->count == 0 || index < 0 || index >= list->count) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  auto at = static_cast<uint32_t>(index);
  uint32_t *slots = ListSlots(list);
  const char *text = ListText(list, slots[at]);
  memmove(slots + at, slots + at + 1, sizeof(uint32_t) * (list->count - at - 1));
  list->count -= 1;
  list->freeBytes += 4;
  return text;
}

// The order of a union or intersection: that of the sorted list, byte-wise if neither is.
struct PairOrder {
  // The defaults stand for two unsorted lists, which PairOrderOf resolves to CompareBytes anyway.
  uint32_t mode = SZLIST_UNSORTED;
  CompareFn compare = CompareBytes;
};

bool PairOrderOf(const SzList *target, const SzList *other, PairOrder *order) {
  // Lists sorted by different modes have no common order, so the call is refused. One sorted list
  // and one unsorted list are accepted.
  if (IsSortedMode(target->sortMode) && IsSortedMode(other->sortMode) &&
      target->sortMode != other->sortMode) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return false;
  }
  order->mode = IsSortedMode(target->sortMode) ? target->sortMode : other->sortMode;
  // A null comparer here means case mode with no case compare set; ListCompareFor has already
  // logged that.
  order->compare = ListCompareFor(order->mode);
  return order->compare != nullptr;
}

// 1 when `list` holds an item equal to `text` in the given order, 0 when not, -1 on failure.
int Contains(const SzList *list, const char *text, const PairOrder &order) {
  if (IsSortedMode(list->sortMode)) {
    Position found = ListSearch(list, text, order.compare);
    if (found.failed) return -1;
    return found.found ? 1 : 0;
  }
  return ListFindLinear(list, text, order.compare) >= 0 ? 1 : 0;
}

bool Append(SzList **pList, const char *text) {
  // The text goes at the end whatever the sort mode. Callers use this only where the order is kept
  // by other means.
  return ListInsertAt(pList, (*pList)->count, text) >= 0;
}

// Inserts `text` into the sorted list at its place (in front of an equal item).
bool InsertSorted(SzList **pList, const char *text, CompareFn compare) {
  Position found = ListSearch(*pList, text, compare);
  return !found.failed && ListInsertAt(pList, found.index, text) >= 0;
}

// Keeps the items for which `keep` answers 1; false (list partly filtered) when it fails.
template <typename Keep>
bool Filter(SzList *list, Keep keep) {
  // Compacts the slots in place and stable: kept slots slide toward the front, and each dropped
  // slot gives back 4 bytes, while its text stays in the block.
  uint32_t *slots = ListSlots(list);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    int answer = keep(ListText(list, slots[i]));
    if (answer < 0) {
      // Leave a consistent list: the unchecked items stay after the kept ones.
      memmove(slots + kept, slots + i, sizeof(uint32_t) * (list->count - i));
      // For example, with count 5, kept 2 and a failure at i 3, slots 3 and 4 move to 2 and 3, one
      // dropped slot is freed, and count becomes 4.
      list->freeBytes += 4 * (i - kept);
      list->count -= i - kept;
      return false;
    }
    if (answer == 1) slots[kept++] = slots[i];
  }
  list->freeBytes += 4 * (list->count - kept);
  list->count = kept;
  return true;
}

// Indexes of the non-hole items of `from` that `list` lacks (false on failure).
bool Missing(const SzList *list, const SzList *from, const PairOrder &order,
             std::vector<uint32_t> *missing) {
  for (uint32_t i = 0; i < from->count; ++i) {
    if (ListIsHole(from, i)) continue;
    int found = Contains(list, ListItem(from, i), order);
    if (found < 0) return false;
    if (found == 0) missing->push_back(i);
  }
  return true;
}

SzList *UnionInPlace(SzList **pTarget, const SzList *other, const PairOrder &order) {
  // Holes go first, so the target's items and the indexes taken from it are all real texts.
  ListCompact(*pTarget);
  // A list united with itself is unchanged, and reading from it while it grows would use a freed
  // block.
  if (other == *pTarget) return *pTarget;
  if (!IsSortedMode((*pTarget)->sortMode) && IsSortedMode(other->sortMode)) {
    // The target's own items that the second list lacks, then all of the second list.
    if (!Filter(*pTarget, [&](const char *text) {
          int found = Contains(other, text, order);
          // Turns Contains' answer into Filter's: present (1) drops the item, absent (0) keeps it,
          // and failure (-1) stays -1.
          return found < 0 ? -1 : 1 - found;
        })) {
      return nullptr;
    }
    for (uint32_t i = 0; i < other->count; ++i) {
      if (!ListIsHole(other, i) && !Append(pTarget, ListItem(other, i))) return nullptr;
    }
    return *pTarget;
  }
  // The second list's items that the target lacks, added to it (at their place when sorted).
  std::vector<uint32_t> missing;
  // Missing items are all found against the unchanged target, before any insertion. Items repeated
  // in the second list are therefore each added.
  if (!Missing(*pTarget, other, order, &missing)) return nullptr;
  bool sorted = IsSortedMode((*pTarget)->sortMode);
  for (uint32_t i : missing) {
    const char *text = ListItem(other, i);
    if (!(sorted ? InsertSorted(pTarget, text, order.compare) : Append(pTarget, text))) {
      return nullptr;
    }
  }
  return *pTarget;
}

struct ListDeleter {
  void operator()(SzList *list) const { free(list); }
};
using ListOwner = std::unique_ptr<SzList, ListDeleter>;

// Owns a list under construction and appends to it through its handle.
class NewList {
 public:
  // The capacity is capped at kListMaxSize. QLIBCSzListAlloc raises anything below kListMinSize to
  // that minimum.
  explicit NewList(uint64_t bytes)
      : list_(QLIBCSzListAlloc(static_cast<int>(bytes > kListMaxSize ? kListMaxSize : bytes))) {}
  bool ok() const { return list_ != nullptr; }
  bool Append(const char *text) {
    // The owner lets go of the block while Append may replace it through the raw handle, then
    // takes back whichever block the handle holds. On failure that is still the original.
    SzList *raw = list_.release();
    bool done = qlibi::Append(&raw, text);
    list_.reset(raw);
    return done;
  }
  bool InsertSorted(const char *text, CompareFn compare) {
    SzList *raw = list_.release();
    bool done = qlibi::InsertSorted(&raw, text, compare);
    list_.reset(raw);
    return done;
  }
  SzList *get() const { return list_.get(); }
  SzList *release() { return list_.release(); }

 private:
  ListOwner list_;
};

// Counts the header, the slots and every stored text, including texts no slot refers to any more,
// so it is at least the compact size.
uint64_t BytesInUse(const SzList *list) { return list->size - list->freeBytes; }

// Appends every non-hole item of `from` for which `take` answers 1 (false on failure).
template <typename Take>
bool AppendItems(NewList &out, const SzList *from, Take take) {
  for (uint32_t i = 0; i < from->count; ++i) {
    if (ListIsHole(from, i)) continue;
    const char *text = ListItem(from, i);
    int answer = take(text);
    if (answer < 0 || (answer == 1 && !out.Append(text))) return false;
  }
  return true;
}

SzList *UnionNew(const SzList *target, const SzList *other, const PairOrder &order) {
  // Sized for both lists, so the result normally fits without growing.
  NewList out(BytesInUse(target) + BytesInUse(other));
  if (!out.ok()) return nullptr;
  auto all = [](const char *) { return 1; };
  bool targetSorted = IsSortedMode(target->sortMode);
  bool otherSorted = IsSortedMode(other->sortMode);
  if (targetSorted && otherSorted) {
    // Merge in order; equal items are taken once.
    uint32_t i = 0, j = 0;
    while (i < target->count && j < other->count) {
      const char *a = ListItem(target, i);
      const char *b = ListItem(other, j);
      int c = order.compare(a, b);
      if (c == kCompareFailed) return nullptr;
      // Equal items are written once and both sides advance. For example, [a,b,b] with [b,c] gives
      // a, b (both advance), b, then c.
      if (!out.Append(c <= 0 ? a : b)) return nullptr;
      if (c <= 0) ++i;
      if (c >= 0) ++j;
    }
    for (; i < target->count; ++i) {
      if (!out.Append(ListItem(target, i))) return nullptr;
    }
    for (; j < other->count; ++j) {
      if (!out.Append(ListItem(other, j))) return nullptr;
    }
    out.get()->sortMode = order.mode;
  } else if (targetSorted) {
    // The target's items and the missing ones, in the target's order.
    std::vector<uint32_t> missing;
    if (!Missing(target, other, order, &missing)) return nullptr;
    if (!AppendItems(out, target, all)) return nullptr;
    out.get()->sortMode = order.mode;
    for (uint32_t j : missing) {
      if (!out.InsertSorted(ListItem(other, j), order.compare)) return nullptr;
    }
  } else if (otherSorted) {
    // The second list comes first and keeps its own order, then the target's items it lacks. The
    // result's sortMode stays unsorted.
    if (!AppendItems(out, other, all)) return nullptr;
    if (!AppendItems(out, target, [&](const char *text) {
          int found = Contains(other, text, order);
          return found < 0 ? -1 : 1 - found;
        })) {
      return nullptr;
    }
  } else {
    if (!AppendItems(out, target, all)) return nullptr;
    if (!AppendItems(out, other, [&](const char *text) {
          int found = Contains(target, text, order);
          return found < 0 ? -1 : 1 - found;
        })) {
      return nullptr;
    }
  }
  return out.release();
}

SzList *IntersectionNew(const SzList *target, const SzList *other, const PairOrder &order) {
  NewList out(BytesInUse(target));
  if (!out.ok()) return nullptr;
  bool otherSorted = IsSortedMode(other->sortMode);
  // Holes in the target are skipped, so they never reach the result.
  for (uint32_t i = 0; i < target->count; ++i) {
    if (ListIsHole(target, i)) continue;
    const char *text = ListItem(target, i);
    if (otherSorted) {
      // Each target item is taken at most once when the second list is sorted.
      int found = Contains(other, text, order);
      if (found < 0 || (found == 1 && !out.Append(text))) return nullptr;
      continue;
    }
    // Every equal item of the second list is taken, so repeated items repeat.
    for (uint32_t j = 0; j < other->count; ++j) {
      if (ListIsHole(other, j)) continue;
      const char *candidate = ListItem(other, j);
      if (order.compare(text, candidate) == 0 && !out.Append(candidate)) return nullptr;
    }
  }
  // A result built from one sorted and one unsorted list follows the target's order but is marked
  // unsorted.
  if (IsSortedMode(target->sortMode) && otherSorted) out.get()->sortMode = order.mode;
  return out.release();
}

bool ValidFlags(int flags) { return flags == 0 || flags == SZLIST_NEW; }

}  // namespace

void ListSetCaseCompare(CompareFn compare) { g_caseCompare = compare; }

int CompareBytes(const char *a, const char *b) {
  // Reduces any strcmp result to -1, 0 or 1.
  int c = strcmp(a, b);
  return (c > 0) - (c < 0);
}

CompareFn ListCompareFor(uint32_t mode) {
  // Unsorted and byte-sorted lists both compare byte-wise.
  if (mode != SZLIST_SORT_CASE) return CompareBytes;
  if (g_caseCompare == nullptr) QLIBI_ERR(ERR_INVALID_ARGUMENT);
  return g_caseCompare;
}

Position ListSearch(const SzList *list, const char *text, CompareFn compare, int64_t skip) {
  Position result;
  // With skip ≥ 0, the item at skip is left out and the search runs over count-1 items. The index
  // it returns counts in that smaller view.
  int64_t n = int64_t{list->count} - (skip >= 0 ? 1 : 0);
  int64_t low = 0, high = n - 1;
  while (low <= high) {
    int64_t mid = low + (high - low) / 2;
    // Maps a view index to a real slot. For example, [a,c,e,g] with skip 1 and text "f" probes e
    // and then g, and returns 2, where f sits once c is taken out.
    int64_t at = (skip >= 0 && mid >= skip) ? mid + 1 : mid;
    int c = compare(text, ListItem(list, static_cast<uint32_t>(at)));
    if (c == kCompareFailed) {
      result.failed = true;
      break;
    }
    if (c == 0) {
      result.found = true;
      // The first equal item the search meets, not necessarily the first of a run of equals.
      result.index = static_cast<uint32_t>(mid);
      return result;
    }
    if (c < 0) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  // When nothing matches, low is the insertion point that keeps the order. On failure the index is
  // set too, but callers check failed first.
  result.index = static_cast<uint32_t>(low);
  return result;
}

int ListFindLinear(const SzList *list, const char *text, CompareFn compare) {
  for (uint32_t i = 0; i < list->count; ++i) {
    if (!ListIsHole(list, i) && compare(text, ListItem(list, i)) == 0) return static_cast<int>(i);
  }
  return -1;
}

void ListCompact(SzList *list) {
  // Holes are found by address: every hole points at the marker byte, while an empty text stored
  // elsewhere has another address, which TextCost ensures.
  Filter(list, [&](const char *text) { return text == ListText(list, list->emptyMarker) ? 0 : 1; });
}

int ListInsertAt(SzList **pList, uint32_t position, const char *text) {
  std::string keep;
  text = Detach(*pList, text, keep);
  size_t length = strlen(text);
  SzList *list = *pList;
  // An insert past the end also pays for the holes in between. For example, count 2 at position 5
  // costs 16 bytes: holes at 2, 3 and 4 and the text's slot at 5.
  uint64_t slotBytes = position < list->count ? 4 : 4 * (uint64_t{position} - list->count + 1);
  if (!Reserve(pList, slotBytes, length)) return -1;
  list = *pList;
  uint32_t offset = StoreText(list, text, length);
  uint32_t *slots = ListSlots(list);
  // The text is stored before the slots move. The reload after Reserve matters because growth
  // replaces the block and its marker.
  if (position < list->count) {
    memmove(slots + position + 1, slots + position, sizeof(uint32_t) * (list->count - position));
    list->count += 1;
  } else {
    for (uint32_t i = list->count; i < position; ++i) slots[i] = list->emptyMarker;
    list->count = position + 1;
  }
  slots[position] = offset;
  list->freeBytes -= static_cast<uint32_t>(slotBytes);
  return static_cast<int>(position);
}

}  // namespace qlibi

using namespace qlibi;

extern "C" {

SzList *QLIBCSzListAlloc(int cbInit) {
  // Negative or small requests fall back to kListMinSize.
  uint32_t size = cbInit < static_cast<int>(kListMinSize) ? kListMinSize : cbInit;
  auto *list = static_cast<SzList *>(calloc(1, size));
  if (list == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  list->size = size;
  list->count = 0;
  list->freeBytes = size - kListHeaderSize;
  list->sortMode = SZLIST_UNSORTED;
  list->textTop = size;
  // calloc leaves the last byte zero, so every hole reads as an empty text.
  list->emptyMarker = size - 1;
  return list;
}

void QLIBCSzListFree(SzList *list) { free(list); }

const char *QLIBCSzListGet(const SzList *list, int index) {
  if (list == nullptr || index < 0 || static_cast<uint32_t>(index) >= list->count) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  return ListItem(list, static_cast<uint32_t>(index));
}

int QLIBCSzListInsert(SzList **pList, int index, const char *text) {
  if (!ValidHandle(pList, text) || index < 0) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // Sorted lists ignore index; an unsorted list gets holes when index is past the end.
  return hmx::Boundary(kSrc, __LINE__, [&] { return InsertChecked(pList, index, text); });
}

int QLIBCSzListPush(SzList **pList, const char *text) {
  if (!ValidHandle(pList, text)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return QLIBCSzListInsert(pList, static_cast<int>((*pList)->count), text);
}

int QLIBCSzListInsertHead(SzList **pList, const char *text) {
  // In a sorted list the text still goes to its sorted place, not the head.
  return QLIBCSzListInsert(pList, 0, text);
}

int QLIBCSzListSet(SzList **pList, int index, const char *text) {
  if (!ValidHandle(pList, text) || index < 0 || static_cast<uint32_t>(index) >= (*pList)->count) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    std::string keep;
    SzList *list = *pList;
    text = Detach(list, text, keep);
    auto at = static_cast<uint32_t>(index);
    // The item's place among the others, found before anything changes.
    uint32_t target = at;
    if (IsSortedMode(list->sortMode)) {
      CompareFn compare = ListCompareFor(list->sortMode);
      if (compare == nullptr) return -1;
      // Leaves out the item being replaced, so the returned place is its place among the others
      // once it is taken out.
      Position found = ListSearch(list, text, compare, index);
      if (found.failed) return -1;
      target = found.index;
    }
    size_t length = strlen(text);
    uint32_t offset = ListSlots(list)[at];
    // A text no longer than the old one overwrites it in place. A longer one is stored anew, and
    // the old bytes stay unused in the block.
    if (length <= strlen(ListText(list, offset))) {
      memmove(ListText(list, offset), text, length + 1);
    } else {
      if (!Reserve(pList, 0, length)) return -1;
      list = *pList;
      offset = StoreText(list, text, length);
    }
    uint32_t *slots = ListSlots(list);
    // Shifts the slots between the old and new places by one, then writes the item at its new
    // index. For a target of 2 and an at of 1, slot 2 moves to 1.
    if (target < at) {
      memmove(slots + target + 1, slots + target, sizeof(uint32_t) * (at - target));
    } else if (target > at) {
      memmove(slots + at, slots + at + 1, sizeof(uint32_t) * (target - at));
    }
    slots[target] = offset;
    return static_cast<int>(target);
  });
}

const char *QLIBCSzListRemove(SzList *list, int index) { return RemoveAt(list, index); }

const char *QLIBCSzListPop(SzList *list) {
  // Both an empty list (index -1) and a null list end in RemoveAt's argument error.
  return RemoveAt(list, list == nullptr ? -1 : int64_t{list->count} - 1);
}

const char *QLIBCSzListShift(SzList *list) { return RemoveAt(list, 0); }

int QLIBCSzListRemoveAll(SzList *list) {
  if (list == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // The slots and texts are only forgotten, not zeroed. sortMode and the marker stay as they are.
  list->count = 0;
  list->textTop = list->size;
  list->freeBytes = list->size - kListHeaderSize;
  return 0;
}

int QLIBCSzListFind(const SzList *list, const char *text) {
  // Case-sorted lists are refused here, since this call only compares byte-wise.
  if (list == nullptr || text == nullptr || list->sortMode == SZLIST_SORT_CASE) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (list->sortMode == SZLIST_SORT) {
    Position found = ListSearch(list, text, CompareBytes);
    return found.found ? static_cast<int>(found.index) : -1;
  }
  return ListFindLinear(list, text, CompareBytes);
}

SzList *QLIBCSzListOr(SzList **pTarget, const SzList *other, int flags) {
  if (pTarget == nullptr || *pTarget == nullptr || other == nullptr || !ValidFlags(flags)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  return hmx::Boundary(
      kSrc, __LINE__,
      [&]() -> SzList * {
        PairOrder order;
        if (!PairOrderOf(*pTarget, other, &order)) return nullptr;
        // With SZLIST_NEW the target is left as it was. Otherwise it is changed in place and
        // *pTarget may be replaced by growth.
        if (flags == SZLIST_NEW) return UnionNew(*pTarget, other, order);
        return UnionInPlace(pTarget, other, order);
      },
      nullptr);
}

SzList *QLIBCSzListAnd(SzList *target, const SzList *other, int flags) {
  if (target == nullptr || other == nullptr || !ValidFlags(flags)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  return hmx::Boundary(
      kSrc, __LINE__,
      [&]() -> SzList * {
        PairOrder order;
        if (!PairOrderOf(target, other, &order)) return nullptr;
        if (flags == SZLIST_NEW) return IntersectionNew(target, other, order);
        ListCompact(target);
        if (other == target) return target;
        // Keeps the items Contains finds in the second list. On failure the target stays partly
        // filtered and null is returned.
        bool done = Filter(target, [&](const char *text) { return Contains(other, text, order); });
        return done ? target : nullptr;
      },
      nullptr);
}

int QLIBCSzListJoin(const SzList *list, const char *separator, char **pBuf, int *pcbBuf) {
  if (list == nullptr || separator == nullptr || pBuf == nullptr || *pBuf == nullptr ||
      pcbBuf == nullptr || *pcbBuf < 0) {
    QLIBI_LOG("%s:%d Parameter error");
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // An empty list returns 0 and leaves the buffer untouched.
  if (list->count == 0) return 0;
  size_t separatorLength = strlen(separator);
  uint64_t total = 0;
  // Every item pays for a separator, including the last, whose bytes are later taken by the
  // terminator.
  for (uint32_t i = 0; i < list->count; ++i) total += strlen(ListItem(list, i)) + separatorLength;
  if (total + 1 > kListMaxSize) {
    QLIBI_LOG("%s:%d Out of memory!!");
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  if (static_cast<uint64_t>(*pcbBuf) < total + 1) {
    // *pBuf must come from malloc or realloc, since a short buffer is reallocated.
    auto *grown = static_cast<char *>(realloc(*pBuf, total + 1));
    if (grown == nullptr) {
      QLIBI_LOG("%s:%d Out of memory!!");
      QLIBI_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    *pBuf = grown;
    *pcbBuf = static_cast<int>(total + 1);
  }
  char *out = *pBuf;
  // The whole buffer is cleared, so the bytes after the joined text are zero.
  memset(out, 0, static_cast<size_t>(*pcbBuf));
  for (uint32_t i = 0; i < list->count; ++i) {
    const char *item = ListItem(list, i);
    size_t length = strlen(item);
    memcpy(out, item, length);
    memcpy(out + length, separator, separatorLength);
    out += length + separatorLength;
  }
  *(out - separatorLength) = '\0';
  // For example, [ab, c] with "," gives total 5: "ab,c," is written, and its last separator
  // becomes the terminator, giving "ab,c". The value 6 is the bytes needed, not the string length.
  return static_cast<int>(total + 1);
}

}  // extern "C"
