// Command line of hmx-sandbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hmx::sandbox {

struct VolumeOption {
  std::string path;  // absolute path inside the appliance, e.g. "/volume1"
  std::uint64_t mib = 0;
  // Name of its folder below --out's volumes/: the path without the leading "/", other "/"
  // turned into "_" ("/volume1" -> "volume1").
  std::string OutName() const;
};

struct PartitionOption {
  std::string disk;  // without "/dev/", e.g. "hda"
  unsigned number = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  unsigned type = 0;
};

struct Options {
  std::vector<std::string> roots;
  std::optional<std::string> boot_dir;
  bool boot_raw = false;
  std::optional<std::string> system_dir;
  std::optional<std::uint64_t> md0_mib;
  std::vector<VolumeOption> volumes;
  std::vector<PartitionOption> partitions;
  bool network_install = false;
  // --netif: a network namespace of the appliance's own with these interfaces.
  std::vector<std::string> netifs;
  std::optional<std::string> out_dir;
  bool keep_going = false;
  std::vector<std::string> command;
};

extern const char kUsage[];

// Parses argv. Returns the options, or nullopt after printing the usage (exit_code 0 for
// --help) or an error (exit_code 125) on stderr.
std::optional<Options> ParseOptions(int argc, char **argv, int *exit_code);

}  // namespace hmx::sandbox
