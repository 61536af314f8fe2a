// HLXPipePacketDictionary: the abstract dictionary interface over the
// attributes of one packet. A view: it holds no entries of its own.
#pragma once

#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/packet/HLXPipePacket.h"

// Every operation goes to the viewed packet's attribute operations. While the
// packet pointer is not null the view holds a reference to the packet, so the
// packet lives at least as long as the view. On a view of no packet the
// operations do nothing and read as empty (null string, false, empty list,
// invalid value). No operation takes a lock.
class HLXPIPE_API HLXPipePacketDictionary : public HLXDictionaryBase {
 public:
  explicit HLXPipePacketDictionary(HLXPipePacket* packet);
  HLXPipePacketDictionary(const HLXPipePacketDictionary& other);
  HLXPipePacketDictionary& operator=(const HLXPipePacketDictionary& other);
  ~HLXPipePacketDictionary() override;

  void clear() override;
  void set(const TStr& key, const TStr& value) override;  // null value: no change
  TStr get(const TStr& key) const override;
  bool contains(const TStr& key) const override;
  TList<TStr> keys() const override;
  TList<TStr> values() const override;
  TStr operator[](const TStr& key) const override;  // get(key)
  // Read from a copy of the packet's attributes.
  HLXValue getValue(const TStr& key) const override;

  [[nodiscard]] HLXPipePacket* packet() const;  // borrowed

 private:
  struct Private;
  Private* d_;
};
