// String hashes: one heap block holding the header, the slots (key and value offsets) and the
// text area, each key stored with its value right after it.
#include <endian.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/szlist.h"
#include "szlist_internal.h"

namespace {
constexpr const char kSrc[] = "szhash";

constexpr uint32_t kHeaderSize = sizeof(SzHash);
static_assert(kHeaderSize == 20, "the hash header is five 32-bit fields");
constexpr uint32_t kInitialSlots = 31;
constexpr uint32_t kMinCapacity = 512;
constexpr uint64_t kMaxBlock = 0x7FFFFFFF;

// A slot: both offsets 0 = empty; key set = in use; only the value set = removed key.
struct Slot {
  uint32_t key;
  uint32_t value;
};

Slot *Slots(SzHash *hash) {
  return reinterpret_cast<Slot *>(reinterpret_cast<unsigned char *>(hash) + kHeaderSize);
}
const Slot *Slots(const SzHash *hash) {
  return reinterpret_cast<const Slot *>(reinterpret_cast<const unsigned char *>(hash) +
                                        kHeaderSize);
}
uint64_t TextStart(uint64_t slotCount) { return kHeaderSize + 8 * slotCount; }
uint64_t BlockSize(const SzHash *hash) { return TextStart(hash->slotCount) + hash->capacity; }
const char *Text(const SzHash *hash, uint32_t offset) {
  return reinterpret_cast<const char *>(hash) + offset;
}
char *Text(SzHash *hash, uint32_t offset) { return reinterpret_cast<char *>(hash) + offset; }

// The key's home slot: the sum of its bytes read as little-endian 32-bit words (the last
// word padded with zero bytes), modulo the slot count.
uint32_t HomeSlot(const char *key, uint32_t slotCount) {
  size_t length = strlen(key);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    uint32_t word;
    memcpy(&word, key + i, 4);
    sum += le32toh(word);
  }
  if (i < length) {
    unsigned char tail[4] = {0, 0, 0, 0};
    memcpy(tail, key + i, length - i);
    uint32_t word;
    memcpy(&word, tail, 4);
    sum += le32toh(word);
  }
  return sum % slotCount;
}

// Slot holding `key`, or -1.
int64_t Lookup(const SzHash *hash, const char *key) {
  const Slot *slots = Slots(hash);
  uint32_t start = HomeSlot(key, hash->slotCount);
  uint32_t i = start;
  do {
    const Slot &slot = slots[i];
    if (slot.key != 0) {
      if (strcmp(Text(hash, slot.key), key) == 0) return i;
    } else if (slot.value == 0) {
      return -1;
    }
    i = i + 1 == hash->slotCount ? 0 : i + 1;
  } while (i != start);
  return -1;
}

// The slot a set of `key` uses: the one holding the key when it is met before an empty slot,
// else the first free (empty or removed) slot on the way; -1 when there is none.
struct Place {
  int64_t index = -1;
  bool existing = false;
};
Place FindPlace(const SzHash *hash, const char *key) {
  const Slot *slots = Slots(hash);
  uint32_t start = HomeSlot(key, hash->slotCount);
  uint32_t i = start;
  int64_t firstFree = -1;
  do {
    const Slot &slot = slots[i];
    if (slot.key != 0) {
      if (strcmp(Text(hash, slot.key), key) == 0) return {i, true};
    } else if (slot.value == 0) {
      return {firstFree >= 0 ? firstFree : i, false};
    } else if (firstFree < 0) {
      firstFree = i;
    }
    i = i + 1 == hash->slotCount ? 0 : i + 1;
  } while (i != start);
  return {firstFree, false};
}

uint32_t StoreText(SzHash *hash, const char *text, size_t length) {
  uint32_t offset = hash->textTop;
  memcpy(Text(hash, offset), text, length + 1);
  hash->textTop += static_cast<uint32_t>(length + 1);
  hash->freeBytes -= static_cast<uint32_t>(length + 1);
  return offset;
}

SzHash *NewHash(uint64_t slotCount, uint64_t capacity) {
  uint64_t size = TextStart(slotCount) + capacity;
  if (size > kMaxBlock) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto *hash = static_cast<SzHash *>(calloc(1, size));
  if (hash == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  hash->capacity = static_cast<uint32_t>(capacity);
  hash->freeBytes = static_cast<uint32_t>(capacity);
  hash->slotCount = static_cast<uint32_t>(slotCount);
  hash->keyCount = 0;
  hash->textTop = static_cast<uint32_t>(TextStart(slotCount));
  return hash;
}

bool SlotsShort(const SzHash *hash) {
  return static_cast<double>(hash->slotCount - hash->keyCount) / hash->slotCount < 0.25;
}

bool NeedsGrowth(const SzHash *hash, uint64_t need) {
  return SlotsShort(hash) || need >= hash->freeBytes;
}

// Rebuilds the hash in a bigger block for a pending need of `need` bytes: four times the
// slots less five when fewer than a quarter are free; more text room when the bytes run
// short. Keys are set again in slot order. The handle is replaced only on success.
bool Grow(SzHash **pHash, uint64_t need) {
  const SzHash *old = *pHash;
  uint64_t slotCount = SlotsShort(old) ? 4 * uint64_t{old->slotCount} - 5 : old->slotCount;
  uint64_t capacity = old->capacity;
  if (need >= old->freeBytes) {
    uint64_t perKey = old->keyCount > 0 ? old->capacity / old->keyCount : need;
    capacity = old->capacity + need + uint64_t{old->slotCount - old->keyCount} * perKey;
  }
  if (capacity > kMaxBlock) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return false;
  }
  SzHash *grown = NewHash(slotCount, capacity);
  if (grown == nullptr) return false;
  const Slot *from = Slots(old);
  Slot *to = Slots(grown);
  for (uint32_t i = 0; i < old->slotCount; ++i) {
    if (from[i].key == 0) continue;
    const char *key = Text(old, from[i].key);
    const char *value = Text(old, from[i].value);
    Place place = FindPlace(grown, key);
    Slot &slot = to[place.index];
    slot.key = StoreText(grown, key, strlen(key));
    slot.value = StoreText(grown, value, strlen(value));
    grown->keyCount += 1;
  }
  free(*pHash);
  *pHash = grown;
  return true;
}

// Keeps a copy of a text that lies inside the hash's own block, which growth may free.
const char *Detach(const SzHash *hash, const char *text, std::string &keep) {
  if (!qlibi::PointsInto(hash, static_cast<uint32_t>(BlockSize(hash)), text)) return text;
  keep = text;
  return keep.c_str();
}

int SetValue(SzHash **pHash, const char *key, const char *value) {
  std::string keepKey, keepValue;
  key = Detach(*pHash, key, keepKey);
  value = Detach(*pHash, value, keepValue);
  size_t keyLength = strlen(key), valueLength = strlen(value);
  Place place = FindPlace(*pHash, key);
  if (place.existing) {
    char *old = Text(*pHash, Slots(*pHash)[place.index].value);
    if (valueLength <= strlen(old)) {
      memmove(old, value, valueLength + 1);
      return static_cast<int>(place.index);
    }
    if (NeedsGrowth(*pHash, uint64_t{valueLength} + 1)) {
      if (!Grow(pHash, uint64_t{valueLength} + 1)) return -1;
      place = FindPlace(*pHash, key);
    }
    Slots(*pHash)[place.index].value = StoreText(*pHash, value, valueLength);
    return static_cast<int>(place.index);
  }
  uint64_t need = uint64_t{keyLength} + valueLength + 2;
  if (NeedsGrowth(*pHash, need)) {
    if (!Grow(pHash, need)) return -1;
    place = FindPlace(*pHash, key);
  }
  if (place.index < 0) {  // cannot happen while a quarter of the slots stay free
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  SzHash *hash = *pHash;
  Slot &slot = Slots(hash)[place.index];
  slot.key = StoreText(hash, key, keyLength);
  slot.value = StoreText(hash, value, valueLength);
  hash->keyCount += 1;
  return static_cast<int>(place.index);
}

}  // namespace

extern "C" {

SzHash *QLIBCSzHashAlloc(int cbText) {
  return NewHash(kInitialSlots, cbText < static_cast<int>(kMinCapacity) ? kMinCapacity : cbText);
}

void QLIBCSzHashFree(SzHash *hash) { free(hash); }

const char *QLIBCSzHashGetValue(const SzHash *hash, const char *key) {
  if (hash == nullptr || key == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  int64_t index = Lookup(hash, key);
  return index < 0 ? nullptr : Text(hash, Slots(hash)[index].value);
}

int QLIBCSzHashSetValue(SzHash **pHash, const char *key, const char *value) {
  if (pHash == nullptr || *pHash == nullptr || key == nullptr || value == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return SetValue(pHash, key, value); });
}

const char *QLIBCSzHashRemoveKey(SzHash *hash, const char *key) {
  if (hash == nullptr || key == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return nullptr;
  }
  int64_t index = Lookup(hash, key);
  if (index < 0) return nullptr;
  Slot &slot = Slots(hash)[index];
  slot.key = 0;  // the value offset stays: the slot is now a removed key
  hash->keyCount -= 1;
  return Text(hash, slot.value);
}

int QLIBCSzHashEnumKey(const SzHash *hash, SzList **pList) {
  if (hash == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  const Slot *slots = Slots(hash);
  int count = 0;
  for (uint32_t i = 0; i < hash->slotCount; ++i) {
    if (slots[i].key == 0) continue;
    if (pList != nullptr && QLIBCSzListPush(pList, Text(hash, slots[i].key)) < 0) return -1;
    ++count;
  }
  return count;
}

void QLIBCSzHashRemoveAll(SzHash *hash) {
  if (hash == nullptr) return;
  Slot *slots = Slots(hash);
  for (uint32_t i = 0; i < hash->slotCount; ++i) slots[i].key = 0;
  hash->keyCount = 0;
  hash->freeBytes = hash->capacity;
  hash->textTop = static_cast<uint32_t>(TextStart(hash->slotCount));
}

}  // extern "C"
