// The logging seam: formats a message and hands it to syslog, or to a sink installed by a test.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "qlibc/log.h"

namespace {
QLIBILogSink g_sink = nullptr;
void *g_sinkContext = nullptr;
}  // namespace

extern "C" {

void QLIBISetLogSink(QLIBILogSink sink, void *context) {
  g_sink = sink;
  g_sinkContext = context;
}

void QLIBILogV(int priority, const char *format, va_list args) {
  if (g_sink == nullptr) {
    vsyslog(priority, format, args);
    return;
  }
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
  g_sink(priority, text.c_str(), g_sinkContext);
}

void QLIBILog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  QLIBILogV(priority, format, args);
  va_end(args);
}

}  // extern "C"
