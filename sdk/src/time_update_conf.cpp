// The NTP configuration editor: replaces, appends or deletes one line of "/etc/ntp.conf".
#include "hmx/log.h"
#include "qlibc/error.h"
#include "qlibc/file_line.h"
#include "zovasdk/timezone.h"

namespace {

constexpr const char kSrc[] = "time_update_conf";
constexpr char kNtpConf[] = ZOVA_NTP_CONF;
constexpr int kLineMax = 128;

// "SOURCE (LINE) TEXT (0xCODE)": the source name, the line and the error code.
#define NTP_LOG(text) QLIBILog(LOG_ERR, "%s (%d) " text " (0x%x)", kSrc, __LINE__, QLIBCErrorGet())

}  // namespace

extern "C" int ZOVATimeUpdateConf(const char *szPattern, const char *szNewLine) {
  if (szPattern == nullptr) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  if (szNewLine == nullptr) {
    if (QLIBCFileSetLine(kNtpConf, szPattern, nullptr, 0) < 0) {
      NTP_LOG("Failed to remove line in ntp.conf");
      return -1;
    }
    return 0;
  }
  char line[kLineMax];
  int found = QLIBCFileGetLine(kNtpConf, szPattern, line, sizeof line, 0);
  // A matching line longer than the buffer is still a matching line: it is replaced.
  if (found < 0 && QLIBCErrorGet() == ERR_BUFFER_TOO_SMALL) found = 1;
  if (found < 0) {
    NTP_LOG("Failed to get line in ntp.conf");
    return -1;
  }
  if (found > 0) {
    if (QLIBCFileSetLine(kNtpConf, szPattern, szNewLine, 0) < 1) {
      NTP_LOG("Failed to set line in ntp.conf");
      return -1;
    }
    return 0;
  }
  if (QLIBCFileAddLine(kNtpConf, nullptr, szNewLine, QLIBC_LINE_AFTER) < 1) {
    NTP_LOG("Failed to add line in ntp.conf");
    return -1;
  }
  return 0;
}
