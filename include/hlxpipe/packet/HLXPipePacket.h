// HLXPipePacket: the message unit, addressed "facility.code", with two
// session ids, a sequence number, a synchronicity and typed attributes, and
// its one-line text form (the packet line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/packet/HLXPipeTypes.h"

// A packet is reference counted (made with new, ended with release()) but
// may also live on the stack or inside another object. No operation takes a
// lock: a packet is used by one thread at a time. A packet whose code is
// empty is null.
//
// The address travels unescaped as one field of the packet line, so neither
// facility nor code may hold ";", "\n" or "\r". The constructors and the
// three address setters refuse such a text: the packet is left null (empty
// facility and code) and one error line naming the refused text, escaped,
// is logged.
class HLXPIPE_API HLXPipePacket : public HLXPipeBase {
 public:
  // Empty address, ids and sequence 0, no attributes.
  explicit HLXPipePacket(HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified);
  // Facility and code stored as given, without splitting (refused as a pair
  // when either would break the line). The packet pointer is accepted and
  // never read.
  HLXPipePacket(const TStr& facility, const TStr& code, HLXPipePacket* unused = nullptr,
                HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified);
  // The address is split as setFacilityAndCode() splits it. The packet
  // pointer is accepted and never read.
  explicit HLXPipePacket(const TStr& facilityAndCode, HLXPipePacket* unused = nullptr,
                         HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified);
  // Copies every field; the attributes through the dictionary's assignment.
  HLXPipePacket(const HLXPipePacket& other);
  HLXPipePacket& operator=(const HLXPipePacket& other);
  ~HLXPipePacket() override;
  // Exchanges every field with other, the attributes included, without
  // copying any of them; each keeps its own reference count and lock.
  void swap(HLXPipePacket& other) noexcept;

  // The address. The line form reads and writes it through these virtual
  // calls, so a derived packet may change how its address is spelt.
  virtual TStr facility() const;
  virtual TStr code() const;
  // facility + "." + code; the "." is written even when a part is empty.
  virtual TStr facilityAndCode() const;
  virtual void setFacility(const TStr& facility);
  virtual void setCode(const TStr& code);
  // Splits at the first ".": the text before it is the facility, the rest
  // the code. Without a "." the whole text is the facility and the code is
  // empty (a null packet).
  virtual void setFacilityAndCode(const TStr& facilityAndCode);

  // True when the code is empty; the facility is not looked at.
  [[nodiscard]] bool isNull() const;

  [[nodiscard]] int32_t sessionId() const;
  void setSessionId(int32_t id);
  [[nodiscard]] int32_t partnerSessionId() const;
  void setPartnerSessionId(int32_t id);
  // Carried on the line. A synchronous send stamps its request with a fresh
  // number of the sending session (a number set before is overwritten), an
  // answer copies the number of its request, and a waiting session takes as
  // its reply only the packet that carries the number it waits for (see
  // HLXPipeSession::prepareToWaitForReply). Otherwise for the callers' own
  // use. This matching is on purpose: without it, a late answer to an
  // earlier request could be taken for the reply to a later one.
  [[nodiscard]] int32_t sequence() const;
  void setSequence(int32_t sequence);
  [[nodiscard]] HLXPipe::Synchronicity synchronicity() const;
  void setSynchronicity(HLXPipe::Synchronicity synchronicity);

  // Attributes. A null-string value is silently left out; the bool has no
  // effect.
  void setAttribute(const TStr& name, const TStr& value, bool unused = false);
  void setAttribute(const TStr& name, int32_t value);
  void setAttribute(const TStr& name, const TList<TStr>& value);
  // Stores a copy. A dictionary that nests deeper than
  // HLXDictionary::kMaxNesting (its nestingDepth()), which no packet line
  // carries, is refused: one error line, nothing stored, and the packet is
  // marked (hasRefusedAttribute()) so that no conduit sends it.
  void setAttribute(const TStr& name, const HLXDictionary& value);
  // The same from standard types. A text past TStr::kMaxLength is refused
  // as TStr refuses it (the null string, so nothing is stored). The
  // const char* form keeps a literal from being ambiguous among them.
  void setAttribute(const TStr& name, const char* value);
  void setAttribute(const TStr& name, const std::string& value);
  void setAttribute(const TStr& name, std::string_view value);
  void setAttribute(const TStr& name, const std::vector<std::string>& value);
  void setAttributes(const HLXDictionary& attributes);     // replaces them all
  void updateAttributes(const HLXDictionary& attributes);  // merges, same names replaced
  void clearAttributes();  // also ends the mark of a refused attribute
  // True after a setter refused an attribute (above; setAttributes and
  // updateAttributes refuse a dictionary with such an entry as a whole and
  // mark the packet the same way). marshal() then gives the null string and
  // every send of the packet fails, until clearAttributes() or a
  // setAttributes() that is taken.
  [[nodiscard]] bool hasRefusedAttribute() const;

  [[nodiscard]] bool hasAttribute(const TStr& name) const;
  [[nodiscard]] bool hasStringAttribute(const TStr& name) const;
  [[nodiscard]] bool hasIntAttribute(const TStr& name) const;
  [[nodiscard]] bool hasLongAttribute(const TStr& name) const;  // same as hasIntAttribute
  [[nodiscard]] bool hasStringListAttribute(const TStr& name) const;
  [[nodiscard]] bool hasDictionaryAttribute(const TStr& name) const;

  // Getters give what the dictionary's getters give for a missing name or a
  // value of another type (null string, 0, empty list).
  [[nodiscard]] TStr attributeAsString(const TStr& name) const;
  [[nodiscard]] int32_t attributeAsInt(const TStr& name) const;
  [[nodiscard]] int32_t attributeAsLong(const TStr& name) const;  // same as attributeAsInt
  [[nodiscard]] TList<TStr> attributeAsStringList(const TStr& name) const;
  // A copy of the nested dictionary; an empty dictionary when name holds none.
  [[nodiscard]] HLXDictionary attributeAsDictionary(const TStr& name) const;
  [[nodiscard]] HLXDictionary attributes() const;  // a copy
  [[nodiscard]] TList<TStr> attributeNames() const;
  [[nodiscard]] TList<TStr> attributeValues() const;

  // The packet line: "65536;facility.code;id;id;sequence;synchronicity" then
  // one ";"-separated item text per attribute. With partnerFirst false the
  // first id is sessionId, with true it is partnerSessionId. No line end.
  // An address that holds ";", "\n" or "\r" (which only a derived packet's
  // own facilityAndCode() can give) is never written: the result is then the
  // null string and an error line is logged.
  [[nodiscard]] TStr marshal(bool partnerFirst = false) const;
  // Fills this packet from a packet line (without its line end). The first id
  // goes to sessionId, the second to partnerSessionId. A line whose version
  // is not 65536 changes nothing. A line whose address field holds "\n" or
  // "\r" is refused: the packet is left null (its other fields unchanged)
  // and an error line is logged. Nothing is cleared first: attributes that
  // the line does not name stay. Attribute fields that cannot be read are
  // skipped.
  void unmarshal(const TStr& line);

  // A new Synchronous packet (one reference, for the caller) from a text:
  // first line the address, later lines name=value string attributes. An
  // empty text gives "test.ping".
  [[nodiscard]] static HLXPipePacket* packetFromString(const TStr& text);
  // The same from program arguments: argv[1] the address, argv[2]... the
  // name=value pairs; argv[0] is not read. Fewer than two gives "test.ping".
  [[nodiscard]] static HLXPipePacket* packetFromCommandLine(int32_t argc, char** argv);

 private:
  struct Private;
  Private* d_;
};
