// Multi-result records.
#include "qlibc/multi.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hmx/log.h"
#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "multi";

// After the 16 header bytes, this leaves room for 16 item results of 4 bytes each before any
// growth.
constexpr uint32_t kInitialSize = 80;
// Bytes the record needs before its item results (kept from the original layout, which had
// one more header word than the three in use).
constexpr uint64_t kHeaderNeed = 16;

// Grows the block to hold nItems results: the need rounded down to a multiple of 8, plus 8.
QLIBCMResult *QLIBCMResultExpand(QLIBCMResult *pMResult, uint64_t cbNeed) {
  // Rounding down and then adding 8 always gives more than cbNeed: a need of 20 gives 24, and a
  // need of 24 gives 32.
  const uint64_t cbNew = (cbNeed & ~uint64_t{7}) + 8;
  // This check matters where size_t is 32 bits: 16 + 4 * nItems can exceed SIZE_MAX there.
  if (cbNew > SIZE_MAX) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // When realloc fails, the old block stays allocated and unchanged.
  auto *grown = static_cast<QLIBCMResult *>(realloc(pMResult, static_cast<size_t>(cbNew)));
  if (grown == nullptr) QLIBI_ERR(ERR_OUT_OF_MEMORY);
  return grown;
}
}  // namespace

extern "C" {

QLIBCMResult *QLIBCMResultAlloc(void) {
  // calloc zeroes the block, so a new record starts with no items and no plugin error.
  auto *rec = static_cast<QLIBCMResult *>(calloc(1, kInitialSize));
  if (rec == nullptr) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  rec->cbAlloc = kInitialSize;
  return rec;
}

void QLIBCMResultFree(QLIBCMResult *pMResult) { free(pMResult); }

// The record may move when it grows, so callers must use the returned pointer. A null return
// leaves the old block still allocated. The plugin error is cleared and every item is set to
// initValue.
QLIBCMResult *QLIBCMResultInit(QLIBCMResult *pMResult, uint32_t nItems, int32_t initValue) {
  if (pMResult == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pMResult", 0);
    return nullptr;
  }
  // The sum is computed in 64 bits, so even nItems 0xFFFFFFFF gives 17179869196 without wrapping.
  const uint64_t cbNeed = kHeaderNeed + uint64_t{4} * nItems;
  if (pMResult->cbAlloc < cbNeed) {
    pMResult = QLIBCMResultExpand(pMResult, cbNeed);
    if (pMResult == nullptr) return nullptr;
  }
  pMResult->nItems = nItems;
  pMResult->pluginError = 0;
  for (uint32_t i = 0; i < nItems; ++i) pMResult->coreErrors[i] = initValue;
  return pMResult;
}

int QLIBCMResultSetCoreError(QLIBCMResult *pMResult, int idx, int32_t value) {
  if (pMResult == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pMResult", 0);
    return -1;
  }
  // Valid indexes are 0 to nItems - 1, where nItems is the count set by the last QLIBCMResultInit.
  if (idx < 0 || static_cast<uint32_t>(idx) >= pMResult->nItems) {
    QLIBI_LOG_INVALID_ARG("idx < pMResult->nItems", idx);
    return -1;
  }
  pMResult->coreErrors[idx] = value;
  return 0;
}

int32_t *QLIBCMResultCoreErrorsGet(QLIBCMResult *pMResult) {
  if (pMResult == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pMResult", 0);
    return nullptr;
  }
  // Returns null for a record with no items, so callers cannot index an empty array.
  return pMResult->nItems == 0 ? nullptr : pMResult->coreErrors;
}

int QLIBCMResultSetPluginError(QLIBCMResult *pMResult) {
  if (pMResult == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pMResult", 0);
    return -1;
  }
  pMResult->pluginError = 1;
  return 0;
}

// Returns 1 until QLIBCMResultSetPluginError is called, and again after QLIBCMResultInit clears
// the flag.
int QLIBCMResultPluginSuccess(const QLIBCMResult *pMResult) {
  if (pMResult == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pMResult", 0);
    return 0;
  }
  return pMResult->pluginError != 0 ? 0 : 1;
}

}  // extern "C"
