// The function types through which programs plug into conduits, sessions
// and facilities.
#pragma once

#include "hlxpipe/foundation/HLXLanguage.h"

#include <cstdint>
#include <functional>

class HLXPipeSession;
class HLXPipePacket;

// A facility function, run by HLXPipeFacility::dispatch for the code it is
// registered under. 0 makes dispatch send the response as the answer; any
// other value sends nothing (the library's own functions return
// HLXPipe::kFailed for failure and HLXPipe::kHandled when they answered themselves or no answer
// is due).
using HLXPipeFacilityFunction = int32_t (*)(HLXPipeSession* session, HLXPipePacket* request,
                                            HLXPipePacket* response);

// A facility function with state of its own: a lambda that captures its
// object, a bound member function, anything callable with the same three
// arguments. Same results as HLXPipeFacilityFunction.
using HLXPipeFacilityCallable =
    std::function<int32_t(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response)>;

// A session callback, offered every packet that a session would dispatch.
// HLXPipe::kContinue lets the packet go on to its facility; any other value
// stops it there and becomes the result of HLXPipeSession::process.
using HLXPipeSessionCallback = int32_t (*)(HLXPipeSession* session, HLXPipePacket* packet);

namespace HLXPipe {
// The result of the library's own facility functions when they fail or
// know no such code; an answer of a failure carries it as RSCD.
inline constexpr int32_t kFailed = 1;
// A facility function's result when it has sent its answer itself, or when
// no answer is due: dispatch then sends nothing (and logs nothing).
inline constexpr int32_t kHandled = 3;
// A session callback's result that lets the packet go on to its facility.
inline constexpr int32_t kContinue = 3;
}  // namespace HLXPipe

// The process-events callback, run once per waiting pass with its context.
using HLXPipeProcessEventsCallback = void (*)(void* context);
