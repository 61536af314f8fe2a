// Clang's thread-safety annotations under the library's own names. They
// expand to nothing on other compilers, so the code reads the same with
// every compiler and only a clang build with -Wthread-safety checks them.
// A field marked HLX_GUARDED_BY(lock) may be read or written only while that
// lock is held; the analysis proves it per function at compile time.
//
// What is annotated: the HLXBase locks, named for the analysis by an
// ObjectLock in each private record (conduit, in-process and named conduit,
// session, device, packet queue), and the fields they guard.
// What is not, and why:
// - Fields guarded by a std::mutex (a conduit's session table, the facility
//   registry, the listener gate, a writer's output, the platform layer's
//   tables): libstdc++ gives std::mutex no capability attribute, so clang
//   refuses it as the argument of HLX_GUARDED_BY; those fields keep their
//   "guarded by" comments. Wrapping every mutex in an annotated type would
//   replace the standard guards the code uses.
// - Functions whose callers hold a lock across a virtual or public call
//   (HLXPipeConduit::readerTable, a derived conduit locking its base): the
//   public headers carry no annotations, so such a function checks the lock
//   with ObjectLock::assertHeld in debug builds instead of HLX_REQUIRES.
// - Atomics written under a lock and read without it (a device's handle and
//   reader state): they are read lock-free by design, so they are not
//   marked as guarded.
// - Constructors and destructors: clang does not analyse them.
#pragma once

#if defined(__clang__)
#define HLX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HLX_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are locks the analysis tracks.
#define HLX_CAPABILITY(name) HLX_THREAD_ANNOTATION(capability(name))
// On a type: an object that holds a lock from its construction to its end.
#define HLX_SCOPED_CAPABILITY HLX_THREAD_ANNOTATION(scoped_lockable)
// On a field: only touched with the lock held.
#define HLX_GUARDED_BY(lock) HLX_THREAD_ANNOTATION(guarded_by(lock))
// On a function: takes, gives up, or needs the lock held by its caller.
#define HLX_ACQUIRE(...) HLX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HLX_RELEASE(...) HLX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HLX_REQUIRES(...) HLX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: returns only when the lock is held by the calling thread
// (it checks that in debug builds); the analysis takes it as held after.
#define HLX_ASSERT_CAPABILITY(lock) HLX_THREAD_ANNOTATION(assert_capability(lock))
// On a function whose locking the analysis cannot follow; say why beside it.
#define HLX_NO_THREAD_SAFETY_ANALYSIS HLX_THREAD_ANNOTATION(no_thread_safety_analysis)
