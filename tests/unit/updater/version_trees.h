// Version files of an installed system (under a root directory) and of a patch directory, on
// trees in a temporary directory: the shared pieces of the version tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "updater/version.h"

namespace hmx::test::versions {

using hmx::test::TempDir;
using hmx::test::WriteFile;

// One name="value" line of a version or info file.
struct Key {
  std::string name, value;
};

// Keys are written in vector order, each as name="value" with a newline. For example,
// {"buildnumber","0"} becomes buildnumber="0"; an empty vector gives empty text.
inline std::string Lines(const std::vector<Key> &keys) {
  std::string text;
  for (const Key &k : keys) text += k.name + "=\"" + k.value + "\"\n";
  return text;
}

// Keys without `drop`, with `name` set to `value` (added when missing).
inline std::vector<Key> With(std::vector<Key> keys, const std::string &name,
                             const std::string &value, const std::string &drop = "") {
  // An empty name sets and adds nothing, so With(keys, "", "", "minorversion") only removes that
  // key. Every key equal to name is overwritten, and a new key goes to the end.
  bool found = false;
  std::vector<Key> out;
  for (Key &k : keys) {
    if (k.name == drop) continue;
    if (k.name == name) {
      k.value = value;
      found = true;
    }
    out.push_back(k);
  }
  if (!found && !name.empty()) out.push_back({name, value});
  return out;
}

// No unique key here: the system's identity lives in the info file.
inline const std::vector<Key> kSysVersion = {
    {"majorversion", "4"}, {"minorversion", "1"}, {"buildphase", "7"}, {"buildnumber", "2000"}};
// Release 402 and build 2100 pass the patch reader's checks; the tests vary one key at a time from
// here.
inline const std::vector<Key> kPatchVersion = {
    {"unique", "zova_x86_ds420"},   {"majorversion", "4"},
    {"minorversion", "2"},          {"buildphase", "3"},
    {"buildnumber", "2100"},        {"extractsize", "512000"},
    {"packageextractsize", "2048"}, {"indexdbextractsize", "1024"},
};

// An installed system under a temporary root.
class SystemRoot {
 public:
  // The etc.defaults folder is created before either file is written. The info file is skipped
  // when unique is empty, and it puts a company line before unique.
  SystemRoot(const std::vector<Key> &version, const std::string &unique = "zova_x86_ds420") {
    std::filesystem::create_directories(dir_.Path("etc.defaults"));
    if (!unique.empty()) WriteFile(InfoPath(), "company=\"x\"\nunique=\"" + unique + "\"\n");
    WriteFile(VersionPath(), Lines(version));
  }
  std::string root() const { return dir_.path(); }
  std::string InfoPath() const { return dir_.path() + "/" + kSysInfoDefaultsFile; }
  std::string VersionPath() const { return dir_.path() + "/" + kSysVersionFile; }

 private:
  TempDir dir_;
};

class PatchDir {
 public:
  // The version file is written as soon as the temporary directory exists, so dir() is ready to
  // read.
  explicit PatchDir(const std::vector<Key> &version) { WriteFile(Path(), Lines(version)); }
  std::string dir() const { return dir_.path(); }
  std::string Path() const { return dir_.Path(kPatchVersionFile); }

 private:
  TempDir dir_;
};

// info and err are cleared first so that values from an earlier call, with the same variables
// reused, cannot satisfy the expectations. Both pointers must be non-null.
inline int ReadSystem(const std::string &root, SystemVersionInfo *info, int *err) {
  *info = {};
  *err = 0;
  return GetSystemVersionInfo(root.c_str(), info, err);
}

inline int ReadPatch(const std::string &dir, PatchVersionInfo *info, int *err) {
  *info = {};
  *err = 0;
  return GetPatchVersionInfo(dir.c_str(), info, err);
}

}  // namespace hmx::test::versions
