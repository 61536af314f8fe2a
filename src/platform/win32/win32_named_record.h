// The record that all server instances of one pipe name in this process
// share (the counts of its instances, the events their waits use, the live
// members), the table of those records, and the instance itself. Used by
// the instances (win32_named.cpp, win32_named_listen.cpp) and the record
// (win32_named_record.cpp).
// Nothing outside src/platform/win32 includes this header.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32_named_internal.h"

namespace hlxpipe::platform::win32 {

inline constexpr DWORD kBufferSize = 4 * 1024 * 1024;
inline constexpr uint32_t kReadAhead = 1024 * 1024;  // the most one read of a streaming client takes
inline constexpr DWORD kAdoptRetryMs = 100;  // a connect that waits for the name looks again this often
inline constexpr DWORD kInstanceRecheckMs = 100;
// A wait for a client looks at the siblings again this often even when the
// shared event says nothing (a wait that the system cancelled sets nothing).
inline constexpr DWORD kArrivalRecheckMs = 100;

class NamedInstance;


// One pipe name served by this process.
class PipeRecord {
 public:
  PipeRecord(std::wstring wide, std::string name)
      : wide_(std::move(wide)), name_(std::move(name)),
        released_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        arrived_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  PipeRecord(const PipeRecord&) = delete;
  PipeRecord& operator=(const PipeRecord&) = delete;
  ~PipeRecord() {
    if (released_ != nullptr) ::CloseHandle(released_);
    if (arrived_ != nullptr) ::CloseHandle(arrived_);
  }

  const std::wstring& wide() const { return wide_; }
  const std::string& name() const { return name_; }

  // A new OS instance, or null with lastError: kErrorAlreadyExists while
  // another process serves the name.
  HANDLE makeInstance();
  void instanceClosed() {
    std::lock_guard<std::mutex> guard(mutex_);
    --osInstances_;
  }
  // Wakes a wait for a free instance.
  void instanceGiven() {
    if (released_ != nullptr) ::SetEvent(released_);
  }
  HANDLE releasedEvent() const { return released_; }

  // The manual-reset event of every instance's wait for a client. Starting
  // a wait resets it, so whoever starts one sets it again (announce): the
  // waits look again and miss no client that came meanwhile. A wait resets
  // it before it looks (lookAgain is for after a look that took a client).
  HANDLE arrivedEvent() const { return arrived_; }
  void announce() {
    if (arrived_ != nullptr) ::SetEvent(arrived_);
  }
  void beforeLooking() {
    if (arrived_ != nullptr) ::ResetEvent(arrived_);
  }

  // A client takes one of the kMaxPipeInstances places (clientGone gives
  // it back); false when all are taken: the caller refuses the client.
  bool takePlace() {
    if (connected.fetch_add(1) < kMaxPipeInstances) return true;
    connected.fetch_sub(1);
    diagnostic("hlxpipe: refused a client of pipe " + name_ + ": all " +
               std::to_string(kMaxPipeInstances) + " instances are in use");
    return false;
  }
  void clientGone() { connected.fetch_sub(1); }
  // Another instance may be made: fewer than kMaxPipeInstances have a
  // client, and fewer than kMaxPipeInstances have none. Under gRecordsMutex.
  bool roomForInstance() const {
    const int32_t clients = connected.load();
    return clients < kMaxPipeInstances && instances - clients < kMaxPipeInstances;
  }

  int32_t instances = 0;  // guarded by gRecordsMutex
  std::atomic<int32_t> connected{0};  // instances with a client (places taken)
  // The live instances of the name in this process, so that one of them
  // can take a client that came to another (Win32 hands a client to any
  // listening instance). Guarded by gRecordsMutex.
  std::vector<NamedInstance*> members;

 private:
  const std::wstring wide_;
  const std::string name_;
  const HANDLE released_;  // auto-reset
  const HANDLE arrived_;   // manual-reset, shared by the waits for a client
  std::mutex mutex_;
  int32_t osInstances_ = 0;  // guarded by mutex_
};

// The records of the names this process serves, by wide name.
extern std::mutex gRecordsMutex;
std::unordered_map<std::wstring, std::shared_ptr<PipeRecord>>& records();  // guarded by gRecordsMutex

class NamedInstance : public ClosableObject, public NamedObject {
 public:
  explicit NamedInstance(std::shared_ptr<PipeRecord> record);
  ~NamedInstance() override;
  HANDLE osHandle() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return pipe_;
  }

  bool read(void* buffer, uint32_t length, uint32_t* got) override;
  bool peerProcessId(uint32_t* pid) override;
  bool connect();
  bool disconnect();
  // Takes an OS instance now if it can; false with lastError otherwise
  // (kErrorAlreadyExists while another process serves the name).
  bool start() {
    std::lock_guard<std::mutex> guard(mutex_);
    return adopt();
  }

 private:
  bool adopt();                  // under mutex_: takes an OS instance when it has none
  enum class State { kListening, kConnected, kDisconnected };
  enum class Listen { kPending, kClient, kFailed };
  Listen listen();               // under mutex_: starts (or looks at) the wait for a client
  Listen collect();              // under mutex_: a finished wait's outcome
  bool acceptClient();           // under mutex_: checks the client; false drops it
  HANDLE connectedPipe(bool* ok);
  // One read of the OS pipe into buffer (*n > 0), waited with the close.
  bool readPipe(HANDLE pipe, void* buffer, uint32_t length, DWORD* n);
  // Under readMutex_: serves a read from bytes read ahead of this client.
  bool takeAhead(void* buffer, uint32_t length, uint32_t* got);
  // Without mutex_ held: when this instance has no client but another
  // instance of the name has one that nobody waits for, the two swap their
  // OS pipes, so this one has the client. True when this instance has a
  // client now.
  bool claimWaitingClient();
  void swapPipes(NamedInstance& other);  // under both mutexes

  std::shared_ptr<PipeRecord> record_;
  HANDLE pipe_ = nullptr;              // guarded by mutex_; closed by the destructor
  State state_ = State::kListening;    // guarded by mutex_
  // Owned apart from the instance, so that a pending wait for a client
  // can move to another instance together with its pipe; its event is the
  // name's shared one.
  std::unique_ptr<Overlapped> connectOv_ =
      std::make_unique<Overlapped>(record_->arrivedEvent());  // guarded by mutex_
  bool connectPending_ = false;        // guarded by mutex_
  bool waiting_ = false;               // guarded by mutex_: connect waits for a client
  DWORD connectError_ = 0;             // guarded by mutex_: why listen failed
  DWORD peer_ = 0;                     // guarded by mutex_
  // Reads ahead: while the client streams (a read filled the caller's
  // buffer), one OS read takes up to kReadAhead bytes and later reads are
  // served from them, so a long line costs a few system calls rather than
  // one per caller's block. Bytes of a client that was dropped are never
  // served to the next one (clientEpoch_ moves on each disconnect).
  std::mutex readMutex_;                        // one read at a time
  std::unique_ptr<unsigned char[]> ahead_;      // guarded by readMutex_
  uint32_t aheadAt_ = 0;                        // guarded by readMutex_
  uint32_t aheadEnd_ = 0;                       // guarded by readMutex_
  uint64_t aheadEpoch_ = 0;                     // guarded by readMutex_
  bool streaming_ = false;                      // guarded by readMutex_
  std::atomic<uint64_t> clientEpoch_{0};
};

}  // namespace hlxpipe::platform::win32
