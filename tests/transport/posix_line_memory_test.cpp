// The heap while large lines come: freed blocks stay mapped for the next
// line, and go back to the system once large lines stop. Measured by the
// process's resident size, so only where the C library's heap is the one in
// use (not under a sanitizer, which brings its own).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

namespace platform = hlxpipe::platform;
using hlxtest::waitUntil;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
constexpr bool kOwnHeap = false;
#else
constexpr bool kOwnHeap = true;
#endif

constexpr size_t kBlock = 24u << 20;       // below the heap's mapping threshold while retaining
constexpr int64_t kMarginKb = 16 * 1024;  // most of the block, well above the noise

int64_t residentKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = -1;
  statm >> size >> resident;
  return resident < 0 ? -1 : resident * 4;  // pages of 4 KiB
}

// Allocates one large block, touches each of its pages and frees it. The
// stores are volatile, so that no compiler drops them (or the block) as
// dead before the free.
void touchAndFree(size_t bytes) {
  const std::unique_ptr<char[]> block(new char[bytes]);
  volatile char* const pages = block.get();
  for (size_t at = 0; at < bytes; at += 4096) pages[at] = 1;
}

}  // namespace

TEST(RetainFreedMemory, KeptWhileRetainingAndGivenBackAfter) {
  if (!kOwnHeap) GTEST_SKIP() << "the heap is the sanitizer's";
  platform::retainFreedMemory(true);
  const int64_t before = residentKb();
  touchAndFree(kBlock);
  const int64_t kept = residentKb();
  EXPECT_GT(kept, before + kMarginKb) << "a freed block should stay mapped";
  platform::retainFreedMemory(false);
  EXPECT_LT(residentKb(), kept - kMarginKb) << "the kept block should be given back";
}

TEST(RetainFreedMemory, LargeLinesKeepItAndAQuietEndpointGivesItBack) {
  // Either side of a conversation of large packets keeps what it frees: the
  // one that receives them and the one that writes them.
  if (!kOwnHeap) GTEST_SKIP() << "the heap is the sanitizer's";
  for (const bool receive : {true, false}) {
    SCOPED_TRACE(receive ? "a large line received" : "a large packet written");
    TList<HLXPipeIODevice*> pair = createPipeDevicePair();
    ASSERT_EQ(pair.count(), 2);
    HLXPipeReadEndpoint in(pair[0]);
    HLXPipeWriteEndpoint out(pair[1]);
    const std::string value(1u << 20, 'L');
    if (receive) {
      std::thread writer([&] {
        const std::string bytes = value + "\n";
        EXPECT_EQ(out.write(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
      });
      ASSERT_TRUE(waitUntil([&] { return in.canReadLine(); }));
      EXPECT_EQ(in.readLine().length(), static_cast<int32_t>(value.size()));
      writer.join();
    } else {
      HLXPipePacket packet(TStr("bench.echo"));
      packet.setAttribute(TStr("DATA"), TStr(value.c_str()));
      EXPECT_GT(packet.marshal(true).length(), static_cast<int32_t>(value.size()));
    }
    // Retaining is on: a block freed now stays.
    const int64_t before = residentKb();
    touchAndFree(kBlock);
    const int64_t kept = residentKb();
    EXPECT_GT(kept, before + kMarginKb);
    // Polled on, with nothing arriving, the endpoint gives it back.
    EXPECT_TRUE(waitUntil([&] {
      (void)in.canReadLine();
      return residentKb() < kept - kMarginKb;
    }));
    in.close();
    out.close();
  }
}
