// HLXPipeAnonymousConduit: the conduit over one pair of anonymous pipes,
// reader 0 and writer 0: a parent talking to a child it started, or a
// program wrapping two pipe handles it was given.
#pragma once

#include <cstdint>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"

class HLXPIPE_API HLXPipeAnonymousConduit : public HLXPipeConduit {
 public:
  HLXPipeAnonymousConduit(bool isServer, HLXPipe::Synchronicity synchronicity);
  // The base conduit's copy; shares the child process.
  HLXPipeAnonymousConduit(const HLXPipeAnonymousConduit& other);
  HLXPipeAnonymousConduit& operator=(const HLXPipeAnonymousConduit& other);
  // The child process description goes with the last conduit that shares
  // it; the child itself is left running, and its pipe handles are closed
  // by the devices of the endpoints.
  ~HLXPipeAnonymousConduit() override;

  using HLXPipeConduit::close;
  // Does nothing and returns 0; the conduit is ended with close(bool, bool, bool).
  virtual int32_t close();

  // A new Synchronous conduit with reader 0 and writer 0 (copies of the
  // endpoints, sharing their devices).
  static HLXPipeAnonymousConduit* connect(HLXPipeReadEndpoint reader, HLXPipeWriteEndpoint writer,
                                          bool isServer);
  // Starts program with its standard input and output on new pipes and
  // returns a server-side conduit on them; null when it cannot be started.
  // The second argument is not used.
  static HLXPipeAnonymousConduit* spawn(const TStr& program, int32_t unused = 0);

  // The child started by spawn, or null.
  [[nodiscard]] TProcess* childProcess() const;

 private:
  struct Private;
  Private* ad_;
};
