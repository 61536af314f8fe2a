// The process-wide facility registry: facility names to facilities, shared
// by every conduit of the process and guarded against use from several
// threads at once.
#include <mutex>

#include "session/facility_registry.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/foundation/TMap.h"
#include "hlxpipe/session/HLXPipeFacility.h"

namespace {

using Registry = TMap<TStr, HLXPipeFacility*>;

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

// Made by the first registration, deleted by a conduit's destructor that
// finds it empty. Plain pointers: the registry owns no facility.
Registry* spFacilities = nullptr;                  // guarded by registryMutex()
TList<HLXPipeFacility*>* spSystemFacilities = nullptr;  // live system facilities, same lock

HLXPipeFacility* lookup(const TStr& name) {
  if (spFacilities == nullptr) return nullptr;
  HLXPipeFacility** found = spFacilities->find(name);
  return found ? *found : nullptr;
}

void insert(const TStr& name, HLXPipeFacility* facility) {
  if (spFacilities == nullptr) spFacilities = new Registry(17);
  spFacilities->insert(name, facility);
}

}  // namespace

TStr HLXPipeConduit::registerFacility(HLXPipeFacility* facility, const TStr& name) {
  if (facility == nullptr) return TStr::null;
  // The name is read before the lock: facility() is the facility's own code.
  const TStr used = name.isEmpty() ? facility->facility() : name;
  std::lock_guard<std::mutex> guard(registryMutex());
  insert(used, facility);
  return used;
}

void HLXPipeConduit::unregisterFacility(const TStr& name) {
  std::lock_guard<std::mutex> guard(registryMutex());
  if (spFacilities != nullptr) spFacilities->remove(name);
}

HLXPipeFacility* HLXPipeConduit::findFacility(const TStr& name) {
  std::lock_guard<std::mutex> guard(registryMutex());
  return lookup(name);
}

TList<TStr> HLXPipeConduit::listFacilities() {
  TList<TStr> names;
  std::lock_guard<std::mutex> guard(registryMutex());
  if (spFacilities == nullptr) return names;
  for (const auto& entry : *spFacilities) {
    if (!entry.second->isHidden()) names.append(entry.first);
  }
  return names;
}

namespace hlxpipe::detail {

Held<HLXPipeFacility> retainFacility(const TStr& name) {
  std::lock_guard<std::mutex> guard(registryMutex());
  return Held<HLXPipeFacility>::retain(lookup(name));
}

void registerSystemFacility(HLXPipeFacility* facility) {
  const TStr name = facility->facility();
  std::lock_guard<std::mutex> guard(registryMutex());
  if (spSystemFacilities == nullptr) spSystemFacilities = new TList<HLXPipeFacility*>();
  spSystemFacilities->append(facility);
  insert(name, facility);
}

void unregisterSystemFacility(HLXPipeFacility* facility) {
  const TStr name = facility->facility();
  std::lock_guard<std::mutex> guard(registryMutex());
  if (spSystemFacilities != nullptr) {
    spSystemFacilities->removeOne(facility);
    if (spSystemFacilities->isEmpty()) {
      delete spSystemFacilities;
      spSystemFacilities = nullptr;
    }
  }
  if (lookup(name) != facility) return;  // the entry belongs to another conduit
  spFacilities->remove(name);
  if (spSystemFacilities == nullptr) return;
  // Hand the name to the most recent live system facility of that name.
  for (int32_t i = spSystemFacilities->count() - 1; i >= 0; --i) {
    HLXPipeFacility* other = spSystemFacilities->at(i);
    if (other->facility() == name) {
      spFacilities->insert(name, other);
      return;
    }
  }
}

void dropRegistryIfEmpty() {
  std::lock_guard<std::mutex> guard(registryMutex());
  if (spFacilities != nullptr && spFacilities->isEmpty()) {
    delete spFacilities;
    spFacilities = nullptr;
  }
}

}  // namespace hlxpipe::detail
