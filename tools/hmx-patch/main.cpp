// hmx-patch build --out DIR --version FILE [--image NAME=PATH]... [--hda1 PATH]
//                 [--packages DIR] [--indexdb PATH] [--bios DIR]
// hmx-patch verify DIR
//
// "build" lays out an unpacked upgrade patch: the boot images under their names, the updater
// built beside this program, the version file, the system archive, packages, index database and
// BIOS files, and a "checksum.zova" that the updater's verification accepts. "verify" checks a
// patch directory's "checksum.zova" strictly (trailer required) and its "VERSION".
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <getopt.h>

#include "updater/boot_media.h"
#include "updater/version.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kUsage[] =
    "usage: hmx-patch build --out DIR --version FILE [--image NAME=PATH]... [--hda1 PATH]\n"
    "                       [--packages DIR] [--indexdb PATH] [--bios DIR]\n"
    "       hmx-patch verify DIR\n"
    "build   lays out an unpacked upgrade patch in DIR:\n"
    "          --version FILE     the patch's \"VERSION\"\n"
    "          --image NAME=PATH  a boot image; NAME is zImage, rd.gz, vender or\n"
    "                             grub_cksum.zova (repeatable)\n"
    "          --hda1 PATH        the system archive \"hda1.tgz\"\n"
    "          --packages DIR     copied as \"packages\"\n"
    "          --indexdb PATH     copied as \"indexdb.tgz\"\n"
    "          --bios DIR         every file of DIR (image, flash utility, kernel modules)\n"
    "        and the \"updater\" found beside hmx-patch (a warning when there is none), then\n"
    "        writes \"checksum.zova\" with a data line for every boot file and the trailer.\n"
    "verify  checks DIR's \"checksum.zova\" strictly (every line and the trailer) and its\n"
    "        \"VERSION\"; prints one line per file.\n"
    "Exit status: 0 success; 1 failure (verification failed, a file could not be written);\n"
    "2 usage error.\n";

// The files the updater copies to the boot partition, in its order (without the checksum file).
constexpr const char *kBootFiles[] = {"zImage",   "rd.gz",   "vender", "grub_cksum.zova",
                                      "hda1.tgz", "updater", "VERSION"};
constexpr const char *kImageNames[] = {"zImage", "rd.gz", "vender", "grub_cksum.zova"};
constexpr const char *kRequiredImages[] = {"zImage", "rd.gz", "grub_cksum.zova"};

int Usage(const char *message) {
  if (message != nullptr) std::fprintf(stderr, "hmx-patch: %s\n", message);
  std::fputs(kUsage, stderr);
  return 2;
}

bool CopyFile(const fs::path &from, const fs::path &to) {
  std::error_code ec;
  fs::copy(from, to,
           fs::copy_options::overwrite_existing | fs::copy_options::recursive |
               fs::copy_options::copy_symlinks,
           ec);
  if (ec) {
    std::fprintf(stderr, "hmx-patch: copy %s to %s: %s\n", from.c_str(), to.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

// A sample offset below `size` from the kernel's random source (0 for an empty file).
int64_t RandomOffset(int64_t size) {
  if (size <= 0) return 0;
  uint64_t r = 0;
  if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) r = 0;
  return static_cast<int64_t>(r % static_cast<uint64_t>(size));
}

bool WriteChecksumFile(const fs::path &out) {
  std::string text;
  int64_t totals[3] = {0, 0, 0};
  for (const char *name : kBootFiles) {
    fs::path path = out / name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    const int64_t size = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;
    const int64_t field = size + RandomOffset(size);
    updt::ChecksumFacts facts;
    if (int err = updt::ChecksumFactsGet(path.c_str(), field, &facts); err != 0) {
      std::fprintf(stderr, "hmx-patch: %s: cannot checksum (0x%04X)\n", path.c_str(), err);
      return false;
    }
    char line[512];
    std::snprintf(line, sizeof(line), "%s %s %s %" PRId64 " %" PRId64 "\n", facts.cksum,
                  facts.cksumSize, name, field, facts.byteSum);
    text += line;
    totals[0] += facts.size;
    totals[1] += field;
    totals[2] += facts.byteSum;
  }
  char trailer[128];
  std::snprintf(trailer, sizeof(trailer), "# Zovacksum %" PRId64 " %" PRId64 " %" PRId64 "\n",
                totals[0], totals[1], totals[2]);
  text += trailer;
  fs::path list = out / kBootChecksumFile;
  FILE *f = std::fopen(list.c_str(), "we");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "hmx-patch: %s: %s\n", list.c_str(), std::strerror(errno));
  return ok;
}

int Build(int argc, char **argv) {
  enum { kOut = 1, kVersion, kImage, kHda1, kPackages, kIndexdb, kBios, kHelp };
  static const option kLong[] = {{"out", required_argument, nullptr, kOut},
                                 {"version", required_argument, nullptr, kVersion},
                                 {"image", required_argument, nullptr, kImage},
                                 {"hda1", required_argument, nullptr, kHda1},
                                 {"packages", required_argument, nullptr, kPackages},
                                 {"indexdb", required_argument, nullptr, kIndexdb},
                                 {"bios", required_argument, nullptr, kBios},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  std::string out, version, hda1, packages, indexdb, bios;
  std::map<std::string, std::string> images;
  int c;
  optind = 1;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case kOut:
        out = optarg;
        break;
      case kVersion:
        version = optarg;
        break;
      case kHda1:
        hda1 = optarg;
        break;
      case kPackages:
        packages = optarg;
        break;
      case kIndexdb:
        indexdb = optarg;
        break;
      case kBios:
        bios = optarg;
        break;
      case kImage: {
        std::string_view arg(optarg);
        size_t eq = arg.find('=');
        if (eq == std::string_view::npos) return Usage("--image wants NAME=PATH");
        std::string name(arg.substr(0, eq));
        bool known = false;
        for (const char *n : kImageNames) known = known || name == n;
        if (!known) return Usage(("unknown image name: " + name).c_str());
        images[name] = std::string(arg.substr(eq + 1));
        break;
      }
      case kHelp:
        std::fputs(kUsage, stdout);
        return 0;
      default:
        return Usage(nullptr);
    }
  }
  if (optind != argc) return Usage("build takes no other arguments");
  if (out.empty() || version.empty()) return Usage("build needs --out and --version");
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "hmx-patch: %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  const fs::path dir(out);
  bool ok = CopyFile(version, dir / kPatchVersionFile);
  for (const auto &[name, path] : images) ok = ok && CopyFile(path, dir / name);
  if (!hda1.empty()) ok = ok && CopyFile(hda1, dir / "hda1.tgz");
  if (!packages.empty()) ok = ok && CopyFile(packages, dir / "packages");
  if (!indexdb.empty()) ok = ok && CopyFile(indexdb, dir / "indexdb.tgz");
  if (!bios.empty()) {
    for (const auto &entry : fs::directory_iterator(bios, ec))
      ok = ok && CopyFile(entry.path(), dir / entry.path().filename());
    if (ec) {
      std::fprintf(stderr, "hmx-patch: %s: %s\n", bios.c_str(), ec.message().c_str());
      ok = false;
    }
  }
  fs::path updater = fs::read_symlink("/proc/self/exe", ec).parent_path() / "updater";
  if (!ec && fs::exists(updater))
    ok = ok && CopyFile(updater, dir / "updater");
  else
    std::fprintf(stderr, "hmx-patch: warning: no updater beside hmx-patch; the patch has none\n");
  for (const char *name : kRequiredImages)
    if (!images.count(name))
      std::fprintf(stderr, "hmx-patch: warning: no %s: the updater will refuse the patch\n", name);
  if (!ok) return 1;
  return WriteChecksumFile(dir) ? 0 : 1;
}

void PrintLine(const char *name, int result, void *context) {
  auto *dir = static_cast<const char *>(context);
  const char *shown = name[0] != '\0' ? name : kBootChecksumFile;
  if (result == 0)
    std::printf("%s/%s: OK\n", dir, shown);
  else
    std::printf("%s/%s: FAILED (0x%04X)\n", dir, shown, static_cast<unsigned>(result));
}

int Verify(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) return Usage("verify takes one directory");
  const char *dir = argv[1];
  int result = updt::ChecksumVerifyEach(dir, 1, PrintLine, const_cast<char *>(dir), true);
  if (result == 0x0900 || result == 0x3100)
    std::printf("%s/%s: FAILED (0x%04X)\n", dir, kBootChecksumFile, static_cast<unsigned>(result));
  PatchVersionInfo info = {};
  int err = 0;
  bool versionOk = GetPatchVersionInfo(dir, &info, &err) == 0;
  if (versionOk)
    std::printf("%s/%s: OK (%s %d.%d build %d)\n", dir, kPatchVersionFile, info.unique, info.major,
                info.minor, info.build);
  else
    std::printf("%s/%s: FAILED (error %d)\n", dir, kPatchVersionFile, err);
  if (std::fflush(stdout) != 0) return 1;
  return result == 0 && versionOk ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage(nullptr);
  std::string_view cmd(argv[1]);
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "build") return Build(argc - 1, argv + 1);
  if (cmd == "verify") return Verify(argc - 1, argv + 1);
  return Usage(("unknown command: " + std::string(cmd)).c_str());
}
