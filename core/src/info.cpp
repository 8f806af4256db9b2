// Operations on the system settings file and its factory defaults.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/process.h"
#include "qlibc/error.h"
#include "qlibc/file_kv.h"
#include "qlibc/file_lock.h"
#include "qlibc/info.h"

namespace {
// Passed to hmx::Boundary with the current line by the two capability queries at the end of this
// file.
constexpr const char kSrc[] = "info";

constexpr const char kInfoFile[] = QLIBC_INFO_FILE;
constexpr const char kDefaultsFile[] = QLIBC_INFO_DEFAULTS_FILE;
constexpr const char kQuotedFormat[] = "%s=\"%s\"\n";
constexpr int kSettingsLockTimeout = 5;
// Size of the zero-initialised buffers that receive a value read through QLIBCFileGetKeyValue.
constexpr int kValueSize = 64;

// A key names a file directly under "/tmp": it must be a plain file name.
bool SnapshotKeyOk(const char *key) {
  // The key becomes the last component of "/tmp/<key>", so any slash is refused: "../etc/x" and
  // "a/b" both fail here, as do "", "." and "..".
  std::string_view k(key);
  return !k.empty() && k != "." && k != ".." && k.find('/') == std::string_view::npos;
}

// Writes the whole text across short writes and retries writes interrupted by a signal; any other
// error, or a write of zero bytes that would otherwise loop forever, gives false.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr const char kGetKeyValue[] = "/bin/get_key_value";

// A capability of the defaults file, asked once through the platform's get_key_value.
struct Capability {
  const char *key;
  // Set on the first Ask so that the command runs at most once for each capability in the process.
  bool computed = false;
  // 1 when the command's output starts with "yes" in any letter case, otherwise 0.
  int answer = 0;
};

// Process-wide caches, shared by every caller of QLIBCConfSupportRaid and
// QLIBCConfSupportRaidGroup.
Capability g_raid{"supportraid"};
Capability g_raidGroup{"supportraidgroup"};

int Ask(Capability &cap) {
  if (cap.computed) return cap.answer;
  cap.computed = true;  // also when the command cannot be run: the answer stays 0
  std::string out;
  const hmx::RunResult result = hmx::RunCapture({kGetKeyValue, kDefaultsFile, cap.key}, out);
  if (!result.started) {
    const std::string command = std::string(kGetKeyValue) + " " + kDefaultsFile + " " + cap.key;
    QLIBI_LOG("%s:%d Failed to popen cmd = '%s', errno=%m", command.c_str());
    return cap.answer;
  }
  // Only the first three bytes count, so "YES\n" and "yes" both give 1, while an empty output or
  // "no" leaves 0.
  if (strncasecmp(out.c_str(), "yes", 3) == 0) cap.answer = 1;
  return cap.answer;
}
}  // namespace

extern "C" {

// Takes the settings lock exclusively without blocking, with kSettingsLockTimeout as its timeout,
// then writes the value and releases the lock. It returns 0 only when the write returned 1 and the
// unlock also succeeded.
int QLIBCINFOSetKeyValue(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  const unsigned int request = QLIBC_LOCK_ZOVAINFO | LOCK_EX | LOCK_NB;
  if (QLIBCFileLock(request, kSettingsLockTimeout) != 0) return -1;
  // With kQuotedFormat, key "name" and value "x" are written as the line name="x".
  int rc = QLIBCFileSetKeyValue(kInfoFile, key, value, kQuotedFormat) == 1 ? 0 : -1;
  if (QLIBCFileUnlock(QLIBC_LOCK_ZOVAINFO) != 0) rc = -1;
  return rc;
}

// Copies one settings value into "/tmp/<key>" with no line feed added. It returns -1 when the key
// is not found, when the key is refused by SnapshotKeyOk, or on any file error.
int QLIBCINFOCopyKeyValueToTmp(const char *key) {
  if (key == nullptr || !SnapshotKeyOk(key)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  char value[kValueSize] = {};
  if (QLIBCFileGetKeyValue(kInfoFile, key, value, sizeof(value), 0) < 1) return -1;
  try {
    // Building these strings may throw std::bad_alloc, which the handler below turns into
    // ERR_OUT_OF_MEMORY.
    const std::string path = std::string("/tmp/") + key;
    const std::string tmp = path + ".tmp";
    // Not through a link planted under the temporary name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      QLIBI_LOG("%s:%d failed to create/truncate file %s", tmp.c_str());
      QLIBI_ERR(ERR_OPEN_FAILED);
      return -1;
    }
    if (!WriteAll(fd, value)) {
      QLIBI_LOG("%s:%d failed to write %s to file %s", value, tmp.c_str());
      QLIBI_ERR(ERR_WRITE_FAILED);
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    // The text is written under the ".tmp" name and then renamed onto the final name, so a reader
    // of "/tmp/<key>" sees either the old file or the complete new one.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      QLIBI_LOG("%s:%d failed to rename %s to %s", tmp.c_str(), path.c_str());
      QLIBI_ERR(ERR_RENAME_FAILED);
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    close(fd);
    return 0;
  } catch (const std::bad_alloc &) {
    QLIBI_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
}

// Reads the first line of "/tmp/<key>", at most cbBuf - 1 bytes. An empty file gives an empty buf
// and 0; a file that cannot be opened gives -1 and leaves buf unchanged.
int QLIBCINFOGetKeyValueFromTmp(const char *key, char *buf, int cbBuf) {
  if (key == nullptr || buf == nullptr || cbBuf < 1 || !SnapshotKeyOk(key)) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  char path[1024];
  snprintf(path, sizeof(path), "/tmp/%s", key);
  FILE *fp = fopen(path, "re");
  if (fp == nullptr) return -1;
  buf[0] = '\0';
  if (fgets(buf, cbBuf, fp) == nullptr) buf[0] = '\0';
  fclose(fp);
  return 0;
}

// 0 when "maxdisks" cannot be read from the defaults file, and also, through atoi, when its value
// is not a number.
int QLIBCConfMaxDisksGet(void) {
  char value[kValueSize] = {};
  if (QLIBCFileGetKeyValue(kDefaultsFile, "maxdisks", value, sizeof(value), 0) < 1) {
    QLIBI_LOG("%s:%d Failed to QLIBCFileGetKeyValue(%s,%s)", kDefaultsFile, "maxdisks");
    return 0;
  }
  return atoi(value);
}

bool QLIBCConfIsDefaultYes(const char *key) {
  if (key == nullptr) return false;
  char value[5] = {};
  if (QLIBCFileGetKeyValue(kDefaultsFile, key, value, sizeof(value), 0) < 1) return false;
  // The comparison ignores case, so "YES" and "Yes" both count as true.
  return strcasecmp(value, "yes") == 0;
}

int QLIBCConfSupportRaid(void) {
  // Only the first call runs get_key_value; later calls return the answer cached in g_raid.
  return hmx::Boundary(
      kSrc, __LINE__, [] { return Ask(g_raid); }, 0);
}

int QLIBCConfSupportRaidGroup(void) {
  return hmx::Boundary(
      kSrc, __LINE__, [] { return Ask(g_raidGroup); }, 0);
}

}  // extern "C"
