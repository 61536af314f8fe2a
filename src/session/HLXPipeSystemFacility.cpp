// HLXPipeSystemFacility and HLXPipeSystemSession: the system protocol that
// binds clients, ends sessions and conduits, takes error reports and stray
// answers, and lists facilities and locales.
#include "hlxpipe/session/HLXPipeSystemFacility.h"

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/session/HLXPipeSystemSession.h"

HLXPipeSystemFacility::HLXPipeSystemFacility(bool internal) : internal_(internal) {
  setHidden(true);
  registerFunction("cndCnct", &HLXPipeSystemFacility::cndCnct);
  registerFunction("cndTerm", &HLXPipeSystemFacility::cndTerm);
  registerFunction("ssnTerm", &HLXPipeSystemFacility::ssnTerm);
  registerFunction("error", &HLXPipeSystemFacility::error);
  registerFunction("RESP", &HLXPipeSystemFacility::RESP);
  registerFunction("listFacilities", &HLXPipeSystemFacility::listFacilities);
  registerFunction("listLocales", &HLXPipeSystemFacility::listLocales);
}

HLXPipeSystemFacility::~HLXPipeSystemFacility() = default;

TStr HLXPipeSystemFacility::facility() {
  return internal_ ? TStr("systemInternal") : TStr("system");
}

int32_t HLXPipeSystemFacility::cndCnct(HLXPipeSession* session, HLXPipePacket* request,
                                       HLXPipePacket* response) {
  // Only an integer CPID names a client; any other value is no CPID.
  if (!request->hasIntAttribute("CPID") || !session->connectClient(request->attributeAsInt("CPID"))) {
    response->setAttribute("RCOD", TStr("fail"), false);
    return HLXPipe::kFailed;
  }
  session->setPartnerPID(request->attributeAsInt("CPID"));
  response->setAttribute("SSID", session->id());
  response->setAttribute("RCOD", TStr("okay"), false);
  return 0;
}

// The answer goes out first, to a sender that waits for it (a one-way
// goodbye gets none); then the session that received the request ends
// without telling its partner, who asked for it.
static int32_t answerAndClose(HLXPipeSession* session, HLXPipePacket* request,
                              HLXPipePacket* response) {
  response->setAttribute("RCOD", TStr("okay"), false);
  if (HLXPipeFacility::waitsForAnswer(*request)) {
    HLXPipeFacility::sendResponse(session, request, response);
  }
  session->close(false);
  return HLXPipe::kHandled;
}

int32_t HLXPipeSystemFacility::cndTerm(HLXPipeSession* session, HLXPipePacket* request,
                                       HLXPipePacket* response) {
  return answerAndClose(session, request, response);
}

int32_t HLXPipeSystemFacility::ssnTerm(HLXPipeSession* session, HLXPipePacket* request,
                                       HLXPipePacket* response) {
  return answerAndClose(session, request, response);
}

int32_t HLXPipeSystemFacility::error(HLXPipeSession* /*session*/, HLXPipePacket* request,
                                     HLXPipePacket* response) {
  // Copied through the item text, which keeps each value's type.
  const HLXDictionary attributes = request->attributes();
  HLXDictionary copies(nullptr);
  for (const char* name : {"ECOD", "EMSG"}) {
    if (attributes.exists(name)) copies.unmarshalItem(attributes.marshalItem(name));
  }
  response->updateAttributes(copies);
  response->setAttribute("RCOD", TStr("fail"), false);
  return HLXPipe::kFailed;
}

int32_t HLXPipeSystemFacility::RESP(HLXPipeSession* /*session*/, HLXPipePacket* /*request*/,
                                    HLXPipePacket* /*response*/) {
  HLX_LOG_DEBUG(TStr("System Facility Response received "));
  return HLXPipe::kHandled;
}

int32_t HLXPipeSystemFacility::listFacilities(HLXPipeSession* session, HLXPipePacket* /*request*/,
                                              HLXPipePacket* response) {
  HLXPipeConduit* conduit = session->conduit();
  response->setAttribute("FLST", conduit != nullptr ? conduit->listFacilities() : TList<TStr>());
  return 0;
}

int32_t HLXPipeSystemFacility::listLocales(HLXPipeSession* /*session*/, HLXPipePacket* /*request*/,
                                           HLXPipePacket* response) {
  response->setAttribute("LCLT", HLXTranslatorCache::availableLocales());
  return 0;
}

HLXPipeSystemSession::HLXPipeSystemSession(HLXPipeConduit* conduit, int32_t id)
    : HLXPipeSession(conduit, id, id, HLXPipe::Unspecified) {}

HLXPipeSystemSession::~HLXPipeSystemSession() = default;
