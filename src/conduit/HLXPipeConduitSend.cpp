// HLXPipeConduit send path: the three send forms, the choice of writer, the
// synchronous wait, and canWrite.
#include <memory>
#include <utility>
#include <vector>

#include "conduit/conduit_internal.h"
#include "foundation/base/held.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "packet/guarded_call.h"
#include "platform/platform.h"

int32_t HLXPipeConduit::send(HLXPipePacket& packet, HLXPipePacket& reply, int32_t writerKey) {
  return send(&packet, &reply, writerKey);
}

int32_t HLXPipeConduit::send(HLXPipePacket& packet, int32_t writerKey) {
  return send(&packet, nullptr, writerKey);
}

namespace {

using hlxpipe::detail::LineResult;

// Logs why a line reached no writer. A dropped writer's drop was logged
// once, when it happened.
void logUnwritten(LineResult written, const HLXPipePacket& packet, int32_t writerKey,
                  bool synchronous) {
  switch (written) {
    case LineResult::kWritten:
    case LineResult::kWriterDropped:
      return;
    case LineResult::kUnknownWriter:
      HLXBase::logError(TStr("Attempt to write to unknown writer %1").arg(writerKey));
      return;
    case LineResult::kNoWriter:
      // No writer took it: nothing went out (and no reply can come).
      if (synchronous) {
        HLXBase::logError(
            TStr("Could not write %1: not waiting for a reply").arg(packet.facilityAndCode()));
      } else {
        hlxpipe::detail::logRefusal(
            TStr("Not sent %1: the conduit has no writer").arg(packet.facilityAndCode()));
      }
      return;
  }
}

}  // namespace

// The conduit lock is held only to pick the writers' outputs: the writes
// run outside it, each serialised by its writer's own output, so a peer
// that does not read holds up neither this thread nor any other writer.
LineResult HLXPipeConduit::Private::writeLine(TStr& line, int32_t writerKey, bool urgent) {
  using hlxpipe::detail::WriteOutcome;
  using hlxpipe::detail::WriterOutput;
  std::shared_ptr<WriterOutput> single;
  std::vector<std::shared_ptr<WriterOutput>> several;
  {
    hlxpipe::detail::ObjectLockGuard hold(lock);
    if (writerKey != 0 || writers.count() == 1) {
      HLXPipeWriteEndpoint* writer = nullptr;
      int32_t key = writerKey;
      if (writerKey != 0) {
        writer = writers.find(writerKey);
      } else {
        auto only = writers.begin();
        key = only->first;
        writer = &only->second;
      }
      if (writer != nullptr) single = output.outputFor(key, *writer);
    } else {
      several.reserve(static_cast<size_t>(writers.count()));
      for (auto& entry : writers) {
        several.push_back(output.outputFor(entry.first, entry.second));
      }
    }
  }
  if (single != nullptr) {
    // The one writer may keep the line's buffer (a large line is then
    // queued without a copy).
    const WriteOutcome outcome = hlxpipe::detail::writeToOutput(*single, line, urgent);
    return outcome == WriteOutcome::kDropped ? LineResult::kWriterDropped : LineResult::kWritten;
  }
  if (writerKey != 0) return LineResult::kUnknownWriter;
  bool taken = false;
  bool dropped = false;
  for (const std::shared_ptr<WriterOutput>& each : several) {
    const WriteOutcome outcome = hlxpipe::detail::writeToOutput(*each, std::as_const(line), urgent);
    if (outcome == WriteOutcome::kDropped) {
      dropped = true;
    } else {
      taken = true;
    }
  }
  if (taken) return LineResult::kWritten;
  return dropped ? LineResult::kWriterDropped : LineResult::kNoWriter;
}

int32_t HLXPipeConduit::send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey) {
  if (packet == nullptr) return 1;
  // A packet without facility and code (a refused address clears both)
  // names nothing that a peer could serve: it is not sent, and the sender
  // hears of it. An empty code alone asks the facility's index.
  if (packet->isNull() && packet->facility().isEmpty()) {
    hlxpipe::detail::logRefusal(TStr("Not sent: the packet has no address"));
    return 1;
  }
  // The sending session is held for the length of the call: another
  // thread may close it while this one waits.
  const auto session = d_->holdSendingSession(packet);
  const bool synchronous = session && !isAsynchronous(packet, session.get(), true);
  // Armed before writing, so that a fast reply is not missed. The request
  // carries a fresh sequence number, which its answer copies: a late answer
  // to an earlier request can never be taken for this one.
  const int32_t sequence = synchronous ? session->prepareToWaitForReply() : 0;
  if (synchronous) packet->setSequence(sequence);
  // The line says that the sender waits, also when the packet left that to
  // the session or the conduit: the receiver then answers even a failure.
  const HLXPipe::Synchronicity declared = packet->synchronicity();
  if (synchronous && declared == HLXPipe::Unspecified) {
    packet->setSynchronicity(HLXPipe::Synchronous);
  }
  TStr line = packet->marshal(true);
  packet->setSynchronicity(declared);
  if (line.isNull()) {
    // marshal refused the packet (its address or size): an empty line
    // would reach the peer as a request of its own.
    if (synchronous) session->cancelWaitForReply(sequence);
    return 1;
  }
  line += "\n";
  // Every process may take the foreground now: the partner that answers
  // may need to show a window.
  hlxpipe::platform::allowAnyForegroundWindow();
  // A request or an answer has someone waiting for it: it goes out now.
  // Other one-way packets may be gathered with the ones around them into
  // one write.
  const bool urgent = synchronous || packet->code() == "RESP";
  const LineResult written = d_->writeLine(line, writerKey, urgent);
  if (written != LineResult::kWritten) {
    logUnwritten(written, *packet, writerKey, synchronous);
    if (synchronous) session->cancelWaitForReply(sequence);
    return 1;
  }
  if (PacketObserver observe = d_->observer.load(); observe != nullptr) {
    hlxpipe::detail::callLogged("The packet observer", [&] {
      observe(d_->observerContext.load(), false, *packet, writerKey);
    });
  }
  if (synchronous && reply != nullptr) return session->waitForReply(sequence, reply, kReplyPassMs);
  return 0;
}

bool HLXPipeConduit::canWrite() {
  bool result = false;
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  for (auto& entry : d_->writers) {
    // Every writer gets its attempt, also once the result is known.
    if (entry.second.isOpen() || entry.second.open()) result = true;
  }
  return result;
}
