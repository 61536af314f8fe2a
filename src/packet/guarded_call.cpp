// The texts and the log line of the guard around calls into code that the
// library does not own.
#include "packet/guarded_call.h"

#include <exception>

#include "hlxpipe/foundation/HLXBase.h"
#include "packet/refusal_log.h"

namespace hlxpipe::detail {

namespace {
// The longest part of a thrown text that goes into a log line.
constexpr int32_t kLoggedTextBytes = 200;
}  // namespace

TStr currentExceptionText() noexcept {
  // Building the text may itself run out of memory: then the text is empty.
  try {
    try {
      throw;
    } catch (const std::exception& thrown) {
      return TStr(thrown.what());
    } catch (...) {
      return TStr("an exception that is not a std::exception");
    }
  } catch (...) {
    return TStr();
  }
}

void logThrown(const TStr& what, const TStr& text) noexcept {
  try {
    logRefusal(TStr("%1 threw: %2").arg(what).arg(HLXBase::printable(text.left(kLoggedTextBytes))));
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

}  // namespace hlxpipe::detail
