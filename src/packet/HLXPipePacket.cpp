// HLXPipePacket: construction, copying, the address and the typed
// attributes. The line form lives in HLXPipePacketLine.cpp.
#include "hlxpipe/packet/HLXPipePacket.h"

#include <cstddef>
#include <new>

#include "foundation/base/held.h"
#include "packet/packet_private.h"

// Keeps a packet's address, numbers and attributes in one record, d_, which each constructor
// obtains from make() and the destructor hands to destroy(). The accessors work directly on that
// record, and the attribute calls pass on to its dictionary. Address text is tested with
// isLineSafe before it is stored; a refused one is logged through logRefused and leaves the packet
// null. Being null is not a separate flag: isNull() derives it from the code.
void HLXPipePacket::Private::logRefused(const char* what, std::string_view address) {
  TStr text(what);
  text += " \"";
  text += HLXBase::printable(TStr(address));
  text += "\": a facility or code may not hold \";\", \"\\n\" or \"\\r\"";
  HLXBase::logError(text);
}

// Places the record and its dictionary's storage in a single heap block, so a packet needs one
// allocation for both. The block must go back through destroy().
HLXPipePacket::Private* HLXPipePacket::Private::make() {
  // The dictionary's record starts past the packet's own, aligned as the
  // heap aligns a block.
  constexpr std::size_t kHeapAlignment = 16;
  // Rounds up to the next multiple of 16: a record of 100 bytes would give 115 / 16 = 7, so the
  // dictionary part would start at 112.
  constexpr std::size_t kAttributesAt = (sizeof(Private) + kHeapAlignment - 1) / kHeapAlignment * kHeapAlignment;
  // Worked out on the first call and reused, as kAttributeRoom is the same for each packet.
  static const std::size_t attributeBytes = HLXDictionary::recordBytes(kAttributeRoom);
  void* block = ::operator new(kAttributesAt + attributeBytes);
  return ::new (block) Private(static_cast<char*>(block) + kAttributesAt);
}

// Undoes make() in its two steps. A plain delete expression would not match storage taken from
// ::operator new with more bytes than one Private.
void HLXPipePacket::Private::destroy(Private* record) {
  record->~Private();  // the dictionary's record ends with it, in the same block
  ::operator delete(static_cast<void*>(record));
}

HLXPipePacket::HLXPipePacket(HLXPipe::Synchronicity synchronicity) : d_(Private::make()) {
  d_->synchronicity = synchronicity;
}

// Both parts are tested before either is stored, so a bad code cannot leave a facility behind. The
// synchronicity is kept even when the address is refused.
HLXPipePacket::HLXPipePacket(const TStr& facility, const TStr& code, HLXPipePacket* /*unused*/,
                             HLXPipe::Synchronicity synchronicity)
    : d_(Private::make()) {
  d_->synchronicity = synchronicity;
  if (!Private::isLineSafe(facility.view()) || !Private::isLineSafe(code.view())) {
    Private::logRefused("Refused packet address", (facility + "." + code).view());
    return;  // left null
  }
  d_->facility = facility;
  d_->code = code;
}

HLXPipePacket::HLXPipePacket(const TStr& facilityAndCode, HLXPipePacket* /*unused*/,
                             HLXPipe::Synchronicity synchronicity)
    : d_(Private::make()) {
  d_->synchronicity = synchronicity;
  // Split by this class's own rule: a derived class is not built yet.
  HLXPipePacket::setFacilityAndCode(facilityAndCode);
}

// The new packet gets a record of its own and then copies the contents, so the two never share d_
// and each destructor frees its own block.
HLXPipePacket::HLXPipePacket(const HLXPipePacket& other)
    : HLXPipeBase(other), d_(Private::make()) {
  *d_ = *other.d_;
}

HLXPipePacket& HLXPipePacket::operator=(const HLXPipePacket& other) {
  // Assigning a packet to itself changes nothing, in the base part as well.
  if (this != &other) {
    HLXPipeBase::operator=(other);
    *d_ = *other.d_;
  }
  return *this;
}

HLXPipePacket::~HLXPipePacket() { Private::destroy(d_); }

void HLXPipePacket::swap(HLXPipePacket& other) noexcept { std::swap(d_, other.d_); }

// --- address and identifiers -------------------------------------------

TStr HLXPipePacket::facility() const { return d_->facility; }
TStr HLXPipePacket::code() const { return d_->code; }

TStr HLXPipePacket::facilityAndCode() const {
  TStr text;
  // Room for both parts and the dot between them: "test" and "ping" take 4 + 1 + 4 = 9.
  text.reserve(d_->facility.length() + 1 + d_->code.length());
  d_->appendAddress(text);
  return text;
}

// A part that would break the packet line is refused as a whole: the packet
// becomes null rather than keep half of an address its caller did not mean.
void HLXPipePacket::setFacility(const TStr& facility) {
  if (!Private::isLineSafe(facility.view())) {
    Private::logRefused("Refused packet facility", facility.view());
    d_->clearAddress();
    return;
  }
  d_->facility = facility;
}

// A refused code costs the packet its facility too. An empty code is accepted, but makes the
// packet null while the facility stays.
void HLXPipePacket::setCode(const TStr& code) {
  if (!Private::isLineSafe(code.view())) {
    Private::logRefused("Refused packet code", code.view());
    d_->clearAddress();
    return;
  }
  d_->code = code;
}

void HLXPipePacket::setFacilityAndCode(const TStr& facilityAndCode) {
  // Tested as a whole before the split, so one bad character in either half refuses both.
  if (!Private::isLineSafe(facilityAndCode.view())) {
    Private::logRefused("Refused packet address", facilityAndCode.view());
    d_->clearAddress();
    return;
  }
  if (facilityAndCode.isNull()) {  // kept as it is: a null facility, an empty code
    d_->facility = facilityAndCode;
    d_->code = TStr();
    return;
  }
  d_->setAddress(facilityAndCode.view());
}

// The facility plays no part: a packet with facility "test" and no code still counts as null.
bool HLXPipePacket::isNull() const { return d_->code.isEmpty(); }

int32_t HLXPipePacket::sessionId() const { return d_->sessionId; }
void HLXPipePacket::setSessionId(int32_t id) { d_->sessionId = id; }
// marshal() can write this id ahead of the session id, while unmarshal() reads the first number as
// the session id. With partnerFirst, the sender's partner id thus becomes the receiver's own.
int32_t HLXPipePacket::partnerSessionId() const { return d_->partnerSessionId; }
void HLXPipePacket::setPartnerSessionId(int32_t id) { d_->partnerSessionId = id; }
int32_t HLXPipePacket::sequence() const { return d_->sequence; }
void HLXPipePacket::setSequence(int32_t sequence) { d_->sequence = sequence; }
HLXPipe::Synchronicity HLXPipePacket::synchronicity() const { return d_->synchronicity; }
void HLXPipePacket::setSynchronicity(HLXPipe::Synchronicity synchronicity) {
  d_->synchronicity = synchronicity;
}

// --- attributes ----------------------------------------------------------

void HLXPipePacket::setAttribute(const TStr& name, const TStr& value, bool /*unused*/) {
  // A null value is ignored rather than stored or treated as a removal: an attribute already under
  // that name keeps its old value. An empty value that is not null goes on to the dictionary.
  if (value.isNull()) return;
  d_->attributes.set(name, value);
}

void HLXPipePacket::setAttribute(const TStr& name, int32_t value) {
  d_->attributes.set(name, value);
}

void HLXPipePacket::setAttribute(const TStr& name, const TList<TStr>& value) {
  d_->attributes.set(name, value);
}

// An attribute whose dictionary nests deeper than the line carries would
// be written and then dropped by every reader, its sender never told. It is
// refused here instead: not stored, one error line, and the packet marked,
// so that sending it fails rather than go out without the attribute.
void HLXPipePacket::Private::refuseAttribute(const TStr& what) {
  HLXBase::logError(TStr("Refused packet %1: a dictionary in it nests more than %2 levels, "
                         "the most a packet line carries; the packet will not be sent")
                        .arg(what)
                        .arg(int64_t{HLXDictionary::kMaxNesting}));
  refusedAttribute = true;
}

void HLXPipePacket::setAttribute(const TStr& name, const HLXDictionary& value) {
  if (value.nestingDepth() > HLXDictionary::kMaxNesting) {
    d_->refuseAttribute(TStr("attribute \"") + HLXBase::printable(name) + "\"");
    return;
  }
  d_->attributes.set(name, value);
}

// A whole dictionary of attributes is refused as a whole when one of its
// entries nests too deep: its depth counts itself as one level more.
void HLXPipePacket::setAttributes(const HLXDictionary& attributes) {
  if (attributes.nestingDepth() > HLXDictionary::kMaxNesting + 1) {
    d_->refuseAttribute(TStr("attributes"));
    return;
  }
  d_->attributes = attributes;
  d_->refusedAttribute = false;
}

void HLXPipePacket::updateAttributes(const HLXDictionary& attributes) {
  if (attributes.nestingDepth() > HLXDictionary::kMaxNesting + 1) {
    d_->refuseAttribute(TStr("attribute update"));
    return;
  }
  d_->attributes.update(attributes);
}

void HLXPipePacket::clearAttributes() {
  d_->attributes.clear();
  d_->refusedAttribute = false;
}

bool HLXPipePacket::hasRefusedAttribute() const { return d_->refusedAttribute; }

bool HLXPipePacket::hasAttribute(const TStr& name) const { return d_->attributes.exists(name); }

bool HLXPipePacket::hasStringAttribute(const TStr& name) const {
  // Existence is checked first, so a missing name answers false without its type being asked for.
  // The other typed checks follow the same order.
  return d_->attributes.exists(name) && d_->attributes.typeOf(name) == eValueString;
}

bool HLXPipePacket::hasIntAttribute(const TStr& name) const {
  return d_->attributes.exists(name) && d_->attributes.typeOf(name) == eValueInteger;
}

// Int and long are the same 32-bit integer attribute here, so both names give the same answer.
bool HLXPipePacket::hasLongAttribute(const TStr& name) const { return hasIntAttribute(name); }

bool HLXPipePacket::hasStringListAttribute(const TStr& name) const {
  return d_->attributes.exists(name) && d_->attributes.typeOf(name) == eValueStringList;
}

bool HLXPipePacket::hasDictionaryAttribute(const TStr& name) const {
  return d_->attributes.exists(name) && d_->attributes.typeOf(name) == eValueDictionary;
}

TStr HLXPipePacket::attributeAsString(const TStr& name) const {
  return d_->attributes.getString(name);
}

// Does not check the type first; a caller that must tell a real integer from another outcome asks
// hasIntAttribute().
int32_t HLXPipePacket::attributeAsInt(const TStr& name) const {
  return d_->attributes.getLong(name);
}

int32_t HLXPipePacket::attributeAsLong(const TStr& name) const { return attributeAsInt(name); }

TList<TStr> HLXPipePacket::attributeAsStringList(const TStr& name) const {
  return d_->attributes.getStringList(name);
}

HLXDictionary HLXPipePacket::attributeAsDictionary(const TStr& name) const {
  // getDictionary hands out a reference of our own.
  const auto nested = hlxpipe::detail::Held<HLXDictionary>::adopt(d_->attributes.getDictionary(name));
  if (!nested) return HLXDictionary(nullptr);
  return HLXDictionary(*nested);
}

HLXDictionary HLXPipePacket::attributes() const { return d_->attributes; }

TList<TStr> HLXPipePacket::attributeNames() const { return d_->attributes.keys(); }

TList<TStr> HLXPipePacket::attributeValues() const { return d_->attributes.values(); }

// ---- attributes from standard types: each goes through the TStr forms above.

void HLXPipePacket::setAttribute(const TStr& name, const char* value) {
  setAttribute(name, TStr(value));
}

void HLXPipePacket::setAttribute(const TStr& name, const std::string& value) {
  setAttribute(name, TStr(std::string_view(value)));
}

void HLXPipePacket::setAttribute(const TStr& name, std::string_view value) {
  setAttribute(name, TStr(value));
}

void HLXPipePacket::setAttribute(const TStr& name, const std::vector<std::string>& value) {
  TList<TStr> list;
  for (const std::string& item : value) list.append(TStr(std::string_view(item)));
  setAttribute(name, list);
}
