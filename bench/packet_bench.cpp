// Speed of the packet line: marshal and unmarshal of a typical packet
// (address, both ids, six attributes of mixed types, about 200 bytes of
// line) next to a plain baseline that builds and cuts the same bytes with
// std::string, in the same run, so the figures read as a ratio:
//   bench/packet_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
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

// The baseline: the same line, byte for byte, built and cut by plain
// std::string code written for speed (one reserved buffer, to_chars and
// from_chars, string_view cuts) but with nothing of the library's work: no
// escaping, no type letters read, no dictionary, no checks. Its figures
// are the floor that the packet line is measured against.
struct PlainPacket {
  std::string address;
  int32_t ids[4] = {};
  std::vector<std::pair<std::string, std::string>> attributes;
};

PlainPacket typicalPlain() {
  PlainPacket p;
  p.address = "catalog.lookupEntry";
  p.ids[0] = 1234;
  p.ids[1] = 10;
  p.ids[2] = 77;
  p.ids[3] = 2;
  p.attributes = {{"CPID", "i48213"},
                  {"NAME", "sQuarterly report for the northern region"},
                  {"PATH", "sC:/Data/Reports/2024/north.dat"},
                  {"COUNT", "i12"},
                  {"LANG", "sen-GB"},
                  {"TAGS", "l3:finance,north,q3"}};
  return p;
}

void appendPlainNumber(std::string& line, int32_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  line.append(digits, result.ptr);
}

std::string plainMarshal(const PlainPacket& p) {
  std::string line;
  line.reserve(256);
  appendPlainNumber(line, 65536);
  line += ';';
  line += p.address;
  for (const int32_t id : p.ids) {
    line += ';';
    appendPlainNumber(line, id);
  }
  for (const auto& [name, value] : p.attributes) {
    line += ';';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

int32_t plainNumber(std::string_view field) {
  int32_t value = 0;
  std::from_chars(field.data(), field.data() + field.size(), value);
  return value;
}

void plainUnmarshal(const std::string& line, PlainPacket& p) {
  std::string_view rest = line;
  auto next = [&rest]() {
    const std::size_t at = rest.find(';');
    const std::string_view field = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return field;
  };
  if (plainNumber(next()) != 65536) return;
  p.address = next();
  p.attributes.reserve(8);  // as the dictionary does
  for (int32_t& id : p.ids) id = plainNumber(next());
  while (!rest.empty()) {
    const std::string_view item = next();
    const std::size_t eq = item.find('=');
    p.attributes.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
}

// Both sides must work on the very same bytes, and the packet read back
// from its line must hold all of it, or the ratio means nothing.
bool sameLine(benchmark::State& state) {
  const TStr line = typicalPacket().marshal(true);
  if (plainMarshal(typicalPlain()) != line.view()) {
    state.SkipWithError("the plain baseline does not build the packet's line");
    return false;
  }
  HLXPipePacket back;
  back.unmarshal(line);
  if (back.marshal(false) != line || back.attributeNames().count() != 6) {
    state.SkipWithError("the packet read back from its line is not the same");
    return false;
  }
  return true;
}

void BM_PacketMarshal(benchmark::State& state) {
  if (!sameLine(state)) return;
  const HLXPipePacket p = typicalPacket();
  for (auto _ : state) benchmark::DoNotOptimize(p.marshal(true));
  state.counters["line_bytes"] = static_cast<double>(p.marshal(true).length());
}

void BM_PacketUnmarshal(benchmark::State& state) {
  if (!sameLine(state)) return;
  const TStr line = typicalPacket().marshal(true);
  for (auto _ : state) {
    HLXPipePacket fresh;  // the conduits unmarshal every line into a fresh packet
    fresh.unmarshal(line);
    benchmark::DoNotOptimize(fresh);
  }
}

void BM_PacketMarshalUnmarshal(benchmark::State& state) {
  if (!sameLine(state)) return;
  const HLXPipePacket p = typicalPacket();
  for (auto _ : state) {
    HLXPipePacket fresh;
    fresh.unmarshal(p.marshal(true));
    benchmark::DoNotOptimize(fresh);
  }
}

void BM_PlainMarshal(benchmark::State& state) {
  const PlainPacket p = typicalPlain();
  for (auto _ : state) benchmark::DoNotOptimize(plainMarshal(p));
}

void BM_PlainUnmarshal(benchmark::State& state) {
  const std::string line = plainMarshal(typicalPlain());
  for (auto _ : state) {
    PlainPacket fresh;
    plainUnmarshal(line, fresh);
    benchmark::DoNotOptimize(fresh);
  }
}

void BM_PlainMarshalUnmarshal(benchmark::State& state) {
  const PlainPacket p = typicalPlain();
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

// Debug logging is off by default; it is set off here all the same, so that
// the figures never include building debug lines.
int main(int argc, char** argv) {
  HLXBase::setLogLevel(HLXLogLevel::Error);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
