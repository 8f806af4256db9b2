#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qlibc.h"
#include "test_util.h"

namespace {

struct MResultDeleter {
  void operator()(QLIBCMResult *p) const { QLIBCMResultFree(p); }
};

TEST(MResult, NewRecordHasNoItemsAndPluginSuccess) {
  QLIBCMResult *rec = QLIBCMResultAlloc();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->nItems, 0u);
  EXPECT_EQ(rec->cbAlloc, 80u);
  EXPECT_EQ(QLIBCMResultPluginSuccess(rec), 1);
  EXPECT_EQ(QLIBCMResultCoreErrorsGet(rec), nullptr);
  EXPECT_EQ(QLIBCMResultSetPluginError(rec), 0);
  EXPECT_EQ(QLIBCMResultPluginSuccess(rec), 0);
  QLIBCMResultFree(rec);
  QLIBCMResultFree(nullptr);
}

// Up to 16 items the 80-byte block is kept; beyond it grows to the need rounded down to a
// multiple of 8 plus 8. Every item is set, and the plug-in mark is cleared.
TEST(MResult, InitSizesTheBlockAndSetsEveryItem) {
  struct Case {
    uint32_t items;
    bool grows;
  } cases[] = {{0, false}, {3, false}, {10, false}, {16, false},
               {17, true}, {20, true}, {1000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.items);
    QLIBCMResult *rec = QLIBCMResultAlloc();
    ASSERT_NE(rec, nullptr);
    QLIBCMResultSetPluginError(rec);
    QLIBCMResult *same = rec;
    rec = QLIBCMResultInit(rec, c.items, -5);
    ASSERT_NE(rec, nullptr);
    std::unique_ptr<QLIBCMResult, MResultDeleter> owner(rec);
    if (!c.grows) {
      EXPECT_EQ(rec, same);
    }
    // The block holds the header and every item, and grew only when 80 bytes were too few.
    EXPECT_GE(malloc_usable_size(rec), 16 + 4 * size_t{c.items});
    if (c.grows) {
      EXPECT_GE(malloc_usable_size(rec), ((16 + 4 * size_t{c.items}) & ~size_t{7}) + 8);
    }
    EXPECT_EQ(rec->nItems, c.items);
    EXPECT_EQ(rec->cbAlloc, 80u);  // the field keeps the size of the first block
    EXPECT_EQ(QLIBCMResultPluginSuccess(rec), 1);
    int32_t *items = QLIBCMResultCoreErrorsGet(rec);
    if (c.items == 0) {
      EXPECT_EQ(items, nullptr);
      continue;
    }
    ASSERT_NE(items, nullptr);
    // The whole array is writable (AddressSanitizer checks the block's end) and initialised.
    for (uint32_t i = 0; i < c.items; ++i) EXPECT_EQ(items[i], -5) << i;
    EXPECT_EQ(QLIBCMResultSetCoreError(rec, static_cast<int>(c.items) - 1, 9), 0);
    EXPECT_EQ(items[c.items - 1], 9);
  }
}

TEST(MResult, ReinitAfterGrowthStillFits) {
  QLIBCMResult *rec = QLIBCMResultInit(QLIBCMResultAlloc(), 20, 0);
  ASSERT_NE(rec, nullptr);
  rec = QLIBCMResultInit(rec, 40, 1);
  ASSERT_NE(rec, nullptr);
  rec = QLIBCMResultInit(rec, 5, 2);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->nItems, 5u);
  EXPECT_EQ(QLIBCMResultCoreErrorsGet(rec)[4], 2);
  QLIBCMResultFree(rec);
}

TEST(MResult, IndexOutOfRangeAndNullRecordAreRejected) {
  hmx::test::LogCapture log;
  std::unique_ptr<QLIBCMResult, MResultDeleter> rec(QLIBCMResultInit(QLIBCMResultAlloc(), 3, 0));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(QLIBCMResultSetCoreError(rec.get(), 2, 1), 0);
  for (int idx : {3, 4, -1}) {
    SCOPED_TRACE(idx);
    EXPECT_EQ(QLIBCMResultSetCoreError(rec.get(), idx, 1), -1);
    EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  }
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines()[0].find("Invaild Argument (idx < pMResult->nItems)=[3]"),
            std::string::npos);

  EXPECT_EQ(QLIBCMResultInit(nullptr, 1, 0), nullptr);
  EXPECT_EQ(QLIBCMResultSetCoreError(nullptr, 0, 0), -1);
  EXPECT_EQ(QLIBCMResultCoreErrorsGet(nullptr), nullptr);
  EXPECT_EQ(QLIBCMResultSetPluginError(nullptr), -1);
  EXPECT_EQ(QLIBCMResultPluginSuccess(nullptr), 0);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
  EXPECT_NE(log.Lines().back().find("(((void *)0) != pMResult)"), std::string::npos);
}

}  // namespace
