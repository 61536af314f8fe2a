// The packet line (one text line per packet, fields separated by ";") and
// the two text forms for people and tools: a multi-line text and program
// arguments.
#include <charconv>
#include <string>
#include <string_view>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "packet/packet_private.h"

namespace {

constexpr int32_t kLineVersion = 65536;

// Appends a 32-bit integer in decimal, as TStr::number(value, 10) writes it,
// without building a temporary string: this runs for every packet sent.
void appendNumber(std::string& line, int32_t value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  line.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// Cuts the next field off rest: the text before the first ";" (and the ";"
// itself), or the whole rest when no ";" is left. The same rule as
// stringPopFront, over a view so that no copy of the remaining line is made.
std::string_view popField(std::string_view& rest) {
  const std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) {
    const std::string_view field = rest;
    rest = std::string_view();
    return field;
  }
  const std::string_view field = rest.substr(0, semicolon);
  rest.remove_prefix(semicolon + 1);
  return field;
}

// A decimal field as TStr::toLong reads it: an optional sign and one or more
// digits, within 32 bits, as a whole; 0 for anything else. Read in place,
// since every line carries five of them.
int32_t readNumber(std::string_view field) {
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field.front() == '-') return 0;
  }
  int32_t value = 0;
  const char* end = field.data() + field.size();
  const auto result = std::from_chars(field.data(), end, value, 10);
  if (result.ec != std::errc() || result.ptr != end) return 0;
  return value;
}

// The name=value rule of both text forms: a pair needs an "=" that is not its
// first character; a null value is left out. Malformed pairs are skipped.
void addPair(HLXPipePacket& packet, const TStr& pair) {
  const int32_t equals = pair.find("=", 0, true);
  if (equals <= 0) return;
  packet.setAttribute(pair.left(equals), pair.mid(equals + 1, -1), false);
}

}  // namespace

TStr HLXPipePacket::marshal(bool partnerFirst) const {
  const int32_t firstId = partnerFirst ? d_->partnerSessionId : d_->sessionId;
  const int32_t secondId = partnerFirst ? d_->sessionId : d_->partnerSessionId;

  // Built in one buffer sized for a typical line, then copied once.
  std::string text;
  text.reserve(256);
  appendNumber(text, kLineVersion);
  text.push_back(';');
  text += facilityAndCode().view();
  for (const int32_t value :
       {firstId, secondId, d_->sequence, static_cast<int32_t>(d_->synchronicity)}) {
    text.push_back(';');
    appendNumber(text, value);
  }
  const TList<TStr> names = d_->attributes.keys();
  for (const TStr& name : names) {
    text.push_back(';');
    text += d_->attributes.marshalItem(name).view();
  }
  const TStr line(text);
  HLX_LOG_DEBUG(TStr("Packet Marshalled:%1").arg(line));
  return line;
}

void HLXPipePacket::unmarshal(const TStr& line) {
  HLX_LOG_DEBUG(TStr("Packet Unmarshalling:%1").arg(line));
  std::string_view rest = line.view();
  if (readNumber(popField(rest)) != kLineVersion) return;

  setFacilityAndCode(TStr(popField(rest)));
  d_->sessionId = readNumber(popField(rest));
  d_->partnerSessionId = readNumber(popField(rest));
  d_->sequence = readNumber(popField(rest));
  // Any 32-bit value is a valid Synchronicity (fixed underlying type); what
  // is neither 0 nor 1 counts as synchronous.
  d_->synchronicity = static_cast<HLXPipe::Synchronicity>(readNumber(popField(rest)));

  // Each field is one attribute item; one the dictionary cannot read is
  // dropped and the rest are still read.
  while (!rest.empty()) {
    (void)d_->attributes.unmarshalItem(TStr(popField(rest)));
  }
}

HLXPipePacket* HLXPipePacket::packetFromString(const TStr& text) {
  auto* packet = new HLXPipePacket(HLXPipe::Synchronous);
  const TList<TStr> lines = stringSplit(text, TStr("\n"));
  if (lines.isEmpty()) {
    packet->setFacilityAndCode(TStr("test.ping"));
    return packet;
  }
  packet->setFacilityAndCode(lines.first());
  for (int32_t i = 1; i < lines.count(); ++i) addPair(*packet, lines.at(i));
  return packet;
}

HLXPipePacket* HLXPipePacket::packetFromCommandLine(int32_t argc, char** argv) {
  auto* packet = new HLXPipePacket(HLXPipe::Synchronous);
  if (argc < 2 || argv == nullptr) {
    packet->setFacilityAndCode(TStr("test.ping"));
    return packet;
  }
  packet->setFacilityAndCode(TStr(argv[1]));
  for (int32_t i = 2; i < argc; ++i) addPair(*packet, TStr(argv[i]));
  return packet;
}
