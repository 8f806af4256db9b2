// Process-wide error state and the two log-file helpers.
#include <unistd.h>
#include <cstdio>

#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "error";

int g_code = 0;
const char *g_file = nullptr;
int g_line = 0;

// Flushes, syncs and closes; failures of these are not reported by either helper.
void FlushSyncClose(FILE *fp) {
  fflush(fp);
  fsync(fileno(fp));
  fclose(fp);
}
}  // namespace

extern "C" {

int QLIBCErrorGet(void) { return g_code; }
const char *QLIBCErrorFileGet(void) { return g_file; }
int QLIBCErrorLineGet(void) { return g_line; }

void QLIBCErrorSet(int code) {
  g_code = code;
  g_file = nullptr;
  g_line = 0;
}

void QLIBCErrorSetAt(int code, const char *file, int line) {
  g_code = code;
  g_file = file;
  g_line = line;
}

int QLIBCErrorLogSet(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) {
    QLIBCErrorSetAt(ERR_INVALID_ARGUMENT, kSrc, __LINE__);
    return -1;
  }
  FILE *fp = fopen(path, "a+");
  if (fp == nullptr) {
    QLIBCErrorSetAt(ERR_OPEN_FAILED, kSrc, __LINE__);
    return -1;
  }
  if (fputs(text, fp) == EOF || fputc('\n', fp) == EOF) {
    QLIBCErrorSetAt(ERR_WRITE_FAILED, kSrc, __LINE__);
    fclose(fp);
    return -1;
  }
  FlushSyncClose(fp);
  return 0;
}

void QLIBCErrorLogClear(const char *path) {
  if (path == nullptr) return;
  FILE *fp = fopen(path, "w");
  if (fp == nullptr) return;
  FlushSyncClose(fp);
}

}  // extern "C"
