/* The core library: include this to get every public declaration.
 *
 * Conventions of the whole library (each header adds what is particular to it):
 *   - Results: int operations return 0, or a count, length or index, on success and -1 on
 *     failure; lookups say what "absent" returns (0, null or -1); predicates return 1 or 0.
 *   - The error state (qlibc/error.h) is set when an operation fails, with the code and the
 *     source name and line of the code that found it. A success never clears it: read it only
 *     after a failure. A null or out-of-range argument gives ERR_INVALID_ARGUMENT, exhausted
 *     memory ERR_OUT_OF_MEMORY.
 *   - Ownership: the caller owns what it passes in. What an operation allocates for the caller is
 *     freed with the matching *Free function (lists, hashes, records, handles) or with free()
 *     where the header says so. Operations that may grow a container take the caller's handle by
 *     address and may move the block.
 *   - Messages go to the system log through QLIBILog (qlibc/log.h). */
#ifndef QLIBC_H
#define QLIBC_H

#include "qlibc/db.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_line.h"
#include "qlibc/file_lock.h"
#include "qlibc/file_section.h"
#include "qlibc/file_util.h"
#include "qlibc/info.h"
#include "qlibc/log.h"
#include "qlibc/multi.h"
#include "qlibc/proc.h"
#include "qlibc/szlist.h"

#endif
