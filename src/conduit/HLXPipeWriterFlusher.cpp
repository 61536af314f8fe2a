// The flusher thread of one writer's output (writer_output.h): it writes the
// queued blocks as the peer reads, waits for room while the pipe is full,
// lingers a while for more lines, and closes the device of a writer that
// has left once its last bytes have gone.
#include <chrono>
#include <memory>
#include <thread>

#include "conduit/writer_output.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace hlxpipe::detail {
namespace {

// How long a flusher with nothing to write waits for more before it ends.
constexpr int32_t kLingerMs = 500;
// While senders keep adding to a small block, the flusher lets them run
// for up to this many turns of the processor before it writes the block,
// and never once a turn passes without a new line.
constexpr int32_t kGatherTurns = 32;
constexpr size_t kGatherBytes = 16 * 1024;
// The longest a flusher waits for room before it looks at the time-out.
constexpr int32_t kFlushSliceMs = 50;

}  // namespace

bool WriterOutput::startFlusherLocked() {
  auto* self = new std::shared_ptr<WriterOutput>(shared_from_this());
  void* thread = platform::createThread(&WriterOutput::flushThread, self, nullptr);
  if (thread == nullptr) {
    delete self;
    return false;
  }
  // The flusher before it has ended or is ending (it set kNone under this
  // lock); its handle is only let go.
  if (thread_ != nullptr) (void)platform::closeHandle(thread_);
  thread_ = thread;
  flusher_ = Flusher::kRunning;
  return true;
}

uint32_t WriterOutput::flushThread(void* argument) {
  std::unique_ptr<std::shared_ptr<WriterOutput>> self(
      static_cast<std::shared_ptr<WriterOutput>*>(argument));
  (*self)->flushLoop();
  return 0;
}

// Writes the queue block by block as the pipe takes it, each write outside
// the lock so that senders go on appending meanwhile; waits for room when
// the pipe is full, and for more lines (a while) when the queue is empty.
void WriterOutput::flushLoop() {
  Hold hold(mutex_);
  RoomPause roomPause;
  while (life_ != Life::kDropped) {
    if (queue_.empty()) {
      roomPause.waited(false);
      if (life_ == Life::kLeftToClose) {
        closeAfterLastWrite(hold);
        break;
      }
      if (!waitForWork(hold)) break;
      continue;
    }
    gather(hold);
    if (life_ == Life::kDropped || queue_.empty()) continue;
    const WriteStep step = writeFront(hold);
    if (life_ == Life::kDropped) break;
    const bool pause = roomPause.wrote(step.result == WriteStep::Result::kNone);
    if (step.full()) roomPause.waited(waitForRoom(hold, pause));
  }
  // Decided and marked under one hold of the lock: a sender that finds a
  // flusher running can count on this thread to see its lines.
  flusher_ = Flusher::kNone;
  std::string().swap(spare_);
}

// A stream of small lines would otherwise go out a few lines per write, as
// fast as the flusher writes; each write costs the peer as much as the
// sender. While the last block is small and grows from one turn to the
// next, it waits a turn; the first turn without a new line ends the wait.
void WriterOutput::gather(Hold& hold) {
  if (queue_.size() != 1 || frontSent_ != 0 || life_ != Life::kOpen) return;
  if (queue_.front().bytes.size() >= kGatherBytes) return;
  // Watched without the lock, so that the senders never wait for it here.
  uint64_t seen = appended_.load(std::memory_order_relaxed);
  hold.unlock();
  for (int32_t turn = 0; turn < kGatherTurns; ++turn) {
    std::this_thread::yield();
    const uint64_t now = appended_.load(std::memory_order_relaxed);
    if (now == seen || now - seen >= kGatherBytes) break;
    seen = now;
  }
  hold.lock();
}

// Closes the device of a writer that has left, once its last write has
// gone: a write the system still holds would be cancelled by the close, so
// the close waits for it first, within the write bound.
void WriterOutput::closeAfterLastWrite(Hold& hold) {
  if (lastWriteHeld()) {
    const int32_t bound = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
    hold.unlock();
    (void)writer_.waitWritable(bound > 0 ? bound : kUnboundedWriteSliceMs);
    hold.lock();
  }
  if (life_ != Life::kDropped) writer_.close();
}

// Waits for lines while nothing is queued; false when the flusher should end
// (nothing came within the linger time, or the output no longer waits for
// lines: it has left, ends or was dropped).
bool WriterOutput::waitForWork(Hold& hold) {
  if (life_ != Life::kOpen) return false;
  flusher_ = Flusher::kLingering;
  const bool more = wake_.wait_for(hold, std::chrono::milliseconds(kLingerMs), [this] {
    return !queue_.empty() || life_ != Life::kOpen;
  });
  flusher_ = Flusher::kRunning;
  return more;
}

// One write of what is left of the front block, made outside the lock, and
// its bytes consumed. The writer is dropped when the write failed; it may
// also have been dropped meanwhile (the caller looks at life_).
WriterOutput::WriteStep WriterOutput::writeFront(Hold& hold) {
  Bytes rest = frontLocked();
  const int64_t before = queuedBytes_;
  flusher_ = Flusher::kWriting;
  hold.unlock();
  const WriteStep step = writeStep(rest);
  hold.lock();
  flusher_ = Flusher::kRunning;
  if (life_ == Life::kDropped) {
    freeQueueLocked();  // the block this write used was kept for it
  } else if (step.failed()) {
    dropLocked(goneReason(before));
  } else {
    consumedLocked(step.taken);
  }
  return step;
}

// Waits outside the lock, up to one slice, for the pipe to have room; drops
// the writer when its peer has taken none of the waiting bytes for the
// write time-out (a peer that reads slowly is not dropped). pauseFirst asks
// for a short pause first. True when the wait said there is room.
bool WriterOutput::waitForRoom(Hold& hold, bool pauseFirst) {
  const int32_t bound = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
  const int64_t age = idleMsLocked(platform::monotonicMs());
  if (bound > 0 && age >= bound) {
    dropLocked(idleReason(bound, queuedBytes_));
    return false;
  }
  int32_t waitMs = kFlushSliceMs;
  if (bound > 0 && bound - age < waitMs) waitMs = static_cast<int32_t>(bound - age);
  hold.unlock();
  if (pauseFirst) platform::sleepEx(2, false);
  const bool saidRoom = writer_.waitWritable(waitMs);
  hold.lock();
  return saidRoom;
}

}  // namespace hlxpipe::detail
