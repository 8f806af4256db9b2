// Any bytes as a [section] file: the readers never read out of bounds, and the writers keep
// their promises (a section set reads back, a removed section is gone, a section not found
// leaves the file byte-identical, no temporary file stays behind).
//
// The section name is taken from the input's first line when it is a header ("[name]"), so
// that the fuzzer can steer the writers at the sections it builds; otherwise it is "s".
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_scratch.h"
#include "qlibc.h"

namespace {

using hmx::fuzz::ReadAll;
using hmx::fuzz::WriteAll;

void CheckOnlyTarget() { hmx::fuzz::ExpectOnly("conf"); }

std::string SectionName(std::string_view data) {
  std::string_view first = data.substr(0, data.find('\n'));
  first = first.substr(0, first.find('\0'));
  if (first.size() >= 3 && first.size() <= 200 && first.front() == '[' && first.back() == ']') {
    return std::string(first.substr(1, first.size() - 2));
  }
  return "s";
}

struct Hash {
  SzHash *hash = QLIBCSzHashAlloc(1024);
  ~Hash() { QLIBCSzHashFree(hash); }
};

struct List {
  SzList *list = QLIBCSzListAlloc(512);
  ~List() { QLIBCSzListFree(list); }
};

// Whether the name is listed; -1 when the file cannot be listed (a header over 1023 bytes).
int Listed(const std::string &path, const std::string &name) {
  List names;
  if (QLIBCFileEnumSection(path.c_str(), &names.list) < 0) return -1;
  for (uint32_t i = 0; i < names.list->count; ++i) {
    if (name == QLIBCSzListGet(names.list, static_cast<int>(i))) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char *>(bytes), size);
  const std::string path = hmx::fuzz::ScratchDir("section") + "/conf";
  const std::string name = SectionName(data);

  // Readers.
  WriteAll(path, data);
  Hash read;
  int keys = QLIBCFileGetSection(path.c_str(), name.c_str(), &read.hash);
  if (keys < 0) abort();
  int listed = Listed(path, name);
  if (keys > 0 && listed == 0) abort();  // a section with keys has a header
  char value[16];
  QLIBCFileGetSectionValue(path.c_str(), name.c_str(), "k", value, sizeof(value));

  // Removing: the section is gone afterwards, or, when none was there, nothing changed.
  int removed = QLIBCFileRemoveSection(path.c_str(), name.c_str());
  if (removed < 0) abort();
  if (removed == 0 && ReadAll(path) != data) abort();
  if (Listed(path, name) == 1) abort();
  CheckOnlyTarget();

  // Replacing: every occurrence carries the new keys afterwards.
  WriteAll(path, data);
  Hash set;
  QLIBCSzHashSetValue(&set.hash, "k", "v=1");
  QLIBCSzHashSetValue(&set.hash, "other", "");
  int replaced = QLIBCFileSetSection(path.c_str(), name.c_str(), nullptr, set.hash, "\t%s=%s\n");
  if (replaced < 0) abort();
  if (replaced == 0 && ReadAll(path) != data) abort();
  if (replaced == 1) {
    Hash back;
    if (QLIBCFileGetSection(path.c_str(), name.c_str(), &back.hash) < 2) abort();
    const char *v = QLIBCSzHashGetValue(back.hash, "k");
    if (v == nullptr || std::strcmp(v, "v=1") != 0) abort();
  }
  CheckOnlyTarget();

  // Adding appends only a section that is not there.
  WriteAll(path, data);
  int added = QLIBCFileAddSection(path.c_str(), name.c_str(), set.hash, nullptr);
  if (added < 0) abort();
  if (added == 0 && ReadAll(path) != data) abort();
  if (added == 1 && ReadAll(path).compare(0, data.size(), data) != 0) abort();
  CheckOnlyTarget();
  return 0;
}
