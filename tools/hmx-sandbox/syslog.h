// The appliance's system log: a datagram socket at "/dev/log" read by hmx-sandbox itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fsutil.h"

namespace hmx::sandbox {

// One received message as a line "FACILITY.SEVERITY TAG: MESSAGE" (e.g. "user.err root:
// hello"), the tag being the sender's identity with its "[pid]" when it sent one (empty when
// it sent none). The sender's time stamp is dropped; a trailing line feed is removed and
// other control characters are written as "#" and three octal digits, as system loggers do.
std::string FormatSyslogLine(std::string_view datagram);

class SyslogCapture {
 public:
  // Binds the socket at path (mode 0666).
  explicit SyslogCapture(const std::string &path);

  int fd() const { return fd_.get(); }
  // Reads every datagram queued now, without waiting.
  void Drain();
  const std::vector<std::string> &lines() const { return lines_; }

 private:
  Fd fd_;
  std::vector<std::string> lines_;
  std::string buf_;
};

}  // namespace hmx::sandbox
