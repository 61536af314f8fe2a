// HLXPipeFacility: the function table, dispatch with the built-in codes,
// the answer to a request, and the select dictionaries.
#include "hlxpipe/session/HLXPipeFacility.h"

#include <atomic>
#include <utility>
#include <vector>

#include "hlxpipe/foundation/TMap.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "packet/guarded_call.h"
#include "packet/refusal_log.h"
#include "packet/spare_packet.h"
#include "session/facility_registry.h"

struct HLXPipeFacility::Private {
  // Plain function pointers are stored as callables too: one table, one
  // call path. An empty callable stands for "no function".
  TMap<TStr, HLXPipeFacilityCallable> functions;
  HLXDictionary selectDictionaries{nullptr};
  bool hidden = false;
  // Dictionaries that select dictionaries name as parents. A dictionary
  // does not own its parent, and the select dictionaries hold copies whose
  // parent pointers name these, so they live as long as the facility.
  std::vector<hlxpipe::detail::Held<HLXDictionary>> parents;
  // A response packet that a dispatch gave back, for the next one: a
  // stream of requests allocates no response per request.
  std::atomic<HLXPipePacket*> spareResponse{nullptr};
};

HLXPipeFacility::HLXPipeFacility() : d_(new Private) {}

HLXPipeFacility::~HLXPipeFacility() {
  d_->selectDictionaries.clear();
  hlxpipe::detail::dropSparePacket(d_->spareResponse);
  delete d_;
}

void HLXPipeFacility::registerFunction(const TStr& code, HLXPipeFacilityFunction function) {
  registerFunction(code, function != nullptr ? HLXPipeFacilityCallable(function)
                                             : HLXPipeFacilityCallable());
}

void HLXPipeFacility::registerFunction(const TStr& code, HLXPipeFacilityCallable function) {
  d_->functions.insert(code, std::move(function));
}

void HLXPipeFacility::unregisterFunction(const TStr& code) { d_->functions.remove(code); }

TStr HLXPipeFacility::facility() { return TStr("none"); }

namespace {
// Whether request names a facility that nobody registered and that this
// facility is not: the system facility takes such packets so that its
// protocol codes answer under any name, but it must not pass its own
// index off as the index of a facility that does not exist.
bool namesNoFacility(HLXPipeFacility& facility, const HLXPipePacket& request) {
  const TStr name = request.facility();
  if (name == facility.facility()) return false;
  return !hlxpipe::detail::retainFacility(name);
}

// The log line of a request that is not answered because its sender does
// not wait.
TStr notAnsweredText(const HLXPipePacket& request, const TStr& text) {
  return TStr("Not answered (the sender does not wait) %1 from session %2: %3")
      .arg(request.facilityAndCode())
      .arg(request.partnerSessionId())
      .arg(text);
}
}  // namespace

int32_t HLXPipeFacility::dispatch(HLXPipeSession* session, HLXPipePacket* request) {
  if (request == nullptr) return 1;
  auto held = hlxpipe::detail::takeSparePacket(d_->spareResponse);
  HLXPipePacket* const response = held.get();
  const TStr code = request->code();
  int32_t result = 1;
  bool known = true;  // the code names a built-in or a registered function
  TStr thrown;
  // The function runs under a guard: what it throws ends here.
  const bool returned = hlxpipe::detail::callGuarded(
      [&] {
        // The built-in codes are tested before the table, so they always win.
        // (Most codes start with neither letter: one byte decides.)
        const char head = code.isEmpty() ? '\0' : code.view().front();
        const bool builtIn = head == '\0' || ((head == 'i' || head == 'm') &&
                                               (code == "index" || code == "methodInformation"));
        if (builtIn && namesNoFacility(*this, *request)) {
          known = false;
          result = HLXPipe::kFailed;
        } else if (code == "methodInformation") {
          response->setAttribute("MTHI", methodInformation(request->attributeAsString("MTHN")));
          result = 0;
        } else if (builtIn) {
          result = index(session, request, response);
        } else {
          const HLXPipeFacilityCallable* function = d_->functions.find(code);
          known = function != nullptr && static_cast<bool>(*function);
          result =
              known ? (*function)(session, request, response) : _default(session, request, response);
        }
      },
      &thrown);
  if (!returned) {
    hlxpipe::detail::logThrown(request->facilityAndCode(), thrown);
    result = HLXPipe::kFailed;
    if (awaitsAnswer(*request)) sendFailure(session, request, result, thrown);
  } else if (result == 0) {
    if (awaitsAnswer(*request)) {
      response->setAttribute("RSCD", int32_t{0});
      sendResponse(session, request, response);
    }
  } else if (result != HLXPipe::kHandled) {
    if (waitsForAnswer(*request)) {
      answerFailure(session, request, result, failureText(session, *request, known, result));
    } else if (request->code() != "RESP") {
      // As answerFailure logs it, but the text is made only for a line
      // that is written: a stream of one-way packets whose function
      // returns non-zero costs no formatting per packet.
      hlxpipe::detail::logRefusalWith([&] {
        return notAnsweredText(*request, failureText(session, *request, known, result));
      });
    }
  }
  hlxpipe::detail::giveSparePacketBack(d_->spareResponse, std::move(held));
  return result;
}

bool HLXPipeFacility::awaitsAnswer(const HLXPipePacket& request) { return waitsForAnswer(request); }

bool HLXPipeFacility::waitsForAnswer(const HLXPipePacket& request) {
  // An answer is never answered, and a sender that does not wait gets none.
  const HLXPipe::Synchronicity sync = request.synchronicity();
  return sync != HLXPipe::Asynchronous && sync != HLXPipe::Unspecified && request.code() != "RESP";
}

void HLXPipeFacility::answerFailure(HLXPipeSession* session, HLXPipePacket* request,
                                    int32_t result, const TStr& text) {
  if (request == nullptr) return;
  if (waitsForAnswer(*request)) {
    sendFailure(session, request, result != 0 ? result : 1, text);
    return;
  }
  // A stray answer that nobody takes is dropped without a word.
  if (request->code() == "RESP") return;
  hlxpipe::detail::logRefusal(notAnsweredText(*request, text));
}

TStr HLXPipeFacility::failureText(HLXPipeSession* /*session*/, const HLXPipePacket& request,
                                  bool known, int32_t result) {
  if (known) {
    return TStr("\"%1\" failed with result %2").arg(request.facilityAndCode()).arg(result);
  }
  if (!hlxpipe::detail::retainFacility(request.facility())) {
    return TStr("no facility \"%1\"").arg(request.facility());
  }
  return TStr("no function \"%1\" in facility \"%2\"").arg(request.code()).arg(request.facility());
}

void HLXPipeFacility::sendFailure(HLXPipeSession* session, HLXPipePacket* request, int32_t result,
                                  const TStr& text) {
  // A fresh answer: whatever the function left in its response is not sent.
  HLXPipePacket failure(HLXPipe::Unspecified);
  failure.setAttribute("RSCD", result);
  failure.setAttribute("EMSG", text);
  sendResponse(session, request, &failure);
}

int32_t HLXPipeFacility::_default(HLXPipeSession* /*session*/, HLXPipePacket* /*request*/,
                                  HLXPipePacket* /*response*/) {
  return HLXPipe::kFailed;
}

int32_t HLXPipeFacility::index(HLXPipeSession* /*session*/, HLXPipePacket* /*request*/,
                               HLXPipePacket* response) {
  TList<TStr> codes;
  for (const auto& entry : d_->functions) codes.append(entry.first);
  response->setAttribute("MLST", codes);
  return 0;
}

HLXDictionary HLXPipeFacility::methodInformation(const TStr& /*name*/) const {
  return HLXDictionary(nullptr);
}

int32_t HLXPipeFacility::sendResponse(HLXPipeSession* session, HLXPipePacket* request,
                                      HLXPipePacket* response) {
  if (session == nullptr || request == nullptr || response == nullptr) return 0;
  response->setFacility(request->facility());
  response->setCode("RESP");
  response->setAttribute("RCOD", request->code(), false);  // a null code stores nothing
  response->setSynchronicity(HLXPipe::Asynchronous);
  // The requester takes as its reply only the answer with its request's number.
  response->setSequence(request->sequence());
  session->send(response);
  return 0;
}

bool HLXPipeFacility::isHidden() const { return d_->hidden; }
void HLXPipeFacility::setHidden(bool hidden) { d_->hidden = hidden; }

HLXDictionary* HLXPipeFacility::selectDictionary(const TStr& name) {
  return d_->selectDictionaries.getDictionary(name);
}

void HLXPipeFacility::setSelectDictionary(const TStr& name, HLXDictionary* dictionary) {
  d_->selectDictionaries.set(name, dictionary);
}

namespace {
bool isBlank(const char* text) { return text == nullptr || *text == '\0'; }

// Reads the rows of one dictionary, from *cursor up to and past the null
// key that ends them, into dictionary.
void readRows(const char* const*& cursor, HLXDictionary& dictionary) {
  while (*cursor != nullptr) {
    const char* key = cursor[0];
    const char* first = cursor[1];
    const char* second = cursor[2];
    const char* third = cursor[3];
    const TStr value = first != nullptr ? marshalStringList(TList<TStr>{first, second, third})
                                        : marshalString(TStr(second));
    dictionary.set(TStr(key), value);
    cursor += 4;
  }
  ++cursor;  // the null key
}
}  // namespace

void HLXPipeFacility::readSelectDictionaries(const char* const* table) {
  if (table == nullptr) return;
  HLXDictionary working(nullptr);
  const char* const* cursor = table;
  while (*cursor != nullptr) {
    const TStr name(cursor[0]);
    const char* parentName = cursor[1];
    cursor += 2;
    hlxpipe::detail::Held<HLXDictionary> parent;
    if (!isBlank(parentName)) {
      parent = hlxpipe::detail::Held<HLXDictionary>::adopt(working.getDictionary(TStr(parentName)));
      if (!parent) {
        logError(
            TStr("Could not find parent dictionary: %1 for %2").arg(TStr(parentName)).arg(name));
      }
    }
    const auto dictionary =
        hlxpipe::detail::Held<HLXDictionary>::adopt(new HLXDictionary(parent.get()));
    // The reference getDictionary handed out stays with the facility.
    if (parent) d_->parents.push_back(std::move(parent));
    readRows(cursor, *dictionary);
    working.set(name, dictionary.get());
  }
  d_->selectDictionaries.update(working);
}
