/* Process-wide error state of the core library and the error-code table.
 *
 * Conventions: the state is one per process (not per thread). The library sets it only on
 * failure, through QLIBCErrorSetAt with the static source name of the detecting code; a success
 * never clears it (QLIBCErrorSet(0) does). Codes are the ERR_* numbers below, or a module's own
 * codes that its header lists. */
#ifndef QLIBC_ERROR_H
#define QLIBC_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes set by the core library. The numbers are fixed: log readers compare them. */
#define ERR_BUFFER_TOO_SMALL 0x0100
#define ERR_OUT_OF_MEMORY 0x0200
#define ERR_DB_ACCESS 0x0300
#define ERR_LOCK_FAILED 0x0400
#define ERR_UNLOCK_FAILED 0x0500
#define ERR_DB_MISSING 0x0700
#define ERR_OPEN_FAILED 0x0900
#define ERR_READ_FAILED 0x0A00
#define ERR_WRITE_FAILED 0x0B00
#define ERR_LOCK_DIR_FAILED 0x0C00
#define ERR_INVALID_ARGUMENT 0x0D00
#define ERR_BAD_IP_ADDRESS 0x1000
#define ERR_NOT_FOUND 0x2000
#define ERR_SECTION_NOT_FOUND 0x2200
#define ERR_STAT_FAILED 0x2700
#define ERR_RENAME_FAILED 0x2800
#define ERR_NO_SPACE 0x2900
#define ERR_EXEC_FAILED 0x2A00
#define ERR_TIMEOUT 0x2E00
#define ERR_FORMAT_FAILED 0x3100
#define ERR_BAD_FORMAT 0x4000
#define ERR_DB_FAILED 0x6C00
#define ERR_UNICODE_FAILED 0x8000
#define ERR_SYSCALL_FAILED 0x8100
#define ERR_READ_ONLY 0x8400
#define ERR_NOT_A_DIRECTORY 0xA000
#define ERR_DB_INTERRUPTED 0xA700
#define ERR_DB_FORMAT 0xB100
#define ERR_DB_GET_FAILED 0xB200
#define ERR_DB_PUT_FAILED 0xB300
#define ERR_DB_DEL_FAILED 0xB400
#define ERR_NO_MORE_RECORDS 0xB500
#define ERR_NOT_PERMITTED 0xD900

/* The last error: code, source file (static text, may be null) and line. Set only on failure. */
int QLIBCErrorGet(void);
const char *QLIBCErrorFileGet(void);
int QLIBCErrorLineGet(void);
void QLIBCErrorSet(int code);
void QLIBCErrorSetAt(int code, const char *file, int line);

/* Appends text and a line feed to a log file (created if missing): 0, or -1 with the error set. */
int QLIBCErrorLogSet(const char *path, const char *text);
/* Creates the log file or cuts it to length 0. */
void QLIBCErrorLogClear(const char *path);

#ifdef __cplusplus
}
#endif

#endif
