// The run-time version of the library: the macros as they were when this
// library was compiled, whatever a program's headers say.
#include "hlxpipe/version.h"

const char* HLXPipeVersion() { return HLXPIPE_VERSION_STRING; }

int32_t HLXPipeVersionNumber() { return HLXPIPE_VERSION_NUMBER; }
