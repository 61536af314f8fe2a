// HLXPipeFacilityInvocationContext: a plain holder that keeps a facility, a
// session, a request and a dictionary list alive for code working on behalf
// of a facility function.
#pragma once

#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/foundation/HLXExport.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/session/HLXPipeCallbacks.h"

class HLXPipeFacility;
class HLXPipeSession;

// Holds one reference to each of the four that is not null. Not derived
// from HLXBase; no lock.
class HLXPIPE_API HLXPipeFacilityInvocationContext {
 public:
  HLXPipeFacilityInvocationContext(HLXPipeFacility* facility, HLXPipeSession* session,
                                   HLXPipePacket* request, HLXDictionaryList* dictionaryList);
  HLXPipeFacilityInvocationContext(const HLXPipeFacilityInvocationContext& other);
  // Gives back what it held, then takes the source's four with references.
  HLXPipeFacilityInvocationContext& operator=(const HLXPipeFacilityInvocationContext& other);
  ~HLXPipeFacilityInvocationContext();

  [[nodiscard]] HLXPipeFacility* facility() const;
  [[nodiscard]] HLXPipeSession* session() const;
  [[nodiscard]] HLXPipePacket* request() const;
  [[nodiscard]] HLXDictionaryList* dictionaryList() const;

 private:
  void retainAll();
  void releaseAll();

  HLXPipeFacility* facility_;
  HLXPipeSession* session_;
  HLXPipePacket* request_;
  HLXDictionaryList* dictionaryList_;
};
