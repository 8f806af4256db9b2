// The dynamic-DNS provider file.
//
// Stand-in of the system's enumeration of provider sections: the section names of
// "/etc/ddns.conf", each once, and only those that fit a provider name.
#include "zovasdk/ddns.h"

#include <cstring>
#include <set>
#include <string>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "qlibc/file_section.h"

namespace {
constexpr const char kSrc[] = "ddns";
constexpr int kListSize = 1024;

int EnumSection(SzList **ppList) {
  hmx::SzListOwner all(kListSize);
  if (!all) return -1;
  if (QLIBCFileEnumSection(ZOVA_DDNS_CONF, all.addr()) < 0) return -1;
  std::set<std::string> seen;
  for (int i = 0; i < all.count(); ++i) {
    const char *name = QLIBCSzListGet(all.get(), i);
    const std::size_t len = name != nullptr ? std::strlen(name) : 0;
    if (len == 0 || len > ZOVA_DDNS_NAME_MAX || !seen.emplace(name).second) continue;
    if (QLIBCSzListPush(ppList, name) < 0) return -1;
  }
  return static_cast<int>((*ppList)->count);
}

}  // namespace

extern "C" int ZOVADDNSEnumSection(SzList **ppList) {
  if (ppList == nullptr || *ppList == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != ppList && ((void *)0) != *ppList", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return EnumSection(ppList); });
}
