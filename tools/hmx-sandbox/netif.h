// The appliance's network (--netif): a network namespace of its own holding the named
// interfaces, and the read-only sysfs of that namespace, so that "/sys/class/net" lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fsutil.h"

namespace hmx::sandbox {

// A name the kernel takes for an interface: 1 to 15 bytes, no "/", ":" or white space, not
// "." or "..", and not "lo" (every namespace has its loopback already).
bool ValidNetifName(std::string_view name);

// Moves the calling process into a new network namespace with its loopback up and one
// interface per name, up as well. Each interface is one end of a veth pair whose other end
// lives in a second namespace that only this object holds, so the appliance lists exactly its
// own interfaces; the pairs go with this object. Throws SetupError.
class NetNamespace {
 public:
  explicit NetNamespace(const std::vector<std::string> &names);
  ~NetNamespace() = default;
  NetNamespace(const NetNamespace &) = delete;
  NetNamespace &operator=(const NetNamespace &) = delete;

 private:
  Fd parking_;  // the namespace of the pairs' other ends
};

// Mounts the sysfs of the caller's network namespace read-only at target.
void MountSysfs(const std::string &target);

}  // namespace hmx::sandbox
