// Threads of the Win32 backend. A thread's handle owns the system's thread
// handle only to wait on it: closing the handle of a running thread lets the
// thread go on, detached, and no thread is ever killed.
#include <process.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#if defined(__MINGW32__) && defined(__GLIBCXX__) && __has_include(<pthread.h>)
#include <pthread.h>
#endif

#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {
namespace win32 {
namespace {

struct ThreadStart {
  ThreadMain main;
  void* argument;
};

class ThreadObject : public Object {
 public:
  ~ThreadObject() override {
    if (thread_ != nullptr) ::CloseHandle(thread_);
  }
  void setThread(HANDLE thread) { thread_ = thread; }

  uint32_t waitEnd(uint32_t timeoutMs) {
    const DWORD w = ::WaitForSingleObject(thread_, timeoutMs);
    if (w == WAIT_OBJECT_0) return kErrorSuccess;
    return w == WAIT_TIMEOUT ? kWaitTimeout : mapWin32(::GetLastError());
  }

 private:
  HANDLE thread_ = nullptr;  // set once, before the handle is handed out
};

unsigned __stdcall threadBody(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  return start->main(start->argument);
}

std::atomic<uint32_t> gNextThreadId{1};

}  // namespace
}  // namespace win32

Handle createThread(ThreadMain main, void* argument, uint32_t* threadId) {
  if (main == nullptr) {
    win32::fail(kErrorGeneric);
    return nullptr;
  }
  auto* start = new win32::ThreadStart{main, argument};
  // _beginthreadex rather than CreateThread: the thread may use the C runtime.
  // Started suspended, so the id and the handle are in place before it runs.
  const uintptr_t raw =
      ::_beginthreadex(nullptr, 0, &win32::threadBody, start, CREATE_SUSPENDED, nullptr);
  if (raw == 0) {
    delete start;
    win32::fail(kErrorGeneric);
    return nullptr;
  }
  HANDLE thread = reinterpret_cast<HANDLE>(raw);
  auto* object = new win32::ThreadObject;
  Handle h = win32::registerObject(object);
  if (h == nullptr) {
    // No handle for it: the thread still runs what it was given, detached.
    ::ResumeThread(thread);
    ::CloseHandle(thread);
    return nullptr;
  }
  object->setThread(thread);  // the object owns it from here on
  if (threadId != nullptr) *threadId = win32::gNextThreadId.fetch_add(1);
  ::ResumeThread(thread);
  setLastError(kErrorSuccess);
  return h;
}

uint32_t waitForThread(Handle thread, uint32_t timeoutMs) {
  win32::Ref<win32::ThreadObject> ref(thread);
  win32::ThreadObject* t = ref.get();
  if (t == nullptr) return kErrorInvalidHandle;
  return t->waitEnd(timeoutMs);
}

namespace {

// The standard library's mutexes of mingw-w64's posix thread model are
// winpthreads mutexes: made with the static initialiser, given a state on
// the heap at their first lock, and never destroyed by their destructors.
template <class Mutex>
void destroyNative([[maybe_unused]] Mutex& mutex) {
#if defined(__WINPTHREADS_VERSION)
  if constexpr (std::is_same_v<typename Mutex::native_handle_type, pthread_mutex_t*>) {
    (void)pthread_mutex_destroy(mutex.native_handle());
  }
#endif
}

}  // namespace

void releaseMutexState(std::mutex& mutex) { destroyNative(mutex); }
void releaseMutexState(std::recursive_mutex& mutex) { destroyNative(mutex); }

}  // namespace hlxpipe::platform
