// Dotted IPv4 addresses and netmasks: splitting, host-address and netmask checks, prefix length;
// and the name and file helpers shared by the network configuration writers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hmx/log.h"
#include "net_internal.h"
#include "qlibc/error.h"
#include "zovasdk/net.h"

namespace {
constexpr const char kSrc[] = "net_addr";

constexpr std::size_t kMaxIpText = 31;
constexpr std::size_t kMaxIfName = 15;
constexpr int kOctetLimit = 256;
constexpr int kFirstHostMax = 223;  // class A to C
constexpr int kLoopbackNet = 127;

// One number at `p`: an optional "-", then decimal, "0x" hexadecimal or "0" octal digits. Values
// beyond int are clamped, so the range checks of the callers reject them.
bool ReadNumber(const char *&p, int &out) {
  if (*p != '-' && isdigit(static_cast<unsigned char>(*p)) == 0) return false;
  char *end = nullptr;
  errno = 0;
  long value = strtol(p, &end, 0);
  if (end == p) return false;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  out = static_cast<int>(value);
  p = end;
  return true;
}

// A number below 256; negative numbers count as too large.
bool IsOctet(int n) { return static_cast<unsigned int>(n) < kOctetLimit; }

}  // namespace

extern "C" {

int net_sep_ip(const char *szIp, int aNum[4]) {
  if (szIp == nullptr || aNum == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return 0;
  }
  // A longer text is refused rather than cut: a cut text could read as another address.
  if (strnlen(szIp, kMaxIpText + 1) > kMaxIpText) {
    QLIBI_ERR(ERR_BAD_IP_ADDRESS);
    return 0;
  }
  const char *p = szIp;
  int count = 0;
  for (; count < 3; ++count) {
    if (!ReadNumber(p, aNum[count]) || p[0] != '.' || p[1] == '.') {
      QLIBI_ERR(ERR_BAD_IP_ADDRESS);
      return count;
    }
    ++p;
  }
  if (*p == '\0') {
    QLIBI_ERR(ERR_BAD_IP_ADDRESS);
    return count;
  }
  if (!ReadNumber(p, aNum[3]) || *p != '\0') {
    QLIBI_ERR(ERR_BAD_IP_ADDRESS);
    return count;
  }
  return 4;
}

int net_is_ip_addr(const char *szIp) {
  int n[4] = {};
  if (net_sep_ip(szIp, n) != 4) return 0;
  if (n[0] < 1 || n[0] > kFirstHostMax || n[0] == kLoopbackNet || !IsOctet(n[1]) ||
      !IsOctet(n[2]) || !IsOctet(n[3])) {
    QLIBI_ERR(ERR_BAD_IP_ADDRESS);
    return 0;
  }
  return 1;
}

int net_cal_mask(const int aNum[4]) {
  if (aNum == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return 0;
  }
  uint32_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsOctet(aNum[i])) {
      QLIBI_ERR(ERR_BAD_IP_ADDRESS);
      return 0;
    }
    mask = (mask << 8) | static_cast<uint32_t>(aNum[i]);
  }
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
  // No ones may follow the first zero; a zero mask has no prefix.
  if (prefix == 0 || (prefix < 32 && (mask << prefix) != 0)) {
    QLIBI_ERR(ERR_BAD_IP_ADDRESS);
    return 0;
  }
  return prefix;
}

int net_is_ip_mask(char *szMask) {
  int n[4] = {};
  if (net_sep_ip(szMask, n) != 4 || net_cal_mask(n) == 0) return 0;
  // Decimal is never longer than the number's text in any base, so the rewrite fits.
  snprintf(szMask, kMaxIpText + 1, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
  return 1;
}

}  // extern "C"

namespace zovasdk {

bool FieldText(const char *field, std::size_t size, std::string_view &text) {
  std::size_t len = strnlen(field, size);
  if (len == size) return false;
  text = std::string_view(field, len);
  return true;
}

bool IsSafeIfName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIfName || name == "." || name == "..") return false;
  for (char c : name) {
    if (isalnum(static_cast<unsigned char>(c)) == 0 && strchr("_.:@-", c) == nullptr) return false;
  }
  return true;
}

bool IsDottedQuad(const char *text) {
  in_addr addr{};
  return inet_pton(AF_INET, text, &addr) == 1;
}

}  // namespace zovasdk
