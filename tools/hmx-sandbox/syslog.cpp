/*
 * Receives the appliance's system-log datagrams and turns each into one text line. SyslogCapture
 * binds a non-blocking datagram socket; the caller watches fd() and calls Drain, which reads
 * everything queued and appends each message, passed through FormatSyslogLine, to lines_.
 * FormatSyslogLine removes the priority, then either the header fields of the numbered format or
 * the traditional time stamp, and keeps only the sender tag and the escaped text.
 */
#include "syslog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hmx::sandbox {
namespace {

// Indexed by the priority divided by 8; there are 24 names, so FormatSyslogLine maps any larger
// facility to index 1.
constexpr const char *kFacilities[] = {
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "cron2",
    "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};
constexpr const char *kSeverities[] = {"emerg",   "alert",  "crit", "err",
                                       "warning", "notice", "info", "debug"};

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "Mmm dd hh:mm:ss " of the traditional format.
bool TraditionalStamp(std::string_view s) {
  // Checks only the first letter and the separator positions, e.g. "Jun 11 07:45:00 ", which the
  // caller then removes whole.
  return s.size() >= 16 && std::isalpha(static_cast<unsigned char>(s[0])) && s[3] == ' ' &&
         s[6] == ' ' && s[9] == ':' && s[12] == ':' && s[15] == ' ';
}

// Returns the text before the next blank and moves the view past that blank; without a blank it
// returns the whole rest and leaves the view empty.
std::string_view NextField(std::string_view *s) {
  std::size_t sp = s->find(' ');
  std::string_view field = s->substr(0, sp);
  s->remove_prefix(sp == std::string_view::npos ? s->size() : sp + 1);
  return field;
}

// Skips the structured data of a message in the newer format: "-" or "[...][...]".
void SkipStructuredData(std::string_view *s) {
  if (!s->empty() && s->front() == '-') {
    s->remove_prefix(std::min<std::size_t>(2, s->size()));
    return;
  }
  // Each bracketed element ends at the first ']' not preceded by a backslash, so "\]" stays
  // inside; an unclosed bracket consumes the rest.
  while (!s->empty() && s->front() == '[') {
    std::size_t i = 1;
    while (i < s->size() && (*s)[i] != ']') i += (*s)[i] == '\\' ? 2 : 1;
    s->remove_prefix(std::min(i + 1, s->size()));
  }
  if (!s->empty() && s->front() == ' ') s->remove_prefix(1);
}

// Control bytes and DEL become '#' and three octal digits, e.g. a tab (9) gives "#011"; bytes from
// 0x80 up pass unchanged.
std::string Escape(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "#%03o", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FormatSyslogLine(std::string_view msg) {
  int pri = 13;  // user.notice, as for a message without a priority
  if (msg.size() > 2 && msg[0] == '<') {
    std::size_t close = msg.find('>');
    // Only up to three digits are accepted, because '>' must be at index 4 or before: "<11>hi"
    // gives 11, while "<1234>" is left in the message and the priority stays 13.
    if (close != std::string_view::npos && close <= 4 && Digits(msg.substr(1, close - 1))) {
      pri = std::atoi(std::string(msg.substr(1, close - 1)).c_str());
      msg.remove_prefix(close + 1);
    }
  }
  std::string tag;
  if (msg.size() > 2 && msg[0] == '1' && msg[1] == ' ') {
    // "1 TIMESTAMP HOST APP PROCID MSGID SD MSG"
    msg.remove_prefix(2);
    NextField(&msg);
    NextField(&msg);
    std::string_view app = NextField(&msg);
    std::string_view procid = NextField(&msg);
    NextField(&msg);
    SkipStructuredData(&msg);
    if (app != "-") tag = std::string(app);
    if (procid != "-" && !procid.empty()) tag += "[" + std::string(procid) + "]";
    if (msg.substr(0, 3) == "\xEF\xBB\xBF") msg.remove_prefix(3);
  } else {
    if (TraditionalStamp(msg)) msg.remove_prefix(16);
    std::size_t colon = msg.find(": ");
    std::size_t space = msg.find(' ');
    // A tag is taken only from a ": " that comes before the first blank and within 64 bytes:
    // "root: hello" gives tag "root", but "a b: c" is all message.
    if (colon != std::string_view::npos && colon > 0 && colon < space && colon <= 64) {
      tag = std::string(msg.substr(0, colon));
      msg.remove_prefix(colon + 2);
    }
  }
  // E.g. priority 11 gives facility 11>>3 = 1 ("user") and severity 11&7 = 3 ("err"), hence
  // "user.err".
  int facility = (pri >> 3) < 24 ? pri >> 3 : 1;
  std::string line = std::string(kFacilities[facility]) + "." + kSeverities[pri & 7] + " ";
  line += Escape(tag);
  line += ": ";
  line += Escape(msg);
  return line;
}

SyslogCapture::SyslogCapture(const std::string &path) : buf_(256 * 1024, '\0') {
  fd_ = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) FailErrno("cannot create the system-log socket");
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Removes a socket left by an earlier run; otherwise bind fails because the address is in use.
  unlink(path.c_str());
  // A socket path is limited to about 100 bytes: reach a deep directory through its fd.
  std::string where = path;
  Fd dir;
  if (where.size() >= sizeof addr.sun_path) {
    std::string parent = path.substr(0, path.rfind('/'));
    // The directory fd must stay open through bind, which resolves the /proc path; it closes when
    // the constructor returns.
    dir = Fd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) FailErrno("cannot open " + parent);
    where = "/proc/self/fd/" + std::to_string(dir.get()) + path.substr(path.rfind('/'));
  }
  if (where.size() >= sizeof addr.sun_path) Fail("system-log socket path too long: " + path);
  std::memcpy(addr.sun_path, where.c_str(), where.size());
  if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    FailErrno("cannot bind " + path);
  chmod(path.c_str(), 0666);
  // A deep queue, so that a burst of messages is not slowed down by a full socket.
  int size = 4 * 1024 * 1024;
  // The result is not checked: without CAP_NET_ADMIN the socket keeps its default queue size.
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

void SyslogCapture::Drain() {
  for (;;) {
    ssize_t n = recv(fd_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error also ends the drain, keeping the lines already read.
      return;  // EAGAIN: nothing queued
    }
    lines_.push_back(FormatSyslogLine(std::string_view(buf_.data(), static_cast<std::size_t>(n))));
  }
}

}  // namespace hmx::sandbox
