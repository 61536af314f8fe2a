// Clang's thread-safety annotations under the library's own names. They
// expand to nothing on other compilers, so the code reads the same with
// every compiler and only a clang build with -Wthread-safety checks them.
// A field marked HLX_GUARDED_BY(lock) may be read or written only while that
// lock is held; the analysis proves it per function at compile time.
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
