// Shared fixtures for the conduit and session tests.
#include "support/conduit_fixture.h"

#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace hlxtest {

// ---------------------------------------------------------------- LogCapture

LogCapture::LogCapture() : oldLevel_(HLXBase::logLevel()) {
  // The sink is a plain function, so this object travels along as its context pointer; it must
  // stay at one address while registered.
  HLXBase::setLogSink(&LogCapture::sink, this);
  HLXBase::setLogLevel(HLXLogLevel::Debug);
}

LogCapture::~LogCapture() {
  // The sink goes first, because it holds a raw pointer to this object; then the level found at
  // construction comes back.
  HLXBase::setLogSink(nullptr, nullptr);
  HLXBase::setLogLevel(oldLevel_);
}

// Lines can come from a serving thread as well as the test's own, hence the lock. Text is copied
// by length, so zero bytes inside a line survive.
void LogCapture::sink(void* context, HLXLogLevel /*level*/, int32_t /*code*/, const TStr& text) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> guard(self->mutex_);
  self->lines_.emplace_back(text.data(), static_cast<size_t>(text.length()));
}

// Returns a copy made under the lock, so a caller can walk it while logging goes on.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

// Searches a snapshot and must not hold mutex_ itself: lines() locks it, and a std::mutex cannot
// be taken twice by one thread. An empty text matches every line.
std::vector<std::string> LogCapture::matching(const std::string& text) const {
  std::vector<std::string> found;
  for (const std::string& line : lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

bool LogCapture::contains(const std::string& text) const { return !matching(text).empty(); }

int32_t LogCapture::count(const std::string& text) const {
  return static_cast<int32_t>(matching(text).size());
}

// Compares whole lines, unlike count() and contains(): with the lines "ab" and "b", indexOf("b")
// is 1 while count("b") is 2.
int32_t LogCapture::indexOf(const std::string& text) const {
  const std::vector<std::string> all = lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == text) return static_cast<int32_t>(i);
  }
  return -1;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}

// ---------------------------------------------------------------- TestFacility

std::atomic<int32_t> TestFacility::calls{0};

namespace {
int32_t ping(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
  // The counter is static, shared by all instances and not reset by the constructor, so a test
  // compares it with its value beforehand.
  TestFacility::calls.fetch_add(1);
  response->setAttribute("PONG", int32_t{1});
  return 0;
}

int32_t echo(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
  TestFacility::calls.fetch_add(1);
  response->setAttributes(request->attributes());
  return 0;
}

int32_t fail(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
  TestFacility::calls.fetch_add(1);
  return 1;
}

int32_t mute(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
  TestFacility::calls.fetch_add(1);
  return 3;
}

int32_t self(HLXPipeSession* session, HLXPipePacket* request, HLXPipePacket* response) {
  TestFacility::calls.fetch_add(1);
  response->setAttribute("SELF", int32_t{1});
  // The answer leaves from inside the handler, before it returns the same 3 as mute, which sends
  // nothing.
  HLXPipeFacility::sendResponse(session, request, response);
  return 3;
}
}  // namespace

TestFacility::TestFacility(const char* name) : name_(name) {
  registerFunction("ping", &ping);
  registerFunction("echo", &echo);
  registerFunction("fail", &fail);
  registerFunction("self", &self);
  registerFunction("mute", &mute);
}

TStr TestFacility::facility() { return name_; }

// Keeps the name that registerFacility returns, since the one passed in may be null. No reference
// is added here: the caller's passes to this object.
ScopedFacility::ScopedFacility(HLXPipeFacility* facility, const char* name)
    : facility_(facility), name_(HLXPipeConduit::registerFacility(facility, TStr(name))) {}

ScopedFacility::~ScopedFacility() {
  // Unregistered before the release, so the registry has let go of the name when this reference
  // ends.
  HLXPipeConduit::unregisterFacility(name_);
  facility_->release();
}

// ---------------------------------------------------------------- ConduitPair

namespace {
HLXPipeAnonymousConduit* conduitOn(HLXPipeIODevice* readDevice, HLXPipeIODevice* writeDevice,
                                   bool isServer) {
  return HLXPipeAnonymousConduit::connect(HLXPipeReadEndpoint(readDevice),
                                          HLXPipeWriteEndpoint(writeDevice), isServer);
}
}  // namespace

// In each pair, element 0 is the reading end and element 1 the writing end. If either pair cannot
// be made, a and b both stay null.
ConduitPair::ConduitPair(bool aIsServer, bool bIsServer) {
  TList<HLXPipeIODevice*> aToB = createPipeDevicePair();
  TList<HLXPipeIODevice*> bToA = createPipeDevicePair();
  if (aToB.count() != 2 || bToA.count() != 2) return;
  a = conduitOn(bToA.at(0), aToB.at(1), aIsServer);
  b = conduitOn(aToB.at(0), bToA.at(1), bIsServer);
}

ConduitPair::~ConduitPair() {
  // The serving thread uses b, so it has to be joined before b is closed and released.
  stopServing();
  for (HLXPipeAnonymousConduit* conduit : {a, b}) {
    if (conduit == nullptr) continue;
    conduit->close(false, true, true);
    conduit->release();
  }
}

void ConduitPair::serveB() {
  // Reset so that a stopped pair can be served again. Call stopServing() before a second serveB():
  // assigning to a std::thread that is still joinable ends the program.
  stop_ = false;
  server_ = std::thread([this] {
    while (!stop_) {
      b->poll();
      // An alert cuts this sleep short; without one, stop_ is looked at again after about 100 ms.
      hlxpipe::platform::sleepEx(100, true);
    }
  });
}

void ConduitPair::stopServing() {
  // Nothing to do when b was never served or the thread is already joined, so the destructor can
  // call this after a test did.
  if (!server_.joinable()) return;
  // Set before the alert: a thread woken earlier would find the flag still false and go back to
  // sleep.
  stop_ = true;
  hlxpipe::platform::alertProcess();
  server_.join();
}

bool ConduitPair::pumpUntil(const std::function<bool()>& done, int32_t timeoutMs) {
  const uint64_t end = hlxpipe::platform::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (!done() && hlxpipe::platform::monotonicMs() < end) {
    a->poll();
    // While a thread serves b, polling it is left to that thread.
    if (!server_.joinable()) b->poll();
    hlxpipe::platform::sleepEx(10, true);
  }
  // Asked once more, so a condition met during the last sleep counts; done() must therefore bear
  // being called again after a yes.
  return done();
}

// ---------------------------------------------------------------- Probe

Probe::Probe(bool isServer) {
  // The conduit gets the reading end of input and the writing end of output; the test keeps the
  // opposite ends. On failure conduit stays null.
  TList<HLXPipeIODevice*> input = createPipeDevicePair();
  TList<HLXPipeIODevice*> output = createPipeDevicePair();
  if (input.count() != 2 || output.count() != 2) return;
  in_ = HLXPipeWriteEndpoint(input.at(1));
  out_ = HLXPipeReadEndpoint(output.at(0));
  conduit = conduitOn(input.at(0), output.at(1), isServer);
}

Probe::~Probe() {
  if (conduit != nullptr) {
    conduit->close(false, true, true);
    conduit->release();
  }
  in_.close();
  out_.close();
}

void Probe::feed(const std::string& bytes) {
  in_.write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void Probe::feedPacket(const HLXPipePacket& packet) {
  const TStr line = packet.marshal(false);
  // The marshalled text gets its line end here, as the conduit reads line by line.
  feed(std::string(line.data(), static_cast<size_t>(line.length())) + "\n");
}

bool Probe::nextLine(std::string& line, int32_t timeoutMs) {
  const uint64_t end = hlxpipe::platform::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    // Looked at before the deadline, so a line already waiting is returned even with a timeout of
    // 0, without a poll.
    if (out_.canReadLine()) {
      const TStr text = out_.readLine();
      line.assign(text.data(), static_cast<size_t>(text.length()));
      return true;
    }
    if (hlxpipe::platform::monotonicMs() >= end) return false;
    conduit->poll();
    hlxpipe::platform::sleepEx(10, true);
  }
}

bool Probe::nextPacket(HLXPipePacket& packet, int32_t timeoutMs) {
  std::string line;
  if (!nextLine(line, timeoutMs)) return false;
  // Starts from a fresh packet, so nothing from the caller's earlier use remains. On a timeout the
  // packet is left untouched.
  packet = HLXPipePacket(HLXPipe::Unspecified);
  packet.unmarshal(TStr(line.c_str()));
  return true;
}

// Returns false as soon as a line arrives, and that line is consumed: a later nextLine() gives the
// one after it.
bool Probe::silent(int32_t ms) {
  std::string line;
  return !nextLine(line, ms);
}

void Probe::endInput() { in_.close(); }

bool waitUntil(const std::function<bool()>& done, int32_t timeoutMs) {
  const uint64_t end = hlxpipe::platform::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (!done()) {
    if (hlxpipe::platform::monotonicMs() >= end) return false;
    // Not alertable, unlike the sleeps of the polling loops.
    hlxpipe::platform::sleepEx(1, false);
  }
  return true;
}

bool pollUntil(HLXPipeConduit* conduit, const std::function<bool()>& done, int32_t timeoutMs) {
  const uint64_t end = hlxpipe::platform::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (!done() && hlxpipe::platform::monotonicMs() < end) {
    conduit->poll();
    hlxpipe::platform::sleepEx(10, true);
  }
  return done();
}

std::string testProgram(const char* name) {
  return std::string(HLXPIPE_TEST_BIN_DIR) + "/" + name + HLXPIPE_EXE_SUFFIX;
}

int serveUntilInputEnds(HLXPipeNamedConduit* server) {
  namespace platform = hlxpipe::platform;
  // A thread of its own reads the input, so that its end wakes the loop at
  // once instead of at the next poll.
  std::atomic<bool> inputEnded{false};
  std::thread watcher([&] {
    char buffer[256];
    uint32_t got = 0;
    // The bytes themselves are discarded; a failed read ends the loop just as the end of input
    // does.
    while (platform::readFile(platform::standardInput(), buffer, sizeof buffer, &got) && got > 0) {
    }
    // Stored before the alert, so the woken loop sees it and stops.
    inputEnded = true;
    platform::alertProcess();
  });
  while (!inputEnded) {
    server->poll();
    platform::sleepEx(10, true);
  }
  // The watcher refers to locals of this function and must finish before they go; its read loop is
  // over by now, so the join is short.
  watcher.join();
  server->close(false, true, true);
  server->release();
  return 0;
}

}  // namespace hlxtest
