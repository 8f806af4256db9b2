// Preloaded into the updater (LD_PRELOAD) by the crash scenarios: it watches the writes of
// progress records to "/tmp/update.progress", appends each record's "STAGE:VALUE" to the file
// named by $HMX_RECORD_LOG, and when the record numbered $HMX_KILL_AT_RECORD (1 for the first)
// has reached the file, kills its own process with SIGKILL -- what a power cut or a crash right
// after that step would leave. Without $HMX_KILL_AT_RECORD it only records.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kProgressFile[] = "/tmp/update.progress";

using PwriteFn = ssize_t (*)(int, const void *, size_t, off_t);

int g_records = 0;

bool IsProgressFile(int fd) {
  char link[64];
  char target[256];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return strcmp(target, kProgressFile) == 0;
}

// The record up to its second colon ("P:40").
void AppendToLog(const void *buf, size_t size) {
  const char *log = getenv("HMX_RECORD_LOG");
  if (log == nullptr || *log == '\0') return;
  const char *text = static_cast<const char *>(buf);
  size_t len = 0;
  int colons = 0;
  while (len < size && text[len] != '\n') {
    if (text[len] == ':' && ++colons == 2) break;
    ++len;
  }
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof(line), "%.*s\n", static_cast<int>(len), text);
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
    // Nothing to do: the scenario sees the record missing.
  }
  close(fd);
}

ssize_t Watch(PwriteFn real, int fd, const void *buf, size_t size, off_t offset) {
  ssize_t written = real(fd, buf, size, offset);
  if (written <= 0 || offset != 0 || !IsProgressFile(fd)) return written;
  ++g_records;
  AppendToLog(buf, static_cast<size_t>(written));
  const char *killAt = getenv("HMX_KILL_AT_RECORD");
  if (killAt != nullptr && atoi(killAt) == g_records) kill(getpid(), SIGKILL);
  return written;
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void *buf, size_t size, off_t offset) {
  static auto real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite"));
  return Watch(real, fd, buf, size, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t size, off_t offset) {
  static auto real = reinterpret_cast<PwriteFn>(dlsym(RTLD_NEXT, "pwrite64"));
  return Watch(real, fd, buf, size, offset);
}

}  // extern "C"
