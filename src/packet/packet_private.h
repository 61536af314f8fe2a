// The private record of HLXPipePacket, shared by the files that implement
// the packet model and its line form.
#pragma once

#include <string_view>

#include "hlxpipe/packet/HLXPipePacket.h"

struct HLXPipePacket::Private {
  // True when text may stand in the address field of the packet line: the
  // address is not escaped, so a ";" would end the field early and a line
  // end would start a second line (a second packet) on the wire.
  // One pass over the bytes: find_first_of calls memchr once per byte.
  static bool isLineSafe(std::string_view text) {
    for (const char c : text) {
      if (c == ';' || c == '\n' || c == '\r') return false;
    }
    return true;
  }
  // Logs one error line naming an address that was refused, escaped so
  // that it cannot break the log line itself. what says which step refused.
  static void logRefused(const char* what, std::string_view address);

  // Leaves the packet null, with an empty facility and code.
  void clearAddress() {
    facility = TStr();
    code = TStr();
  }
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
