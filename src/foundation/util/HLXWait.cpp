// The public face of the platform's alertable sleep and of stop requests,
// part of the utility layer: it calls the platform layer below it.
#include "hlxpipe/foundation/HLXWait.h"

#include "platform/platform.h"

void HLXSleep(int32_t ms, bool alertable) {
  hlxpipe::platform::sleepEx(ms < 0 ? 0u : static_cast<uint32_t>(ms), alertable);
}

void HLXAlertProcess() { hlxpipe::platform::alertProcess(); }

bool HLXCatchStopRequests() { return hlxpipe::platform::catchStopRequests(); }
bool HLXStopRequested() { return hlxpipe::platform::stopRequested(); }
