// Unpacking a stored list must never read outside the image, whatever the bytes; a list it
// accepts must work like any other and pack back to the same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlibc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so any read past the image is caught by the sanitizer.
  std::vector<uint8_t> image(data, data + size);
  SzList *list = QLIBCListDBUnpack(image.data(), static_cast<int>(size));
  if (list == nullptr) return 0;

  void *packed = QLIBCListDBPack(list, static_cast<int>(list->size));
  if (packed == nullptr || memcmp(packed, data, size) != 0) abort();
  free(packed);

  size_t total = 0;
  for (uint32_t i = 0; i < list->count; ++i) total += strlen(QLIBCSzListGet(list, i));
  if (list->count > 0) {
    const char *first = QLIBCSzListGet(list, 0);
    int found = list->sortMode == SZLIST_SORT_CASE ? QLIBCSzListCaseFind(list, first)
                                                   : QLIBCSzListFind(list, first);
    if (found < 0 && *first != '\0') abort();
  }
  if (QLIBCSzListPush(&list, "fuzz") < 0 || QLIBCSzListSet(&list, 0, "a longer replacement") < 0) {
    abort();
  }
  SzList *copy = QLIBCSzListOr(&list, list, SZLIST_NEW);
  QLIBCSzListFree(copy);
  QLIBCSzListFree(list);
  return total > SIZE_MAX / 2;  // keeps the walk from being optimised away
}
