// HLXPipeConduit send path: the three send forms, the choice of writer, the
// synchronous wait, and canWrite.
#include <memory>
#include <utility>
#include <vector>

#include "conduit/conduit_internal.h"
#include "conduit/guarded_call.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "platform/platform.h"

int32_t HLXPipeConduit::send(HLXPipePacket& packet, HLXPipePacket& reply, int32_t writerKey) {
  return send(&packet, &reply, writerKey);
}

int32_t HLXPipeConduit::send(HLXPipePacket& packet, int32_t writerKey) {
  return send(&packet, nullptr, writerKey);
}

// The conduit lock is held only to pick the writers' outputs: the writes
// run outside it, each serialised by its writer's own output, so a peer
// that does not read holds up neither this thread nor any other writer.
int32_t HLXPipeConduit::Private::writeLine(TStr& line, int32_t writerKey, bool urgent) {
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
    return outcome == WriteOutcome::kDropped ? hlxpipe::detail::kDroppedWriter : 1;
  }
  if (writerKey != 0) return hlxpipe::detail::kUnknownWriter;
  int32_t taken = 0;
  bool dropped = false;
  for (const std::shared_ptr<WriterOutput>& each : several) {
    const WriteOutcome outcome = hlxpipe::detail::writeToOutput(*each, std::as_const(line), urgent);
    if (outcome == WriteOutcome::kDropped) {
      dropped = true;
    } else {
      ++taken;
    }
  }
  return taken == 0 && dropped ? hlxpipe::detail::kDroppedWriter : taken;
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
  HLXPipeSession* session = retainSendingSession(packet);
  const bool synchronous = session != nullptr && !isAsynchronous(packet, session, true);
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
    if (session != nullptr) session->release();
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
  const int32_t taken = d_->writeLine(line, writerKey, urgent);
  if (PacketObserver observe = d_->observer.load(); observe != nullptr && taken > 0) {
    hlxpipe::detail::callLogged("The packet observer", [&] {
      observe(d_->observerContext.load(), false, *packet, writerKey);
    });
  }
  int32_t result = 0;
  if (taken == hlxpipe::detail::kDroppedWriter) {
    result = 1;  // the drop was logged once, when it happened
  } else if (taken < 0) {
    logError(TStr("Attempt to write to unknown writer %1").arg(writerKey));
    result = 1;
  } else if (taken == 0) {
    // No writer took it: nothing went out (and no reply can come).
    if (synchronous) {
      logError(TStr("Could not write %1: not waiting for a reply").arg(packet->facilityAndCode()));
    } else {
      hlxpipe::detail::logRefusal(TStr("Not sent %1: the conduit has no writer")
                                      .arg(packet->facilityAndCode()));
    }
    result = 1;
  } else if (synchronous && reply != nullptr) {
    result = session->waitForReply(sequence, reply, kReplyPassMs);
  }
  if (synchronous && taken <= 0) session->cancelWaitForReply(sequence);
  if (session != nullptr) session->release();
  return result;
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
