// HLXPipeFacilityInvocationContext: keeps the four objects of a facility
// call alive, one reference each.
#include "hlxpipe/session/HLXPipeFacilityInvocationContext.h"

#include "foundation/base/held.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/session/HLXPipeSession.h"

// Each object is retained on top of whatever reference the caller holds, so the caller still has
// to release its own. Null is accepted for each of the four.
HLXPipeFacilityInvocationContext::HLXPipeFacilityInvocationContext(
    HLXPipeFacility* facility, HLXPipeSession* session, HLXPipePacket* request,
    HLXDictionaryList* dictionaryList)
    : facility_(facility), session_(session), request_(request), dictionaryList_(dictionaryList) {
  retainAll();
}

// The copy takes references of its own, so either context may be destroyed first.
HLXPipeFacilityInvocationContext::HLXPipeFacilityInvocationContext(
    const HLXPipeFacilityInvocationContext& other)
    : facility_(other.facility_),
      session_(other.session_),
      request_(other.request_),
      dictionaryList_(other.dictionaryList_) {
  retainAll();
}

HLXPipeFacilityInvocationContext& HLXPipeFacilityInvocationContext::operator=(
    const HLXPipeFacilityInvocationContext& other) {
  if (this == &other) return *this;
  // The source's references are taken before the old ones go, so that an
  // object both name is never ended midway.
  HLXPipeFacilityInvocationContext old(*this);
  // Until return, old still holds one reference to each former object. One that both contexts
  // name, at count 2, goes to 3 with old, 2 here, 3 after retainAll and back to 2 when old is
  // destroyed.
  releaseAll();
  facility_ = other.facility_;
  session_ = other.session_;
  request_ = other.request_;
  dictionaryList_ = other.dictionaryList_;
  retainAll();
  return *this;
}

HLXPipeFacilityInvocationContext::~HLXPipeFacilityInvocationContext() { releaseAll(); }

// The getters add no reference: a caller that keeps the pointer beyond this context's life must
// retain it.
HLXPipeFacility* HLXPipeFacilityInvocationContext::facility() const { return facility_; }
HLXPipeSession* HLXPipeFacilityInvocationContext::session() const { return session_; }
HLXPipePacket* HLXPipeFacilityInvocationContext::request() const { return request_; }
HLXDictionaryList* HLXPipeFacilityInvocationContext::dictionaryList() const {
  return dictionaryList_;
}

void HLXPipeFacilityInvocationContext::retainAll() {
  if (facility_ != nullptr) facility_->retain();
  if (session_ != nullptr) session_->retain();
  if (request_ != nullptr) request_->retain();
  if (dictionaryList_ != nullptr) dictionaryList_->retain();
}

void HLXPipeFacilityInvocationContext::releaseAll() {
  hlxpipe::detail::dropHeld(facility_);
  hlxpipe::detail::dropHeld(session_);
  hlxpipe::detail::dropHeld(request_);
  hlxpipe::detail::dropHeld(dictionaryList_);
}
