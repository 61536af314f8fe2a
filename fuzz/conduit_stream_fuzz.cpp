// Fuzz target for the receive path of a server conduit as a peer reaches it:
// the input is a byte stream written into a real pipe whose other end a
// server conduit reads, with its reader thread, its line cutting, its
// sessions and the system facility's codes, under a small line cap and a
// small input budget chosen by the first byte. Nothing may crash, leak or
// hang; the input held never passes the budget (by more than the small
// block a reader holding nothing may take); and once the readers are gone
// nothing is held.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace {

constexpr int64_t kLeastTake = 4096;  // what a reader holding nothing may take past the budget
constexpr uint64_t kBoundMs = 5000;   // one input never takes longer than this

void quiet(void*, HLXLogLevel, int32_t, const TStr&) {}

// Writes the stream in pieces whose sizes come from the stream itself, so
// that lines are split across reads in every way, then ends it.
void writeStream(platform::Handle pipe, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const size_t piece = 1 + (static_cast<size_t>(data[at]) * 37u) % 4096u;
    const size_t length = piece < size - at ? piece : size - at;
    uint32_t written = 0;
    if (!platform::writeFile(pipe, data + at, static_cast<uint32_t>(length), &written)) break;
    at += length;
  }
  (void)platform::closeHandle(pipe);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  HLXBase::setLogSink(&quiet, nullptr);  // the refusals would fill the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const int32_t budget = static_cast<int32_t>(16384) << (options & 3);  // 16 to 128 KiB
  const int32_t maxLine = 256 << ((options >> 2) & 7);                  // 256 B to 32 KiB
  ++data;
  --size;

  void* inRead = nullptr;
  void* inWrite = nullptr;
  void* outRead = nullptr;
  void* outWrite = nullptr;
  if (!createPipeFDPair(inRead, inWrite)) return 0;
  if (!createPipeFDPair(outRead, outWrite)) {
    (void)platform::closeHandle(inRead);
    (void)platform::closeHandle(inWrite);
    return 0;
  }
  HLXPipeAnonymousConduit* conduit = nullptr;
  {
    HLXPipeReadEndpoint reader(HLXPipeFileFromFD(inRead, kHLXPipeOpenRead | kHLXPipeOpenMark));
    HLXPipeWriteEndpoint writer(HLXPipeFileFromFD(outWrite, kHLXPipeOpenWrite));
    conduit = HLXPipeAnonymousConduit::connect(reader, writer, true);
  }
  conduit->setInputBudget(budget);
  conduit->setMaxLineSize(maxLine);
  conduit->setWriteTimeout(200);
  // The answers are read and thrown away, so that they never fill the pipe.
  auto* answers = new HLXPipeFile(outRead, kHLXPipeOpenRead, true);
  std::thread peer(writeStream, inWrite, data, size);

  char sink[4096];
  const uint64_t end = platform::monotonicMs() + kBoundMs;
  while (!conduit->inputHasEnded() && !conduit->hasTerminated()) {
    conduit->poll();
    if (conduit->heldInput() > budget + kLeastTake) std::abort();
    while (answers->read(sink, sizeof sink) > 0) {
    }
    if (platform::monotonicMs() > end) std::abort();  // a stream that never ends its reading
  }
  // Removing the reader closes the pipe, which ends a peer still writing.
  conduit->removeAllReaders();
  if (conduit->heldInput() != 0) std::abort();
  peer.join();
  conduit->close(false, true, true);
  conduit->release();
  answers->close();
  delete answers;
  return 0;
}
