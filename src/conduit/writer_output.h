// One writer's output: the blocks of lines its pipe has not taken yet, the
// flusher thread that hands them on, and the drop of a writer whose peer
// does not keep up.
//
// A line that someone waits for (a request or an answer) goes straight out
// on the calling thread when nothing is queued before it: no copy, no other
// thread. A one-way line is appended to the writer's last block instead and
// the flusher is woken; while it writes, further lines fill the next block,
// so a stream of small one-way packets costs one write per block, not one
// per line. Nothing waits for a timer: the flusher writes as soon as it
// runs, and a line someone waits for takes every queued line with it in one
// write. The flusher lingers a moment after its queue empties, so that a
// steady stream does not start a thread per burst.
//
// Flow control: a sender that may wait (a program's own send, not a write
// made inside a poll of its thread) finds room before it queues. Once the queue holds
// the flow bound (kFlowBytes, or the byte limit when that is smaller) it
// waits until the flusher has brought the queue down to half of it: the
// flusher wakes it as its writes make that room. Only a peer that takes
// nothing for the write time-out is dropped, and the waiting sender then
// learns of the drop. Writes made inside a poll never wait: they queue up
// to the byte limit and drop the writer past it, so that one stalled peer
// never holds up the thread that serves all the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "conduit/conduit_output.h"

namespace hlxpipe::detail {

// The lock of one output. A sender appending a line and the flusher taking
// its next block each hold it for a few instructions, but both do so all
// the time while a stream flows; a plain mutex would send one of them to
// sleep (and the other into a wake-up call) at every overlap. This one
// tries a while before it sleeps.
class OutputMutex {
 public:
  void lock() {
    for (int32_t i = 0; i < kTries; ++i) {
      if (mutex_.try_lock()) return;
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int32_t kTries = 200;
  std::mutex mutex_;
};

// Whether a flusher whose pipe is full pauses before it waits for room. A
// device that reports room but then takes nothing would make the flusher
// spin between its wait and its write; only that earns a pause: the wait
// said there was room, and the first write after it took nothing. A write
// that took bytes may well fill the pipe, and the next write then takes
// none with good reason: the flusher waits for the reader at once (on one
// CPU, a pause there would leave the processor idle at every block).
class RoomPause {
 public:
  // What the wait for room said (it returned with room, or timed out).
  void waited(bool saidRoom) { roomSaid_ = saidRoom; }
  // After each write: true when the flusher is to pause before it waits,
  // should this write have left the pipe full.
  bool wrote(bool tookNone) {
    const bool pause = roomSaid_ && tookNone;
    roomSaid_ = false;  // what the wait said held for this write only
    return pause;
  }

 private:
  bool roomSaid_ = false;
};

class WriterOutput : public std::enable_shared_from_this<WriterOutput> {
 public:
  WriterOutput(int32_t key, const HLXPipeWriteEndpoint& writer,
               std::shared_ptr<OutputShared> shared);
  ~WriterOutput();
  WriterOutput(const WriterOutput&) = delete;
  WriterOutput& operator=(const WriterOutput&) = delete;

  [[nodiscard]] uint64_t id() const { return id_; }
  [[nodiscard]] bool writesTo(const HLXPipeWriteEndpoint& writer) const {
    return writer_.device() == writer.device();
  }

  // urgent: somebody waits for this line; it goes out now when it can.
  // Outside a poll of the calling thread it waits for room in a full
  // queue (flow control); inside one it never waits.
  WriteOutcome write(const char* data, int32_t length, bool urgent);
  // The same for a line the caller gives up: what the pipe does not take at
  // once of a large line is queued in the line's own buffer, not copied.
  // The line is left empty when its buffer was taken.
  WriteOutcome write(TStr& line, bool urgent);
  // The writer leaves its conduit. True when the flusher goes on with the
  // bytes still queued and, with closeAfter, closes the device once they
  // (and the last write) have gone. Otherwise the output is done and the
  // caller closes the device (never both: a device is closed by one thread).
  bool retire(bool closeAfter);
  // A flusher thread runs (perhaps only lingering).
  [[nodiscard]] bool flushing();
  // Waits up to boundMs for the queue to go and the flusher to end; then
  // drops what is left without recording it.
  void finish(int32_t boundMs);

 private:
  // Where the output is in its life. Every change goes through moveLocked;
  // kDropped is final.
  enum class Life : uint8_t {
    // In its conduit's table: it takes lines, and an idle flusher lingers
    // a while for more.
    kOpen,
    // The conduit ends: what is queued still goes, but nobody waits for
    // more lines or gathers them.
    kFinishing,
    // The writer has left its conduit's table (or its key now holds another
    // device): the flusher writes what is queued and ends; the device is
    // closed by whoever holds it, not by this output.
    kLeft,
    // The writer has left, and the flusher closes its device once the queue
    // and the last write have gone.
    kLeftToClose,
    // Given up: the queue is freed and the device closed.
    kDropped,
  };
  // What the flusher thread does. A second axis, not a stage of Life: a
  // flusher may run in every life but kDropped, and the drop may come while
  // its write is in flight.
  enum class Flusher : uint8_t {
    kNone,       // no flusher thread runs (the last one, if any, is ending)
    kRunning,    // it runs, and sees every line queued (with mutex_)
    kLingering,  // its queue is empty: it waits on wake_ for more
    // It writes queue_.front() outside mutex_: nobody else writes, and
    // that block is neither appended to nor freed until the write returns.
    kWriting,
  };
  // Bytes still to write, from data on.
  struct Bytes {
    const char* data;
    int32_t length;
  };
  // What one write to the device came to.
  struct WriteStep {
    enum class Result : uint8_t {
      kAll,     // the device took every byte
      kPart,    // it took some, and is full now
      kNone,    // it was full already
      kFailed,  // it failed: the peer has gone
    };
    Result result;
    int32_t taken;  // bytes the device took
    [[nodiscard]] bool failed() const { return result == Result::kFailed; }
    [[nodiscard]] bool full() const { return result == Result::kPart || result == Result::kNone; }
  };
  struct Block {
    std::string bytes;
    uint64_t queuedAt;  // monotonic ms of its first line
  };
  using Hold = std::unique_lock<OutputMutex>;

  // The write path and the queue (HLXPipeWriterOutput.cpp).
  WriteOutcome writeLocked(const char* data, int32_t length, bool urgent, TStr* owner);
  bool admitLocked(Hold& hold, int32_t length, bool urgent);
  WriteOutcome handOnLocked(Hold& hold, bool urgent);
  bool appendLocked(Bytes bytes, TStr* owner);
  bool waitToQueue(Hold& hold, int32_t length);
  WriteStep writeStep(Bytes& bytes);
  [[nodiscard]] Bytes frontLocked() const;
  bool flushLocked();
  void consumedLocked(int32_t n);
  void freeQueueLocked();
  [[nodiscard]] int32_t flowBoundLocked() const;
  [[nodiscard]] int64_t idleMsLocked(uint64_t now) const;
  [[nodiscard]] bool peerGone();
  [[nodiscard]] bool lastWriteHeld();
  static TStr idleReason(int32_t timeoutMs, int64_t waiting);
  static TStr goneReason(int64_t waiting);

  // The lifecycle (HLXPipeWriterOutput.cpp).
  bool moveLocked(Life next);
  void dropLocked(const TStr& reason);
  [[nodiscard]] bool leftLocked() const {
    return life_ == Life::kLeft || life_ == Life::kLeftToClose;
  }

  // The flusher thread (HLXPipeWriterFlusher.cpp).
  bool startFlusherLocked();
  static uint32_t flushThread(void* argument);
  void flushLoop();
  void gather(Hold& hold);
  bool waitForWork(Hold& hold);
  void closeAfterLastWrite(Hold& hold);
  WriteStep writeFront(Hold& hold);
  bool waitForRoom(Hold& hold, bool pauseFirst);

  const int32_t key_;
  const uint64_t id_;
  HLXPipeWriteEndpoint writer_;  // holds the device while the output lives
  const std::shared_ptr<OutputShared> shared_;

  OutputMutex mutex_;              // serialises this writer's bytes
  std::condition_variable_any wake_;  // the lingering flusher waits here (with mutex_)
  std::condition_variable_any room_;  // senders waiting for room wait here (with mutex_)
  Life life_ = Life::kOpen;        // guarded by mutex_
  Flusher flusher_ = Flusher::kNone;  // guarded by mutex_
  // guarded by mutex_: a line was ever handed to the device. A fact of the
  // output's past, not a stage of its life (any life may have it): retire
  // leaves a device this output never wrote to its caller at once.
  bool wrote_ = false;
  int32_t roomWaiters_ = 0;        // guarded by mutex_; senders waiting on room_
  uint64_t lastTakenAt_ = 0;       // guarded by mutex_; monotonic ms of the last bytes taken
  std::deque<Block> queue_;        // guarded by mutex_; oldest first
  std::string spare_;              // guarded by mutex_; a written block's buffer, for reuse
  size_t frontSent_ = 0;           // guarded by mutex_; bytes of queue_.front() already written
  int64_t queuedBytes_ = 0;        // guarded by mutex_
  // Bytes ever appended: written under mutex_, watched without it by gather.
  std::atomic<uint64_t> appended_{0};
  void* thread_ = nullptr;         // guarded by mutex_; the last flusher started
};

}  // namespace hlxpipe::detail
