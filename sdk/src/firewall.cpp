// Firewall service definitions under "/usr/zova/etc/services.d".
//
// Stand-in of the system's service-definition writer: it composes a definition, refuses ports
// that another definition of the folder already claims for a common protocol, and stores the
// definition as one [section] of quoted values. Services that need the router tool are not
// among those this system defines.
#include "zovasdk/firewall.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/section_write.h"
#include "hmx/szowner.h"
#include "hmx/unique.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"

namespace {
constexpr const char kSrc[] = "firewall";
constexpr char kDir[] = ZOVA_FW_SERVICES_DIR;
constexpr char kFileSuffix[] = ".sc";
// Each stored entry is written as one "key=value" line, the value already carrying its quotes.
constexpr char kEntryFormat[] = "%s=%s\n";
constexpr int kMaxPort = 65535;
// The only protocol bits accepted; any other bit set makes a port set invalid.
constexpr int kAllProtocols = ZOVA_FW_PROTO_TCP | ZOVA_FW_PROTO_UDP;
constexpr int kHashSize = 1024;
constexpr int kListSize = 1024;

using Range = std::pair<int, int>;

// One protocol mask that applies to every range, and inclusive ranges as (first, last) pairs, a
// single port having first equal to last.
struct PortSet {
  int protocols = 0;
  std::vector<Range> ranges;
};

// A text that can stand quoted on one line of a definition.
bool TextOk(std::string_view text, bool keyPart) {
  for (unsigned char c : text) {
    // Control characters, DEL and double quotes are refused because each value is written between
    // quotes on one line; the colon is refused only in key parts, as it separates section from
    // key.
    if (c < 0x20 || c == 0x7F || c == '"' || (keyPart && c == ':')) return false;
  }
  return true;
}

// A service (section) name: printable, no brackets or quotes, no blank at either end.
bool NameOk(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  return TextOk(name, false) && name.find_first_of("[]") == std::string_view::npos;
}

// A plain file name of the folder.
bool FileNameOk(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Only letters, digits, dot, underscore and dash pass, so no slash can appear and the joined
  // path names an entry of the folder itself.
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  }
  return true;
}

bool Copy(char *field, std::size_t size, const char *text) {
  if (text == nullptr) return false;
  // snprintf returns the length it wanted; a result of size or more means the text was cut, which
  // counts as a failure, as does a null text.
  const int n = std::snprintf(field, size, "%s", text);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

PortSet PortsOf(const ZOVA_FW_PORTS &given) {
  // Copies only the first `count` ranges; callers check the record with PortsOk or ServiceOk
  // before using the result.
  PortSet ports;
  ports.protocols = given.protocols;
  for (int i = 0; i < given.count; ++i)
    ports.ranges.emplace_back(given.ranges[i].first, given.ranges[i].last);
  return ports;
}

bool PortsOk(const ZOVA_FW_PORTS &ports) {
  if (ports.count < 1 || ports.count > ZOVA_FW_MAX_PORTS || ports.protocols == 0 ||
      (ports.protocols & ~kAllProtocols) != 0)
    return false;
  for (int i = 0; i < ports.count; ++i) {
    const auto &r = ports.ranges[i];
    // For example first 1 and last 65535 pass, while 0, 65536 or first 100 with last 80 fail.
    if (r.first < 1 || r.last > kMaxPort || r.first > r.last) return false;
  }
  return true;
}

// The port notation: "69/udp", "137:139,445/tcp,udp".
std::string FormatPorts(const PortSet &ports) {
  std::string text;
  for (const auto &[first, last] : ports.ranges) {
    // Ranges {137,139} and {445,445} with both protocols give "137:139,445/tcp,udp"; a single port
    // has no colon part.
    if (!text.empty()) text += ',';
    text += std::to_string(first);
    if (last != first) text += ':' + std::to_string(last);
  }
  text += '/';
  if (ports.protocols & ZOVA_FW_PROTO_TCP) text += "tcp";
  if (ports.protocols & ZOVA_FW_PROTO_UDP)
    text += (ports.protocols & ZOVA_FW_PROTO_TCP) ? ",udp" : "udp";
  return text;
}

bool ParsePort(std::string_view text, int &port) {
  // Five digits at most keeps the sum within int; "0" and "99999" are then refused by the range
  // test.
  if (text.empty() || text.size() > 5) return false;
  port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= kMaxPort;
}

// Reads the port notation of another definition; false when it is not one.
bool ParsePorts(std::string_view text, PortSet &ports) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view list = text.substr(0, slash);
  std::string_view protocols = text.substr(slash + 1);
  // The `<=` lets an empty list or a trailing comma produce an empty entry, which ParsePort
  // refuses, so "/tcp" and "80,/tcp" fail.
  for (size_t pos = 0; pos <= list.size();) {
    size_t comma = list.find(',', pos);
    std::string_view entry =
        list.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    size_t colon = entry.find(':');
    int first = 0;
    int last = 0;
    // Without a colon, substr with npos takes the whole entry as one port.
    if (!ParsePort(entry.substr(0, colon), first)) return false;
    last = first;
    if (colon != std::string_view::npos && !ParsePort(entry.substr(colon + 1), last)) return false;
    if (last < first) return false;
    ports.ranges.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Repeated names just set the same bit again; an empty or unknown name fails the whole notation.
  for (size_t pos = 0; pos <= protocols.size();) {
    size_t comma = protocols.find(',', pos);
    std::string_view name =
        protocols.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    if (name == "tcp") {
      ports.protocols |= ZOVA_FW_PROTO_TCP;
    } else if (name == "udp") {
      ports.protocols |= ZOVA_FW_PROTO_UDP;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool Overlap(const PortSet &a, const PortSet &b) {
  // The sets collide only with a common protocol and an intersecting pair of inclusive ranges:
  // 137:139 and 139 meet since 137 <= 139 and 139 <= 139.
  if ((a.protocols & b.protocols) == 0) return false;
  for (const auto &[af, al] : a.ranges)
    for (const auto &[bf, bl] : b.ranges)
      if (af <= bl && bf <= al) return true;
  return false;
}

// Nothing is escaped; TextOk has already excluded quotes from every value.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The first service of another definition file of the folder that claims one of the ports:
// "[NAME] of FILE", or empty. Files and sections that cannot be read claim nothing.
std::string Conflict(const ZOVA_FW_SERVICE &svc, const PortSet &ours) {
  // Closed also when a name cannot be kept for want of memory.
  hmx::DirPtr dir(opendir(kDir));
  // A missing or unreadable folder claims no ports.
  if (dir == nullptr) return {};
  std::vector<std::string> files;
  while (dirent *e = readdir(dir.get())) {
    if (EndsWith(e->d_name, kFileSuffix)) files.emplace_back(e->d_name);
  }
  // The names are gathered and the folder closed before any file is read.
  dir.reset();
  for (const std::string &file : files) {
    const std::string path = std::string(kDir) + "/" + file;
    struct stat st {};
    // stat follows links; anything that is not a regular file is passed over.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    hmx::SzListOwner sections(kListSize);
    if (!sections || QLIBCFileEnumSection(path.c_str(), sections.addr()) < 0) continue;
    for (int i = 0; i < sections.count(); ++i) {
      const char *name = QLIBCSzListGet(sections.get(), i);
      // The section being replaced, same file and same name, is skipped so a rewrite does not
      // collide with itself; the same name in another file is still checked.
      if (name == nullptr || (file == svc.szFile && std::strcmp(name, svc.szName) == 0)) continue;
      char value[1024] = {};
      if (QLIBCFileGetSectionValue(path.c_str(), name, "dst.ports", value, sizeof value) != 0)
        continue;
      PortSet theirs;
      // Ports that cannot be read claim nothing; the first overlap found in folder order is the
      // one reported.
      if (ParsePorts(value, theirs) && Overlap(ours, theirs))
        return "[" + std::string(name) + "] of " + file;
    }
  }
  return {};
}

// The definition's entries, values with their quotes.
std::vector<std::pair<const char *, std::string>> Entries(const ZOVA_FW_SERVICE &svc) {
  return {
      {"port_forward", Quoted(svc.fPortForward != 0 ? "yes" : "no")},
      {"desc", Quoted(svc.szDesc)},
      {"desc_key", Quoted(svc.szDescKey)},
      {"title_key", Quoted(svc.szTitleKey)},
      {"title", Quoted(svc.szTitle)},
      {"dst.ports", Quoted(FormatPorts(PortsOf(svc.dstPorts)))},
  };
}

// True when the file holds exactly this definition already.
bool AlreadyStored(const std::string &path, const ZOVA_FW_SERVICE &svc,
                   const std::vector<std::pair<const char *, std::string>> &entries) {
  hmx::SzHashOwner stored(kHashSize);
  // The section must hold exactly as many keys as we write, so an extra or absent key forces a
  // rewrite.
  if (!stored || QLIBCFileGetSection(path.c_str(), svc.szName, stored.addr()) !=
                     static_cast<int>(entries.size()))
    return false;
  for (const auto &[key, quoted] : entries) {
    const char *value = QLIBCSzHashGetValue(stored.get(), key);
    // The reader takes one pair of enclosing quotes off.
    if (value == nullptr || quoted.compare(1, quoted.size() - 2, value) != 0) return false;
  }
  return true;
}

bool ServiceOk(const ZOVA_FW_SERVICE &svc) {
  auto text = [](const char *field, std::size_t size, bool keyPart) {
    // A field must end within its array and hold only text TextOk accepts.
    std::size_t len = strnlen(field, size);
    return len < size && TextOk(std::string_view(field, len), keyPart);
  };
  auto key = [&](const char *field, std::size_t size) {
    std::size_t len = strnlen(field, size);
    std::string_view k(field, len);
    size_t colon = k.find(':');
    // Exactly one colon, neither first nor last: "sec:key" passes, ":key", "sec:" and "a:b:c"
    // fail.
    return text(field, size, false) && colon != std::string_view::npos && colon > 0 &&
           colon + 1 < k.size() && k.find(':', colon + 1) == std::string_view::npos;
  };
  // Each array is checked for its terminator before it is used as a string.
  return strnlen(svc.szFile, sizeof svc.szFile) < sizeof svc.szFile && FileNameOk(svc.szFile) &&
         strnlen(svc.szName, sizeof svc.szName) < sizeof svc.szName && NameOk(svc.szName) &&
         text(svc.szTitle, sizeof svc.szTitle, false) &&
         text(svc.szDesc, sizeof svc.szDesc, false) && key(svc.szTitleKey, sizeof svc.szTitleKey) &&
         key(svc.szDescKey, sizeof svc.szDescKey) && PortsOk(svc.dstPorts);
}

int Set(const ZOVA_FW_SERVICE &svc, std::string &why) {
  if (!ServiceOk(svc)) {
    why = "bad service definition";
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  // Steps run in order: validation, the conflict search, the unchanged check, then building and
  // writing the section.
  const PortSet ours = PortsOf(svc.dstPorts);
  if (std::string other = Conflict(svc, ours); !other.empty()) {
    why = "ports " + FormatPorts(ours) + " of [" + svc.szName + "] are used by " + other;
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  const std::string path = std::string(kDir) + "/" + svc.szFile;
  const auto entries = Entries(svc);
  // An identical stored definition returns 0 without writing.
  if (AlreadyStored(path, svc, entries)) return 0;
  hmx::SzHashOwner hash(kHashSize);
  // An allocation failure leaves `why` empty; ZOVAFwServiceSet then supplies "out of memory" when
  // the error code says so.
  if (!hash) return -1;
  for (const auto &[key, value] : entries) {
    if (QLIBCSzHashSetValue(hash.addr(), key, value.c_str()) < 0) return -1;
  }
  hmx::SectionWrite how;
  how.appendMissing = true;
  if (hmx::SetSection(path.c_str(), svc.szName, hash.get(), kEntryFormat, how) < 0) {
    why = "cannot write " + path + ": error 0x" + [] {
      // Four hex digits plus terminator fit the eight bytes.
      char code[8];
      std::snprintf(code, sizeof code, "%04X", QLIBCErrorGet());
      return std::string(code);
    }();
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int ZOVAFwPortsAdd(ZOVA_FW_PORTS *pPorts, int protocols, int first, int last) {
  // Ranges accumulate under one protocol mask: after the first range, each later one must give the
  // same protocols, and `count` is checked against ZOVA_FW_MAX_PORTS before ranges[count] is
  // written.
  if (pPorts == nullptr || pPorts->count < 0 || pPorts->count >= ZOVA_FW_MAX_PORTS ||
      protocols == 0 || (protocols & ~kAllProtocols) != 0 ||
      (pPorts->count > 0 && protocols != pPorts->protocols) || first < 1 || last > kMaxPort ||
      first > last) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  pPorts->protocols = protocols;
  pPorts->ranges[pPorts->count].first = first;
  pPorts->ranges[pPorts->count].last = last;
  ++pPorts->count;
  return 0;
}

int ZOVAFwServiceCompose(ZOVA_FW_SERVICE *pSvc, const char *szFile, const char *szName,
                         const char *szTitle, const char *szTitleSection, const char *szTitleKey,
                         const char *szDesc, const char *szDescSection, const char *szDescKey,
                         int fPortForward, const ZOVA_FW_PORTS *pDstPorts) {
  // Section and key parts must be present, non-empty and colon-free, since they are joined as
  // "section:key".
  auto keyPart = [](const char *part) {
    return part != nullptr && part[0] != '\0' && TextOk(part, true);
  };
  // Built in a local and copied out only on success, so a failure leaves the caller's record
  // untouched.
  ZOVA_FW_SERVICE svc{};
  bool ok = pSvc != nullptr && pDstPorts != nullptr &&
            Copy(svc.szFile, sizeof svc.szFile, szFile) &&
            Copy(svc.szName, sizeof svc.szName, szName) &&
            Copy(svc.szTitle, sizeof svc.szTitle, szTitle) &&
            Copy(svc.szDesc, sizeof svc.szDesc, szDesc) && keyPart(szTitleSection) &&
            keyPart(szTitleKey) && keyPart(szDescSection) && keyPart(szDescKey);
  if (ok) {
    const int t =
        std::snprintf(svc.szTitleKey, sizeof svc.szTitleKey, "%s:%s", szTitleSection, szTitleKey);
    const int d =
        std::snprintf(svc.szDescKey, sizeof svc.szDescKey, "%s:%s", szDescSection, szDescKey);
    // Zero or a length of the array size or more means an empty or cut key, which fails.
    ok = t > 0 && static_cast<std::size_t>(t) < sizeof svc.szTitleKey && d > 0 &&
         static_cast<std::size_t>(d) < sizeof svc.szDescKey;
  }
  if (ok) {
    svc.fPortForward = fPortForward != 0 ? 1 : 0;
    svc.dstPorts = *pDstPorts;
    // ServiceOk checks the file name, service name and ports that the copies above did not.
    ok = ServiceOk(svc);
  }
  if (!ok) {
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
    return -1;
  }
  *pSvc = svc;
  return 0;
}

int ZOVAFwServiceSet(const ZOVA_FW_SERVICE *pSvc, char *szErr, int cbErr) {
  std::string why;
  int rc = -1;
  if (pSvc == nullptr) {
    why = "no service definition";
    QLIBI_ERR(ERR_INVALID_ARGUMENT);
  } else {
    rc = hmx::Boundary(kSrc, __LINE__, [&] { return Set(*pSvc, why); });
    if (rc < 0 && why.empty() && QLIBCErrorGet() == ERR_OUT_OF_MEMORY) why = "out of memory";
  }
  // On success the buffer gets an empty string; on failure the reason, cut to fit.
  if (szErr != nullptr && cbErr > 0)
    std::snprintf(szErr, static_cast<size_t>(cbErr), "%s", rc < 0 ? why.c_str() : "");
  return rc;
}

}  // extern "C"
