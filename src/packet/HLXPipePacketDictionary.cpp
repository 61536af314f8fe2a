// HLXPipePacketDictionary: forwards the abstract dictionary interface to the
// attribute operations of one packet, which it keeps alive.
#include "hlxpipe/packet/HLXPipePacketDictionary.h"

#include "foundation/base/held.h"

using hlxpipe::detail::Held;

struct HLXPipePacketDictionary::Private {
  Held<HLXPipePacket> packet;
};

HLXPipePacketDictionary::HLXPipePacketDictionary(HLXPipePacket* packet) : d_(new Private) {
  d_->packet = Held<HLXPipePacket>::retain(packet);
}

HLXPipePacketDictionary::HLXPipePacketDictionary(const HLXPipePacketDictionary& other)
    : HLXDictionaryBase(other), d_(new Private) {
  d_->packet = Held<HLXPipePacket>::retain(other.d_->packet.get());
}

HLXPipePacketDictionary& HLXPipePacketDictionary::operator=(
    const HLXPipePacketDictionary& other) {
  HLXDictionaryBase::operator=(other);
  // The new reference is taken before the old one goes, so that assigning a
  // view of the same packet (or the view itself) never ends the packet.
  d_->packet = Held<HLXPipePacket>::retain(other.d_->packet.get());
  return *this;
}

HLXPipePacketDictionary::~HLXPipePacketDictionary() { delete d_; }

HLXPipePacket* HLXPipePacketDictionary::packet() const { return d_->packet.get(); }

void HLXPipePacketDictionary::clear() {
  if (d_->packet != nullptr) d_->packet->clearAttributes();
}

void HLXPipePacketDictionary::set(const TStr& key, const TStr& value) {
  if (d_->packet != nullptr) d_->packet->setAttribute(key, value, false);
}

TStr HLXPipePacketDictionary::get(const TStr& key) const {
  return d_->packet != nullptr ? d_->packet->attributeAsString(key) : TStr::null;
}

bool HLXPipePacketDictionary::contains(const TStr& key) const {
  return d_->packet != nullptr && d_->packet->hasAttribute(key);
}

TList<TStr> HLXPipePacketDictionary::keys() const {
  return d_->packet != nullptr ? d_->packet->attributeNames() : TList<TStr>();
}

TList<TStr> HLXPipePacketDictionary::values() const {
  return d_->packet != nullptr ? d_->packet->attributeValues() : TList<TStr>();
}

TStr HLXPipePacketDictionary::operator[](const TStr& key) const { return get(key); }

HLXValue HLXPipePacketDictionary::getValue(const TStr& key) const {
  if (d_->packet == nullptr) return HLXValue();
  return d_->packet->attributes().getValue(key);
}
