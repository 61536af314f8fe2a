// HLXBase: the root of every reference-counted object, with its per-object
// lock and the process's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "hlxpipe/foundation/HLXExport.h"
#include "hlxpipe/foundation/TStr.h"

// What the log lets through. Errors are on by default and debug lines off.
enum class HLXLogLevel : int32_t { Off = 0, Error = 1, Debug = 2 };

// Receives every line the log lets through. code is 0 for lines logged
// without one. A sink may be called from any thread, one call at a time.
using HLXLogSink = void (*)(void* context, HLXLogLevel level, int32_t code, const TStr& text);

// The codes that the library's own coded error lines carry: a sink gets them
// as code, the default sink writes them in hex ("error 0xF0000006: ...").
namespace HLXErrorCode {
// A session had a packet to dispatch and neither the facility it names nor a
// system facility is registered; the process then ends with status 1.
inline constexpr int32_t NoSystemFacility = static_cast<int32_t>(0xF0000006u);
// No session could be found or made for a received packet; it is dropped.
inline constexpr int32_t NoSession = static_cast<int32_t>(0xF0000007u);
}  // namespace HLXErrorCode

class HLX_BASE_API HLXBase {
 public:
  HLXBase();
  // A copy is a new object: it holds one reference and a lock of its own.
  HLXBase(const HLXBase& other);
  HLXBase& operator=(const HLXBase& other);
  virtual ~HLXBase();

  // Reference count, safe across threads. A new object holds one reference;
  // release() deletes the object when the count reaches zero and returns the
  // new count.
  void retain();
  int32_t release();
  int32_t refCount() const;

  // The per-object lock. It is recursive: the thread that holds it may take
  // it again (a nested poll under an outer one). lock() blocks until held
  // and returns 0.
  virtual int32_t lock(int32_t timeout = 0);
  virtual void unlock();

  // A copy of text that is safe to show in a log line or on a terminal.
  // Bytes below 0x20 and 0x7F, every byte that is not part of a well-formed
  // UTF-8 sequence, and the UTF-8 encodings of the C1 controls U+0080..U+009F
  // (both of their bytes) are written as \xNN with upper-case hex digits;
  // every other byte and well-formed UTF-8 sequence passes unchanged. The
  // backslash itself is not escaped. A null text gives an empty one; a
  // result that would pass TStr::kMaxLength ends with the last whole piece
  // that fits.
  static TStr printable(const TStr& text);

  static void logDebug(const TStr& text);
  static void logError(const TStr& text);
  static void logError(int32_t code, const TStr& text);

  // Log configuration. The default sink writes one line per call to
  // standard error, "hlxpipe[<pid>] error 0xF0000006: <text>" (the code only
  // when not 0, "debug" for debug lines, the text as printable() shows it);
  // a null sink restores it. A line logged from inside a sink is dropped.
  static void setLogSink(HLXLogSink sink, void* context);
  static void setLogLevel(HLXLogLevel level);
  static HLXLogLevel logLevel();
  static bool isDebugEnabled() { return sDebugEnabled.load(std::memory_order_relaxed); }

 private:
  static std::atomic<bool> sDebugEnabled;
  std::atomic<int32_t> refCount_{1};
  std::recursive_mutex lock_;
};

// Logs a debug line without building its text when debug output is off:
// HLX_LOG_DEBUG(TStr("Packet Marshalled:%1").arg(line));
#define HLX_LOG_DEBUG(text)                                    \
  do {                                                         \
    if (::HLXBase::isDebugEnabled()) ::HLXBase::logDebug(text); \
  } while (0)
