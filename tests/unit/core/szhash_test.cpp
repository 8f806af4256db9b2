/*
 * Unit tests pin down SzHash, a string hash holding slotCount slots and a text area of capacity
 * bytes, of which freeBytes are unused. The Hash wrapper owns the block and passes its handle's
 * address to QLIBCSzHashSetValue, since setting may replace the block to add slots or text room;
 * reads, removals and enumeration take the plain pointer. Tests check the home-slot sum, probing
 * to the next slot, in-place value replacement, both kinds of growth, slot-order enumeration,
 * tombstones and the handling of null arguments.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"

namespace {

// Owns a hash and lends its handle to the operations that may grow it.
class Hash {
 public:
  // With the default capacity of 0 the allocation is raised to the 512-byte minimum.
  explicit Hash(int capacity = 0) : hash_(QLIBCSzHashAlloc(capacity)) {}
  ~Hash() { QLIBCSzHashFree(hash_); }
  Hash(const Hash &) = delete;
  Hash &operator=(const Hash &) = delete;
  SzHash *get() const { return hash_; }
  SzHash *operator->() const { return hash_; }
  // Returns the slot the key was stored in, or -1 when refused.
  int Set(const std::string &key, const std::string &value) {
    return QLIBCSzHashSetValue(&hash_, key.c_str(), value.c_str());
  }
  // Takes raw pointers so tests can pass null or pointers into the hash's own text.
  int SetRaw(const char *key, const char *value) { return QLIBCSzHashSetValue(&hash_, key, value); }
  const char *Get(const std::string &key) const { return QLIBCSzHashGetValue(hash_, key.c_str()); }

 private:
  SzHash *hash_;
};

// Also checks that enumeration reports exactly keyCount keys.
std::vector<std::string> Keys(const SzHash *hash) {
  SzList *list = QLIBCSzListAlloc(0);
  EXPECT_EQ(QLIBCSzHashEnumKey(hash, &list), static_cast<int>(hash->keyCount));
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < list->count; ++i) keys.emplace_back(QLIBCSzListGet(list, i));
  QLIBCSzListFree(list);
  return keys;
}

// A small request still gets 31 slots and 512 bytes of text room, all free; a larger capacity is
// kept as asked.
TEST(SzHash, AllocStartsWith31SlotsAndAtLeast512Bytes) {
  Hash small(10);
  EXPECT_EQ(small->slotCount, 31u);
  EXPECT_EQ(small->capacity, 512u);
  EXPECT_EQ(small->freeBytes, 512u);
  EXPECT_EQ(small->keyCount, 0u);
  Hash large(2048);
  EXPECT_EQ(large->capacity, 2048u);
}

// The home slot is the 32-bit sum of the key read as little-endian 4-byte words, the last partial
// word zero-padded, taken modulo 31.
TEST(SzHash, HomeSlotIsTheSumOfLittleEndianWords) {
  struct Case {
    const char *key;
    uint32_t sum;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0x61},
      {"abcd", 0x64636261},
      {"abcde", 0x64636261u + 0x65},
      {"abcdefg", 0x64636261u + 0x00676665},
      {"\xff\xff\xff\xff\xff\xff\xff\xff", 0xFFFFFFFEu},  // wraps around
  };
  // A fresh hash per key, so the returned slot is the home slot itself.
  for (const Case &c : cases) {
    Hash hash;
    EXPECT_EQ(hash.SetRaw(c.key, "v"), static_cast<int>(c.sum % 31)) << c.key;
  }
}

// 31 slots take 24 keys; the 25th rebuilds the table with 119 slots while the text room stays at
// 512 bytes.
TEST(SzHash, Takes24KeysThenGrowsTo119SlotsAtThe25th) {
  Hash hash;
  for (int i = 0; i < 24; ++i) ASSERT_GE(hash.Set("key" + std::to_string(i), "v"), 0);
  EXPECT_EQ(hash->slotCount, 31u);
  ASSERT_GE(hash.Set("key24", "v24"), 0);
  EXPECT_EQ(hash->slotCount, 119u);
  EXPECT_EQ(hash->capacity, 512u) << "only the slots ran short";
  EXPECT_EQ(hash->keyCount, 25u);
  // Every key is still found after the rebuild.
  for (int i = 0; i < 24; ++i) EXPECT_STREQ(hash.Get("key" + std::to_string(i)), "v");
  EXPECT_STREQ(hash.Get("key24"), "v24");
  for (int i = 25; i < 1000; ++i) ASSERT_GE(hash.Set("key" + std::to_string(i), "v"), 0);
  EXPECT_EQ(hash->slotCount, 1879u);  // 31, 119, 471, 1879
  for (int i = 25; i < 1000; ++i) ASSERT_STREQ(hash.Get("key" + std::to_string(i)), "v");
}

// "a" and "1" take 4 bytes, each text counted with its terminator.
TEST(SzHash, TextRoomGrowsByTheNeedAndAShareForEveryFreeSlot) {
  Hash hash;
  ASSERT_GE(hash.Set("a", "1"), 0);
  std::string big(600, 'x');
  ASSERT_GE(hash.Set("k", big), 0);
  // need 603 >= 508 free: 512 + 603 + (31 - 1) * (512 / 1)
  EXPECT_EQ(hash->capacity, 512u + 603u + 30u * 512u);
  EXPECT_EQ(hash->slotCount, 31u);
  // Free room is what is left after the 4 bytes of the first pair and the 603 of the second.
  EXPECT_EQ(hash->freeBytes, hash->capacity - 4 - 603);
  EXPECT_EQ(hash.Get("k"), big);
  EXPECT_STREQ(hash.Get("a"), "1");

  // In an empty hash the share per free slot is the need itself: "h" plus 1000 characters, each
  // with a terminator, is 1003, times 31 free slots.
  Hash empty;
  std::string huge(1000, 'y');
  ASSERT_GE(empty.Set("h", huge), 0);
  EXPECT_EQ(empty->capacity, 512u + 1003u + 31u * 1003u) << "no keys: the need is the share";
}

// An existing key keeps its slot; a value that fits in the old text overwrites it, so free room is
// unchanged.
TEST(SzHash, ValuesAreReplacedInPlaceOnlyWhenTheyFit) {
  Hash hash;
  int slot = hash.Set("key", "a long value");
  uint32_t before = hash->freeBytes;
  EXPECT_EQ(hash.Set("key", "short"), slot);
  EXPECT_EQ(hash->freeBytes, before);
  // A longer value takes new room: 19 characters + terminator = 20 bytes, and the old text is not
  // given back.
  EXPECT_EQ(hash.Set("key", "a much longer value"), slot);
  EXPECT_EQ(hash->freeBytes, before - 20);
  EXPECT_STREQ(hash.Get("key"), "a much longer value");
  EXPECT_EQ(hash->keyCount, 1u);
}

// The second key probes to the slot after the first; removing the first leaves a tombstone that
// lookups and sets pass over.
TEST(SzHash, RemovedKeysLeaveTombstonesThatLaterSetsReuse) {
  Hash hash;
  // Same words in another order: the same home slot.
  int first = hash.Set("abcdefgh", "1");
  int second = hash.Set("efghabcd", "2");
  ASSERT_EQ(second, (first + 1) % 31);
  // Cleared first so the check below proves a miss sets no error.
  QLIBCErrorSet(0);
  EXPECT_STREQ(QLIBCSzHashRemoveKey(hash.get(), "abcdefgh"), "1");
  EXPECT_EQ(hash->keyCount, 1u);
  EXPECT_EQ(hash.Get("abcdefgh"), nullptr);
  EXPECT_EQ(QLIBCSzHashRemoveKey(hash.get(), "abcdefgh"), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), 0) << "absence is not an error";
  EXPECT_STREQ(hash.Get("efghabcd"), "2") << "lookups pass over the tombstone";
  EXPECT_EQ(hash.Set("efghabcd", "3"), second) << "an existing key is found past it";
  EXPECT_EQ(hash.Set("abcdefgh", "4"), first);
  EXPECT_EQ(hash->keyCount, 2u);
}

// Keys come out in slot order, not in insertion order.
TEST(SzHash, EnumerationFollowsSlotOrder) {
  Hash hash;
  // Home slots: "b" 98 % 31 = 5, "a" 97 % 31 = 4, "A" 65 % 31 = 3, and "D" 68 % 31 = 6.
  for (const char *key : {"b", "D", "a", "A"}) ASSERT_GE(hash.SetRaw(key, "v"), 0);
  EXPECT_EQ(Keys(hash.get()), (std::vector<std::string>{"A", "a", "b", "D"}));
  // A null list only counts the keys.
  EXPECT_EQ(QLIBCSzHashEnumKey(hash.get(), nullptr), 4);
  EXPECT_EQ(QLIBCSzHashEnumKey(nullptr, nullptr), -1);
  SzList *none = nullptr;
  EXPECT_EQ(QLIBCSzHashEnumKey(hash.get(), &none), -1) << "a failed push";
}

// Clearing keeps the 119 slots the 30 keys needed and makes all text room free again; a null hash
// is accepted.
TEST(SzHash, RemoveAllKeepsTheSlotsAndFreesTheText) {
  Hash hash;
  for (int i = 0; i < 30; ++i) ASSERT_GE(hash.Set("k" + std::to_string(i), "v"), 0);
  QLIBCSzHashRemoveAll(hash.get());
  EXPECT_EQ(hash->keyCount, 0u);
  EXPECT_EQ(hash->slotCount, 119u);
  EXPECT_EQ(hash->freeBytes, hash->capacity);
  EXPECT_EQ(hash.Get("k1"), nullptr);
  EXPECT_TRUE(Keys(hash.get()).empty());
  ASSERT_GE(hash.Set("k1", "again"), 0);
  EXPECT_STREQ(hash.Get("k1"), "again");
  QLIBCSzHashRemoveAll(nullptr);
}

// The value, and then the key, point into the hash's own text while the set must replace the
// block; the stored copies show the text was read before the old block went away.
TEST(SzHash, TextsTakenFromTheHashItselfSurviveGrowth) {
  Hash hash;
  std::string big(400, 'z');
  ASSERT_GE(hash.Set("big", big), 0);
  // Needs more room than is left: the value comes from the block being replaced.
  ASSERT_GE(hash.SetRaw("copy", hash.Get("big")), 0);
  EXPECT_EQ(hash.Get("copy"), big);
  ASSERT_GE(hash.SetRaw(hash.Get("big"), "key from a value"), 0);
  EXPECT_STREQ(hash.Get(big), "key from a value");
}

// A null handle, null hash, null key or null value is refused; reading a null hash or removing a
// null key returns null, and freeing null is accepted.
TEST(SzHash, RejectsNullArguments) {
  Hash hash;
  SzHash *raw = hash.get();
  SzHash *none = nullptr;
  EXPECT_EQ(QLIBCSzHashSetValue(nullptr, "k", "v"), -1);
  EXPECT_EQ(QLIBCSzHashSetValue(&none, "k", "v"), -1);
  EXPECT_EQ(QLIBCSzHashSetValue(&raw, nullptr, "v"), -1);
  EXPECT_EQ(QLIBCSzHashSetValue(&raw, "k", nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCSzHashGetValue(nullptr, "k"), nullptr);
  EXPECT_EQ(QLIBCSzHashRemoveKey(raw, nullptr), nullptr);
  EXPECT_EQ(raw->keyCount, 0u);
  QLIBCSzHashFree(nullptr);
}

}  // namespace
