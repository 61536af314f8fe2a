// Connection handlers: accept every packet and answer 0.
#include "hlxpipe/packet/HLXPipeConnectionHandler.h"

// Copying and assigning a handler only forwards to the base class, one level at a time, so a null
// handler reaches HLXPipeBase through HLXPipeConnectionHandler.
HLXPipeConnectionHandler::HLXPipeConnectionHandler() = default;
HLXPipeConnectionHandler::HLXPipeConnectionHandler(const HLXPipeConnectionHandler& other)
    : HLXPipeBase(other) {}
HLXPipeConnectionHandler& HLXPipeConnectionHandler::operator=(
    const HLXPipeConnectionHandler& other) {
  HLXPipeBase::operator=(other);
  return *this;
}
HLXPipeConnectionHandler::~HLXPipeConnectionHandler() = default;

// The pointer is never read, so null is accepted, and no reference is taken or released.
int32_t HLXPipeConnectionHandler::handle(HLXPipePacket* /*packet*/) { return 0; }

HLXPipeNullConnectionHandler::HLXPipeNullConnectionHandler() = default;
HLXPipeNullConnectionHandler::HLXPipeNullConnectionHandler(
    const HLXPipeNullConnectionHandler& other)
    : HLXPipeConnectionHandler(other) {}
HLXPipeNullConnectionHandler& HLXPipeNullConnectionHandler::operator=(
    const HLXPipeNullConnectionHandler& other) {
  HLXPipeConnectionHandler::operator=(other);
  return *this;
}
HLXPipeNullConnectionHandler::~HLXPipeNullConnectionHandler() = default;

// Answers by itself instead of calling the base handle, so a change there does not reach this
// class.
int32_t HLXPipeNullConnectionHandler::handle(HLXPipePacket* /*packet*/) { return 0; }
