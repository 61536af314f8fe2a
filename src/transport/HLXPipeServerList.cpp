// HLXPipeNamedConduit::runningServers: which prefixes have a running server,
// read from the held server mutexes without touching any of them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"

namespace {

using Found = std::vector<std::pair<std::string, int32_t>>;

void collect(void* context, const char* name, uint32_t holderPid) {
  // The mutex name is "Global\Corvadel_VORK_<prefix>": what follows the
  // common part is the prefix, levels and all.
  const std::string whole = name;
  const std::string common(HLXPipeNamedConduit::mutexName(TStr("")).view());
  if (whole.size() <= common.size()) return;
  static_cast<Found*>(context)->emplace_back(whole.substr(common.size()),
                                              static_cast<int32_t>(holderPid));
}

}  // namespace

TList<TStr> HLXPipeNamedConduit::runningServers(TList<int32_t>* pids) {
  Found found;
  const TStr common = mutexName(TStr(""));
  hlxpipe::platform::listHeldMutexes(common.data(), &collect, &found);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  TList<TStr> prefixes;
  if (pids != nullptr) pids->clear();
  for (const auto& entry : found) {
    prefixes.append(TStr(entry.first));
    if (pids != nullptr) pids->append(entry.second);
  }
  return prefixes;
}
