// The packed form of a string list, as the record database stores it: the list block's exact
// byte image, every header field and slot a 32-bit little-endian offset from the block start.
// Unpacking trusts nothing in the image: every field and offset is checked before use.
#include <endian.h>

#include <cstdlib>
#include <cstring>

#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"
#include "szlist_internal.h"

namespace {
constexpr const char kSrc[] = "list_pack";

constexpr uint32_t kHeaderWords = qlibi::kListHeaderSize / 4;

uint32_t ReadLe32(const unsigned char *p) {
  uint32_t value;
  memcpy(&value, p, 4);
  return le32toh(value);
}

// Rewrites the header and the slots of a block copy from host order (`toLittle`) or to it.
void ConvertWords(unsigned char *block, uint32_t count, bool toLittle) {
  uint32_t words = kHeaderWords + count;
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t value;
    memcpy(&value, block + 4 * i, 4);
    value = toLittle ? htole32(value) : le32toh(value);
    memcpy(block + 4 * i, &value, 4);
  }
}

// Checks a packed image of `size` bytes; false for anything a list block cannot hold.
bool ValidImage(const unsigned char *image, uint32_t size) {
  uint32_t header[kHeaderWords];
  for (uint32_t i = 0; i < kHeaderWords; ++i) header[i] = ReadLe32(image + 4 * i);
  const uint32_t blockSize = header[0], count = header[1], freeBytes = header[2];
  const uint32_t mode = header[3], textTop = header[4], emptyMarker = header[5];
  if (blockSize != size || emptyMarker != size - 1 || image[size - 1] != 0) return false;
  if (!qlibi::IsValidMode(static_cast<int>(mode))) return false;
  if (count > (size - qlibi::kListHeaderSize) / 4) return false;
  uint32_t slotEnd = qlibi::kListHeaderSize + 4 * count;
  if (textTop < slotEnd || textTop > size || freeBytes != textTop - slotEnd) return false;
  // Every slot is a hole or the start of a text in the text area; the block's last byte is 0,
  // so each such text ends inside the block.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = ReadLe32(image + qlibi::kListHeaderSize + 4 * i);
    if (offset != emptyMarker && (offset < textTop || offset >= size)) return false;
  }
  return true;
}

// A sorted list must be in its order, or searches in it would go astray.
bool InOrder(const SzList *list) {
  if (!qlibi::IsSortedMode(list->sortMode) || list->count < 2) return true;
  qlibi::CompareFn compare = qlibi::ListCompareFor(list->sortMode);
  if (compare == nullptr) return false;
  for (uint32_t i = 1; i < list->count; ++i) {
    int c = compare(qlibi::ListItem(list, i - 1), qlibi::ListItem(list, i));
    if (c == qlibi::kCompareFailed) return false;
    if (c > 0) {
      QLIBI_ERR(ERR_INVALID_ARGUMENT);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

void *QLIBCListDBPack(const SzList *list, int cbCopy) {
  if (list == nullptr || cbCopy <= 0 || static_cast<uint32_t>(cbCopy) != list->size) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  auto *packed = static_cast<unsigned char *>(malloc(list->size));
  if (packed == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  memcpy(packed, list, list->size);
  ConvertWords(packed, list->count, true);
  return packed;
}

SzList *QLIBCListDBUnpack(const void *packed, int cbPacked) {
  if (packed == nullptr || cbPacked < static_cast<int>(qlibi::kListMinSize) ||
      !ValidImage(static_cast<const unsigned char *>(packed), static_cast<uint32_t>(cbPacked))) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  auto *list = static_cast<SzList *>(malloc(static_cast<size_t>(cbPacked)));
  if (list == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  memcpy(list, packed, static_cast<size_t>(cbPacked));
  auto *block = reinterpret_cast<unsigned char *>(list);
  ConvertWords(block, ReadLe32(block + 4), false);
  if (list->sortMode == SZLIST_SORT_CASE) qlibi::QLIBISzListCaseInstall();
  if (!InOrder(list)) {
    free(list);
    return nullptr;
  }
  return list;
}

}  // extern "C"
