// SzHash against std::unordered_map<std::string, std::string>: set then get 10,000 keys shaped
// like the settings keys the library handles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "qlibc.h"

namespace {

const std::vector<std::string> &Keys() {
  // Built once, on the first call, so generating the keys falls outside every timed loop.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    const char *prefixes[] = {"share_", "user.", "net_eth", "sched_task_", "cfg"};
    for (int i = 0; i < 10000; ++i) {
      // With i=2 this yields "net_eth15838" (2*7919 = 15838, below 100003); the largest product,
      // 9999*7919, still fits an int.
      k.push_back(prefixes[i % 5] + std::to_string(i * 7919 % 100003));
    }
    return k;
  }();
  return keys;
}

void BM_SzHashSetGet(benchmark::State &state) {
  const auto &keys = Keys();
  for (auto _ : state) {
    SzHash *hash = QLIBCSzHashAlloc(0);
    // The hash is passed by address because a set may grow it and move the block.
    for (const auto &key : keys) QLIBCSzHashSetValue(&hash, key.c_str(), "value-of-the-key");
    size_t found = 0;
    for (const auto &key : keys) found += QLIBCSzHashGetValue(hash, key.c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
    QLIBCSzHashFree(hash);
  }
  // One item is one key set and read back, so the rate is iterations times 10,000.
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_SzHashSetGet);

void BM_UnorderedMapSetGet(benchmark::State &state) {
  const auto &keys = Keys();
  for (auto _ : state) {
    // The map is built inside the loop, so construction and teardown are timed, as with
    // QLIBCSzHashAlloc and QLIBCSzHashFree.
    std::unordered_map<std::string, std::string> map;
    for (const auto &key : keys) map[key] = "value-of-the-key";
    size_t found = 0;
    for (const auto &key : keys) found += map.find(key) != map.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_UnorderedMapSetGet);

}  // namespace
