// The record that all server instances of one pipe name in this process
// share (its listening socket, the lock file that marks its owner, the
// counts of its instances), and the table of those records. Used by the
// instances (posix_named.cpp), the record itself (posix_named_record.cpp)
// and the wait for a free instance (posix_named_wait.cpp).
// Nothing outside src/platform/posix includes this header.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform::posix {

inline constexpr int32_t kMaxInstances = 255;
inline constexpr int32_t kAdoptRetryMs = 100;
inline constexpr int32_t kFullRecheckMs = 100;  // a wait for a free instance looks again this often

// One accepted client, with its pid as the kernel gave it at accept time.
struct Connection {
  Connection(int descriptor, uint32_t client) : fd(descriptor), peer(client) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { closeDescriptor(fd); }
  const int fd;
  const uint32_t peer;
};

// What acceptOne hands over.
struct Accepted {
  int fd = -1;
  uint32_t pid = 0;
};

// One pipe name served by this process.
class PipeRecord {
 public:
  PipeRecord(std::string name, std::string path)
      : name_(std::move(name)), path_(std::move(path)), lockPath_(path_ + ".lock") {}
  PipeRecord(const PipeRecord&) = delete;
  PipeRecord& operator=(const PipeRecord&) = delete;
  ~PipeRecord() { closeDescriptor(releaseFd_); }

  const std::string& path() const { return path_; }

  // Becomes the owner of the name unless a live process owns it. True when
  // this process listens; false with lastError otherwise (kErrorAlreadyExists
  // while another owner lives).
  bool adopt();

  // One accepted client of ours (fd -1 with errno when there is none:
  // EAGAIN for none waiting, or a refused peer). The client takes one of the
  // kMaxInstances places for clients (given back by clientGone); a client
  // that finds them all taken is refused at once, with a diagnostic line.
  Accepted acceptOne();
  void clientGone() { connected.fetch_sub(1); }
  // Another instance may be made: fewer than kMaxInstances have a client,
  // and fewer than kMaxInstances have none. Under gRecordsMutex.
  bool roomForInstance() const {
    const int32_t clients = connected.load();
    return clients < kMaxInstances && instances - clients < kMaxInstances;
  }

  // The listening socket, -1 while another process owns the name.
  int listener() {
    std::lock_guard<std::mutex> guard(mutex_);
    return listenFd_;
  }

  // Gives the name up; called when its last instance is gone.
  void shutdown();

  // At exit: removes the socket and lock files while the lock still holds
  // (the kernel drops it right after), so a process that ends without
  // closing its pipes leaves nothing behind. The descriptors stay open for
  // threads that still run.
  void removeFilesAtExit();

  // A copy of the listening socket for a wait that refuses clients while
  // every instance is taken (it stays valid when the name is given up
  // meanwhile); -1 when this process does not listen.
  int copyListener();
  // The descriptor that becomes readable when an instance is given back.
  int releaseDescriptor();
  // Called whenever an instance goes: wakes the waits for a free one.
  void instanceGiven();
  // Accepts every client waiting on listening and closes it at once, with
  // a diagnostic line: no instance can take it.
  void refuseWaiting(int listening);
  void refuse(int fd);  // closes an accepted client unread, with the line

  int32_t instances = 0;                   // guarded by gRecordsMutex
  std::atomic<int32_t> connected{0};        // instances with a client (places taken)
  std::atomic<int32_t> pendingConnects{0};  // connectNamedPipe calls waiting
  std::atomic<int32_t> idleInstances{0};    // instances without a client that a read may connect

 private:
  bool listenNow();

  const std::string name_;
  const std::string path_;
  const std::string lockPath_;
  std::mutex mutex_;
  int listenFd_ = -1;  // guarded by mutex_; never changes again once set
  int lockFd_ = -1;    // guarded by mutex_
  bool filesGone_ = false;  // guarded by mutex_; removed at exit: never unlink again
  pid_t ownerPid_ = 0;      // guarded by mutex_; a forked child must not remove them
  int releaseFd_ = -1;      // guarded by mutex_; an eventfd, made by the first wait
};

// The records of the names this process serves, by socket path.
extern std::mutex gRecordsMutex;
std::unordered_map<std::string, std::shared_ptr<PipeRecord>>& records();  // guarded by gRecordsMutex

// At exit: removes the files of every record (see PipeRecord::removeFilesAtExit).
void removeFilesAtExit();

inline bool acceptErrorIsTransient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

}  // namespace hlxpipe::platform::posix
