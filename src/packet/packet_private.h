// The private record of HLXPipePacket, shared by the files that implement
// the packet model and its line form.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "hlxpipe/packet/HLXPipePacket.h"

struct HLXPipePacket::Private {
  // True when text may stand in the address field of the packet line: the
  // address is not escaped, so a ";" would end the field early and a line
  // end would start a second line (a second packet) on the wire.
  // Eight bytes a step (find_first_of would call memchr once per byte):
  // a word holds one of the three bytes when its xor with that byte,
  // repeated, has a zero byte.
  static bool isLineSafe(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    if (n < 8) {
      // Most facilities and codes are this short: two overlapping four-byte
      // words, where a byte loop mispredicts its exit on every length.
      if (n >= 4) return !hasLineBreaker<uint32_t>(p) && !hasLineBreaker<uint32_t>(p + n - 4);
      for (; n != 0; --n, ++p) {
        if (*p == ';' || *p == '\n' || *p == '\r') return false;
      }
      return true;
    }
    for (; n >= 8; n -= 8, p += 8) {
      if (hasLineBreaker<uint64_t>(p)) return false;
    }
    return n == 0 || !hasLineBreaker<uint64_t>(p + n - 8);  // the last, overlapping word
  }
  // Whether the sizeof(Word) bytes at p hold one of the three.
  template <typename Word>
  static bool hasLineBreaker(const char* p) {
    constexpr Word kOnes = static_cast<Word>(0x0101010101010101u);
    constexpr Word kHighs = static_cast<Word>(0x8080808080808080u);
    Word word = 0;
    std::memcpy(&word, p, sizeof(Word));
    const auto hasZero = [](Word v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    return hasZero(word ^ (kOnes * ';')) || hasZero(word ^ (kOnes * '\n')) || hasZero(word ^ (kOnes * '\r'));
  }
  // Logs one error line naming an address that was refused, escaped so
  // that it cannot break the log line itself. what says which step refused.
  static void logRefused(const char* what, std::string_view address);
  // Logs the refusal of what ("attribute \"X\"") and marks the packet.
  void refuseAttribute(const TStr& what);
  // Steps of writing the line (HLXPipePacketLine.cpp), each true, with an
  // error logged, when packet must not be written: for the address it
  // would carry (facility and code as the line spells them; plain: packet
  // is no derived one), or for an attribute that would be lost on the way.
  // Inline, on the path of every packet written: defined beside their one
  // caller, marshal.
  static inline bool refusesAddress(const HLXPipePacket& packet, bool plain, std::string_view facility,
                                    std::string_view code);
  inline bool refusesAttributes(const HLXPipePacket& packet) const;

  // Leaves the packet null, with an empty facility and code.
  void clearAddress() {
    facility = TStr();
    code = TStr();
  }
  // The address rule of setFacilityAndCode, on a view: the text before the
  // first "." is the facility, the rest the code; without a "." all of it
  // is the facility and the code is empty.
  void setAddress(std::string_view text) { setAddress(text, text.find('.')); }
  // The same with the "." already found (npos: none). The texts keep their
  // buffers, so a packet read again allocates nothing for its address.
  void setAddress(std::string_view text, std::size_t dot) {
    facility.clear();
    facility.append(text.substr(0, dot));
    code.clear();
    if (dot != std::string_view::npos) code.append(text.substr(dot + 1));
  }
  // Appends facility + "." + code, as facilityAndCode() spells it.
  void appendAddress(TStr& out) const {
    out.append(facility.view());
    out.append('.');
    out.append(code.view());
  }

  // A record and its attributes' dictionary record in one allocation: a
  // packet is made and dropped for every line. Ended by destroy().
  static Private* make();
  static void destroy(Private* record);
  Private(const Private&) = delete;
  Private& operator=(const Private&) = default;

  TStr code;
  TStr facility;
  int32_t sessionId = 0;
  int32_t partnerSessionId = 0;
  int32_t sequence = 0;
  HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified;
  // Set when an attribute was refused (its dictionary nests deeper than a
  // line carries): such a packet is never written, until its attributes
  // are cleared or replaced as a whole.
  bool refusedAttribute = false;
  // Room for a typical packet's attributes, made with the record.
  HLXDictionary attributes;

 private:
  // Seven entries keep the block (about 1 KiB) within what glibc's
  // per-thread cache hands out and takes back without a lock (1032 bytes);
  // room for eight made it larger and every packet slower.
  static constexpr int32_t kAttributeRoom = 7;
  explicit Private(void* attributeStorage) : attributes(nullptr, kAttributeRoom, attributeStorage) {}
  ~Private() = default;
};
