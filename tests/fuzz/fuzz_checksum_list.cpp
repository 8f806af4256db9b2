// ZOVAChecksumVerify on arbitrary "checksum.zova" contents, over a folder of sample files of
// every kind (regular, empty, FIFO, symbolic link). The first byte chooses strict mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/boot_media.h"

namespace {

// The sample folder, removed again when the program ends.
struct Folder {
  std::string path;
  ~Folder() {
    for (const char *name : {"eight", "empty", "three", "fifo", "link", "checksum.zova"})
      unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
};

std::string MakeFolder() {
  char tmpl[] = "/tmp/fuzz-checksum-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  std::string dir = tmpl;
  auto write = [&](const char *name, const std::string &data) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    if (f == nullptr) abort();
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  };
  write("eight", std::string("\x0a\x14\x1e\x28\x32\x3c\x46\x50", 8));
  write("empty", "");
  write("three", "abc");
  mkfifo((dir + "/fifo").c_str(), 0600);
  symlink("eight", (dir + "/link").c_str());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const Folder folder{MakeFolder()};
  const std::string &dir = folder.path;
  if (size == 0) return 0;
  const std::string list = dir + "/checksum.zova";
  FILE *f = fopen(list.c_str(), "w");
  if (f == nullptr) return 0;
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  ZOVAChecksumVerify(dir.c_str(), data[0] & 1);
  return 0;
}
