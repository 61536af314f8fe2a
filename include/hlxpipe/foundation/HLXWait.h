// The process's alertable wait, for programs that poll conduits themselves.
//
// The library alerts the process whenever it leaves work for a later poll (a
// chunk of data arrived, a packet was queued in process, a reply was stored).
// A loop that polls and then sleeps with HLXSleep(ms, true) therefore drains
// its pipes at full speed and idles when nothing comes.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXExport.h"

// Sleeps for ms milliseconds (negative counts as 0). With alertable, the
// sleep ends early when the process is alerted; an alert that came since this
// thread's last alertable sleep ends it at once. Early wakeups are possible,
// so callers re-check their condition.
HLX_UTIL_API void HLXSleep(int32_t ms, bool alertable);

// Wakes every alertable sleep of the process.
HLX_UTIL_API void HLXAlertProcess();

// From this call on, a request to stop the program (SIGTERM, SIGINT) only
// marks itself and wakes the alertable sleeps, so a serving loop that checks
// HLXStopRequested() ends normally and its destructors tidy up (a server's
// pipe and lock files). True once installed.
HLX_UTIL_API bool HLXCatchStopRequests();
HLX_UTIL_API bool HLXStopRequested();
