// The packet line (one text line per packet, fields separated by ";") and
// the two text forms for people and tools: a multi-line text and program
// arguments.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <typeinfo>

#include "foundation/base/item_scan.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "packet/line_memory.h"
#include "packet/packet_private.h"

namespace {

using hlxpipe::detail::copyBytes;

constexpr int32_t kLineVersion = 65536;
// How every line starts: the version in decimal and its ";".
constexpr std::string_view kLineHead = "65536;";
// Room for a typical line, so that building one allocates once.
constexpr int32_t kLineReserve = 256;

// The field separator of the line, built once on first use.
const TStr& separator() {
  static const TStr text(";");
  return text;
}

// True when packet is an HLXPipePacket itself, not a derived one. The line
// reads and writes the address through the virtual calls so that a derived
// packet may spell it its own way; a plain packet's own calls are taken
// directly, saving a copy of the address each way.
bool isPlainPacket(const HLXPipePacket& packet) { return typeid(packet) == typeid(HLXPipePacket); }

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

// The address field at the front of a line's rest, cut off with its ";" in
// one pass that also finds its first "." and whether it holds a line end.
struct AddressField {
  std::string_view text;
  std::size_t dot = std::string_view::npos;
  bool lineSafe = true;
};

AddressField takeAddress(std::string_view& rest) {
  AddressField field;
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  const char* at = begin;
  for (; at != end && *at != ';'; ++at) {
    if (*at == '.') {
      if (field.dot == std::string_view::npos) field.dot = static_cast<std::size_t>(at - begin);
    } else if (*at == '\n' || *at == '\r') {
      field.lineSafe = false;
    }
  }
  const auto length = static_cast<std::size_t>(at - begin);
  field.text = rest.substr(0, length);
  rest.remove_prefix(at == end ? length : length + 1);
  return field;
}

// Reads the next field as a decimal number, as TStr::toLong reads it: an
// optional sign and one or more digits, within 32 bits, as a whole; 0 for
// anything else. The field and its ";" are cut off rest. Read in place and
// in one pass, since every line carries five of them.
int32_t takeNumber(std::string_view& rest) {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  const char* const digits = p;
  // The magnitude may reach 2^31 (for INT32_MIN); anything past it fails.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; p != end && *p != ';'; ++p) {
    const auto digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9 || magnitude > kLimit) break;
    magnitude = magnitude * 10 + static_cast<int64_t>(digit);
  }
  const bool whole = p != digits && (p == end || *p == ';');
  if (!whole || magnitude > kLimit || (!negative && magnitude == kLimit)) {
    (void)popField(rest);
    return 0;
  }
  rest.remove_prefix(static_cast<std::size_t>(p - rest.data()) + (p == end ? 0 : 1));
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// The name=value rule of both text forms: a pair needs an "=" that is not its
// first character; a null value is left out. Malformed pairs are skipped.
void addPair(HLXPipePacket& packet, const TStr& pair) {
  const int32_t equals = pair.find("=", 0, true);
  if (equals <= 0) return;
  packet.setAttribute(pair.left(equals), pair.mid(equals + 1, -1), false);
}

// The four numbers of the line head (both ids, the sequence and the
// synchronicity), each after its ";", in decimal.
struct HeadNumbers {
  HeadNumbers(int32_t firstId, int32_t secondId, int32_t sequence, HLXPipe::Synchronicity synchronicity) {
    char* at = text;
    for (const int32_t value : {firstId, secondId, sequence, static_cast<int32_t>(synchronicity)}) {
      *at++ = ';';
      at = std::to_chars(at, text + sizeof text, value).ptr;
    }
    size = static_cast<std::size_t>(at - text);
  }
  char text[4 * 12];  // four times ";" and at most 11 characters
  std::size_t size;
};

// Writes the head of the line (the version, the address and the numbers)
// into the empty line, in one piece; a plain packet's address is facility
// + "." + code, as facilityAndCode() spells it, a derived one's is facility
// alone. A head that would take the line past TStr::kMaxLength is left
// out, and the growth refusal count tells.
void appendHead(TStr& line, std::string_view facility, std::string_view code, bool plain,
                const HeadNumbers& numbers) {
  const std::size_t headSize = kLineHead.size() + facility.size() + (plain ? 1 + code.size() : 0) + numbers.size;
  char* out = line.extend(headSize);
  if (out == nullptr) return;
  // The pieces are short: copied inline, not by a call to memmove each.
  out = copyBytes(out, kLineHead.data(), kLineHead.size());
  out = copyBytes(out, facility.data(), facility.size());
  if (plain) {
    *out++ = '.';
    out = copyBytes(out, code.data(), code.size());
  }
  (void)copyBytes(out, numbers.text, numbers.size);
}

// refused: an attribute of the packet was refused, rather than one that
// nests too deep.
void logAttributesRefused(const HLXPipePacket& packet, bool refused) {
  HLXBase::logError(TStr("Refused to write packet %1: %2")
                        .arg(HLXBase::printable(packet.facilityAndCode().left(200)))
                        .arg(refused ? "an attribute of it was refused"
                                     : "an attribute nests dictionaries deeper than a line carries"));
}

void logLineTooLong(const HLXPipePacket& packet) {
  HLXBase::logError(TStr("Refused to write packet %1: its line would pass %2 bytes")
                        .arg(HLXBase::printable(packet.facilityAndCode().left(200)))
                        .arg(int64_t{TStr::kMaxLength}));
}

}  // namespace

// The setters refuse such addresses, but a derived packet spells its own;
// whatever put it there, an address that would cut the field or the line
// is never written.
bool HLXPipePacket::Private::refusesAddress(const HLXPipePacket& packet, bool plain,
                                            std::string_view facility, std::string_view code) {
  if (isLineSafe(facility) && isLineSafe(code)) return false;
  logRefused("Refused to write packet address", plain ? packet.facilityAndCode().view() : facility);
  return true;
}

// An attribute that was refused, or a dictionary shared into one that has
// grown deeper since, would be lost on the way: nothing is written.
bool HLXPipePacket::Private::refusesAttributes(const HLXPipePacket& packet) const {
  if (!refusedAttribute && attributes.nestingDepth() <= HLXDictionary::kMaxNesting + 1) return false;
  logAttributesRefused(packet, refusedAttribute);
  return true;
}

TStr HLXPipePacket::marshal(bool partnerFirst) const {
  // Built in place in one buffer sized for a typical line: the head (the
  // version, the address and the four numbers) goes in as one piece, and
  // the attribute items are written after it in one more. A piece that
  // would take the line past TStr::kMaxLength is refused and left out: the
  // refusal count tells, and a line with a piece missing is never written.
  const uint32_t refusalsBefore = TStr::growthRefusals();
  TStr spelled;  // the address of a derived packet, as it spells it
  const bool plain = isPlainPacket(*this);
  if (!plain) spelled = facilityAndCode();
  const std::string_view facility = plain ? d_->facility.view() : spelled.view();
  const std::string_view code = plain ? d_->code.view() : std::string_view();
  if (Private::refusesAddress(*this, plain, facility, code) || d_->refusesAttributes(*this)) {
    return TStr::null;
  }
  const HeadNumbers numbers(partnerFirst ? d_->partnerSessionId : d_->sessionId,
                            partnerFirst ? d_->sessionId : d_->partnerSessionId, d_->sequence,
                            d_->synchronicity);
  TStr line;
  line.reserve(kLineReserve);
  appendHead(line, facility, code, plain, numbers);
  d_->attributes.appendItems(line, separator());
  if (TStr::growthRefusals() != refusalsBefore) {
    logLineTooLong(*this);
    return TStr::null;
  }
  HLX_LOG_DEBUG(TStr("Packet Marshalled:%1").arg(line));
  // A sender of large packets keeps its freed buffers for the next ones,
  // as a receiver of them does.
  if (line.length() >= hlxpipe::detail::kLargeLineBytes) hlxpipe::detail::noteLargeLine();
  return line;
}

void HLXPipePacket::unmarshal(const TStr& line) {
  HLX_LOG_DEBUG(TStr("Packet Unmarshalling:%1").arg(line));
  const std::string_view whole = line.view();
  std::string_view rest = whole;
  // Every line of this version starts with the same six bytes; any other
  // start is read as a number, as before, so "+65536" and "065536" still
  // count as the version.
  if (rest.substr(0, kLineHead.size()) == kLineHead) {
    rest.remove_prefix(kLineHead.size());
  } else if (takeNumber(rest) != kLineVersion) {
    return;
  }

  const AddressField field = takeAddress(rest);
  const std::string_view address = field.text;
  if (!field.lineSafe) {
    // Only a line end can be left in the field (";" ended it): a stray "\r"
    // from the peer, or a text that holds several lines. Nothing more of
    // such a line is trusted.
    Private::logRefused("Refused packet line with address", address);
    if (isPlainPacket(*this)) {
      d_->clearAddress();
    } else {
      setFacilityAndCode(TStr());
    }
    return;
  }
  if (isPlainPacket(*this)) {
    d_->setAddress(address, field.dot);  // what setFacilityAndCode() does, without a copy
  } else {
    setFacilityAndCode(TStr(address));
  }
  d_->sessionId = takeNumber(rest);
  d_->partnerSessionId = takeNumber(rest);
  d_->sequence = takeNumber(rest);
  // Any 32-bit value is a valid Synchronicity (fixed underlying type); what
  // is neither 0 nor 1 counts as synchronous.
  d_->synchronicity = static_cast<HLXPipe::Synchronicity>(takeNumber(rest));

  // Each further field is one attribute item, read in place from the line;
  // one the dictionary cannot read is dropped and the rest are still read.
  const std::size_t offset = whole.size() - rest.size();
  if (rest.empty() || offset > static_cast<std::size_t>(INT32_MAX)) return;
  (void)d_->attributes.unmarshalItems(line, separator(), static_cast<int32_t>(offset));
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
