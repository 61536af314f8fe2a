// The bounded log line for refused packets and bindings: at most one error
// line a second, with the number of refusals left out since the last one.
#include "packet/refusal_log.h"

#include <atomic>

#include "foundation/util/pass_clock.h"

namespace hlxpipe::detail {

namespace {
// Refusals are logged at most once per window; the ones left out are
// counted into the next line.
constexpr uint64_t kRefusalWindowMs = 1000;
std::atomic<uint64_t> gRefusalWindowStart{0};
std::atomic<int32_t> gRefusalsLeftOut{0};
}  // namespace

int32_t refusalTurn() {
  // The pass's clock reading: a flood of refusals in one pass reads the
  // clock once.
  const uint64_t now = passMs();
  uint64_t start = gRefusalWindowStart.load(std::memory_order_relaxed);
  if (now - start >= kRefusalWindowMs && gRefusalWindowStart.compare_exchange_strong(start, now)) {
    return gRefusalsLeftOut.exchange(0);
  }
  gRefusalsLeftOut.fetch_add(1, std::memory_order_relaxed);
  return -1;
}

void writeRefusal(const TStr& text, int32_t skipped) {
  if (skipped == 0) {
    HLXBase::logError(text);
  } else {
    HLXBase::logError(TStr("%1 (and %2 more refusals in the last second)").arg(text).arg(skipped));
  }
}

void logRefusal(const TStr& text) {
  logRefusalWith([&text] { return text; });
}

}  // namespace hlxpipe::detail
