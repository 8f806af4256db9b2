// IEEE CRC-32 (the zlib polynomial) of a whole file, read in large blocks.
#pragma once

#include <cstdint>

namespace hmx::cksum {

struct Sum {
  unsigned long crc = 0;  // as zlib's crc32() returns it
  std::int64_t size = 0;  // bytes read
};

// Reads fd from its current offset to the end. Returns false with errno set on a read error.
bool SumFd(int fd, Sum *sum);

}  // namespace hmx::cksum
