// HLXPipeSystemFacility: the facility of the system protocol, made by every
// conduit when it is initialised: binding clients, ending sessions and
// conduits, error reports, stray answers, and the lists of facilities and
// locales.
#pragma once

#include <cstdint>

#include "hlxpipe/session/HLXPipeFacility.h"

class HLXPIPE_API HLXPipeSystemFacility : public HLXPipeFacility {
 public:
  // Hidden; registers, in this order, "cndCnct", "cndTerm", "ssnTerm",
  // "error", "RESP", "listFacilities", "listLocales".
  explicit HLXPipeSystemFacility(bool internal = false);
  ~HLXPipeSystemFacility() override;

  // "systemInternal" when internal, else "system".
  TStr facility() override;

  // The facility functions; public so that a caller may run one directly.
  // cndCnct: binds the session to the writer keyed by the request's integer
  // CPID and answers SSID; cndTerm and ssnTerm: answer, then close the
  // session without telling the partner; error: copies ECOD and EMSG into
  // the response, no answer; RESP: drops a stray answer; listFacilities:
  // FLST; listLocales: LCLT.
  static int32_t cndCnct(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  static int32_t cndTerm(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  static int32_t ssnTerm(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  static int32_t error(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  static int32_t RESP(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  static int32_t listFacilities(HLXPipeSession* session, HLXPipePacket* request,
                                HLXPipePacket* response);
  static int32_t listLocales(HLXPipeSession* session, HLXPipePacket* request,
                             HLXPipePacket* response);

 private:
  bool internal_;
};
