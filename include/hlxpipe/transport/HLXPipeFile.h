// Kept so that existing includes of this path go on working: the device headers live in hlxpipe/device/.
#pragma once
#include "hlxpipe/device/HLXPipeFile.h"
