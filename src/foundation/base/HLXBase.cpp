// HLXBase: reference counting, the per-object lock and the process's log.
#include "hlxpipe/foundation/HLXBase.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

std::atomic<bool> HLXBase::sDebugEnabled{false};

namespace {

// The log's configuration. It is made on first use and never destroyed, so
// lines logged from other libraries' static initialisers and destructors find
// it ready (not every thread library can constant-initialise a std::mutex).
struct LogState {
  std::mutex mutex;  // serialises sink calls and guards sink/context
  HLXLogSink sink = nullptr;
  void* context = nullptr;
  std::atomic<int32_t> level{static_cast<int32_t>(HLXLogLevel::Error)};
  // The default sink's last line and how often it came again unwritten
  // (guarded by mutex): a fault that repeats the same line hundreds of
  // times a second shows as that line once and then a count.
  std::string lastLine;
  int32_t repeats = 0;
  std::chrono::steady_clock::time_point firstRepeat;
  bool summaryAtExit = false;
};
LogState& logState() {
  static LogState* const state = new LogState;
  return *state;
}

const char* levelName(HLXLogLevel level) { return level == HLXLogLevel::Debug ? "debug" : "error"; }

// The default sink: one line on standard error. The text is written as
// printable() shows it, so that a text from a peer can neither forge log
// lines nor drive the terminal.
constexpr auto kRepeatSummaryEvery = std::chrono::seconds(10);

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Under the log mutex: says how often the last line came again, if it did.
void writeRepeats(LogState& state) {
  if (state.repeats == 0) return;
  std::string line = state.lastLine;
  line.pop_back();  // its "\n"
  line += " (repeated " + std::to_string(state.repeats) + " more times)\n";
  state.repeats = 0;
  writeLine(line);
}

void writeRepeatsAtExit() {
  LogState& state = logState();
  std::lock_guard<std::mutex> hold(state.mutex);
  writeRepeats(state);
}

// Called with the log mutex held. A line like the one before is counted,
// not written; the count follows with the next other line, every
// kRepeatSummaryEvery while the repeats go on, and at exit.
void writeOrCount(const std::string& line) {
  LogState& state = logState();
  const auto now = std::chrono::steady_clock::now();
  if (line == state.lastLine) {
    if (state.repeats++ == 0) state.firstRepeat = now;
    if (!state.summaryAtExit) state.summaryAtExit = std::atexit(&writeRepeatsAtExit) == 0;
    if (now - state.firstRepeat >= kRepeatSummaryEvery) writeRepeats(state);
    return;
  }
  writeRepeats(state);
  state.lastLine = line;
  writeLine(line);
}

void stderrSink(void*, HLXLogLevel level, int32_t code, const TStr& text) {
  std::string line = "hlxpipe[" + std::to_string(hlxpipe::platform::currentProcessId()) + "] " +
                     levelName(level);
  if (code != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " 0x%08X", static_cast<uint32_t>(code));
    line += hex;
  }
  line += ": ";
  line += HLXBase::printable(text).view();
  line.push_back('\n');
  writeOrCount(line);
}

// Set while this thread runs a sink: a sink that logs again would deadlock
// on the log mutex, so such nested lines are dropped.
thread_local bool tInSink = false;

void emit(HLXLogLevel level, int32_t code, const TStr& text) {
  LogState& state = logState();
  if (state.level.load(std::memory_order_relaxed) < static_cast<int32_t>(level)) return;
  if (tInSink) return;
  std::lock_guard<std::mutex> hold(state.mutex);
  HLXLogSink sink = state.sink != nullptr ? state.sink : &stderrSink;
  tInSink = true;
  sink(state.context, level, code, text);
  tInSink = false;
}

// Backend diagnostics reach the error log from the moment the library loads.
void diagnosticToLog(const char* text) { HLXBase::logError(TStr(text)); }

struct DiagnosticHookInstaller {
  DiagnosticHookInstaller() { hlxpipe::platform::setDiagnosticHook(&diagnosticToLog); }
  ~DiagnosticHookInstaller() { hlxpipe::platform::setDiagnosticHook(nullptr); }
  DiagnosticHookInstaller(const DiagnosticHookInstaller&) = delete;
  DiagnosticHookInstaller& operator=(const DiagnosticHookInstaller&) = delete;
};
const DiagnosticHookInstaller gDiagnosticHookInstaller;

}  // namespace

HLXBase::HLXBase() = default;

HLXBase::HLXBase(const HLXBase& /*other*/) {}

HLXBase& HLXBase::operator=(const HLXBase& /*other*/) { return *this; }

// The lock's state outside the object goes with it (see releaseMutexState).
HLXBase::~HLXBase() { hlxpipe::platform::releaseMutexState(lock_); }

void HLXBase::retain() { refCount_.fetch_add(1, std::memory_order_relaxed); }

// The count itself: every holder's release ends here.
int32_t HLXBase::release() {
  const int32_t remaining = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) delete this;
  return remaining;
}

int32_t HLXBase::refCount() const { return refCount_.load(std::memory_order_acquire); }

int32_t HLXBase::lock(int32_t /*timeout*/) {
  lock_.lock();
  return 0;
}

void HLXBase::unlock() { lock_.unlock(); }

void HLXBase::logDebug(const TStr& text) { emit(HLXLogLevel::Debug, 0, text); }

void HLXBase::logError(const TStr& text) { emit(HLXLogLevel::Error, 0, text); }

void HLXBase::logError(int32_t code, const TStr& text) { emit(HLXLogLevel::Error, code, text); }

void HLXBase::setLogSink(HLXLogSink sink, void* context) {
  LogState& state = logState();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.sink = sink;
  state.context = sink != nullptr ? context : nullptr;
}

void HLXBase::setLogLevel(HLXLogLevel level) {
  logState().level.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  sDebugEnabled.store(level >= HLXLogLevel::Debug, std::memory_order_relaxed);
}

HLXLogLevel HLXBase::logLevel() { return static_cast<HLXLogLevel>(logState().level.load(std::memory_order_relaxed)); }
