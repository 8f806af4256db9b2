/*
 * Unit tests pin down SzList, a single block holding a 24-byte header, 4-byte slots growing upward
 * after it and texts stored from textTop to the end of the block, with freeBytes between them. The
 * List wrapper owns the block through unique_ptr and routes every call that may reallocate through
 * Grow, which lends the raw handle and takes back whatever block the call leaves. A slot holding
 * emptyMarker is a hole: it reads as an empty text but is not an item. Tests cover holes, sorted
 * insertion, both find modes, set, growth, removal, argument checks, union and intersection, and
 * the packed image and its validation.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "test_util.h"

namespace {

// Deleter that lets unique_ptr free a list with QLIBCSzListFree.
struct ListFree {
  void operator()(SzList *list) const { QLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<SzList, ListFree>;

// Owns a list and lends its handle to the operations that may grow it.
class List {
 public:
  // Sizes below the 512-byte minimum are rounded up.
  explicit List(int size = 0) : list_(QLIBCSzListAlloc(size)) {}
  // Pushes the items in order, then sorts them when a mode other than unsorted is given.
  List(std::initializer_list<const char *> items, int mode = SZLIST_UNSORTED) : List() {
    for (const char *item : items) EXPECT_GE(Push(item), 0);
    if (mode != SZLIST_UNSORTED) {
      EXPECT_EQ(QLIBCSzListSort(get(), mode), 0);
    }
  }
  SzList *get() const { return list_.get(); }
  SzList *operator->() const { return list_.get(); }
  int Push(const char *text) {
    return Grow([&](SzList **h) { return QLIBCSzListPush(h, text); });
  }
  int Insert(int index, const char *text) {
    return Grow([&](SzList **h) { return QLIBCSzListInsert(h, index, text); });
  }
  int Set(int index, const char *text) {
    return Grow([&](SzList **h) { return QLIBCSzListSet(h, index, text); });
  }
  // Returns the union; in place it is the target itself, with SZLIST_NEW it is a new list the
  // caller must free.
  SzList *Or(const SzList *other, int flags) {
    SzList *result = nullptr;
    Grow([&](SzList **h) {
      result = QLIBCSzListOr(h, other, flags);
      return 0;
    });
    return result;
  }
  // Ownership is released during the call, so a call that reallocates and updates the handle
  // leaves the new block owned and the old one not freed a second time.
  template <typename Op>
  int Grow(Op op) {
    SzList *raw = list_.release();
    int result = op(&raw);
    list_.reset(raw);
    return result;
  }

 private:
  ListPtr list_;
};

std::vector<std::string> Items(const SzList *list) {
  std::vector<std::string> items;
  for (uint32_t i = 0; i < list->count; ++i) items.emplace_back(QLIBCSzListGet(list, i));
  return items;
}

// The slot array starts right after the 24-byte header; each slot holds a text offset or
// emptyMarker.
const uint32_t *Slots(const SzList *list) {
  return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(list) + 24);
}

// Bytes the stored texts take, from the invariant free = size - 24 - 4 * count - texts.
uint32_t TextBytes(const SzList *list) {
  // For a new 512-byte list: 512 - 24 - 0 - 488 = 0 text bytes.
  return list->size - 24 - 4 * list->count - list->freeBytes;
}

using Strings = std::vector<std::string>;

// 100 rounds up to 512, leaving 488 bytes free after the header; emptyMarker is 511 here, one
// below the size.
TEST(SzList, AllocRoundsUpToTheMinimumBlock) {
  List small(100);
  EXPECT_EQ(small->size, 512u);
  EXPECT_EQ(small->freeBytes, 488u);
  EXPECT_EQ(small->count, 0u);
  EXPECT_EQ(small->sortMode, 0u);
  EXPECT_EQ(small->emptyMarker, 511u);
  List large(1000);
  EXPECT_EQ(large->size, 1000u);
  EXPECT_EQ(large->freeBytes, 976u);
}

// Inserting at 3 into an empty list creates holes at 0 to 2, costing 4 slots of 4 bytes and 2
// bytes for "x", 18 in all.
TEST(SzList, InsertBeyondTheEndLeavesHoles) {
  List list;
  ASSERT_EQ(list.Insert(3, "x"), 3);
  EXPECT_EQ(list->count, 4u);
  EXPECT_EQ(Items(list.get()), (Strings{"", "", "", "x"}));
  EXPECT_EQ(list->freeBytes, 488u - 18u);  // 2 bytes of text, 4 slots
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Slots(list.get())[i], list->emptyMarker);
  EXPECT_EQ(QLIBCSzListFind(list.get(), "x"), 3);
  EXPECT_EQ(QLIBCSzListFind(list.get(), ""), -1) << "holes are not items";
  // Inserting inside the list shifts the rest up.
  ASSERT_EQ(list.Insert(1, "y"), 1);
  EXPECT_EQ(Items(list.get()), (Strings{"", "y", "", "", "x"}));
  ASSERT_EQ(list.Grow([](SzList **h) { return QLIBCSzListInsertHead(h, "h"); }), 0);
  EXPECT_EQ(Items(list.get()), (Strings{"h", "", "y", "", "", "x"}));
  // Slots for two billion holes cannot fit in a block: refused, list unchanged.
  SzList *before = list.get();
  // The list keeps its block and its count.
  EXPECT_EQ(list.Insert(0x7FFFFFFF, "z"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(list.get(), before);
  EXPECT_EQ(list->count, 6u);
}

// An empty text gets a slot offset of its own, so it is found and sorts before "a".
TEST(SzList, AnEmptyTextIsAnItemNotAHole) {
  List list;
  ASSERT_EQ(list.Push(""), 0);
  ASSERT_EQ(list.Push("a"), 1);
  EXPECT_NE(Slots(list.get())[0], list->emptyMarker);
  EXPECT_EQ(QLIBCSzListFind(list.get(), ""), 0);
  ASSERT_EQ(QLIBCSzListSort(list.get(), SZLIST_SORT), 0);
  EXPECT_EQ(Items(list.get()), (Strings{"", "a"}));
}

// In a sorted list an equal item is placed before the ones already there, so the second "b" lands
// at 1.
TEST(SzList, SortedPushKeepsOrderAndPutsDuplicatesInFront) {
  List list;
  ASSERT_EQ(QLIBCSzListSort(list.get(), SZLIST_SORT), 0);
  EXPECT_EQ(list.Push("b"), 0);
  EXPECT_EQ(list.Push("a"), 0);
  EXPECT_EQ(list.Push("b"), 1);
  EXPECT_EQ(list.Insert(0, "c"), 3) << "the index is ignored on a sorted list";
  EXPECT_EQ(Items(list.get()), (Strings{"a", "b", "b", "c"}));
  EXPECT_EQ(QLIBCSzListFind(list.get(), "c"), 3);
  EXPECT_EQ(QLIBCSzListFind(list.get(), "bb"), -1);
}

// A case-sorted list refuses the byte find and a byte-sorted list refuses the case find; an
// unsorted list allows both, CaseFind ignoring case.
TEST(SzList, FindAndCaseFindRefuseTheOtherOrder) {
  List byCase({"b", "A"}, SZLIST_SORT_CASE);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCSzListFind(byCase.get(), "A"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLIBCSzListCaseFind(byCase.get(), "a"), 0);

  List byBytes({"b", "A"}, SZLIST_SORT);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCSzListCaseFind(byBytes.get(), "a"), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);

  List unsorted({"Alpha", "beta"});
  EXPECT_EQ(QLIBCSzListCaseFind(unsorted.get(), "BETA"), 1);
  EXPECT_EQ(QLIBCSzListFind(unsorted.get(), "BETA"), -1);
}

// The new text replaces the old item and moves to its sorted place, and the new index is returned:
// {c, e, g, z} set at 3 to "b" gives "b" at 0.
TEST(SzList, SetOnASortedListMovesTheItemToItsPlace) {
  List list({"a", "c", "e", "g"}, SZLIST_SORT);
  EXPECT_EQ(list.Set(0, "z"), 3);
  EXPECT_EQ(Items(list.get()), (Strings{"c", "e", "g", "z"}));
  EXPECT_EQ(list.Set(3, "b"), 0);
  EXPECT_EQ(Items(list.get()), (Strings{"b", "c", "e", "g"}));
  EXPECT_EQ(list.Set(1, "f"), 2);
  EXPECT_EQ(Items(list.get()), (Strings{"b", "e", "f", "g"}));
  EXPECT_EQ(list.Set(2, "ee"), 2);
}

// "short" with its terminator (6 bytes) fits into the 10 of "long text", so no room is used;
// "longer" needs 7 and "b" had only 2.
TEST(SzList, SetReusesTheOldTextOnlyWhenTheNewOneFits) {
  List list({"long text", "b"});
  uint32_t before = list->freeBytes;
  EXPECT_EQ(list.Set(0, "short"), 0);
  EXPECT_EQ(list->freeBytes, before);
  EXPECT_EQ(list.Set(1, "longer"), 1);
  EXPECT_EQ(list->freeBytes, before - 7);
  EXPECT_EQ(Items(list.get()), (Strings{"short", "longer"}));
}

// 300 pushes force several doublings; after them the texts lie packed against the end of the
// block, as the last two checks show.
TEST(SzList, GrowthDoublesTheBlockAndKeepsEveryItem) {
  List list;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    expected.push_back("item-" + std::to_string(i));
    ASSERT_EQ(list.Push(expected.back().c_str()), i);
  }
  EXPECT_EQ(Items(list.get()), expected);
  EXPECT_EQ(list->size & (list->size - 1), 0u) << "512 doubled is a power of two";
  uint32_t texts = 0;
  for (const auto &item : expected) texts += item.size() + 1;
  EXPECT_EQ(TextBytes(list.get()), texts);
  EXPECT_EQ(list->textTop, list->size - texts);
}

// The pop leaves "gone" as dead text; the 600-byte push grows the block to 1024, copying the holes
// as holes and only the live texts, "x" and the big one.
TEST(SzList, GrowthKeepsHolesAndDropsRemovedTexts) {
  List list;
  ASSERT_EQ(list.Insert(2, "x"), 2);
  ASSERT_EQ(list.Push("gone"), 3);
  ASSERT_NE(QLIBCSzListPop(list.get()), nullptr);
  std::string big(600, 'b');
  ASSERT_EQ(list.Push(big.c_str()), 3);
  EXPECT_EQ(list->size, 1024u);
  EXPECT_EQ(Slots(list.get())[0], list->emptyMarker);
  EXPECT_EQ(Slots(list.get())[1], list->emptyMarker);
  EXPECT_EQ(Items(list.get()), (Strings{"", "", "x", big}));
  EXPECT_EQ(TextBytes(list.get()), 2u + 601u);
}

// Each call passes a pointer into the list's own text, the push while 481 + 481 bytes no longer
// fit in 488 and the block must grow.
TEST(SzList, TextTakenFromTheListSurvivesGrowth) {
  List list;
  std::string big(480, 'q');
  ASSERT_EQ(list.Push(big.c_str()), 0);
  ASSERT_EQ(list.Push(QLIBCSzListGet(list.get(), 0)), 1);  // needs a growth
  ASSERT_EQ(list.Set(0, QLIBCSzListGet(list.get(), 1)), 0);
  EXPECT_EQ(Items(list.get()), (Strings{big, big}));
}

// Remove frees only the slot, not the text.
TEST(SzList, RemovePopShiftAndRemoveAll) {
  List list({"a", "b", "c", "d"});
  uint32_t before = list->freeBytes;
  EXPECT_STREQ(QLIBCSzListRemove(list.get(), 1), "b");
  EXPECT_EQ(list->freeBytes, before + 4) << "only the slot is given back";
  EXPECT_STREQ(QLIBCSzListPop(list.get()), "d");
  EXPECT_STREQ(QLIBCSzListShift(list.get()), "a");
  EXPECT_EQ(Items(list.get()), (Strings{"c"}));

  ASSERT_EQ(QLIBCSzListSort(list.get(), SZLIST_SORT), 0);
  // RemoveAll restores the 488 free bytes of an empty 512-byte block and keeps the sort mode.
  ASSERT_EQ(QLIBCSzListRemoveAll(list.get()), 0);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->freeBytes, 488u);
  EXPECT_EQ(list->sortMode, static_cast<uint32_t>(SZLIST_SORT));
  QLIBCErrorSet(0);
  // Popping an empty list is refused.
  EXPECT_EQ(QLIBCSzListPop(list.get()), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST(SzList, RejectedArgumentsLeaveTheListAlone) {
  List list({"a"});
  SzList *raw = list.get();
  SzList *none = nullptr;
  struct Case {
    const char *what;
    bool failed;
  };
  // The calls run in order while the array is built; each must fail, and none may replace the list
  // or change its items.
  const Case cases[] = {
      {"get null list", QLIBCSzListGet(nullptr, 0) == nullptr},
      {"get negative", QLIBCSzListGet(raw, -1) == nullptr},
      {"get past end", QLIBCSzListGet(raw, 1) == nullptr},
      {"push null handle", QLIBCSzListPush(nullptr, "x") == -1},
      {"push null list", QLIBCSzListPush(&none, "x") == -1},
      {"push null text", QLIBCSzListPush(&raw, nullptr) == -1},
      {"insert negative", QLIBCSzListInsert(&raw, -1, "x") == -1},
      {"set past end", QLIBCSzListSet(&raw, 1, "x") == -1},
      {"set negative", QLIBCSzListSet(&raw, -1, "x") == -1},
      {"remove past end", QLIBCSzListRemove(raw, 1) == nullptr},
      {"remove null", QLIBCSzListRemove(nullptr, 0) == nullptr},
      {"find null text", QLIBCSzListFind(raw, nullptr) == -1},
      {"sort bad mode", QLIBCSzListSort(raw, 2) == -1},
      {"or bad flags", QLIBCSzListOr(&raw, raw, 1) == nullptr},
      {"and null other", QLIBCSzListAnd(raw, nullptr, 0) == nullptr},
      {"remove all null", QLIBCSzListRemoveAll(nullptr) == -1},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(c.failed) << c.what;
  }
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_EQ(raw, list.get());
  EXPECT_EQ(Items(list.get()), (Strings{"a"}));
}

// Holes are dropped and the items sorted by bytes, where 'C' comes before 'a'.
TEST(SzList, SortCompactsAndOrdersOnlyAnUnsortedList) {
  List list;
  ASSERT_EQ(list.Insert(1, "b"), 1);
  ASSERT_EQ(list.Push("C"), 2);
  ASSERT_EQ(list.Push("a"), 3);
  ASSERT_EQ(QLIBCSzListSort(list.get(), SZLIST_SORT), 0);
  EXPECT_EQ(Items(list.get()), (Strings{"C", "a", "b"}));
  // Changing to the other order sorts again; giving the order up keeps the items as they are.
  ASSERT_EQ(QLIBCSzListSort(list.get(), SZLIST_SORT_CASE), 0);
  EXPECT_EQ(Items(list.get()), (Strings{"a", "b", "C"}));
  // Under case-insensitive order "B" goes before the equal "b".
  EXPECT_EQ(list.Push("B"), 1);
  ASSERT_EQ(QLIBCSzListSort(list.get(), SZLIST_UNSORTED), 0);
  EXPECT_EQ(list->sortMode, 0u);
  EXPECT_EQ(Items(list.get()), (Strings{"a", "B", "b", "C"}));
}

// Union and intersection over every pairing of orders, both in place and into a new list.
TEST(SzList, UnionAndIntersectionFollowTheOrdersOfBothLists) {
  // One pairing: the two sort modes, which operation, the flags and the expected items and sort
  // mode of the result.
  struct Case {
    const char *what;
    int targetMode, otherMode;
    bool isUnion;
    int flags;
    Strings expected;
    uint32_t expectedMode;
  };
  const Strings target = {"d", "b", "a"};
  const Strings other = {"c", "b", "e", "c"};
  // In every case the result takes the target's sort mode, an item present in both lists appears
  // once, and the two "c" items of the other list both stay.
  const Case cases[] = {
      {"or sorted+sorted new", 1, 1, true, SZLIST_NEW, {"a", "b", "c", "c", "d", "e"}, 1},
      {"or sorted+sorted in place", 1, 1, true, 0, {"a", "b", "c", "c", "d", "e"}, 1},
      {"or sorted+unsorted new", 1, 0, true, SZLIST_NEW, {"a", "b", "c", "c", "d", "e"}, 1},
      {"or sorted+unsorted in place", 1, 0, true, 0, {"a", "b", "c", "c", "d", "e"}, 1},
      {"or unsorted+sorted new", 0, 1, true, SZLIST_NEW, {"b", "c", "c", "e", "d", "a"}, 0},
      {"or unsorted+sorted in place", 0, 1, true, 0, {"d", "a", "b", "c", "c", "e"}, 0},
      {"or unsorted+unsorted new", 0, 0, true, SZLIST_NEW, {"d", "b", "a", "c", "e", "c"}, 0},
      {"or unsorted+unsorted in place", 0, 0, true, 0, {"d", "b", "a", "c", "e", "c"}, 0},
      {"and sorted+sorted new", 1, 1, false, SZLIST_NEW, {"b"}, 1},
      {"and unsorted+unsorted in place", 0, 0, false, 0, {"b"}, 0},
      {"and unsorted+sorted new", 0, 1, false, SZLIST_NEW, {"b"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    List t, o;
    for (const auto &s : target) t.Push(s.c_str());
    for (const auto &s : other) o.Push(s.c_str());
    if (c.targetMode) {
      ASSERT_EQ(QLIBCSzListSort(t.get(), c.targetMode), 0);
    }
    if (c.otherMode) {
      ASSERT_EQ(QLIBCSzListSort(o.get(), c.otherMode), 0);
    }
    const Strings before = Items(t.get());
    SzList *result = c.isUnion ? t.Or(o.get(), c.flags) : QLIBCSzListAnd(t.get(), o.get(), c.flags);
    ASSERT_NE(result, nullptr);
    // Only a new list is owned here; an in-place result is the target, which t already owns.
    ListPtr owned(c.flags == SZLIST_NEW ? result : nullptr);
    if (c.flags == 0) {
      EXPECT_EQ(result, t.get());
    }
    EXPECT_EQ(Items(result), c.expected);
    EXPECT_EQ(result->sortMode, c.expectedMode);
    if (c.flags == SZLIST_NEW) {
      EXPECT_EQ(Items(t.get()), before) << "the target is left alone";
    }
  }
}

// The comparison of the sorted list is used: "alpha" sorted case-insensitively matches both
// "ALPHA" and "alpha".
TEST(SzList, UnionAndIntersectionUseTheSortedListsComparison) {
  List byCase({"Beta", "alpha"}, SZLIST_SORT_CASE);
  List plain({"ALPHA", "gamma", "alpha"});
  ListPtr both(QLIBCSzListAnd(plain.get(), byCase.get(), SZLIST_NEW));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(Items(both.get()), (Strings{"ALPHA", "alpha"}));
  // Against an unsorted second list every equal item of that list is taken.
  List repeated({"x", "y", "x"});
  List one({"x"});
  ListPtr repeats(QLIBCSzListAnd(one.get(), repeated.get(), SZLIST_NEW));
  EXPECT_EQ(Items(repeats.get()), (Strings{"x", "x"}));

  // Two lists sorted in different orders are refused.
  List byBytes({"a"}, SZLIST_SORT);
  QLIBCErrorSet(0);
  EXPECT_EQ(QLIBCSzListAnd(byBytes.get(), byCase.get(), 0), nullptr);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

// The 60 items need more than 512 bytes, so the in-place union must grow the target through its
// handle; the target's hole is dropped and the union starts with "t".
TEST(SzList, UnionInPlaceGrowsThroughTheHandleAndSkipsHoles) {
  List target;
  ASSERT_EQ(target.Insert(1, "t"), 1);
  List other;
  std::vector<std::string> expected = {"t"};
  for (int i = 0; i < 60; ++i) {
    expected.push_back(std::string(20, static_cast<char>('A' + i % 26)) + std::to_string(i));
    other.Push(expected.back().c_str());
  }
  ASSERT_NE(target.Or(other.get(), 0), nullptr);
  EXPECT_GT(target->size, 512u);
  EXPECT_EQ(Items(target.get()), expected);
  ASSERT_EQ(target.Or(target.get(), 0), target.get()) << "a union with itself changes nothing";
  EXPECT_EQ(Items(target.get()), expected);
}

// The return value is the size needed: item lengths plus one separator per item plus the
// terminator, 2 + 2 * 2 + 1 = 7 for "a, b"; the buffer grows to that size when smaller.
TEST(SzList, JoinWritesItemsBetweenSeparators) {
  List list({"a", "b"});
  int size = 4;
  char *buf = static_cast<char *>(malloc(size));
  ASSERT_EQ(QLIBCSzListJoin(list.get(), ", ", &buf, &size), 7);
  EXPECT_STREQ(buf, "a, b");
  EXPECT_EQ(size, 7) << "the buffer grew to the needed size";
  // With an empty separator 2 + 0 + 1 = 3; the 7-byte buffer is kept.
  ASSERT_EQ(QLIBCSzListJoin(list.get(), "", &buf, &size), 3);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(size, 7);

  List empty;
  strcpy(buf, "keep");
  // An empty list returns 0 and leaves the buffer unchanged.
  EXPECT_EQ(QLIBCSzListJoin(empty.get(), ",", &buf, &size), 0);
  EXPECT_STREQ(buf, "keep");

  hmx::test::LogCapture log;
  // A null separator is refused and logs one line.
  EXPECT_EQ(QLIBCSzListJoin(list.get(), nullptr, &buf, &size), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(" Parameter error"), std::string::npos);
  free(buf);
}

// Copies the packed image, list->size bytes long, into a vector and frees the library's copy.
std::vector<unsigned char> Pack(const SzList *list) {
  auto *packed = static_cast<unsigned char *>(QLIBCListDBPack(list, list->size));
  EXPECT_NE(packed, nullptr);
  std::vector<unsigned char> bytes(packed, packed + list->size);
  free(packed);
  return bytes;
}

// Overwrites four bytes at a position with a value in little-endian order.
void PutLe32(std::vector<unsigned char> &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The packed image is the block byte for byte; the 512 size reads as bytes 00 02.
TEST(SzListPack, RoundTripIsTheExactBlockImage) {
  List list;
  ASSERT_EQ(list.Insert(2, "two"), 2);
  ASSERT_EQ(list.Push("three"), 3);
  std::vector<unsigned char> bytes = Pack(list.get());
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_EQ(memcmp(bytes.data(), list.get(), 512), 0);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x02) << "little-endian size";
  // The unpacked list keeps its holes and can grow, as the 600-byte push shows.
  ListPtr back(QLIBCListDBUnpack(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Items(back.get()), (Strings{"", "", "two", "three"}));
  EXPECT_EQ(Slots(back.get())[0], back->emptyMarker);
  SzList *raw = back.release();
  EXPECT_EQ(QLIBCSzListPush(&raw, std::string(600, 'p').c_str()), 4);
  back.reset(raw);

  List byCase({"b", "A", "c"}, SZLIST_SORT_CASE);
  std::vector<unsigned char> sorted = Pack(byCase.get());
  ListPtr sortedBack(QLIBCListDBUnpack(sorted.data(), static_cast<int>(sorted.size())));
  ASSERT_NE(sortedBack, nullptr);
  // The case sort mode survives, so CaseFind works on the unpacked list.
  EXPECT_EQ(QLIBCSzListCaseFind(sortedBack.get(), "B"), 1);

  // A pack size that differs from the list's size is refused.
  EXPECT_EQ(QLIBCListDBPack(list.get(), 511), nullptr);
  EXPECT_EQ(QLIBCListDBPack(nullptr, 512), nullptr);
}

// Each case changes one header field (size at 0, count 4, free bytes 8, sort mode 12, text top 16,
// empty marker 20), a slot at 24 or 28, the final byte, or the order of a sorted list; every
// damaged image must be refused with invalid argument.
TEST(SzListPack, UnpackRejectsDamagedImages) {
  List list({"b", "a", "c"}, SZLIST_SORT);
  const std::vector<unsigned char> good = Pack(list.get());
  const uint32_t count = list->count, textTop = list->textTop;
  struct Case {
    const char *what;
    size_t at;  // 32-bit field to overwrite, or the byte when `byte`
    uint32_t value;
    bool byte = false;
  };
  const Case cases[] = {
      {"size differs from the blob", 0, 1024},
      {"count past the block", 4, 200},
      {"count reaching into the texts", 4, (textTop - 24) / 4 + 1},
      {"free bytes disagree", 8, 10},
      {"unknown sort mode", 12, 2},
      {"text top beyond the block", 16, 513},
      {"text top inside the slots", 16, 24},
      {"empty marker moved", 20, 100},
      {"slot beyond the block", 24, 600},
      {"slot into the free area", 24, textTop - 1},
      {"slot into the header", 28, 0},
      {"missing final terminator", 511, 'x', true},
      {"sorted list out of order", 24, 0},  // filled in below
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bad = good;
    if (c.byte) {
      bad[c.at] = static_cast<unsigned char>(c.value);
    } else if (std::string(c.what) == "sorted list out of order") {
      uint32_t first, last;
      memcpy(&first, &good[24], 4);
      memcpy(&last, &good[24 + 4 * (count - 1)], 4);
      PutLe32(bad, 24, last);
      PutLe32(bad, 24 + 4 * (count - 1), first);
    } else {
      PutLe32(bad, c.at, c.value);
    }
    QLIBCErrorSet(0);
    EXPECT_EQ(QLIBCListDBUnpack(bad.data(), static_cast<int>(bad.size())), nullptr);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  // A blob shorter than the size in its header is refused.
  EXPECT_EQ(QLIBCListDBUnpack(good.data(), 511), nullptr) << "shorter than the image";
  EXPECT_EQ(QLIBCListDBUnpack(good.data(), 100), nullptr);
  EXPECT_EQ(QLIBCListDBUnpack(nullptr, 512), nullptr);
}

}  // namespace
