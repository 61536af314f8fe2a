// ZeroMQ REQ/REP over ipc:// (baseline_zmq_echo.cpp, when libzmq is there):
// a REP child that sends every message straight back, and the REQ side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench::zmqecho {
struct Echo;
// Starts self again as the REP child. Null on failure.
Echo* start(const char* self);
// One round trip of a message of length bytes; the answer lands in back
// (at least length bytes) and must be as long as the message.
bool roundTrip(Echo* echo, const void* data, std::size_t length, void* back);
void stop(Echo* echo);
// The child's side: true, with its exit status, when argv names the role.
bool runRole(int argc, char** argv, int* status);
}  // namespace bench::zmqecho
