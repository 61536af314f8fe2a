// Speed of the item text: marshalItem and unmarshalItem of the attributes
// of a typical packet, against a plain copy of the same bytes as baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "hlxpipe/foundation/HLXDictionary.h"

namespace {

// Six attributes of mixed types, about 150 bytes of item text in all.
HLXDictionary typicalAttributes() {
  HLXDictionary d;
  d.set("NAME", TStr("client-session"));
  d.set("CPID", int32_t{48213});
  d.set("PATH", TStr("C:/Program Files/Corvadel/bin/server.exe"));
  d.set("FLST", TList<TStr>{TStr("system"), TStr("test"), TStr("files")});
  d.set("RSCD", int32_t{0});
  HLXDictionary select;
  select.set("MODE", TStr("read;write"));
  d.set("SEL", select);
  return d;
}

TList<TStr> itemsOf(const HLXDictionary& d) {
  TList<TStr> items;
  for (const TStr& key : d.keys()) items.append(d.marshalItem(key));
  return items;
}

void BM_MarshalItems(benchmark::State& state) {
  const HLXDictionary d = typicalAttributes();
  const TList<TStr> keys = d.keys();
  for (auto _ : state) {
    for (const TStr& key : keys) benchmark::DoNotOptimize(d.marshalItem(key));
  }
}
BENCHMARK(BM_MarshalItems);

void BM_UnmarshalItems(benchmark::State& state) {
  const TList<TStr> items = itemsOf(typicalAttributes());
  for (auto _ : state) {
    HLXDictionary d;
    for (const TStr& item : items) benchmark::DoNotOptimize(d.unmarshalItem(item));
  }
}
BENCHMARK(BM_UnmarshalItems);

void BM_MarshalItemsAtOnce(benchmark::State& state) {
  const HLXDictionary d = typicalAttributes();
  const TStr separator(";");
  for (auto _ : state) benchmark::DoNotOptimize(d.marshalItems(separator));
}
BENCHMARK(BM_MarshalItemsAtOnce);

void BM_UnmarshalItemsAtOnce(benchmark::State& state) {
  const TStr separator(";");
  const TStr text = typicalAttributes().marshalItems(separator);
  for (auto _ : state) {
    HLXDictionary d;
    benchmark::DoNotOptimize(d.unmarshalItems(text, separator));
  }
}
BENCHMARK(BM_UnmarshalItemsAtOnce);

// Baseline: copying the same item texts into fresh strings.
void BM_BaselineCopyItems(benchmark::State& state) {
  const TList<TStr> items = itemsOf(typicalAttributes());
  for (auto _ : state) {
    for (const TStr& item : items) {
      std::string copy(item.view());
      benchmark::DoNotOptimize(copy.data());
    }
  }
}
BENCHMARK(BM_BaselineCopyItems);

}  // namespace

BENCHMARK_MAIN();
