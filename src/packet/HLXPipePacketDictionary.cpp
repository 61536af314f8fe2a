// HLXPipePacketDictionary: forwards the abstract dictionary interface to the
// attribute operations of one packet, which it keeps alive.
#include "hlxpipe/packet/HLXPipePacketDictionary.h"

struct HLXPipePacketDictionary::Private {
  HLXPipePacket* packet = nullptr;  // holds one reference while not null
};

HLXPipePacketDictionary::HLXPipePacketDictionary(HLXPipePacket* packet) : d_(new Private) {
  d_->packet = packet;
  if (packet != nullptr) packet->retain();
}

HLXPipePacketDictionary::HLXPipePacketDictionary(const HLXPipePacketDictionary& other)
    : HLXDictionaryBase(other), d_(new Private) {
  d_->packet = other.d_->packet;
  if (d_->packet != nullptr) d_->packet->retain();
}

HLXPipePacketDictionary& HLXPipePacketDictionary::operator=(
    const HLXPipePacketDictionary& other) {
  HLXDictionaryBase::operator=(other);
  // Take the new reference before giving up the old one, so that assigning a
  // view of the same packet (or the view itself) never ends the packet.
  HLXPipePacket* next = other.d_->packet;
  if (next != nullptr) next->retain();
  HLXPipePacket* previous = d_->packet;
  d_->packet = next;
  if (previous != nullptr) previous->release();
  return *this;
}

HLXPipePacketDictionary::~HLXPipePacketDictionary() {
  if (d_->packet != nullptr) d_->packet->release();
  delete d_;
}

HLXPipePacket* HLXPipePacketDictionary::packet() const { return d_->packet; }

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
