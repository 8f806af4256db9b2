// Process-wide error state and the two log-file helpers.
#include <string>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "error";
// A log file that does not exist yet is created as fopen(3) creates one.
constexpr hmx::NewFile kLogFile{0666, static_cast<uid_t>(-1), static_cast<gid_t>(-1), true};

int g_code = 0;
const char *g_file = nullptr;
int g_line = 0;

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
  return hmx::Boundary(kSrc, __LINE__, [&] {
    std::string line = text;
    line += '\n';
    return hmx::AppendFile(path, line, kLogFile);
  });
}

void QLIBCErrorLogClear(const char *path) {
  if (path == nullptr) return;
  hmx::BoundaryVoid(kSrc, __LINE__, [&] { hmx::ReplaceFile(path, "", kLogFile); });
}

}  // extern "C"
