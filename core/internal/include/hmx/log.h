// The project's internal logging and error macros (C++ code only, not part of the C API).
//
// Code that uses them defines `kSrc`, the source name its messages and error states carry
// (a file-level `constexpr const char kSrc[] = "...";`), exactly as the messages must print it.
#pragma once

#include "qlibc/error.h"
#include "qlibc/log.h"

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
