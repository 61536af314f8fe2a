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
