/* The one logging seam of the project's libraries and programs: every message goes through
 * QLIBILog, which hands it to syslog (default identity and facility). Tests may install a sink
 * to see the messages in process.
 *
 * Conventions: logging never fails and never touches the error state. The sink and its context
 * stay the caller's; one sink serves the whole process. */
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

#endif
