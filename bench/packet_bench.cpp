// Speed of the packet line: marshal and unmarshal of a typical packet
// (address, both ids, six attributes of mixed types, about 180 bytes of
// line) next to a plain baseline that builds and cuts the same bytes with
// std::string, in the same run; the same for packets of 1 to 1000
// attributes (per attribute, fresh packets); and the allocations each
// costs, counted by this program's own operator new (on Windows the DLLs
// allocate through their own runtime, so only this program's are seen
// there).
//
//   packet_bench [--rounds=3] [--seconds=0.4] [--attributes=1,8,16,64,256,1000]
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace {
std::atomic<int64_t> gAllocations{0};
}  // namespace

// Every allocation of the process, counted. (GCC takes the free() in the
// replaced delete for a mismatch with new; it is the pair's own malloc.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

template <typename T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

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
bool sameLine() {
  const TStr line = typicalPacket().marshal(true);
  if (plainMarshal(typicalPlain()) != line.view()) {
    bench::note("packet: %s", "the plain baseline does not build the packet's line");
    return false;
  }
  HLXPipePacket back;
  back.unmarshal(line);
  if (back.marshal(false) != line || back.attributeNames().count() != 6) {
    bench::note("packet: %s", "the packet read back from its line is not the same");
    return false;
  }
  return true;
}

// Allocations per call of op, over many calls after a warm-up.
template <typename Op>
double allocationsPerCall(Op op) {
  for (int i = 0; i < 100; ++i) op();
  const int64_t before = gAllocations.load();
  constexpr int kCalls = 10000;
  for (int i = 0; i < kCalls; ++i) op();
  return static_cast<double>(gAllocations.load() - before) / kCalls;
}


// A packet of count attributes, for the sweep over sizes: names K0, K1, ...
// and values in turn a string, an integer, a longer string and a list of
// two, each short enough that the plain baseline's strings keep them in
// place (it allocates nothing per attribute either).
HLXPipePacket packetOf(int32_t count) {
  HLXPipePacket p(TStr("catalog"), TStr("lookupEntry"), nullptr, HLXPipe::Synchronous);
  p.setSessionId(10);
  p.setPartnerSessionId(1234);
  p.setSequence(77);
  for (int32_t i = 0; i < count; ++i) {
    const TStr name = TStr("K") + TStr::number(i, 10);
    switch (i % 4) {
      case 0: p.setAttribute(name, TStr("v") + TStr::number(i, 10)); break;
      case 1: p.setAttribute(name, i * 37); break;
      case 2: p.setAttribute(name, TStr("entry-") + TStr::number(i, 10)); break;
      default: p.setAttribute(name, TList<TStr>{TStr("x"), TStr::number(i, 10)}); break;
    }
  }
  return p;
}

// The same attributes for the plain baseline: each pair's value is the text
// after the name's "=" in the packet's own line, so both build the same bytes.
PlainPacket plainOf(const HLXPipePacket& packet) {
  PlainPacket p;
  p.address = "catalog.lookupEntry";
  p.ids[0] = 1234;
  p.ids[1] = 10;
  p.ids[2] = 77;
  p.ids[3] = 2;
  const TStr line = packet.marshal(true);
  std::string_view rest = line.view();
  for (int i = 0; i < 6 && !rest.empty(); ++i) {
    const std::size_t at = rest.find(';');
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  while (!rest.empty()) {
    const std::size_t at = rest.find(';');
    const std::string_view item = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    const std::size_t eq = item.find('=');
    p.attributes.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return p;
}

// The counts of the sweep, from --attributes (a comma-separated list).
std::vector<int32_t> sweepCounts(const bench::Options& options) {
  std::vector<int32_t> counts;
  const std::string text = options.text("--attributes", "1,8,16,64,256,1000");
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = text.find(',', from);
    const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const int value = std::atoi(part.c_str());
    if (value > 0) counts.push_back(value);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return counts;
}

constexpr int kAttributes = 6;

}  // namespace

constexpr const char* kUsage =
    "usage: packet_bench [--rounds=3] [--seconds=0.4] [--attributes=1,8,16,64,256,1000]\n"
    "Marshal and unmarshal of a typical packet and of packets of each count of\n"
    "attributes against a plain string baseline, and the allocations each costs.\n";

// Fresh packets of each count of attributes, marshalled and unmarshalled:
// time per attribute and allocations per packet, against the plain
// baseline; and the allocations of a reused packet (the steady state of a
// reader that keeps one).
static bool sweep(const bench::Options& options) {
  const double s = options.seconds();
  for (const int32_t count : sweepCounts(options)) {
    const HLXPipePacket packet = packetOf(count);
    const PlainPacket plain = plainOf(packet);
    {
      HLXPipePacket back;
      back.unmarshal(packet.marshal(true));
      if (plainMarshal(plain) != packet.marshal(true).view() || back.marshal(false) != packet.marshal(true) ||
          back.attributeNames().count() != count) {
        bench::note("packet: %s", "the sweep's packet and its plain baseline do not agree on the line");
        return false;
      }
    }
    HLXPipePacket reused;
    reused.unmarshal(packet.marshal(true));
    const auto both = [&] { HLXPipePacket fresh; fresh.unmarshal(packet.marshal(true)); keep(fresh); return true; };
    const auto bothReused = [&] { reused.unmarshal(packet.marshal(true)); keep(reused); return true; };
    const auto plainBoth = [&] { PlainPacket fresh; plainUnmarshal(plainMarshal(plain), fresh); keep(fresh); return true; };
    char label[160];
    std::snprintf(label, sizeof label, "packet of %d attributes, marshal + unmarshal, fresh, per attribute",
                  static_cast<int>(count));
    bench::Figure time(label, "ns", "plain string join + split");
    for (int32_t round = 0; round < options.rounds(); ++round) {
      const double packetNs = bench::microsPerCall(s, both) * 1000 / count;
      time.add(packetNs, bench::microsPerCall(s, plainBoth) * 1000 / count);
    }
    time.print();
    std::snprintf(label, sizeof label, "allocations per packet of %d attributes, marshal + unmarshal, fresh",
                  static_cast<int>(count));
    bench::Figure fresh(label, "allocs", "plain string join + split");
    fresh.add(allocationsPerCall(both), allocationsPerCall(plainBoth));
    fresh.print();
    std::snprintf(label, sizeof label, "allocations per packet of %d attributes, marshal + unmarshal, reused",
                  static_cast<int>(count));
    bench::Figure again(label, "allocs", "plain string join + split");
    again.add(allocationsPerCall(bothReused), allocationsPerCall(plainBoth));
    again.print();
  }
  return true;
}

int main(int argc, char** argv) {
  HLXBase::setLogLevel(HLXLogLevel::Error);
  const bench::Options options(argc, argv);
  if (options.help(kUsage)) return 0;
  if (!sameLine()) return 1;
  const HLXPipePacket packet = typicalPacket();
  const PlainPacket plain = typicalPlain();
  const TStr line = packet.marshal(true);
  const std::string plainLine = plainMarshal(plain);
  HLXPipePacket reused;
  reused.unmarshal(line);

  const auto marshal = [&] { keep(packet.marshal(true)); return true; };
  const auto unmarshalFresh = [&] { HLXPipePacket fresh; fresh.unmarshal(line); keep(fresh); return true; };
  const auto unmarshalReused = [&] { reused.unmarshal(line); keep(reused); return true; };
  const auto both = [&] { HLXPipePacket fresh; fresh.unmarshal(packet.marshal(true)); keep(fresh); return true; };
  const auto bothReused = [&] { reused.unmarshal(packet.marshal(true)); keep(reused); return true; };
  const auto plainMarshalOp = [&] { keep(plainMarshal(plain)); return true; };
  const auto plainUnmarshalOp = [&] { PlainPacket fresh; plainUnmarshal(plainLine, fresh); keep(fresh); return true; };
  const auto plainBoth = [&] { PlainPacket fresh; plainUnmarshal(plainMarshal(plain), fresh); keep(fresh); return true; };

  bench::Figure fMarshal("packet marshal", "ns", "plain string marshal");
  bench::Figure fUnmarshal("packet unmarshal, fresh packet", "ns", "plain string unmarshal");
  bench::Figure fBoth("packet marshal + unmarshal, fresh packet", "ns", "plain string marshal + unmarshal");
  bench::Figure fBothReused("packet marshal + unmarshal, reused packet", "ns", "plain string marshal + unmarshal");
  const double s = options.seconds();
  for (int32_t round = 0; round < options.rounds(); ++round) {
    fMarshal.add(bench::microsPerCall(s, marshal) * 1000, bench::microsPerCall(s, plainMarshalOp) * 1000);
    fUnmarshal.add(bench::microsPerCall(s, unmarshalFresh) * 1000, bench::microsPerCall(s, plainUnmarshalOp) * 1000);
    const double plainNs = bench::microsPerCall(s, plainBoth) * 1000;
    fBoth.add(bench::microsPerCall(s, both) * 1000, plainNs);
    fBothReused.add(bench::microsPerCall(s, bothReused) * 1000, plainNs);
  }
  fMarshal.print();
  fUnmarshal.print();
  fBoth.print();
  fBothReused.print();
  // Per attribute: the packet's allocations over its six attributes, next
  // to the plain baseline's.
  const double plainAllocs = allocationsPerCall(plainBoth) / kAttributes;
  bench::Figure aFresh("allocations per attribute, marshal + unmarshal, fresh packet", "allocs", "plain string baseline");
  aFresh.add(allocationsPerCall(both) / kAttributes, plainAllocs);
  aFresh.print();
  bench::Figure aReused("allocations per attribute, marshal + unmarshal, reused packet", "allocs", "plain string baseline");
  aReused.add(allocationsPerCall(bothReused) / kAttributes, plainAllocs);
  aReused.print();
  bench::Figure aUnmarshal("allocations per attribute, unmarshal into a reused packet", "allocs", "plain string baseline");
  aUnmarshal.add(allocationsPerCall(unmarshalReused) / kAttributes, allocationsPerCall(plainUnmarshalOp) / kAttributes);
  aUnmarshal.print();
  return sweep(options) ? 0 : 1;
}
