#include "hmx/cksum.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "hmx/stop_signals.h"

namespace hmx::cksum {
namespace {

// Regular files are mapped window by window: the CRC then reads the page cache directly,
// without the copy that read() makes (which costs about a fifth of the throughput).
constexpr off_t kWindow = 16 << 20;
// Everything else (pipes, terminals, files that grew meanwhile) is read in blocks small
// enough to stay in the L2 cache between read() and the CRC.
constexpr std::size_t kBlock = 128 * 1024;

struct FreeDeleter {
  void operator()(unsigned char *p) const { std::free(p); }
};

// A mapped file that shrinks under the reader raises SIGBUS on the vanished pages; the handler
// turns that into a read error of the window being summed.
thread_local sigjmp_buf *t_sigbus_jump = nullptr;

void OnSigbus(int sig) {
  if (t_sigbus_jump != nullptr) siglongjmp(*t_sigbus_jump, 1);
  hmx::EndBySignal(sig);
}

class SigbusGuard {
 public:
  SigbusGuard() {
    struct sigaction sa = {};
    sa.sa_handler = OnSigbus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &old_);
  }
  ~SigbusGuard() { sigaction(SIGBUS, &old_, nullptr); }
  SigbusGuard(const SigbusGuard &) = delete;
  SigbusGuard &operator=(const SigbusGuard &) = delete;

 private:
  struct sigaction old_ = {};
};

// CRC of one mapped window; false (errno EIO) when the file shrank while it was read.
bool CrcWindow(const unsigned char *data, std::size_t len, uLong *crc) {
  sigjmp_buf jump;
  volatile uLong result = *crc;
  if (sigsetjmp(jump, 1) != 0) {
    t_sigbus_jump = nullptr;
    errno = EIO;
    return false;
  }
  t_sigbus_jump = &jump;
  result = crc32_z(result, data, static_cast<z_size_t>(len));
  t_sigbus_jump = nullptr;
  *crc = result;
  return true;
}

// Sums [start, end) of a regular file through mappings, up to *mapped_end: a mapping that
// fails (e.g. a file system without mmap) stops there. False with errno when the file shrank.
bool SumMapped(int fd, off_t start, off_t end, uLong *crc, off_t *mapped_end) {
  *mapped_end = start;
  SigbusGuard guard;
  for (off_t at = start; at < end; at += kWindow) {
    auto len = static_cast<std::size_t>(std::min<off_t>(kWindow, end - at));
    void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, at);
    if (map == MAP_FAILED) return true;  // read() takes over from *mapped_end
    madvise(map, len, MADV_SEQUENTIAL);
    bool ok = CrcWindow(static_cast<const unsigned char *>(map), len, crc);
    int saved = errno;
    munmap(map, len);
    if (!ok) {
      errno = saved;
      return false;
    }
    *mapped_end = at + static_cast<off_t>(len);
  }
  return true;
}

bool SumRead(int fd, uLong *crc, std::int64_t *size) {
  std::unique_ptr<unsigned char, FreeDeleter> buf(
      static_cast<unsigned char *>(std::aligned_alloc(4096, kBlock)));
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  for (;;) {
    ssize_t n = read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    *crc = crc32_z(*crc, buf.get(), static_cast<z_size_t>(n));
    *size += n;
  }
}

}  // namespace

bool SumFd(int fd, Sum *sum) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  std::int64_t size = 0;
  struct stat st;
  off_t start = lseek(fd, 0, SEEK_CUR);
  long page = sysconf(_SC_PAGESIZE);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && start >= 0 && page > 0 && start % page == 0 &&
      st.st_size > start) {
    off_t mapped_end;
    if (!SumMapped(fd, start, st.st_size, &crc, &mapped_end)) return false;
    size = mapped_end - start;
    // Go on with read() after what was mapped: the rest, or bytes added meanwhile.
    if (lseek(fd, mapped_end, SEEK_SET) < 0) return false;
  } else {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (!SumRead(fd, &crc, &size)) return false;
  sum->crc = crc;
  sum->size = size;
  return true;
}

}  // namespace hmx::cksum
