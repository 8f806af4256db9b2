// A scratch folder for fuzz targets that feed their input to the file operations as a file:
// made once per process under $TMPDIR (or /tmp), emptied and removed at exit. Every helper
// aborts on a failure of its own, so that the fuzzer reports it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace hmx::fuzz {

inline std::string &ScratchPath() {
  static std::string dir;
  return dir;
}

inline void RemoveScratch() {
  const std::string &dir = ScratchPath();
  if (dir.empty()) return;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// The folder, "hmx-fuzz-NAME-XXXXXX", made at the first call.
inline const std::string &ScratchDir(const char *name) {
  std::string &dir = ScratchPath();
  if (dir.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hmx-fuzz-" +
                       name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    atexit(RemoveScratch);
  }
  return dir;
}

inline void WriteAll(const std::string &path, std::string_view data) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr || (!data.empty() && fwrite(data.data(), 1, data.size(), fp) != data.size()) ||
      fclose(fp) != 0) {
    abort();
  }
}

inline std::string ReadAll(const std::string &path) {
  std::string out;
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) abort();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
  fclose(fp);
  return out;
}

// Aborts unless NAME is the only entry of the scratch folder (no temporary file left behind).
inline void ExpectOnly(const char *name) {
  DIR *d = opendir(ScratchPath().c_str());
  if (d == nullptr) abort();
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, name) != 0)
      abort();
  }
  closedir(d);
}

}  // namespace hmx::fuzz
