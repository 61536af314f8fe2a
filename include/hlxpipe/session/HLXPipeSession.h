// HLXPipeSession: one conversation between this process and one partner over
// a conduit: its pair of ids, its writer binding, the dispatch of incoming
// packets, sending, the wait for a synchronous reply, and its close.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/packet/HLXPipeTypes.h"
#include "hlxpipe/session/HLXPipeCallbacks.h"

class HLXPipeConduit;
class HLXPipeFacilityInvocationContext;

// Reference counted: made with new (the conduit's table keeps the reference
// of construction), ended with release(). The session lock guards the
// waiting requests and their replies, the state and the giving up of the
// conduit; it is never held while the session calls out. Ids, partner pid,
// writer index, callback and context are set while a conversation is set up
// and read afterwards, without the lock. Sessions are not copied.
class HLXPIPE_API HLXPipeSession : public HLXPipeBase {
 public:
  // Takes a reference to conduit, which must not be null. State Initialized.
  HLXPipeSession(HLXPipeConduit* conduit, int32_t id, int32_t partnerId,
                 HLXPipe::Synchronicity synchronicity);
  HLXPipeSession(const HLXPipeSession&) = delete;
  HLXPipeSession& operator=(const HLXPipeSession&) = delete;
  // Runs close(true) (a session still open tells its partner), then frees
  // its state.
  ~HLXPipeSession() override;

  [[nodiscard]] int32_t id() const;
  [[nodiscard]] int32_t partnerId() const;
  [[nodiscard]] int32_t partnerPID() const;
  [[nodiscard]] int32_t writerIndex() const;
  void setPartnerId(int32_t id);
  void setPartnerPID(int32_t pid);
  // The process that sent the packet which made this session, as the
  // system verified it (not as the packet claims); 0 when the session was
  // made here or the transport cannot tell. Such a session takes packets
  // only from that process, binds only to a writer of that process, and,
  // while unbound, answers only that process.
  [[nodiscard]] int32_t originPID() const;
  void setOriginPID(int32_t pid);
  // The conduit; null once the session is closed.
  [[nodiscard]] HLXPipeConduit* conduit() const;
  [[nodiscard]] HLXPipe::Synchronicity synchronicity() const;
  [[nodiscard]] HLXPipe::State state() const;  // StateNone always
  // The lifecycle value: Initialized, Terminating or Terminated.
  [[nodiscard]] int32_t status();

  [[nodiscard]] HLXPipeSessionCallback callback() const;
  void setCallback(HLXPipeSessionCallback function);
  // A pointer kept for the session's users; no reference is taken.
  [[nodiscard]] HLXPipeFacilityInvocationContext* context() const;
  void setContext(HLXPipeFacilityInvocationContext* context);

  // Binds the session to the conduit writer of key index (opening it with
  // setupWriter). False, with an error line, when it is bound already.
  bool connectClient(int32_t index);
  // Takes the session out of its conduit. A session bound to a writer
  // (index not 0), and the default or system session, also give up the
  // writer of key index and, on a client, the reader keyed by this
  // process's id; an unbound session leaves the shared ends to the others.
  void disconnectClient(int32_t index);

  // Handles one incoming packet: stores it as the awaited reply when the
  // session waits, else offers it to the callback and dispatches it to its
  // facility (or the system facility). When neither that facility nor any
  // system facility is registered, the process cannot serve the protocol:
  // it logs HLXErrorCode::NoSystemFacility and ends with exit status 1 (on
  // purpose a failure status, so that whoever started it sees the fault).
  // A callback or facility function that throws does not end the process:
  // the request fails with the exception's text.
  int32_t process(HLXPipePacket* packet);
  // Stamp the session's ids on packet and send it through the conduit with
  // the writer index as key. The first form drops any reply.
  int32_t send(HLXPipePacket* packet);
  int32_t send(HLXPipePacket* packet, HLXPipePacket* reply);

  // Waiting for replies. Any thread may call on a session, and several may
  // wait on it at once: each waiting request has a slot of its own, keyed by
  // the sequence number that its request carries, and a reply goes to the
  // slot whose number it carries and wakes only that slot's thread.
  //
  // Arms a slot for whatever packet reaches process next (on a session with
  // several callers: the next one that no other slot claims), for a caller
  // that sends its request by hand. Returns 0.
  int32_t prepareToWaitForPacket();
  // Arms a slot for a request that the caller stamps with the returned
  // sequence number (fresh for this session, never 0): only a packet that
  // carries that number, and is not itself a request that waits, is taken
  // as its reply. An answer ("RESP") carrying 0 is taken too, by the oldest
  // slot, while no reply on this session has carried its request's number
  // (a peer that does not copy them); once one did, such an answer is
  // nobody's reply. Anything else, a late answer to an earlier request among them,
  // is dispatched as usual.
  int32_t prepareToWaitForReply();
  // Waits for the calling thread's newest slot (else the oldest slot that
  // nobody waits for), polling the conduit every pass and sleeping interval
  // ms between passes, until its reply is stored; copies it into packet and
  // returns 0. Returns 1 when the wait ends without one: the session was
  // closed, the conduit's input ended, the conduit's reply time-out ran
  // out, the slot was cancelled, or nothing was awaited or stored.
  int32_t waitForPacket(HLXPipePacket* packet, int32_t interval);
  // As waitForPacket, for the slot of the request stamped with sequence.
  int32_t waitForReply(int32_t sequence, HLXPipePacket* packet, int32_t interval);
  // Stops the calling thread's newest open slot, when the request it waits
  // for could not be sent. A reply stored already stays stored.
  void cancelWaitForPacket();
  // Gives up the slot of the request stamped with sequence, with any reply
  // stored in it; a thread that waits for it returns 1.
  void cancelWaitForReply(int32_t sequence);
  // Ends every open slot of the session: their waits return 1. For a close
  // that knows the replies cannot come.
  void cancelAllWaits();

  // Ends the session once; with notify it first tells the partner with
  // "system.ssnTerm" and waits for the answer. Returns 0.
  int32_t close(bool notify);

 private:
  struct Private;
  Private* d_;
};
