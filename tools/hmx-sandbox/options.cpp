/*
 * Turns argv into an Options value with getopt_long, checking each value as it arrives and
 * stopping at the first bad one with a message and exit code 125. Repeatable options collect in
 * order. A repeated --partition for the same disk and number replaces the earlier one, while a
 * repeated --volume path or --netif name is an error. The remaining arguments become the command,
 * and the cross-checks and the default volume are applied last.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <getopt.h>

#include "fsutil.h"
#include "netif.h"

namespace hmx::sandbox {

// Printed to stdout only for --help; errors print just a pointer to it.
const char kUsage[] =
    "usage: hmx-sandbox [OPTIONS] -- COMMAND [ARG...]\n"
    "Builds a disposable appliance (private mount, IPC, UTS and PID namespaces over an overlay\n"
    "of this machine's root file system), runs COMMAND in it and tears it down again.\n"
    "  --root DIR            copy DIR's tree over the appliance root before the run\n"
    "                        (repeatable, later wins); DIR/dev/ goes to the appliance's\n"
    "                        /dev, DIR/proc/sys/kernel/ to its kernel files\n"
    "  --boot DIR            the boot partition: an ext2 file system made from DIR's files,\n"
    "                        reached as \"/dev/zovaboot2\"\n"
    "  --boot-raw            the boot device holds no file system\n"
    "  --system DIR          the system partition: an ext4 file system made from DIR's files,\n"
    "                        reached as \"/dev/md0\" and as \"/dev/sda1\"\n"
    "  --md0-size MiB        size of the system partition device (default: enough for DIR,\n"
    "                        at least 64)\n"
    "  --volume PATH:MiB     a writable volume mounted at PATH with that size (repeatable;\n"
    "                        default one /volume1:1024)\n"
    "  --partition DISK:N:START:SIZE:TYPE\n"
    "                        a line that \"/sbin/sfdisk -l -uS -NN /dev/DISK\" answers\n"
    "                        (START and SIZE in sectors, TYPE in hex; repeatable)\n"
    "  --network-install     the appliance has no \"/initrd\"\n"
    "  --netif NAME          give the appliance a network namespace of its own with a network\n"
    "                        interface NAME (repeatable; the loopback \"lo\" is always there)\n"
    "                        and mount that namespace's sysfs read-only on /sys, so that\n"
    "                        /sys/class/net lists exactly its interfaces; without --netif the\n"
    "                        appliance shares the machine's network and has no /sys\n"
    "  --out DIR             after the run save DIR/root, DIR/deleted, DIR/boot, DIR/system,\n"
    "                        DIR/volumes/NAME, DIR/syslog and DIR/status; DIR must be new,\n"
    "                        empty or an earlier run's output (which is replaced)\n"
    "  --keep-going          leave the appliance up after COMMAND and print how to enter it;\n"
    "                        Ctrl-C or SIGTERM tears it down\n"
    "  --help                this text\n"
    "Exit status: COMMAND's (128+N when it was killed by signal N), or 125 when the appliance\n"
    "could not be built (the reason on stderr).\n";

std::string VolumeOption::OutName() const {
  // The path starts with "/" as ValidVolumePath requires, e.g. "/data/shared" -> "data_shared".
  std::string name = path.substr(1);
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

namespace {

// Accepts only a whole string of digits in base: from_chars takes no sign, blanks or "0x" prefix,
// and a value beyond uint64 fails with an errc. Empty text is refused before parsing.
bool ParseU64(std::string_view text, std::uint64_t *value, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits at ':' into exactly n fields.
bool SplitFields(std::string_view text, std::size_t n, std::vector<std::string_view> *fields) {
  // Empty fields count: "a::b" gives three fields with an empty middle, and text without a colon
  // gives one field.
  fields->clear();
  for (;;) {
    std::size_t colon = text.find(':');
    fields->push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return fields->size() == n;
}

// An absolute path without "." or ".." components, not the root, not in /proc, /dev or /tmp.
bool ValidVolumePath(const std::string &path) {
  // A size below 2 rules out "" and "/".
  if (path.size() < 2 || path.front() != '/') return false;
  auto parts = SplitPath(path);
  // Refuses a path that has no components left after splitting.
  if (parts.empty()) return false;
  for (const auto &p : parts)
    if (p == "." || p == "..") return false;
  return parts.front() != "proc" && parts.front() != "dev" && parts.front() != "tmp" &&
         path.find_first_of(",\\") == std::string::npos;
}

// Letters, digits and "_" only; SfdiskScript relies on this to put disk names inside single
// quotes.
bool ValidDiskName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char **argv, int *exit_code) {
  enum {
    // Values start above any char, so they cannot be taken for a short option or for the ':' and
    // '?' that getopt_long returns.
    kRoot = 256,
    kBoot,
    kBootRaw,
    kSystem,
    kMd0Size,
    kVolume,
    kPartition,
    kNetworkInstall,
    kOut,
    kKeepGoing,
    kNetif,
    kHelp
  };
  static const option kLong[] = {{"root", required_argument, nullptr, kRoot},
                                 {"boot", required_argument, nullptr, kBoot},
                                 {"boot-raw", no_argument, nullptr, kBootRaw},
                                 {"system", required_argument, nullptr, kSystem},
                                 {"md0-size", required_argument, nullptr, kMd0Size},
                                 {"volume", required_argument, nullptr, kVolume},
                                 {"partition", required_argument, nullptr, kPartition},
                                 {"network-install", no_argument, nullptr, kNetworkInstall},
                                 {"out", required_argument, nullptr, kOut},
                                 {"keep-going", no_argument, nullptr, kKeepGoing},
                                 {"netif", required_argument, nullptr, kNetif},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  Options opts;
  auto error = [&](const std::string &msg) -> std::optional<Options> {
    std::fprintf(stderr, "hmx-sandbox: %s\n(see hmx-sandbox --help)\n", msg.c_str());
    *exit_code = 125;
    return std::nullopt;
  };
  // Reset so that parsing starts from argv[1]. opterr 0 silences getopt_long's own messages, and
  // the leading ':' of the short string makes a missing value return ':' rather than '?'.
  optind = 1;
  opterr = 0;
  int c;
  // "+": the first non-option starts the command, so "--" may be left out.
  while ((c = getopt_long(argc, argv, "+:", kLong, nullptr)) != -1) {
    // Options without a value leave optarg null; arg is then empty and unused.
    std::string_view arg = optarg != nullptr ? optarg : "";
    switch (c) {
      case kRoot:
        opts.roots.emplace_back(arg);
        break;
      case kBoot:
        opts.boot_dir = std::string(arg);
        break;
      case kBootRaw:
        opts.boot_raw = true;
        break;
      case kSystem:
        opts.system_dir = std::string(arg);
        break;
      case kMd0Size: {
        std::uint64_t mib;
        // 1u << 20 is 1048576, the upper bound named in the message.
        if (!ParseU64(arg, &mib) || mib == 0 || mib > (1u << 20))
          return error("bad --md0-size '" + std::string(arg) + "' (MiB, 1 to 1048576)");
        opts.md0_mib = mib;
        break;
      }
      case kVolume: {
        // The last colon splits, so the path may itself contain ':'; "/a:b:64" gives path "/a:b"
        // and 64 MiB.
        std::size_t colon = arg.rfind(':');
        VolumeOption vol;
        if (colon == std::string_view::npos || !ParseU64(arg.substr(colon + 1), &vol.mib) ||
            vol.mib == 0 || vol.mib > (1u << 20))
          return error("bad --volume '" + std::string(arg) + "' (PATH:MiB)");
        vol.path = std::string(arg.substr(0, colon));
        while (vol.path.size() > 1 && vol.path.back() == '/') vol.path.pop_back();
        if (!ValidVolumePath(vol.path))
          return error("bad volume path '" + vol.path +
                       "' (absolute, no '.' or '..', not in /proc, /dev or /tmp)");
        // Different paths with the same OutName, such as "/a/b" and "/a_b", would share one folder
        // under --out, so they count as the same volume.
        for (const auto &v : opts.volumes)
          if (v.path == vol.path || v.OutName() == vol.OutName())
            return error("volume " + vol.path + " given twice");
        opts.volumes.push_back(vol);
        break;
      }
      case kPartition: {
        std::vector<std::string_view> f;
        PartitionOption part;
        std::uint64_t number = 0;
        std::uint64_t type = 0;
        if (!SplitFields(arg, 5, &f))
          return error("bad --partition '" + std::string(arg) + "' (DISK:N:START:SIZE:TYPE)");
        std::string_view disk = f[0];
        // The disk may be given as "hda" or as "/dev/hda".
        if (disk.substr(0, 5) == "/dev/") disk.remove_prefix(5);
        // Number must be 1 to 999; type must be at most two hex digits, so 0 to 0xff.
        if (!ValidDiskName(disk) || !ParseU64(f[1], &number) || number == 0 || number > 999 ||
            !ParseU64(f[2], &part.start) || !ParseU64(f[3], &part.size) || f[4].size() > 2 ||
            !ParseU64(f[4], &type, 16))
          return error("bad --partition '" + std::string(arg) +
                       "' (DISK:N:START:SIZE:TYPE, e.g. hda:1:63:530082:83)");
        part.disk = std::string(disk);
        part.number = static_cast<unsigned>(number);
        part.type = static_cast<unsigned>(type);
        // A later --partition for the same disk and number replaces the earlier one, and the new
        // one goes to the end of the list.
        std::erase_if(opts.partitions, [&](const PartitionOption &p) {
          return p.disk == part.disk && p.number == part.number;
        });
        opts.partitions.push_back(part);
        break;
      }
      case kNetworkInstall:
        opts.network_install = true;
        break;
      case kOut:
        // An empty value (an unset variable) would mean the current folder.
        if (arg.empty()) return error("empty --out (the folder that keeps what the run left)");
        opts.out_dir = std::string(arg);
        break;
      case kKeepGoing:
        opts.keep_going = true;
        break;
      case kNetif:
        if (!ValidNetifName(arg))
          return error("bad --netif '" + std::string(arg) +
                       "' (1 to 15 characters, no '/', ':' or blanks, not '.', '..' or 'lo')");
        if (std::find(opts.netifs.begin(), opts.netifs.end(), arg) != opts.netifs.end())
          return error("interface " + std::string(arg) + " given twice");
        opts.netifs.emplace_back(arg);
        break;
      case kHelp:
        std::fputs(kUsage, stdout);
        *exit_code = 0;
        return std::nullopt;
      case ':':
        // argv[optind - 1] is the argument getopt_long has just consumed, here the option lacking
        // its value.
        return error(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // Everything from the first non-option, or after "--", is the command, passed on verbatim.
  for (int i = optind; i < argc; ++i) opts.command.emplace_back(argv[i]);
  if (opts.command.empty()) return error("no command given");
  if (opts.boot_dir && opts.boot_raw) return error("--boot and --boot-raw exclude each other");
  // The default volume applies only when no --volume was given; any given volume replaces it
  // rather than adding to it.
  if (opts.volumes.empty()) opts.volumes.push_back({"/volume1", 1024});
  return opts;
}

}  // namespace hmx::sandbox
