// The interface check (the kernel's interfaces of the appliance's network namespace) and the
// DDNS provider enumeration. Every test runs inside the appliance sandbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmx/szowner.h"
#include "qlibc/error.h"
#include "sandbox.h"
#include "test_util.h"
#include "zovasdk/ddns.h"
#include "zovasdk/netif.h"

namespace {

using Names = std::vector<std::string>;

// Reads count directly and copies every entry, so whole lists can be compared.
Names Items(const SzList *list) {
  Names names;
  for (uint32_t i = 0; i < list->count; ++i)
    names.emplace_back(QLIBCSzListGet(list, static_cast<int>(i)));
  return names;
}

TEST(NetIfKeepExisting, KeepsTheKernelsInterfacesInTheirOrder) {
  hmx::test::Sandbox sb;
  // The namespace also has lo, which is why "lo" survives below.
  sb.NetIf("eth0");
  sb.NetIf("lbr0");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  struct Case {
    Names given;
    Names kept;
  };
  // Names are matched exactly. Padding, a different case, a path or an empty string drop the
  // entry, and the survivors keep their given order.
  const Case cases[] = {
      {{"lbr0", "eth9", "eth0"}, {"lbr0", "eth0"}},
      {{"eth9", "wlan0"}, {}},
      {{"lo", "", "eth0 ", "ETH0", "../eth0", "eth0"}, {"lo", "eth0"}},
      {{}, {}},
  };
  for (const Case &c : cases) {
    // The list is filtered in place, and the return value is the number left.
    hmx::SzListOwner list(64);
    for (const auto &name : c.given) ASSERT_GE(QLIBCSzListPush(list.addr(), name.c_str()), 0);
    EXPECT_EQ(ZOVANetIfKeepExisting(list.get()), static_cast<int>(c.kept.size()));
    EXPECT_EQ(Items(list.get()), c.kept);
  }
  EXPECT_EQ(ZOVANetIfKeepExisting(nullptr), -1);
  EXPECT_EQ(QLIBCErrorGet(), ERR_INVALID_ARGUMENT);
}

TEST(DDNSEnumSection, ListsEachProviderOnceAndOnlyNamesThatFit) {
  hmx::test::Sandbox sb;
  // Duplicate sections count once. "ProviderNameOf16" (16 characters) is too long, while
  // "ProviderNameOf1" (15) fits. An empty name and an indented header are skipped, and spaces
  // after "]" are allowed.
  sb.RootFile(ZOVA_DDNS_CONF,
              "[Zovatech]\n\tprovider=Zovatech\n"
              "[DNSPod.com]\n\tprovider=DNSPod.com\n"
              "[Zovatech]\n\tprovider=again\n"
              "[ProviderNameOf16]\n\tpasswd=x\n"
              "[ProviderNameOf1]\n\tpasswd=y\n"
              "[]\n\tpasswd=z\n"
              "[NoIP]   \n"
              " [Indented]\n");
  HMX_RUN_IN_SANDBOX_WITH(sb);
  hmx::SzListOwner list(64);
  ASSERT_GE(QLIBCSzListPush(list.addr(), "kept"), 0);
  // The result counts the whole list, including the "kept" entry that was already there (5 items).
  EXPECT_EQ(ZOVADDNSEnumSection(list.addr()), 5);
  EXPECT_EQ(Items(list.get()),
            (Names{"kept", "Zovatech", "DNSPod.com", "ProviderNameOf1", "NoIP"}));

  hmx::test::WriteFile(ZOVA_DDNS_CONF, "");
  hmx::SzListOwner empty(64);
  // An empty file gives 0 providers, a missing file gives -1.
  EXPECT_EQ(ZOVADDNSEnumSection(empty.addr()), 0);
  std::remove(ZOVA_DDNS_CONF);
  EXPECT_EQ(ZOVADDNSEnumSection(empty.addr()), -1);
  EXPECT_EQ(ZOVADDNSEnumSection(nullptr), -1);
}

}  // namespace
