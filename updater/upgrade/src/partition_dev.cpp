// Block-device size and mount commands of the system partition.
#include "partition_dev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "hmx/process.h"

namespace updt {

namespace {

constexpr char kMkdirProgram[] = "/bin/mkdir";
constexpr char kMountProgram[] = "/bin/mount";
constexpr char kUmountProgram[] = "/bin/umount";

}  // namespace

int BlockDeviceSize(const char *path, uint64_t *pBytes) {
  // O_CLOEXEC keeps the descriptor out of any program started while it is open. It is closed
  // before the result is checked, on both paths.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t bytes = 0;
  int ret = ioctl(fd, BLKGETSIZE64, &bytes);
  close(fd);
  if (ret != 0) return -2;
  *pBytes = bytes;
  return 0;
}

// "--" keeps a dir that begins with '-' from being read as an option.
int RunMkdirP(const char *dir) { return hmx::RunProgram({kMkdirProgram, "-p", "--", dir}); }

int RunMount(const char *dev, const char *dir) {
  return hmx::RunProgram({kMountProgram, dev, dir});
}

int RunUmountForce(const char *dir) { return hmx::RunProgram({kUmountProgram, "-f", dir}); }

}  // namespace updt
