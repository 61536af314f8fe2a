// The private record of HLXPipePacket, shared by the files that implement
// the packet model and its line form.
#pragma once

#include <string_view>

#include "hlxpipe/packet/HLXPipePacket.h"

struct HLXPipePacket::Private {
  // The address rule of setFacilityAndCode, on a view: the text before the
  // first "." is the facility, the rest the code; without a "." all of it
  // is the facility and the code is empty.
  void setAddress(std::string_view text) {
    const std::size_t dot = text.find('.');
    facility = TStr(text.substr(0, dot));
    code = dot == std::string_view::npos ? TStr() : TStr(text.substr(dot + 1));
  }
  // Appends facility + "." + code, as facilityAndCode() spells it.
  void appendAddress(TStr& out) const {
    out.append(facility.view());
    out.append('.');
    out.append(code.view());
  }

  TStr code;
  TStr facility;
  int32_t sessionId = 0;
  int32_t partnerSessionId = 0;
  int32_t sequence = 0;
  HLXPipe::Synchronicity synchronicity = HLXPipe::Unspecified;
  HLXDictionary attributes{nullptr};
};
