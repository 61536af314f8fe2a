// The take-over read of a pipe file (file_private.h): once the reader thread
// has delivered a first block, the thread that polls the device claims the
// handle (the reader parks), reads it without waiting, and sleeps until a
// watch on the handle ends its alertable sleeps. A handle found empty is
// "dry" and asked again only when the watch fires or after a short while;
// while it stays quiet, read() answers without taking the device's lock.
#include <thread>

#include "device/file_private.h"
#include "foundation/util/pass_clock.h"

namespace platform = hlxpipe::platform;
using namespace hlxpipe::detail::pipefile;

namespace {

// The thread that watched the handle has ended: the reader reads again.
// Runs under the platform's watch lock, so it touches only the link.
void watcherEnded(void* context) { static_cast<ReaderLink*>(context)->unclaim(); }

}  // namespace

void HLXPipeFile::Private::setDry(bool isDry, bool probe) {
  dry = isDry;
  quietAt.store(isDry && !probe ? platform::threadWatchArrivals() : kNotQuiet,
                std::memory_order_release);
}

// A wrong "true" could only delay a read by kDryMs, never lose bytes: the
// bytes stay in the handle.
bool HLXPipeFile::Private::stillQuiet() const {
  const uint64_t at = quietAt.load(std::memory_order_acquire);
  if (at == kNotQuiet || at != platform::threadWatchArrivals()) return false;
  if (quietWatcher.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
  // The pass's reading: a poll pass asks once per line, and a reading older
  // than the last read (taken in a longer pass) wraps round to a large
  // difference, which reads.
  return hlxpipe::detail::passMs() - lastDirectMs.load(std::memory_order_relaxed) < kDryMs;
}

// A thread that polls in a loop (and asks atEnd on every pass) so costs no
// clock reading per pass; only a pause in its reads lets the clock decide
// whether to look at the handle.
bool HLXPipeFile::Private::readSince() {
  const uint32_t now = link->touches.load(std::memory_order_relaxed);
  const bool moved = now != lookedAtTouches;
  lookedAtTouches = now;
  return moved;
}

void HLXPipeFile::Private::endDirect() {
  direct = false;
  mayTakeOver = false;
  quietAt = kNotQuiet;
  platform::endSleepWatch(watch);
  watch = nullptr;
  if (link) link->unclaim();
}

bool HLXPipeFile::Private::claim(void* h) {
  const std::thread::id self = std::this_thread::get_id();
  if (watch != nullptr && watcher == self && link->claimed.load()) return true;
  platform::endSleepWatch(watch);
  watch = platform::watchInSleeps(h, &watcherEnded, link.get());
  if (watch == nullptr) {
    endDirect();
    return false;
  }
  watcher = self;
  quietWatcher.store(self, std::memory_order_relaxed);
  setDry(false, false);  // what came before the watch does not make it fire
  link->claimed = true;
  return true;
}

int32_t HLXPipeFile::Private::readDirect(char* out, int32_t length) {
  return directRead(out, length, false);
}

int32_t HLXPipeFile::Private::probeDirect(char* out, int32_t length) {
  return directRead(out, length, true);
}

// Anything but data or "nothing yet" hands the handle back, so that the
// reader meets the end and reports it.
int32_t HLXPipeFile::Private::directRead(char* out, int32_t length, bool probe) {
  void* h = handle.load();
  if (!probe) link->touches.fetch_add(1, std::memory_order_relaxed);
  if (!platform::isUsable(h) || (probe ? !link->claimed.load() : !claim(h)) || !link->parked) {
    return 0;
  }
  const bool announced = !dry || platform::takeWatchFired(watch);
  const uint64_t now = hlxpipe::detail::passMs();
  if (!announced && now - lastDirectMs < kDryMs) {
    setDry(true, probe);  // as empty as found, with the arrivals of now
    return 0;
  }
  lastDirectMs = now;
  uint32_t got = 0;
  if (platform::readFileNow(h, out, static_cast<uint32_t>(length), &got) && got > 0) {
    // Less than asked for: the handle had no more at that moment.
    setDry(got < static_cast<uint32_t>(length), probe);
    return static_cast<int32_t>(got);
  }
  setDry(true, probe);
  if (platform::lastError() != platform::kWaitTimeout) endDirect();
  return 0;
}

// Only while the reader is parked and nobody has read for a while (a closed
// conduit is polled no more).
bool HLXPipeFile::Private::dueForProbe() {
  return mayTakeOver && link->parked && !readSince() &&
         platform::monotonicMs() - lastDirectMs >= kProbeQuietMs;
}
