// Threads of the POSIX backend. Every thread runs detached; its handle only
// observes whether the thread function has returned, so closing the handle
// of a running thread lets the thread go on, and no thread is ever killed.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {
namespace posix {
namespace {

// What a thread and its handle share; it lives as long as either of them.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable ended;  // waited on under mutex
  bool done = false;              // guarded by mutex
  uint32_t exitCode = 0;          // guarded by mutex
};

struct ThreadStart {
  ThreadMain main;
  void* argument;
  std::shared_ptr<ThreadState> state;
};

class ThreadObject : public Object {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}

  uint32_t waitEnd(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const bool done = state_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                             [this] { return state_->done; });
    return done ? kErrorSuccess : kWaitTimeout;
  }

 private:
  std::shared_ptr<ThreadState> state_;
};

void* threadBody(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  const uint32_t code = start->main(start->argument);
  std::shared_ptr<ThreadState> state = std::move(start->state);
  start.reset();
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->done = true;
    state->exitCode = code;
  }
  state->ended.notify_all();
  return nullptr;
}

std::atomic<uint32_t> gNextThreadId{1};

}  // namespace
}  // namespace posix

Handle createThread(ThreadMain main, void* argument, uint32_t* threadId) {
  if (main == nullptr) {
    posix::fail(kErrorGeneric);
    return nullptr;
  }
  auto state = std::make_shared<posix::ThreadState>();
  auto* object = new posix::ThreadObject(state);
  Handle h = posix::registerObject(object);
  if (h == nullptr) return nullptr;

  // The id is stored before the thread runs, so the thread may read it.
  if (threadId != nullptr) *threadId = posix::gNextThreadId.fetch_add(1);
  auto* start = new posix::ThreadStart{main, argument, state};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, &posix::threadBody, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete start;
    (void)closeHandle(h);
    posix::failErrno(err);
    return nullptr;
  }
  setLastError(kErrorSuccess);
  return h;
}

uint32_t waitForThread(Handle thread, uint32_t timeoutMs) {
  posix::Ref<posix::ThreadObject> ref(thread);
  posix::ThreadObject* t = ref.get();
  if (t == nullptr) return kErrorInvalidHandle;
  return t->waitEnd(timeoutMs);
}

// glibc and the other POSIX threads libraries keep a mutex's whole state in
// the object.
void releaseMutexState(std::mutex&) {}
void releaseMutexState(std::recursive_mutex&) {}

}  // namespace hlxpipe::platform
