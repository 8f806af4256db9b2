/* Multi-result records: one result per item of an operation that ran a core step for several
 * items, plus one verdict of the plug-in step that followed.
 *
 * Conventions: a record from QLIBCMResultAlloc is the caller's; free it with QLIBCMResultFree (a
 * record QLIBCMResultInit moved is freed in its new place). A failed allocation sets
 * ERR_OUT_OF_MEMORY; a null record or a bad index is logged and sets ERR_INVALID_ARGUMENT (the
 * operation then answers as it lists). */
#ifndef QLIBC_MULTI_H
#define QLIBC_MULTI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One heap block: this header, then nItems per-item results. */
typedef struct QLIBCMResult {
  uint32_t nItems;      /* per-item results in use */
  uint32_t cbAlloc;     /* bytes allocated when the record was created (80) */
  uint32_t pluginError; /* 1 when the plug-in step failed */
  int32_t coreErrors[]; /* one result per item */
} QLIBCMResult;

/* A new record of 80 bytes without items; null with ERR_OUT_OF_MEMORY. */
QLIBCMResult *QLIBCMResultAlloc(void);
void QLIBCMResultFree(QLIBCMResult *pMResult);
/* Sets the item count, clears the plug-in error and sets every item to initValue. Returns the
 * record, which may have moved; null on failure (the record passed in is then still valid). */
QLIBCMResult *QLIBCMResultInit(QLIBCMResult *pMResult, uint32_t nItems, int32_t initValue);
/* 0; -1 with ERR_INVALID_ARGUMENT when idx is not below the item count. */
int QLIBCMResultSetCoreError(QLIBCMResult *pMResult, int idx, int32_t value);
/* The per-item results, or null when there are none. */
int32_t *QLIBCMResultCoreErrorsGet(QLIBCMResult *pMResult);
/* Marks the plug-in step as failed: 0, or -1 for a null record. */
int QLIBCMResultSetPluginError(QLIBCMResult *pMResult);
/* 1 unless the plug-in step was marked as failed (0 then, and for a null record). */
int QLIBCMResultPluginSuccess(const QLIBCMResult *pMResult);

#ifdef __cplusplus
}
#endif

#endif
