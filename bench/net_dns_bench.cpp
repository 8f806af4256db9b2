// net_dns_list_set with the resolver update it runs: a static list written, the DNS mode set,
// "/etc/resolv.conf" replaced. It changes /etc: it runs only inside the appliance sandbox
// (bench/net_dns.sh starts it there and compares it with the same file operations done by cp
// and mv from a shell script).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "qlibc/szlist.h"
#include "zovasdk/net.h"

namespace {

void BM_NetDnsListSetAndUpdate(benchmark::State &state) {
  if (std::getenv("HMX_APPLIANCE") == nullptr) {
    state.SkipWithError("changes /etc: run it inside hmx-sandbox (bench/net_dns.sh)");
    return;
  }
  // Two lists in turn, so that every round installs a new resolver file.
  SzList *lists[2] = {QLIBCSzListAlloc(0), QLIBCSzListAlloc(0)};
  QLIBCSzListPush(&lists[0], "192.0.2.1");
  QLIBCSzListPush(&lists[0], "2001:db8::1");
  QLIBCSzListPush(&lists[1], "192.0.2.2");
  QLIBCSzListPush(&lists[1], "2001:db8::2");
  int round = 0;
  for (auto _ : state) {
    if (net_dns_list_set(lists[round++ & 1]) != 0) {
      state.SkipWithError("net_dns_list_set failed");
      break;
    }
  }
  QLIBCSzListFree(lists[0]);
  QLIBCSzListFree(lists[1]);
}
BENCHMARK(BM_NetDnsListSetAndUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
