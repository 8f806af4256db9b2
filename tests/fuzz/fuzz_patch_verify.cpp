// hmx-patch verify (with a signature check) on a sample patch folder one of whose files is the
// input: the first byte chooses "checksum.zova", "VERSION", "patch.manifest" or "patch.sig", the
// rest is its content. The folder holds regular files, an empty one, a FIFO and a link out of
// it, so every branch of the checks is reachable; nothing may crash, hang or leave the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "patch_tool.h"

namespace {

constexpr const char *kNames[] = {"zImage",   "rd.gz",    "grub_cksum.zova", "updater",
                                  "VERSION",  "bios.ROM", "afulnx_64",       "empty",
                                  "fifo",     "link",     "checksum.zova",   "patch.manifest",
                                  "patch.sig"};
constexpr const char *kTargets[] = {"checksum.zova", "VERSION", "patch.manifest", "patch.sig"};

// The sample folder, removed again when the program ends.
struct Folder {
  std::string path;
  ~Folder() {
    for (const char *name : kNames) unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
};

void Write(const std::string &path, const void *data, size_t size) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

std::string MakeFolder() {
  std::string tmpl =
      std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/fuzz-patch-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  const std::string dir = tmpl;
  auto write = [&](const char *name, const std::string &data) {
    Write(dir + "/" + name, data.data(), data.size());
  };
  write("zImage", std::string("\x0a\x14\x1e\x28\x32\x3c\x46\x50", 8));
  write("rd.gz", "abc");
  write("grub_cksum.zova", "grub");
  write("updater", "#!/bin/sh\n");
  chmod((dir + "/updater").c_str(), 0755);
  write("bios.ROM", "rom");
  write("afulnx_64", "flash");
  write("empty", "");
  mkfifo((dir + "/fifo").c_str(), 0600);
  symlink("/etc/passwd", (dir + "/link").c_str());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const Folder folder{MakeFolder()};
  static const hmxpatch::PublicKey key = {{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                           12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32}};
  const std::string &dir = folder.path;
  if (size == 0) return 0;
  const char *target = kTargets[data[0] % 4];
  for (const char *name : kTargets) unlink((dir + "/" + name).c_str());
  Write(dir + "/" + target, data + 1, size - 1);
  // Sound companions for the other files, so the check reaches the input's parts.
  if (data[0] % 4 != 1) {
    const std::string version =
        "unique=\"m\"\nmajorversion=\"4\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
        "buildnumber=\"3100\"\nextractsize=\"1\"\npackageextractsize=\"0\"\n"
        "indexdbextractsize=\"0\"\n";
    Write(dir + "/VERSION", version.data(), version.size());
  }
  if (data[0] % 4 != 2) {
    const std::string manifest =
        "hmx-patch-manifest 1\nkey AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n"
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 rd.gz\n";
    Write(dir + "/patch.manifest", manifest.data(), manifest.size());
  }
  if (data[0] % 4 != 3) {
    const std::string sig(86, 'A');
    Write(dir + "/patch.sig", (sig + "==\n").data(), sig.size() + 3);
  }
  const std::string json = hmxpatch::VerifyJson(dir, (data[0] & 4) != 0 ? &key : nullptr);
  if (json.empty()) abort();
  return 0;
}
