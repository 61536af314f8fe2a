// The process-wide facility registry as the library's own code reaches it:
// conduits enter and remove their system facilities, sessions look up the
// facility a packet names. Programs use the public HLXPipeConduit calls
// (registerFacility, findFacility, listFacilities) instead.
#pragma once

#include "foundation/base/held.h"
#include "hlxpipe/foundation/TStr.h"

class HLXPipeFacility;

namespace hlxpipe::detail {

// The facility registered under name, held for the caller (empty when there
// is none). The reference keeps the facility alive through a dispatch even
// when another thread unregisters it meanwhile.
Held<HLXPipeFacility> retainFacility(const TStr& name);

// A conduit's system facility enters the registry under its own name. When
// it goes, its entry is erased only if it still holds this facility, and
// another live system facility of the same name takes the entry over, so a
// process with several conduits keeps a system facility while any of them
// lives.
void registerSystemFacility(HLXPipeFacility* facility);
void unregisterSystemFacility(HLXPipeFacility* facility);

// Deletes the registry when it is empty (a conduit's destructor).
void dropRegistryIfEmpty();

}  // namespace hlxpipe::detail
