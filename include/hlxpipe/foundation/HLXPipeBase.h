// HLXPipeBase: the common base of the pipe library's classes. It adds nothing
// to HLXBase; it marks the library's own family of classes.
#pragma once

#include "hlxpipe/foundation/HLXBase.h"

class HLXPIPE_API HLXPipeBase : public HLXBase {
 public:
  HLXPipeBase() = default;
  HLXPipeBase(const HLXPipeBase& other) : HLXBase(other) { HLXBase::operator=(other); }
  HLXPipeBase& operator=(const HLXPipeBase& other) {
    HLXBase::operator=(other);
    return *this;
  }
  ~HLXPipeBase() override = default;
};
