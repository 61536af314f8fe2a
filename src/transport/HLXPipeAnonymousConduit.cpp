// HLXPipeAnonymousConduit: a conduit over one pair of anonymous pipes, made
// on two endpoints (connect) or on the pipes of a child it starts (spawn).
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"

#include <memory>

#include "hlxpipe/device/HLXPipeFile.h"

struct HLXPipeAnonymousConduit::Private {
  // Shared by the copies of a spawned conduit; the last one deletes the
  // description (the child runs on, its handles belong to the devices).
  std::shared_ptr<TProcess> process;
};

HLXPipeAnonymousConduit::HLXPipeAnonymousConduit(bool isServer,
                                                 HLXPipe::Synchronicity synchronicity)
    : HLXPipeConduit(isServer, synchronicity, false), ad_(new Private) {}

HLXPipeAnonymousConduit::HLXPipeAnonymousConduit(const HLXPipeAnonymousConduit& other)
    : HLXPipeConduit(other), ad_(new Private(*other.ad_)) {}

HLXPipeAnonymousConduit& HLXPipeAnonymousConduit::operator=(
    const HLXPipeAnonymousConduit& other) {
  if (this != &other) {
    HLXPipeConduit::operator=(other);
    ad_->process = other.ad_->process;
  }
  return *this;
}

HLXPipeAnonymousConduit::~HLXPipeAnonymousConduit() { delete ad_; }

int32_t HLXPipeAnonymousConduit::close() { return 0; }

TProcess* HLXPipeAnonymousConduit::childProcess() const { return ad_->process.get(); }

HLXPipeAnonymousConduit* HLXPipeAnonymousConduit::connect(HLXPipeReadEndpoint reader,
                                                          HLXPipeWriteEndpoint writer,
                                                          bool isServer) {
  auto* conduit = new HLXPipeAnonymousConduit(isServer, HLXPipe::Synchronous);
  conduit->addReader(0, reader);
  conduit->addWriter(0, writer);
  return conduit;
}

HLXPipeAnonymousConduit* HLXPipeAnonymousConduit::spawn(const TStr& program, int32_t /*unused*/) {
  auto process = std::make_shared<TProcess>(program, TStr::null);
  if (process->execute(true, true) != -1) return nullptr;
  void* fromChild = process->fromDescriptor("stdout");
  void* toChild = process->fromDescriptor("stdin");
  HLXPipeReadEndpoint reader(HLXPipeFileFromFD(fromChild, kHLXPipeOpenRead));
  HLXPipeWriteEndpoint writer(HLXPipeFileFromFD(toChild, kHLXPipeOpenWrite));
  HLXPipeAnonymousConduit* conduit = connect(reader, writer, true);
  conduit->ad_->process = process;
  return conduit;
}
