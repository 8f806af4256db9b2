// Lists in case-insensitive order: sorting and case-insensitive lookup. Only the operations
// that can create or query such lists live here, because this unit brings in ICU.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"
#include "szlist_internal.h"
#include "unicode_internal.h"

namespace qlibi {

void QLIBISzListCaseInstall() { ListSetCaseCompare(&UnicodeCaseOrder); }

namespace {
constexpr const char kSrc[] = "szlist_case";

void SortBytes(SzList *list) {
  uint32_t *slots = ListSlots(list);
  std::stable_sort(slots, slots + list->count, [list](uint32_t a, uint32_t b) {
    return strcmp(ListText(list, a), ListText(list, b)) < 0;
  });
}

// Sorts by the case-insensitive order, with each item's key computed once. Throws
// std::bad_alloc before anything changes.
void SortCase(SzList *list) {
  struct Entry {
    bool valid;
    std::u16string key;
    uint32_t slot;
  };
  std::vector<Entry> entries(list->count);
  uint32_t *slots = ListSlots(list);
  for (uint32_t i = 0; i < list->count; ++i) {
    entries[i].slot = slots[i];
    entries[i].valid = UnicodeCaseKey(ListText(list, slots[i]), &entries[i].key);
  }
  std::stable_sort(entries.begin(), entries.end(), [list](const Entry &a, const Entry &b) {
    if (a.valid != b.valid) return a.valid;
    if (!a.valid) return strcmp(ListText(list, a.slot), ListText(list, b.slot)) < 0;
    return UnicodeCompareKeys(a.key, b.key) < 0;
  });
  for (uint32_t i = 0; i < list->count; ++i) slots[i] = entries[i].slot;
}

}  // namespace
}  // namespace qlibi

using namespace qlibi;

extern "C" {

int QLIBCSzListSort(SzList *list, int sortMode) {
  if (list == nullptr || !IsValidMode(sortMode)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] {
    QLIBISzListCaseInstall();
    auto mode = static_cast<uint32_t>(sortMode);
    uint32_t current = list->sortMode;
    // A sorted list stays as it is when it keeps its order or gives it up; one that changes
    // from one order to the other is sorted again.
    if (IsSortedMode(current) && (mode == current || mode == SZLIST_UNSORTED)) {
      list->sortMode = mode;
      return 0;
    }
    if (!IsSortedMode(current)) ListCompact(list);
    if (mode == SZLIST_SORT) SortBytes(list);
    if (mode == SZLIST_SORT_CASE) SortCase(list);
    list->sortMode = mode;
    return 0;
  });
}

int QLIBCSzListCaseFind(const SzList *list, const char *text) {
  if (list == nullptr || text == nullptr || list->sortMode == SZLIST_SORT) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  QLIBISzListCaseInstall();
  if (list->sortMode == SZLIST_SORT_CASE) {
    Position found = ListSearch(list, text, UnicodeCaseOrder);
    return found.found ? static_cast<int>(found.index) : -1;
  }
  return ListFindLinear(list, text, UnicodeCaseOrder);
}

}  // extern "C"
