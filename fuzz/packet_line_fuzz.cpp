// Fuzz target for the text that reaches a packet from outside: the packet
// line, the multi-line text form and command-line arguments. Nothing may
// crash, leak or hang, and whatever a packet holds must survive its own
// line: marshal, unmarshal into a fresh packet, marshal again, same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/packet/HLXPipePacket.h"

namespace {

void checkRoundTrip(const HLXPipePacket& packet) {
  // No way in gives a packet an address that would break the line, and so
  // no line ever holds a line end or a second packet.
  const TStr address = packet.facilityAndCode();
  if (address.view().find_first_of(";\n\r") != std::string_view::npos) std::abort();
  const TStr line = packet.marshal(false);
  if (line.view().find_first_of("\n\r") != std::string_view::npos) std::abort();
  // The address must survive the line; a facility holding "." does not
  // (the line splits at the first one).
  if (packet.facility().find(".") >= 0) return;
  HLXPipePacket fresh;
  fresh.unmarshal(line);
  if (fresh.marshal(false) != line) std::abort();
  if (!(fresh.attributes() == packet.attributes())) std::abort();
}

bool sameEntry(const HLXDictionary& a, const HLXDictionary& b, const TStr& key) {
  if (a.typeOf(key) != b.typeOf(key)) return false;
  if (a.getString(key) != b.getString(key) || a.getLong(key) != b.getLong(key)) return false;
  if (a.getStringList(key) != b.getStringList(key)) return false;
  HLXDictionary* da = a.getDictionary(key);
  HLXDictionary* db = b.getDictionary(key);
  const bool same = (da == nullptr) == (db == nullptr) && (da == nullptr || *da == *db);
  if (da != nullptr) da->release();
  if (db != nullptr) db->release();
  return same;
}

// The line reader takes most items a short way, and a packet read again
// matches them against the entries it holds. Read one by one, the general
// way, the items of a line must give the same attributes; and a packet that
// read another line first must hold the same for every name of this one.
void checkItemsReadAlike(std::string_view input) {
  const std::size_t cut = input.find('\n');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? first : input.substr(cut + 1);
  const std::string head = "65536;f.c;1;2;3;1;";
  HLXPipePacket fresh;
  fresh.unmarshal(TStr(head + std::string(second)));
  HLXDictionary oneByOne;
  for (std::string_view rest = second; !rest.empty();) {
    const std::size_t semicolon = rest.find(';');
    (void)oneByOne.unmarshalItem(TStr(rest.substr(0, semicolon)));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
  }
  const HLXDictionary attributes = fresh.attributes();
  if (!(attributes == oneByOne) || attributes.keys() != oneByOne.keys()) std::abort();
  HLXPipePacket reused;
  reused.unmarshal(TStr(head + std::string(first)));
  reused.unmarshal(TStr(head + std::string(second)));
  const HLXDictionary again = reused.attributes();
  for (const TStr& key : attributes.keys()) {
    if (!sameEntry(attributes, again, key)) std::abort();
  }
}

// Splits the input at zero bytes into program arguments.
std::vector<std::string> splitArguments(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1, "prog");
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  return args;
}

}  // namespace

// Refused addresses are logged; the log would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  HLXBase::setLogLevel(HLXLogLevel::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TStr text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size), 0);

  HLXPipePacket fromLine;
  fromLine.unmarshal(text);
  checkRoundTrip(fromLine);
  checkItemsReadAlike(text.view());

  HLXPipePacket* fromText = HLXPipePacket::packetFromString(text);
  checkRoundTrip(*fromText);
  fromText->release();

  std::vector<std::string> args = splitArguments(data, size);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  HLXPipePacket* fromArgs =
      HLXPipePacket::packetFromCommandLine(static_cast<int32_t>(args.size()), argv.data());
  checkRoundTrip(*fromArgs);
  fromArgs->release();
  return 0;
}
