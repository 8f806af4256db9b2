// Any bytes as a key=value file: the readers never read out of bounds, and the writers keep
// their promises (a key set reads back, a key not found leaves the file byte-identical, no
// temporary file stays behind).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "qlibc.h"

namespace {

using hmx::fuzz::ReadAll;

void ExpectNoTemporaryFiles() { hmx::fuzz::ExpectOnly("kv.conf"); }

std::string GetValue(const char *path, const char *key) {
  char buf[64];
  int rc = QLIBCFileGetKeyValue(path, key, buf, sizeof(buf), 0);
  return rc > 0 ? std::string(buf, static_cast<size_t>(rc - 1)) : std::string("<absent>");
}

// A key that reads back as written: no blanks at its ends, no "=", line feed or NUL, no
// comment mark first, not enclosed in quotes.
bool Clean(const std::string &key) {
  if (key.empty() || key.find_first_of("=\n\r\t ") != std::string::npos) return false;
  if (key[0] == '#' || key[0] == ';') return false;
  return !(key.size() >= 2 && key.front() == '"' && key.back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string path = hmx::fuzz::ScratchDir("kv") + "/kv.conf";
  const char *p = path.c_str();
  hmx::fuzz::WriteAll(path, std::string_view(reinterpret_cast<const char *>(data), size));

  // A key taken from the input itself: the text before its first "=", line feed or NUL.
  size_t keyLen = 0;
  while (keyLen < size && keyLen < 32 && data[keyLen] != '=' && data[keyLen] != '\n' &&
         data[keyLen] != '\0')
    ++keyLen;
  std::string key(reinterpret_cast<const char *>(data), keyLen);
  const char *k = key.empty() ? "k" : key.c_str();

  // Readers, with buffers of several sizes.
  char small[4];
  char big[256];
  int sized = QLIBCFileGetKeyValue(p, k, nullptr, 0, 0);
  int inSmall = QLIBCFileGetKeyValue(p, k, small, sizeof(small), 0);
  int inBig = QLIBCFileGetKeyValue(p, k, big, sizeof(big), QLIBC_KV_LAST);
  if (sized < 0 || (sized > 0 && sized <= 4 && inSmall != sized)) abort();
  if (inBig > static_cast<int>(sizeof(big))) abort();
  SzHash *hash = nullptr;
  if (QLIBCFileGetPair(p, &hash) < 0) abort();
  QLIBCSzHashFree(hash);
  hash = nullptr;
  if (QLIBCFileGetKeys(p, nullptr, &hash, "=: \t") < 0) abort();
  SzList *wanted = QLIBCSzListAlloc(0);
  QLIBCSzListPush(&wanted, k);
  if (QLIBCFileGetKeys(p, wanted, &hash, "=") < 0) abort();
  QLIBCSzListFree(wanted);
  QLIBCSzHashFree(hash);
  (void)QLIBCFileCheckKeyValue(p, k, "yes", -1);

  // Writers.
  std::string before = ReadAll(path);
  int removed = QLIBCFileRemoveKey(p, "hmx.fuzz.absent");
  if (removed < 0 || (removed == 0 && ReadAll(path) != before)) abort();
  if (QLIBCFileSetKeyValue(p, "hmx.fuzz", "v 1", nullptr) != 1) abort();
  if (GetValue(p, "hmx.fuzz") != "v 1") abort();
  if (Clean(key)) {
    if (QLIBCFileSetKeyValue(p, k, " x y ", "%s=\"%s\"\n") != 1) abort();
    if (GetValue(p, k) != " x y ") abort();
    if (QLIBCFileRemoveKey(p, k) < 1 || GetValue(p, k) != "<absent>") abort();
  }
  SzHash *set = QLIBCSzHashAlloc(0);
  SzHash *del = QLIBCSzHashAlloc(0);
  QLIBCSzHashSetValue(&set, k, "s");
  QLIBCSzHashSetValue(&set, "hmx.fuzz.new", "n");
  QLIBCSzHashSetValue(&del, "hmx.fuzz", "");
  if (QLIBCFileSetKeys(p, &set, &del, nullptr) < 0) abort();
  // A key the input never mentions is appended on a line of its own.
  bool mentioned = before.find("hmx.fuzz.new") != std::string::npos || key == "hmx.fuzz.new";
  if (!mentioned && GetValue(p, "hmx.fuzz.new") != "n") abort();
  QLIBCSzHashFree(set);
  QLIBCSzHashFree(del);
  ExpectNoTemporaryFiles();
  return 0;
}
