// hmx-cksum [-o 3] [FILE...]: prints "CRC SIZE NAME" for every file, the CRC being the IEEE
// CRC-32 that "cksum -o 3" computes (zlib's crc32). A FILE of "-" is standard input, printed
// with the name "-"; without any FILE it reads standard input and prints "CRC SIZE".
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include "hmx/cksum.h"
#include "hmx/stdout_flush.h"

namespace {

constexpr const char kUsage[] =
    "usage: hmx-cksum [-o 3] [FILE...]\n"
    "Prints the IEEE CRC-32 (zlib's crc32, the algorithm of \"cksum -o 3\"), the size in bytes\n"
    "and the name of every FILE, one line each: \"%lu %jd %s\". A FILE of \"-\" is standard\n"
    "input, printed with the name \"-\"; without any FILE, standard input is read and printed\n"
    "without a name: \"%lu %jd\".\n"
    "  -o 3     the algorithm (3, the only one supported)\n"
    "  --help   this text\n"
    "Exit status: 0, or 1 when a file could not be read or the output could not be\n"
    "written, 2 on a usage error.\n";

// Checksums one named file (or standard input for "-" / nullptr); false after a message.
bool SumOne(const char *name) {
  const bool stdin_input = name == nullptr || std::string_view(name) == "-";
  int fd = stdin_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "hmx-cksum: %s: %s\n", name, std::strerror(errno));
    return false;
  }
  hmx::cksum::Sum sum;
  bool ok = hmx::cksum::SumFd(fd, &sum);
  int saved = errno;
  if (!stdin_input) close(fd);
  if (!ok) {
    std::fprintf(stderr, "hmx-cksum: %s: %s\n", stdin_input ? "-" : name, std::strerror(saved));
    return false;
  }
  if (name == nullptr)
    std::printf("%lu %jd\n", sum.crc, static_cast<intmax_t>(sum.size));
  else
    std::printf("%lu %jd %s\n", sum.crc, static_cast<intmax_t>(sum.size), name);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "o:", kLong, nullptr)) != -1) {
    switch (c) {
      case 'o':
        if (std::string_view(optarg) != "3") {
          std::fprintf(stderr, "hmx-cksum: unsupported algorithm '%s' (only -o 3)\n", optarg);
          return 2;
        }
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  bool ok = true;
  if (optind == argc) ok = SumOne(nullptr);
  for (int i = optind; i < argc; ++i) ok = SumOne(argv[i]) && ok;
  if (!hmx::StdoutFlushed("hmx-cksum: write error")) return 1;
  return ok ? 0 : 1;
}
