// The time zone is applied again at every boot, and the NTP configuration of older releases is
// reduced to one preferred server.
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/file_write.h"
#include "hmx/log.h"
#include "hmx/unique.h"
#include "migration_steps/migrate_steps.h"
#include "qlibc/error.h"
#include "qlibc/file_line.h"
#include "qlibc/file_util.h"
#include "steps_internal.h"
#include "zovasdk/schedule.h"
#include "zovasdk/timezone.h"

namespace {

using hmx::migration_steps::ErrFile;

constexpr const char kSrc[] = "updater_lib";

constexpr char kNtpConf[] = ZOVA_NTP_CONF;
constexpr char kNtpPool[] = "/etc/ntp.conf.pool";
constexpr char kNtpdate[] = "/usr/sbin/ntpdate";
constexpr char kLocalClockPrefer[] = "server 127.127.1.0 prefer";
constexpr int kZoneSize = 256;
constexpr int kLineSize = 128;
// A line of the configuration is read whole up to this length when looking for server lines.
constexpr int kScanSize = 4096;

// The zone name, read again into a buffer of the reported size when 256 bytes are too few.
bool ReadZone(std::string &zone) {
  std::vector<char> buf(kZoneSize);
  int length = 0;
  if (ZOVAZoneGet(buf.data(), static_cast<int>(buf.size()), &length) < 0) {
    if (QLIBCErrorGet() != ERR_BUFFER_TOO_SMALL || length <= 0) return false;
    buf.assign(static_cast<size_t>(length), '\0');
    if (ZOVAZoneGet(buf.data(), static_cast<int>(buf.size()), &length) < 0) return false;
  }
  zone = buf.data();
  return true;
}

int ApplyZone() {
  std::string zone;
  if (!ReadZone(zone)) {
    QLIBI_LOG("%s:%d get timezone failed");
    return -1;
  }
  QLIBILog(LOG_WARNING, "update zoneinfo: %s", zone.c_str());
  int utc = 0;
  if (ZOVAZoneIsDayLightSaving(&utc) < 0) utc = 0;
  if (ZOVAZoneSet(zone.c_str(), utc) != 1) {
    QLIBI_LOG("%s:%d set timezone failed");
    return -1;
  }
  return 0;
}

// Logs a failure with the error state: "%s:%d ...[0x%04X %s:%d]".
void LogNtpFailure(int line, const char *format) {
  QLIBILog(LOG_ERR, format, kSrc, line, QLIBCErrorGet(), ErrFile(), QLIBCErrorLineGet());
}

// The line that keeps the preferred server, or "" when the configuration could not be read.
std::string PreferredLine() {
  std::array<char, kLineSize> line{};
  int found = QLIBCFileGetLine(kNtpConf, "prefer", line.data(), kLineSize, 0);
  if (found > 0) return line.data();
  if (found < 0) {
    LogNtpFailure(__LINE__, "%s:%d Failed to get prefer line in /etc/ntp.conf.[0x%04X %s:%d]");
    return {};
  }
  found = QLIBCFileGetLine(kNtpConf, "server", line.data(), kLineSize, 0);
  if (found > 0) return std::string(line.data()) + " prefer";
  if (found < 0) {
    LogNtpFailure(__LINE__, "%s:%d Failed to get server line in /etc/ntp.conf.[0x%04X %s:%d]");
    return {};
  }
  return kLocalClockPrefer;
}

// True when the configuration already is what removing every server line and adding the
// preferred one gives: that line is its last, and no other line names a server or "prefer".
bool AlreadyReduced(const std::string &preferred) {
  hmx::FilePtr fp(hmx::OpenForReading(kNtpConf));
  if (!fp) return false;
  hmx::LineReader reader(fp.get());
  std::string_view line;
  std::string last;
  int servers = 0;
  int prefers = 0;
  while (reader.Next(line)) {
    const bool comment = !line.empty() && (line[0] == '#' || line[0] == ';');
    servers += !comment && line.find("server") != std::string_view::npos;
    prefers += !comment && line.find("prefer") != std::string_view::npos;
    last.assign(line);
  }
  const int preferredServers = preferred.find("server") != std::string::npos ? 1 : 0;
  return !reader.Failed() && servers == preferredServers && prefers == 1 &&
         last == preferred + "\n";
}

void ReduceToPreferredServer() {
  const std::string preferred = PreferredLine();
  // Without the preferred line the server lines stay: removing them would leave no server.
  if (preferred.empty() || AlreadyReduced(preferred)) return;
  std::vector<char> scan(kScanSize);
  for (int removed = 0; removed < 100000; ++removed) {
    const int found = QLIBCFileGetLine(kNtpConf, "server", scan.data(), kScanSize, 0);
    if (found == 0) break;
    if (found < 0 || ZOVATimeUpdateConf("server", nullptr) < 0) {
      LogNtpFailure(__LINE__, "%s:%d Failed to remove server line in /etc/ntp.conf.[0x%04X %s:%d]");
      break;
    }
  }
  if (ZOVATimeUpdateConf("prefer", preferred.c_str()) < 0)
    LogNtpFailure(__LINE__, "%s:%d Failed to insert prefer server in /etc/ntp.conf.[0x%04X %s:%d]");
}

int ReduceNtpConf() {
  if (CrontabUpdate(kNtpdate, nullptr, 0) < 0)
    LogNtpFailure(__LINE__, "%s:%d Failed to remove ntpdate in /etc/crontab.[0x%04X %s:%d]");
  if (!QLIBCFileExist(kNtpConf)) return 0;
  if (ZOVATimeUpdateConf("logfile", nullptr) < 0)
    LogNtpFailure(__LINE__, "%s:%d Failed to remove logfile in /etc/ntp.conf.[0x%04X %s:%d]");
  if (ZOVATimeUpdateConf("fudge", nullptr) < 0)
    LogNtpFailure(__LINE__, "%s:%d Failed to remove fudge in /etc/ntp.conf.[0x%04X %s:%d]");
  if (ZOVATimeUpdateConf("driftfile", nullptr) < 0)
    LogNtpFailure(__LINE__, "%s:%d Failed to remove driftfile in /etc/ntp.conf.[0x%04X %s:%d]");
  ReduceToPreferredServer();
  if (ZOVATimeUpdateConf("includefile /etc/ntp.conf.pool", nullptr) < 0) {
    QLIBI_LOG("%s:%d Failed to remove includefile /etc/ntp.conf.pool");
  } else {
    unlink(kNtpPool);
  }
  return 0;
}

}  // namespace

extern "C" {

int UpdateTimeZone(void) {
  return hmx::Boundary(kSrc, __LINE__, [] { return ApplyZone(); });
}

int UpdateNtpConf(void) {
  return hmx::Boundary(kSrc, __LINE__, [] { return ReduceNtpConf(); });
}

}  // extern "C"
