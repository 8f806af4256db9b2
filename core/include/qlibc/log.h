/* The one logging seam of the project's libraries and programs: every message goes through
 * QLIBILog, which hands it to syslog (default identity and facility). Tests may install a sink
 * to see the messages in process. */
#ifndef QLIBC_LOG_H
#define QLIBC_LOG_H

#include <stdarg.h>
#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

void QLIBILog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void QLIBILogV(int priority, const char *format, va_list args);

/* A sink receives every formatted message instead of syslog (null restores syslog). */
typedef void (*QLIBILogSink)(int priority, const char *message, void *context);
void QLIBISetLogSink(QLIBILogSink sink, void *context);

#ifdef __cplusplus
}
#endif

/* Helpers for code that defines `kSrc`, the source name its messages and errors carry. */
#define QLIBI_ERR(code) QLIBCErrorSetAt((code), kSrc, __LINE__)
/* Logs "<source>:<line> ..." at LOG_ERR; FMT starts with "%s:%d". */
#define QLIBI_LOG(fmt, ...) QLIBILog(LOG_ERR, fmt, kSrc, __LINE__, ##__VA_ARGS__)
/* The checked-argument style: logs the failed condition and its value, sets ERR_INVALID_ARGUMENT.
 */
#define QLIBI_LOG_INVALID_ARG(cond_text, value)                                          \
  do {                                                                                   \
    QLIBILog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSrc, __LINE__, (cond_text), \
             (int)(value));                                                              \
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSrc, __LINE__);                               \
  } while (0)

#endif
