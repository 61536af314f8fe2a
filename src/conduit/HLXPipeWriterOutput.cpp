// One writer's output: the queue of bytes its pipe has not taken yet, the
// flusher thread that hands them on as the peer reads, and the drop of a
// writer whose peer does not keep up.
#include <deque>
#include <string>
#include <utility>

#include "conduit/conduit_output.h"
#include "hlxpipe/foundation/HLXBase.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace hlxpipe::detail {
namespace {

// The longest single wait of a flusher, so that it sees a drop, a retire
// or the end of its bound soon even when nothing wakes it.
constexpr int32_t kFlushSliceMs = 50;

std::atomic<uint64_t> sLastOutputId{0};

}  // namespace

class WriterOutput : public std::enable_shared_from_this<WriterOutput> {
 public:
  WriterOutput(int32_t key, const HLXPipeWriteEndpoint& writer,
               std::shared_ptr<OutputShared> shared)
      : key_(key), id_(++sLastOutputId), writer_(writer), shared_(std::move(shared)) {}
  ~WriterOutput() {
    if (thread_ != nullptr) (void)platform::closeHandle(thread_);
  }
  WriterOutput(const WriterOutput&) = delete;
  WriterOutput& operator=(const WriterOutput&) = delete;

  [[nodiscard]] uint64_t id() const { return id_; }
  [[nodiscard]] bool writesTo(const HLXPipeWriteEndpoint& writer) const {
    return writer_.device() == writer.device();
  }

  WriteOutcome write(const char* data, int32_t length);
  bool retire(bool closeAfter);
  [[nodiscard]] bool flushing();
  void finish(int32_t boundMs);

 private:
  struct Chunk {
    std::string bytes;
    uint64_t queuedAt;  // monotonic ms
  };

  static uint32_t flushThread(void* argument);
  void flushLoop();
  bool flushLocked();
  WriteOutcome queueLocked(const char* data, int32_t length);
  bool startFlusherLocked();
  void dropLocked(const TStr& reason, bool record);
  void freeQueueLocked();

  const int32_t key_;
  const uint64_t id_;
  HLXPipeWriteEndpoint writer_;  // holds the device while the output lives
  const std::shared_ptr<OutputShared> shared_;

  std::mutex mutex_;          // serialises this writer's bytes
  std::deque<Chunk> queue_;   // guarded by mutex_; oldest first
  size_t frontSent_ = 0;      // guarded by mutex_; bytes of queue_.front() already written
  int64_t queuedBytes_ = 0;   // guarded by mutex_
  bool flushing_ = false;     // guarded by mutex_; a flusher thread runs
  bool dropped_ = false;      // guarded by mutex_
  bool left_ = false;         // guarded by mutex_; the writer has left its conduit's table
  bool closeWhenEmpty_ = false;  // guarded by mutex_; and its device is closed after the queue
  bool abandoned_ = false;    // guarded by mutex_; the conduit is gone: drop without record
  void* thread_ = nullptr;    // guarded by mutex_; the last flusher started
};

WriteOutcome WriterOutput::write(const char* data, int32_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (dropped_) return WriteOutcome::kDropped;
  if (!queue_.empty()) return queueLocked(data, length);  // behind what waits
  // The common case: the pipe has room, the line goes at once from the
  // caller's buffer.
  const int32_t n = writer_.writeSome(data, length);
  if (n < 0) return WriteOutcome::kFailed;
  if (n >= length) return WriteOutcome::kTaken;
  return queueLocked(data + n, length - n);
}

WriteOutcome WriterOutput::queueLocked(const char* data, int32_t length) {
  const int32_t limit = shared_->maxQueuedBytes.load(std::memory_order_relaxed);
  if (limit > 0 && queuedBytes_ + length > limit) {
    dropLocked(TStr("its queue of unread output would pass %1 bytes").arg(limit), true);
    return WriteOutcome::kDropped;
  }
  queue_.push_back(Chunk{std::string(data, static_cast<size_t>(length)), platform::monotonicMs()});
  queuedBytes_ += length;
  if (!flushing_ && !startFlusherLocked()) {
    dropLocked(TStr("no thread could be started to write its queued output"), true);
    return WriteOutcome::kDropped;
  }
  return WriteOutcome::kQueued;
}

bool WriterOutput::startFlusherLocked() {
  auto* self = new std::shared_ptr<WriterOutput>(shared_from_this());
  void* thread = platform::createThread(&WriterOutput::flushThread, self, nullptr);
  if (thread == nullptr) {
    delete self;
    return false;
  }
  // The flusher before it has ended or is ending (it cleared flushing_
  // under this lock); its handle is only let go.
  if (thread_ != nullptr) (void)platform::closeHandle(thread_);
  thread_ = thread;
  flushing_ = true;
  return true;
}

uint32_t WriterOutput::flushThread(void* argument) {
  std::unique_ptr<std::shared_ptr<WriterOutput>> self(
      static_cast<std::shared_ptr<WriterOutput>*>(argument));
  (*self)->flushLoop();
  return 0;
}

// Writes the queue as the pipe takes it: what goes now under the lock
// (never waiting), then a wait for room without it, until the queue is
// empty, the writer is dropped, or the oldest waiting byte is older than
// the write time-out.
void WriterOutput::flushLoop() {
  bool idlePass = false;  // the last pass wrote nothing although the pipe had room
  for (;;) {
    int32_t waitMs = kFlushSliceMs;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const int64_t before = queuedBytes_;
      if (!dropped_ && !flushLocked()) {
        dropLocked(TStr("its peer has gone (%1 bytes were waiting)").arg(before), true);
      }
      if (dropped_ || queue_.empty()) {
        if (!dropped_ && closeWhenEmpty_) writer_.close();
        flushing_ = false;
        return;
      }
      idlePass = idlePass && queuedBytes_ == before;
      const int32_t bound = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
      const auto age = static_cast<int64_t>(platform::monotonicMs() - queue_.front().queuedAt);
      if (bound > 0 && age >= bound) {
        dropLocked(TStr("its peer has taken no queued bytes for %1 ms (%2 bytes waiting)")
                       .arg(bound)
                       .arg(queuedBytes_),
                   true);
        flushing_ = false;
        return;
      }
      if (bound > 0 && bound - age < waitMs) waitMs = static_cast<int32_t>(bound - age);
    }
    // A device that reports room but takes nothing would make this loop
    // spin; such a pass is followed by a short sleep.
    if (idlePass) platform::sleepEx(2, false);
    idlePass = writer_.waitWritable(waitMs);
  }
}

// Writes from the front of the queue what the pipe takes now. False when
// the device failed.
bool WriterOutput::flushLocked() {
  while (!queue_.empty()) {
    Chunk& front = queue_.front();
    const size_t rest = front.bytes.size() - frontSent_;
    const int32_t n =
        writer_.writeSome(front.bytes.data() + frontSent_, static_cast<int32_t>(rest));
    if (n < 0) return false;
    queuedBytes_ -= n;
    if (static_cast<size_t>(n) < rest) {
      frontSent_ += static_cast<size_t>(n);
      return true;  // the pipe is full again
    }
    queue_.pop_front();
    frontSent_ = 0;
  }
  return true;
}

void WriterOutput::freeQueueLocked() {
  std::deque<Chunk>().swap(queue_);  // gives the memory back, not only the bytes
  frontSent_ = 0;
  queuedBytes_ = 0;
}

// Frees the queue and closes the device (a flusher waiting on it wakes);
// unless the writer has left its conduit already, its key is recorded for
// dropFailedWriters.
void WriterOutput::dropLocked(const TStr& reason, bool record) {
  dropped_ = true;
  freeQueueLocked();
  writer_.close();
  if (abandoned_) return;
  if (left_) {
    HLXBase::logError(
        TStr("Gave up the output of writer %1, which had left: %2").arg(key_).arg(reason));
    return;
  }
  HLXBase::logError(TStr("Dropped writer %1: %2; its connection is closed and its sessions end")
                        .arg(key_)
                        .arg(reason));
  if (record) shared_->record(DroppedWriter{key_, id_});
}

// True when bytes are still queued: the flusher goes on with them and, with
// closeAfter, closes the device once they have gone. Otherwise the output
// is done and the caller closes the device (never both: a device is closed
// by one thread).
bool WriterOutput::retire(bool closeAfter) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!flushing_ || dropped_ || queue_.empty()) return false;
  left_ = true;
  closeWhenEmpty_ = closeAfter;
  return true;
}

bool WriterOutput::flushing() {
  std::lock_guard<std::mutex> hold(mutex_);
  return flushing_;
}

// Waits up to boundMs for the flusher to end; then drops what is left
// without recording it (nobody is left to end its sessions) and gives the
// flusher a moment to see that.
void WriterOutput::finish(int32_t boundMs) {
  void* thread = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!flushing_) return;
    thread = thread_;
  }
  if (platform::waitForThread(thread, static_cast<uint32_t>(boundMs)) != platform::kWaitTimeout) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    abandoned_ = true;
    if (!dropped_) dropLocked(TStr(), false);
  }
  (void)platform::waitForThread(thread, 4 * kFlushSliceMs);
}

WriteOutcome writeToOutput(WriterOutput& output, const TStr& line) {
  return output.write(line.data(), line.length());
}

// ---------------------------------------------------------------- shared state

void OutputShared::record(const DroppedWriter& writer) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    dropped.push_back(writer);
    anyDropped.store(true, std::memory_order_release);
  }
  // The polling thread ends the writer's sessions; a poll that sleeps until
  // something arrives must not wait for its next timed pass to do so.
  platform::alertProcess();
}

std::vector<DroppedWriter> OutputShared::take() {
  std::vector<DroppedWriter> taken;
  if (!anyDropped.load(std::memory_order_acquire)) return taken;
  std::lock_guard<std::mutex> hold(mutex);
  taken.swap(dropped);
  anyDropped.store(false, std::memory_order_release);
  return taken;
}

// ---------------------------------------------------------------- the table

OutputTable::OutputTable() : shared_(std::make_shared<OutputShared>()) {}

OutputTable::~OutputTable() {
  const int32_t bound = shared_->writeTimeoutMs.load();
  const int32_t wait = (bound > 0 ? bound : 1000) + 2 * kFlushSliceMs;
  for (auto& entry : live_) entry.second->finish(wait);
  for (auto& output : retiring_) output->finish(wait);
}

std::shared_ptr<WriterOutput> OutputTable::outputFor(int32_t key,
                                                     const HLXPipeWriteEndpoint& writer) {
  auto found = live_.find(key);
  if (found != live_.end()) {
    if (found->second->writesTo(writer)) return found->second;
    // The key holds another device now: the old output finishes its queue
    // on its own (its device was let go without a close).
    if (found->second->retire(false)) retiring_.push_back(found->second);
    live_.erase(found);
  }
  auto made = std::make_shared<WriterOutput>(key, writer, shared_);
  live_.emplace(key, made);
  return made;
}

bool OutputTable::retire(int32_t key, const HLXPipeWriteEndpoint& writer) {
  pruneRetiring();
  auto found = live_.find(key);
  if (found == live_.end() || !found->second->writesTo(writer)) return false;
  std::shared_ptr<WriterOutput> output = std::move(found->second);
  live_.erase(found);
  if (!output->retire(true)) return false;
  retiring_.push_back(std::move(output));
  return true;
}

bool OutputTable::forget(const DroppedWriter& writer) {
  auto found = live_.find(writer.key);
  if (found == live_.end() || found->second->id() != writer.id) return false;
  live_.erase(found);
  return true;
}

void OutputTable::pruneRetiring() {
  std::erase_if(retiring_, [](const std::shared_ptr<WriterOutput>& o) { return !o->flushing(); });
}

}  // namespace hlxpipe::detail
