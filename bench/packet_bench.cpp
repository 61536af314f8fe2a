// Speed of the packet line: marshal and unmarshal of a typical packet
// (address, both ids, six attributes of mixed types, about 200 bytes of
// line) next to a plain baseline that builds and cuts a line of the same
// shape with std::string, in the same run, so the figures read as a ratio.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

HLXPipePacket typicalPacket() {
  HLXPipePacket p(TStr("catalog"), TStr("lookupEntry"), nullptr, HLXPipe::Synchronous);
  p.setSessionId(10);
  p.setPartnerSessionId(1234);
  p.setSequence(77);
  p.setAttribute(TStr("CPID"), 48213);
  p.setAttribute(TStr("NAME"), TStr("Quarterly report for the northern region"));
  p.setAttribute(TStr("PATH"), TStr("C:/Data/Reports/2024/north.dat"));
  p.setAttribute(TStr("COUNT"), 12);
  p.setAttribute(TStr("LANG"), TStr("en-GB"));
  p.setAttribute(TStr("TAGS"), TList<TStr>{TStr("finance"), TStr("north"), TStr("q3")});
  return p;
}

// The baseline: the same fields as plain text, no escaping, no dictionary.
struct PlainPacket {
  std::string address = "catalog.lookupEntry";
  int ids[4] = {1234, 10, 77, 2};
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"CPID", "i48213"},
      {"NAME", "sQuarterly report for the northern region"},
      {"PATH", "sC:/Data/Reports/2024/north.dat"},
      {"COUNT", "i12"},
      {"LANG", "sen-GB"},
      {"TAGS", "l3:finance,north,q3"}};
};

std::string plainMarshal(const PlainPacket& p) {
  std::string line = std::to_string(65536);
  line += ';';
  line += p.address;
  for (const int id : p.ids) {
    line += ';';
    line += std::to_string(id);
  }
  for (const auto& [name, value] : p.attributes) {
    line += ';';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

void plainUnmarshal(const std::string& line, PlainPacket& p) {
  std::string_view rest = line;
  auto next = [&rest]() {
    const std::size_t at = rest.find(';');
    const std::string_view field = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return field;
  };
  if (std::atoi(std::string(next()).c_str()) != 65536) return;
  p.address = std::string(next());
  for (int& id : p.ids) id = std::atoi(std::string(next()).c_str());
  p.attributes.clear();
  while (!rest.empty()) {
    const std::string_view item = next();
    const std::size_t eq = item.find('=');
    p.attributes.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
}

void BM_PacketMarshal(benchmark::State& state) {
  const HLXPipePacket p = typicalPacket();
  for (auto _ : state) benchmark::DoNotOptimize(p.marshal(true));
  state.counters["line_bytes"] = static_cast<double>(p.marshal(true).length());
}

void BM_PacketUnmarshal(benchmark::State& state) {
  const TStr line = typicalPacket().marshal(true);
  for (auto _ : state) {
    HLXPipePacket fresh;  // the conduits unmarshal every line into a fresh packet
    fresh.unmarshal(line);
    benchmark::DoNotOptimize(fresh);
  }
}

void BM_PacketMarshalUnmarshal(benchmark::State& state) {
  const HLXPipePacket p = typicalPacket();
  for (auto _ : state) {
    HLXPipePacket fresh;
    fresh.unmarshal(p.marshal(true));
    benchmark::DoNotOptimize(fresh);
  }
}

void BM_PlainMarshal(benchmark::State& state) {
  const PlainPacket p;
  for (auto _ : state) benchmark::DoNotOptimize(plainMarshal(p));
}

void BM_PlainUnmarshal(benchmark::State& state) {
  const std::string line = plainMarshal(PlainPacket());
  for (auto _ : state) {
    PlainPacket fresh;
    plainUnmarshal(line, fresh);
    benchmark::DoNotOptimize(fresh);
  }
}

void BM_PlainMarshalUnmarshal(benchmark::State& state) {
  const PlainPacket p;
  for (auto _ : state) {
    PlainPacket fresh;
    plainUnmarshal(plainMarshal(p), fresh);
    benchmark::DoNotOptimize(fresh);
  }
}

}  // namespace

BENCHMARK(BM_PlainMarshal);
BENCHMARK(BM_PacketMarshal);
BENCHMARK(BM_PlainUnmarshal);
BENCHMARK(BM_PacketUnmarshal);
BENCHMARK(BM_PlainMarshalUnmarshal);
BENCHMARK(BM_PacketMarshalUnmarshal);
BENCHMARK_MAIN();
