// HLXPipeFacility: a named set of functions that the partners of a
// conversation can call, with the built-in codes "index" and
// "methodInformation", its select dictionaries and its hidden flag.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/session/HLXPipeCallbacks.h"

class HLXPipeSession;

// A facility takes no lock: its functions and select dictionaries are set
// up before it is registered and only read afterwards. Facilities are not
// copied.
class HLXPIPE_API HLXPipeFacility : public HLXPipeBase {
 public:
  HLXPipeFacility();
  HLXPipeFacility(const HLXPipeFacility&) = delete;
  HLXPipeFacility& operator=(const HLXPipeFacility&) = delete;
  ~HLXPipeFacility() override;

  // Registers the function that dispatch runs for code, in place of any
  // function registered under it before. A null function or an empty
  // callable leaves the code unknown. The table is set up before the
  // facility is registered and not changed while requests arrive.
  void registerFunction(const TStr& code, HLXPipeFacilityFunction function);
  void registerFunction(const TStr& code, HLXPipeFacilityCallable function);
  // Any other callable (a lambda, with or without captures) goes to the
  // callable form, so that a lambda is never ambiguous between the two.
  template <typename Callable>
    requires(!std::is_same_v<std::decay_t<Callable>, HLXPipeFacilityFunction> &&
             !std::is_same_v<std::decay_t<Callable>, HLXPipeFacilityCallable> &&
             std::is_invocable_r_v<int32_t, Callable&, HLXPipeSession*, HLXPipePacket*,
                                   HLXPipePacket*>)
  void registerFunction(const TStr& code, Callable&& function) {
    registerFunction(code, HLXPipeFacilityCallable(std::forward<Callable>(function)));
  }
  void unregisterFunction(const TStr& code);

  // ---- virtual operations, in slot order
  virtual TStr facility();  // "none" here
  // Runs the function of the request's code ("index" or an empty code and
  // "methodInformation" are built in and win over the table) with a fresh
  // response. Only a request whose sender waits (waitsForAnswer) is
  // answered: on 0 the response goes out with RSCD 0; a request that cannot
  // be served (no such facility or code, a function that failed or threw;
  // not one that returned 3) is answered at once with a non-zero RSCD and
  // an EMSG text, so its sender does not wait in vain. A one-way request
  // gets no answer; its failure is logged instead. The built-in codes are
  // not served for a facility name that nobody registered (the system
  // facility takes such packets only for its own protocol codes). What a
  // function throws stops here: it counts as a failure with the
  // exception's text. Returns the function's result (1 when it threw).
  virtual int32_t dispatch(HLXPipeSession* session, HLXPipePacket* request);
  // For a code without a function: 1, nothing sent.
  virtual int32_t _default(HLXPipeSession* session, HLXPipePacket* request,
                           HLXPipePacket* response);
  // MLST = the codes of the function table, in its order; 0.
  virtual int32_t index(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response);
  // An empty dictionary here.
  virtual HLXDictionary methodInformation(const TStr& name) const;

  // Turns response into the answer to request ("RESP", the request's
  // facility, RCOD the request's code, the request's sequence number,
  // Asynchronous) and sends it through session. Returns 0.
  static int32_t sendResponse(HLXPipeSession* session, HLXPipePacket* request,
                              HLXPipePacket* response);

  // Whether the sender of request waits for its answer: Synchronous on the
  // line (neither Asynchronous nor Unspecified), and no answer itself.
  static bool waitsForAnswer(const HLXPipePacket& request);
  // Answers a request that could not be served with RSCD = result (non-zero)
  // and EMSG = text when its sender waits; otherwise logs it (bounded) and
  // sends nothing.
  static void answerFailure(HLXPipeSession* session, HLXPipePacket* request, int32_t result,
                            const TStr& text);

  [[nodiscard]] bool isHidden() const;
  void setHidden(bool hidden);

  // Reads a table of C strings: per dictionary its name and parent name,
  // then rows of four (key, first, second, third) ended by a null key; a
  // null name ends the table.
  void readSelectDictionaries(const char* const* table);
  // The select dictionary of that name with a reference for the caller, or
  // null.
  HLXDictionary* selectDictionary(const TStr& name);
  // Stores dictionary (with a reference of its own) under name.
  void setSelectDictionary(const TStr& name, HLXDictionary* dictionary);

 private:
  static bool awaitsAnswer(const HLXPipePacket& request);
  static TStr failureText(HLXPipeSession* session, const HLXPipePacket& request, bool known,
                          int32_t result);
  static void sendFailure(HLXPipeSession* session, HLXPipePacket* request, int32_t result,
                          const TStr& text);

  struct Private;
  Private* d_;
};
