// Process-events callback tests: a waiting pass calls the callback with the
// context that was set together with it, also while another thread keeps
// changing the pair between passes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "platform/platform.h"

namespace {

// What one callback expects as its context, and what it saw.
struct Expectation {
  std::atomic<int32_t> calls{0};
  std::atomic<int32_t> mismatches{0};
};

Expectation gLeft;
Expectation gRight;

// Each callback belongs to one context: called with the other one, it was
// paired with a context set for a different callback.
void leftCallback(void* context) {
  gLeft.calls.fetch_add(1);
  if (context != &gLeft) gLeft.mismatches.fetch_add(1);
}

void rightCallback(void* context) {
  gRight.calls.fetch_add(1);
  if (context != &gRight) gRight.mismatches.fetch_add(1);
}

void reset(Expectation& e) {
  e.calls = 0;
  e.mismatches = 0;
}

}  // namespace

// One thread swaps the pair back and forth as fast as it can while this
// thread runs waiting passes: every call must find its own context. Stored
// as two separate values, a pass now and then reads the new callback's
// neighbour from the old setting.
TEST(ProcessEvents, CallbackAndContextChangeAsOnePair) {
  reset(gLeft);
  reset(gRight);
  auto* conduit = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop) {
      (void)conduit->setProcessEventsCallback(leftCallback, &gLeft);
      (void)conduit->setProcessEventsCallback(rightCallback, &gRight);
    }
  });
  // Passes for a fixed while rather than a count: on a busy machine the
  // setter may not run at all during a short burst of passes.
  const uint64_t end = hlxpipe::platform::monotonicMs() + 300;
  while (hlxpipe::platform::monotonicMs() < end) conduit->yieldToSystem(0);
  stop = true;
  setter.join();
  EXPECT_GT(gLeft.calls + gRight.calls, 0);
  EXPECT_EQ(gLeft.mismatches, 0) << "of " << gLeft.calls << " calls";
  EXPECT_EQ(gRight.mismatches, 0) << "of " << gRight.calls << " calls";
  EXPECT_EQ(conduit->setProcessEventsCallback(nullptr, nullptr),
            static_cast<HLXPipeProcessEventsCallback>(rightCallback));
  conduit->close(false, true, true);
  conduit->release();
}
