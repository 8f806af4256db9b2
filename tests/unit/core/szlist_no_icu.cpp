// A program that uses only lists and hashes: it must link without ICU (checked with readelf by
// the test szlist_links_without_icu), so small tools do not pay for the Unicode library.
#include <cstdio>
#include <cstring>

#include "qlibc.h"

int main() {
  SzList *list = QLIBCSzListAlloc(0);
  SzHash *hash = QLIBCSzHashAlloc(0);
  int failed = QLIBCSzListPush(&list, "item") != 0 ||
               strcmp(QLIBCSzListGet(list, 0), "item") != 0 ||
               QLIBCSzHashSetValue(&hash, "key", "value") < 0 ||
               strcmp(QLIBCSzHashGetValue(hash, "key"), "value") != 0 ||
               QLIBCSzHashEnumKey(hash, &list) != 1;
  QLIBCSzHashFree(hash);
  QLIBCSzListFree(list);
  if (failed) {
    fputs("szlist_no_icu: list or hash gave a wrong answer\n", stderr);
    return 1;
  }
  return 0;
}
