// Calls into code that the library does not own (facility functions,
// session and process-events callbacks, packet observers) under a guard:
// whatever such code throws stops at the guard, so that an exception never
// unwinds through a poll, a send or a dispatch into the caller's loop.
#pragma once

#include <utility>

#include "hlxpipe/foundation/TStr.h"

namespace hlxpipe::detail {

// The text of the exception being handled: what() of a std::exception,
// else a fixed text. Call it only inside a catch handler.
TStr currentExceptionText() noexcept;

// Logs that what threw text, through the bounded refusal log, so that code
// that throws on every packet cannot fill the log.
void logThrown(const TStr& what, const TStr& text) noexcept;

// Runs call(); true when it returned. When it threw, the exception's text
// goes to *thrown (when given) and the result is false.
template <typename Call>
bool callGuarded(Call&& call, TStr* thrown = nullptr) noexcept {
  try {
    std::forward<Call>(call)();
    return true;
  } catch (...) {
    if (thrown != nullptr) {
      TStr text = currentExceptionText();
      *thrown = std::move(text);
    }
    return false;
  }
}

// Runs call(); when it throws, logs what threw and returns false.
template <typename Call>
bool callLogged(const char* what, Call&& call) noexcept {
  TStr thrown;
  if (callGuarded(std::forward<Call>(call), &thrown)) return true;
  logThrown(TStr(what), thrown);
  return false;
}

}  // namespace hlxpipe::detail
