// The heap policy of the POSIX backend: whether freed memory stays in the
// process (retainFreedMemory). Only glibc offers the settings; other C
// libraries keep their own policy.
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/posix/posix_internal.h"

namespace hlxpipe::platform {

namespace {

#if defined(__GLIBC__)
// glibc's fixed defaults for both thresholds (128 KiB). Setting either
// turns off glibc's own adjustment of them, so that after retaining the
// heap behaves the same way on every run.
constexpr int kDefaultThreshold = 128 * 1024;
// The largest block glibc takes from the heap rather than mapping it on
// its own (its ceiling for this setting on 64-bit systems is 32 MiB).
constexpr int kRetainedMmapThreshold = 32 * 1024 * 1024;
// The free top that the heap keeps while retaining: no bound of its own,
// since what it keeps was in use a moment before.
constexpr int kRetainedTrimThreshold = 1 << 30;
#endif

}  // namespace

void retainFreedMemory(bool retain) {
#if defined(__GLIBC__)
  // glibc's own adjustment raises the mmap threshold only to the size of
  // the last mapped block freed, so blocks of exactly that size (every
  // line of a conversation of equal packets) are mapped and faulted in
  // again each time; a fixed threshold above them ends that.
  (void)mallopt(M_MMAP_THRESHOLD, retain ? kRetainedMmapThreshold : kDefaultThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, retain ? kRetainedTrimThreshold : kDefaultThreshold);
  if (!retain) (void)malloc_trim(0);
#else
  (void)retain;
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace hlxpipe::platform
