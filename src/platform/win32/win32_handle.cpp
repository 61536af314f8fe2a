// The Win32 side of handles: the object base, and the calls that work on
// any handle: readFile, writeFile, writeFileNow, waitForWritable,
// flushFileBuffers, closeHandle, and the questions about a pipe's peer.
// The table of handle values is the shared one of src/platform/common.
#include "platform/win32/win32_internal.h"

namespace hlxpipe::platform {

namespace win32 {

// Defaults for kinds that override nothing here: a mutex handle, for example, refuses reads and
// writes with access denied.
bool Object::read(void*, uint32_t, uint32_t*) { return fail(kErrorAccessDenied); }
bool Object::write(const void*, uint32_t, uint32_t*) { return fail(kErrorAccessDenied); }
// Succeeds, since an object without its own flush has nothing to push out.
bool Object::flush() { return true; }
bool Object::writeNow(const void*, uint32_t, uint32_t*) { return fail(kErrorAccessDenied); }
bool Object::waitWritable(uint32_t) { return fail(kErrorInvalidHandle); }
bool Object::peerProcessId(uint32_t*) { return fail(kErrorInvalidHandle); }
// A kind that cannot tell counts its peer as still there.
bool Object::peerClosed() { return false; }

void Object::markClosed() {
  // NamedInstance tests closed_ under mutex_ too, so a close never lands in the middle of such a
  // step.
  std::lock_guard<std::mutex> guard(mutex_);
  closed_ = true;
}

bool Object::isClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

Handle registerObject(Object* o) { return common::insertEntry(o); }

// Every entry of the table is an Object of this backend.
Object* acquire(Handle h) { return static_cast<Object*>(common::acquireEntry(h)); }

void release(Object* o) { common::releaseEntry(o); }

}  // namespace win32

bool closeHandle(Handle h) {
  // Removal comes first: later calls no longer find the handle, and a second close gets null here.
  auto* o = static_cast<win32::Object*>(common::removeEntry(h));
  if (o == nullptr) return win32::fail(kErrorInvalidHandle);
  // Must precede closing(): a waiter woken by the hook looks at closed_ and has to find it true.
  o->markClosed();
  o->closing();
  // Gives up the table's reference. The destructor runs here, or in the last call still using the
  // object.
  win32::release(o);
  // Set last, because the hook or a destructor may have changed the thread's last error.
  setLastError(kErrorSuccess);
  return true;
}

bool readFile(Handle h, void* buffer, uint32_t length, uint32_t* got) {
  if (got != nullptr) *got = 0;
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  if (o == nullptr) return false;
  // Objects write the count without a null check, as NamedInstance::read does, so they get a local
  // even when got is null.
  uint32_t n = 0;
  const bool ok = o->read(buffer, length, &n);
  if (got != nullptr) *got = n;
  return ok;
}

bool writeFile(Handle h, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  if (o == nullptr) return false;
  uint32_t n = 0;
  const bool ok = o->write(data, length, &n);
  if (written != nullptr) *written = n;
  return ok;
}

bool writeFileNow(Handle h, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  if (o == nullptr) return false;
  // A null buffer is accepted with length 0; a bad handle is reported before a bad buffer.
  if (data == nullptr && length > 0) return win32::fail(kErrorGeneric);
  uint32_t n = 0;
  const bool ok = o->writeNow(data, length, &n);
  if (written != nullptr) *written = n;
  return ok;
}

bool waitForWritable(Handle h, uint32_t timeoutMs) {
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  return o != nullptr && o->waitWritable(timeoutMs);
}

bool pipePeerProcessId(Handle h, uint32_t* pid) {
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  uint32_t peer = 0;
  // *pid stays untouched on failure.
  if (o == nullptr || !o->peerProcessId(&peer)) return false;
  if (pid != nullptr) *pid = peer;
  setLastError(kErrorSuccess);
  return true;
}

bool pipePeerClosed(Handle h) {
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  // A handle that is no longer open counts as a closed peer, so a loop polling for the peer's end
  // stops.
  return o == nullptr || o->peerClosed();
}

bool flushFileBuffers(Handle h) {
  // The reference lasts until return, so a concurrent close cannot destroy the object during the
  // flush.
  win32::Ref<> ref(h);
  win32::Object* o = ref.get();
  return o != nullptr && o->flush();
}

}  // namespace hlxpipe::platform
