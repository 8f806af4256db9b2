// The system BIOS device "/dev/zovabios".
#include "zovabios.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace zovasched::bios {
namespace {

class RealDevice : public Device {
 public:
  int Open() override { return open(kDevice, O_RDWR | O_CLOEXEC); }
  // Repeats the ioctl while a signal interrupts it (EINTR), so callers get a real result or a
  // failure other than an interruption.
  int Request(int fd, unsigned long request, void *data) override {
    int rc;
    do {
      rc = ioctl(fd, request, data);
    } while (rc < 0 && errno == EINTR);
    return rc;
  }
  void Close(int fd) override { close(fd); }
};

RealDevice g_real;
Device *g_current = &g_real;

}  // namespace

Device &Current() { return *g_current; }

// Null puts the real device back, so g_current is never null.
void SetForTest(Device *device) { g_current = device != nullptr ? device : &g_real; }

}  // namespace zovasched::bios
