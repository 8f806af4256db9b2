// Network interfaces of the running system.
//
// Stand-in of the system's interface check: the names come from the kernel's own list of the
// caller's network namespace (if_nameindex, a netlink request), never from a file.
#include "zovasdk/netif.h"

#include <net/if.h>

#include <memory>
#include <set>
#include <string>

#include "hmx/boundary.h"
#include "hmx/log.h"
#include "qlibc/error.h"

namespace {
constexpr const char kSrc[] = "netif";

// The kernel's interface names, or false when it could not be asked.
bool KernelInterfaces(std::set<std::string> &names) {
  // Freed also when a name cannot be kept for want of memory.
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> list(if_nameindex(),
                                                                         &if_freenameindex);
  if (list == nullptr) return false;
  for (const struct if_nameindex *i = list.get(); i->if_index != 0 && i->if_name != nullptr; ++i)
    names.emplace(i->if_name);
  return true;
}

int KeepExisting(SzList *list) {
  std::set<std::string> names;
  if (!KernelInterfaces(names)) {
    QLIBI_ERR(ERR_SYSCALL_FAILED);
    return -1;
  }
  // From the end, so that the indexes still to look at stay where they are.
  for (int i = static_cast<int>(list->count) - 1; i >= 0; --i) {
    const char *name = QLIBCSzListGet(list, i);
    if (name == nullptr || names.count(name) == 0) QLIBCSzListRemove(list, i);
  }
  return static_cast<int>(list->count);
}

}  // namespace

extern "C" int ZOVANetIfKeepExisting(SzList *pList) {
  if (pList == nullptr) {
    QLIBI_LOG_INVALID_ARG("((void *)0) != pList", 0);
    return -1;
  }
  return hmx::Boundary(kSrc, __LINE__, [&] { return KeepExisting(pList); });
}
