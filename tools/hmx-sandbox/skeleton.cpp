/*
 * Produces text for the appliance's files: default settings and version contents, and a shell
 * script in place of sfdisk that answers single-partition queries from the --partition table.
 * PartitionLine formats one row, with DeviceName and TypeName supplying its device and type
 * columns. SfdiskScript embeds one such row per partition as a case branch of the script.
 */
#include "skeleton.h"

#include <cinttypes>
#include <cstdio>

namespace hmx::sandbox {
namespace {

constexpr const char kModelSettings[] =
    "unique=\"zova_x86_64_nas412\"\n"
    "supportraid=\"yes\"\n"
    "supportraidgroup=\"no\"\n"
    "maxdisks=\"4\"\n"
    "maxlanport=\"2\"\n"
    "supportdomain=\"yes\"\n"
    "support_wol=\"yes\"\n"
    "support_pci_wifi=\"no\"\n";

// Unlisted types print as "Unknown"; the hex type column still shows the number.
const char *TypeName(unsigned type) {
  switch (type) {
    case 0x00:
      return "Empty";
    case 0x05:
      return "Extended";
    case 0x07:
      return "HPFS/NTFS/exFAT";
    case 0x0b:
      return "W95 FAT32";
    case 0x0c:
      return "W95 FAT32 (LBA)";
    case 0x0f:
      return "W95 Extended (LBA)";
    case 0x82:
      return "Linux swap / Solaris";
    case 0x83:
      return "Linux";
    case 0x85:
      return "Linux extended";
    case 0x8e:
      return "Linux LVM";
    case 0xee:
      return "GPT";
    case 0xfd:
      return "Linux raid autodetect";
    default:
      return "Unknown";
  }
}

std::string DeviceName(const PartitionOption &part) {
  std::string dev = "/dev/" + part.disk;
  // Disks whose name ends in a digit (md0, nvme0n1) separate the partition number with "p".
  if (!part.disk.empty() && part.disk.back() >= '0' && part.disk.back() <= '9') dev += 'p';
  return dev + std::to_string(part.number);
}

}  // namespace

std::string DefaultModelSettings() { return kModelSettings; }

// The live settings are the model settings plus one extra line.
std::string DefaultLiveSettings() { return std::string(kModelSettings) + "configured=\"yes\"\n"; }

std::string DefaultVersion() {
  return "majorversion=\"5\"\n"
         "minorversion=\"2\"\n"
         "buildphase=\"0\"\n"
         "buildnumber=\"5644\"\n"
         "smallfixnumber=\"0\"\n";
}

std::string PartitionLine(const PartitionOption &part) {
  // End is the last sector, inclusive: start 63 and size 530082 give 530144. A zero size would
  // otherwise give start - 1, or wrap around for start 0, so end stays at start.
  std::uint64_t end = part.size == 0 ? part.start : part.start + part.size - 1;
  char line[256];
  // Device left-aligned in 12 columns, three numbers right-aligned in 10 each, the type as hex,
  // then its name; snprintf cuts anything past 255 bytes.
  std::snprintf(line, sizeof line, "%-12s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "  %2x  %s",
                DeviceName(part).c_str(), part.start, end, part.size, part.type,
                TypeName(part.type));
  return line;
}

std::string SfdiskScript(const std::vector<PartitionOption> &parts) {
  // The script refuses any argument other than -l, -uS, -N<n> and /dev/<disk>, and needs all four
  // of them.
  std::string s =
      "#!/bin/sh\n"
      "# Partition query of the appliance: answers \"sfdisk -l -uS -N<n> /dev/<disk>\" with the\n"
      "# line of that partition (device, start, end, sectors, type, name) from its table.\n"
      "list= sectors= num= disk=\n"
      "for arg in \"$@\"; do\n"
      "  case $arg in\n"
      "    -l) list=1 ;;\n"
      "    -uS) sectors=1 ;;\n"
      "    -N[0-9]*) num=${arg#-N} ;;\n"
      "    /dev/*) disk=${arg#/dev/} ;;\n"
      "    *) echo \"sfdisk: unsupported argument: $arg\" >&2; exit 1 ;;\n"
      "  esac\n"
      "done\n"
      "if [ -z \"$list\" ] || [ -z \"$sectors\" ] || [ -z \"$num\" ] || [ -z \"$disk\" ]; then\n"
      "  echo \"usage: sfdisk -l -uS -N<partition> /dev/<disk>\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "case \"$disk:$num\" in\n";
  // Each partition becomes one case branch matching "disk:number"; any query without a branch
  // falls through to the error branch.
  for (const auto &p : parts) {
    // Disk names are letters, digits and "_", numbers decimal: safe inside single quotes.
    s +=
        "  '" + p.disk + ":" + std::to_string(p.number) + "') echo '" + PartitionLine(p) + "' ;;\n";
  }
  s += "  *) echo \"sfdisk: /dev/$disk: no partition $num\" >&2; exit 1 ;;\n"
       "esac\n";
  return s;
}

}  // namespace hmx::sandbox
