// The outputs of one conduit's writers by key, and the record of the writers
// dropped for passing a bound, which the polling thread ends.
#include "conduit/writer_output.h"
#include "platform/platform.h"

namespace hlxpipe::detail {

WriteOutcome writeToOutput(WriterOutput& output, const TStr& line, bool urgent) {
  return output.write(line.data(), line.length(), urgent);
}

WriteOutcome writeToOutput(WriterOutput& output, TStr& line, bool urgent) {
  return output.write(line, urgent);
}

// ---------------------------------------------------------------- shared state

void OutputShared::record(const DroppedWriter& writer) {
  {
    std::lock_guard<std::mutex> hold(mutex);
    dropped.push_back(writer);
    anyDropped.store(true, std::memory_order_release);
  }
  // The polling thread ends the writer's sessions; a poll that sleeps until
  // something arrives must not wait for its next timed pass to do so.
  platform::alertProcess();
}

std::vector<DroppedWriter> OutputShared::take() {
  std::vector<DroppedWriter> taken;
  if (!anyDropped.load(std::memory_order_acquire)) return taken;
  std::lock_guard<std::mutex> hold(mutex);
  taken.swap(dropped);
  anyDropped.store(false, std::memory_order_release);
  return taken;
}

// ---------------------------------------------------------------- the table

OutputTable::OutputTable() : shared_(std::make_shared<OutputShared>()) {}

OutputTable::~OutputTable() {
  const int32_t bound = shared_->writeTimeoutMs.load();
  const int32_t wait = (bound > 0 ? bound : kUnboundedWriteSliceMs) + 100;
  for (auto& entry : live_) entry.second->finish(wait);
  for (auto& output : retiring_) output->finish(wait);
}

std::shared_ptr<WriterOutput> OutputTable::outputFor(int32_t key,
                                                     const HLXPipeWriteEndpoint& writer) {
  auto found = live_.find(key);
  if (found != live_.end()) {
    if (found->second->writesTo(writer)) return found->second;
    // The key holds another device now: the old output finishes its queue
    // on its own (its device was let go without a close).
    if (found->second->retire(false)) retiring_.push_back(found->second);
    live_.erase(found);
  }
  auto made = std::make_shared<WriterOutput>(key, writer, shared_);
  live_.emplace(key, made);
  return made;
}

bool OutputTable::retire(int32_t key, const HLXPipeWriteEndpoint& writer) {
  pruneRetiring();
  auto found = live_.find(key);
  if (found == live_.end() || !found->second->writesTo(writer)) return false;
  std::shared_ptr<WriterOutput> output = std::move(found->second);
  live_.erase(found);
  if (!output->retire(true)) return false;
  retiring_.push_back(std::move(output));
  return true;
}

bool OutputTable::forget(const DroppedWriter& writer) {
  auto found = live_.find(writer.key);
  if (found == live_.end() || found->second->id() != writer.id) return false;
  live_.erase(found);
  return true;
}

void OutputTable::pruneRetiring() {
  std::erase_if(retiring_, [](const std::shared_ptr<WriterOutput>& o) { return !o->flushing(); });
}

}  // namespace hlxpipe::detail
