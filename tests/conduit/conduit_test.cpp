// Conduit tests: tables, session ids and the facility registry; the receive
// and send paths over real pipes; the conversation of two conduits joined
// by pipes (requests, answers, synchronous waits, nesting); the lifecycle
// with its log lines; and the ends of a wait.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/session/HLXPipeSystemFacility.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

using hlxtest::ConduitPair;
using hlxtest::LogCapture;
using hlxtest::str;
using hlxtest::Probe;
using hlxtest::waitUntil;
using hlxtest::ScopedFacility;
using hlxtest::TestFacility;

namespace {


// Flattens a string list into standard strings so that gtest can compare it with a literal vector
// and print both sides. The order is kept, so a comparison also checks the order of the entries.
std::vector<std::string> strings(const TList<TStr>& list) {
  std::vector<std::string> out;
  for (const TStr& item : list) out.push_back(str(item));
  return out;
}

// The bytes that the reader thread under the conduit's reader of key has
// queued and no poll has taken yet; -1 without such a reader.
int32_t queuedFor(HLXPipeConduit* conduit, int32_t key) {
  HLXPipeReadEndpoint reader;  // shares the device; its line queries stay unused
  if (!conduit->readerForKey(key, reader)) return -1;
  // The cast is unchecked: the reader under key must be built on an HLXPipeFile, as it is for pipe
  // devices.
  return static_cast<HLXPipeFile*>(reader.device())->queuedBytes();
}

// A conduit that lets tests reach the protected hooks.
class OpenConduit : public HLXPipeAnonymousConduit {
 public:
  OpenConduit() : HLXPipeAnonymousConduit(true, HLXPipe::Unspecified) {}
  using HLXPipeConduit::setDefaultSession;
};

}  // namespace

// ---------------------------------------------------------------- tables and registry

TEST(ConduitTables, SessionIdsAreProcessWideAndTablesArePerConduit) {
  auto* one = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  auto* two = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  HLXPipeSession* first = one->newSession();
  HLXPipeSession* second = two->newSession();
  // Ids below 10 are not handed out by newSession; the conduit's own system session, for one, has
  // id 1.
  EXPECT_GE(first->id(), 10);
  // Both conduits draw from one counter, so if the first session gets 10, the second gets 11
  // although it belongs to another conduit. This needs both calls to follow each other with no
  // other session opened in between.
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_EQ(one->findSession(first->id()), first);
  EXPECT_EQ(two->findSession(first->id()), nullptr);
  // newSession leaves two references: the caller's and the table's.
  EXPECT_EQ(first->refCount(), 2);
  // The count falls from 2 to 1. The remaining reference is the table's, and it alone keeps the
  // session alive and findable.
  first->release();
  EXPECT_EQ(one->findSession(first->id()), first);
  first->retain();  // keep it past removeSession to look at it
  // The retain above made the count 2, and removeSession gives up the table's reference, which
  // leaves 1. Without that retain the session could not be looked at afterwards.
  one->removeSession(first);
  EXPECT_EQ(one->findSession(first->id()), nullptr);
  EXPECT_EQ(first->refCount(), 1);
  // removeSession of a session that is not in the table still gives one up.
  first->retain();
  // The count goes from 2 to 1 again even though the table no longer knows the session. A caller
  // must therefore own a spare reference before each call.
  one->removeSession(first);
  EXPECT_EQ(first->refCount(), 1);
  // A session holds a reference on its conduit until it is closed, so both sessions are closed
  // before the conduits' counts are checked below.
  first->close(false);
  first->release();
  second->close(false);
  second->release();
  EXPECT_EQ(one->state(), HLXPipe::StateNone);
  EXPECT_TRUE(one->isValid());
  for (HLXPipeConduit* conduit : {static_cast<HLXPipeConduit*>(one), static_cast<HLXPipeConduit*>(two)}) {
    conduit->close(false, true, true);
    EXPECT_EQ(conduit->state(), HLXPipe::StateNone);
    EXPECT_EQ(conduit->refCount(), 1);  // no session holds it any more
    conduit->release();
  }
}

TEST(ConduitTables, RegistryNamesAndListing) {
  auto* conduit = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  // Only the hidden system facility is registered.
  EXPECT_TRUE(conduit->listFacilities().isEmpty());
  // Hidden facilities are left out of the listing but are still found by name.
  EXPECT_NE(conduit->findFacility("system"), nullptr);
  auto* facility = new TestFacility("own");
  struct Case { TStr name; const char* used; };
  // A null name and an empty one both fall back to the facility's own name, \"own\", while \"x\"
  // replaces it. registerFacility returns the name that was really used, and that is the name to
  // unregister later.
  for (const Case& c : {Case{TStr::null, "own"}, Case{TStr(""), "own"}, Case{TStr("x"), "x"}}) {
    EXPECT_EQ(str(HLXPipeConduit::registerFacility(facility, c.name)), c.used);
    EXPECT_EQ(conduit->findFacility(c.used), facility);
    EXPECT_EQ(strings(conduit->listFacilities()), std::vector<std::string>{c.used});
    // The hidden flag is looked at when the list is made, not at registration, so switching it
    // takes effect on an entry already registered.
    facility->setHidden(true);
    EXPECT_TRUE(conduit->listFacilities().isEmpty());  // still found, no longer listed
    EXPECT_EQ(conduit->findFacility(c.used), facility);
    facility->setHidden(false);
    // Each case has to take its entry out again, or the next case would list two names instead of
    // one.
    HLXPipeConduit::unregisterFacility(c.used);
    EXPECT_EQ(conduit->findFacility(c.used), nullptr);
  }
  HLXPipeConduit::unregisterFacility("never");  // unknown names change nothing
  facility->release();
  conduit->close(false, true, true);
  conduit->release();
}

TEST(ConduitTables, SystemFacilitySurvivesTheOtherConduitsEnd) {
  auto* older = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  auto* newer = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  HLXPipeFacility* olderFacility = nullptr;
  {
    // Each new conduit takes over the \"system\" entry, so the probe, made last, owns what
    // findFacility returns here. Closing it forces the entry back to one of the two conduits still
    // open.
    auto* probe = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
    olderFacility = probe->findFacility("system");  // the newest conduit's
    probe->close(false, true, true);
    probe->release();
  }
  // The entry goes back to a live system facility, never to a freed one.
  HLXPipeFacility* now = older->findFacility("system");
  ASSERT_NE(now, nullptr);
  // The old pointer serves only as an address to compare. Its conduit is gone, so it must not be
  // dereferenced.
  EXPECT_NE(now, olderFacility);
  // The same step once more: with newer gone, the entry must still lead to a facility, and older
  // is the only one of the three conduits left.
  newer->close(false, true, true);
  newer->release();
  EXPECT_NE(older->findFacility("system"), nullptr);
  older->close(false, true, true);
  older->release();
}

TEST(ConduitTables, EndpointsLockCountAndCopies) {
  LogCapture log;
  auto* conduit = new HLXPipeAnonymousConduit(true, HLXPipe::Unspecified);
  TList<HLXPipeIODevice*> pipes[3] = {createPipeDevicePair(), createPipeDevicePair(),
                                      createPipeDevicePair()};
  for (int32_t i = 0; i < 3; ++i) {
    // The three pairs take the keys 5, 6 and 7, with the read end and the write end of one pipe
    // under the same key.
    conduit->addReader(5 + i, HLXPipeReadEndpoint(pipes[i].at(0)));
    conduit->addWriter(5 + i, HLXPipeWriteEndpoint(pipes[i].at(1)));
  }
  // The endpoint starts with a known device, so that the failed lookup below can be seen to leave
  // its output argument alone.
  HLXPipeReadEndpoint untouched(pipes[0].at(0));
  EXPECT_FALSE(conduit->readerForKey(99, untouched));
  EXPECT_EQ(untouched.device(), pipes[0].at(0));
  EXPECT_TRUE(conduit->canWrite());
  EXPECT_EQ(conduit->activeConnections(), 3);
  conduit->removeReader(99);  // absent: nothing happens
  // Only the writer of key 7 goes while its reader stays in the table, and that is enough to lower
  // the count of active connections from 3 to 2.
  conduit->removeWriter(7);
  EXPECT_EQ(conduit->activeConnections(), 2);
  HLXPipeWriteEndpoint gone;
  EXPECT_FALSE(conduit->writerForKey(7, gone));
  // A copy shares the endpoints but owns no session and ran no init.
  {
    // The copy lives in its own block so that its destructor has run before the lookup of reader 5
    // that follows. Had the destructor closed the shared endpoints, that lookup would show it.
    HLXPipeAnonymousConduit copy(*conduit);
    EXPECT_EQ(copy.status(), HLXPipe::Constructed);
    EXPECT_FALSE(copy.hasTerminated());
    // Id 1 is the system session that the original conduit has; the copy starts with no such
    // session.
    EXPECT_EQ(copy.findSession(1), nullptr);
    EXPECT_EQ(copy.activeConnections(), 2);
  }
  HLXPipeReadEndpoint reader;
  EXPECT_TRUE(conduit->readerForKey(5, reader));  // the copy closed nothing
  // The local reader still shares the device after the entry is removed, which lets the test see
  // that removeReader closes the device as well as dropping it from the table.
  conduit->removeReader(5);
  EXPECT_FALSE(conduit->readerForKey(5, reader));
  EXPECT_EQ(static_cast<HLXPipeFile*>(reader.device())->handle(), nullptr);  // device closed
  conduit->removeAllReaders();
  EXPECT_FALSE(conduit->readerForKey(6, reader));

  conduit->lock(0);
  // Locks nest by counting: two locks give 2, one unlock leaves 1 and the second brings it back to
  // 0.
  conduit->lock(0);
  conduit->unlock();
  EXPECT_EQ(conduit->lockCount(), 1);
  conduit->unlock();
  // One unlock too many is a fault of the caller: debug builds stop at it,
  // release builds keep the count at 0.
  EXPECT_DEBUG_DEATH(conduit->unlock(), "without a lock");
  // In a debug build the death check runs its statement in a child process, so the count here is
  // the one from before it. In a release build the extra unlock ran in this process. The count is
  // 0 either way.
  EXPECT_EQ(conduit->lockCount(), 0);
  // Writer 7 went earlier, so 5 and 6 are the last of the added writers, and canWrite turns false
  // once they are gone.
  for (int32_t key : {5, 6}) conduit->removeWriter(key);
  EXPECT_FALSE(conduit->canWrite());
  conduit->close(false, true, true);
  conduit->release();
}

// The limits as one value: a new conduit holds the defaults, setLimits
// clamps as the setters do and reaches the readers, present and added later.
TEST(ConduitTables, LimitsAsOneValue) {
  auto* conduit = new HLXPipeAnonymousConduit(true, HLXPipe::Unspecified);
  const auto fields = [](const HLXPipeConduitLimits& l) {
    return std::vector<int32_t>{l.maxLineSize, l.writeTimeoutMs, l.maxQueuedOutput,
                                l.replyTimeoutMs, l.inputBudget};
  };
  EXPECT_EQ(fields(conduit->limits()), fields(HLXPipeConduitLimits{}));
  EXPECT_EQ(fields(HLXPipeConduitLimits{}),
            (std::vector<int32_t>{64 << 20, 5000, 64 << 20, 0, 256 << 20}));
  TList<HLXPipeIODevice*> early = createPipeDevicePair();
  conduit->addReader(5, HLXPipeReadEndpoint(early.at(0)));
  HLXPipeWriteEndpoint earlyIn(early.at(1));
  struct Case {
    HLXPipeConduitLimits set;
    std::vector<int32_t> read;
  };
  const Case cases[] = {
      {{100, 250, 4096, 30, 1 << 20}, {100, 250, 4096, 30, 1 << 20}},
      {{0, -1, -2, -3, -4}, {1, 0, 0, 0, 0}},  // below the least: the least
      {{-7, 0, 0, 0, 0}, {1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    conduit->setLimits(c.set);
    EXPECT_EQ(fields(conduit->limits()), c.read);
    EXPECT_EQ(conduit->maxLineSize(), c.read[0]);
    EXPECT_EQ(conduit->writeTimeout(), c.read[1]);
    EXPECT_EQ(conduit->maxQueuedOutput(), c.read[2]);
    EXPECT_EQ(conduit->replyTimeout(), c.read[3]);
    EXPECT_EQ(conduit->inputBudget(), c.read[4]);
  }
  conduit->setLimits({321, 1, 1, 1, 1});
  TList<HLXPipeIODevice*> late = createPipeDevicePair();
  conduit->addReader(6, HLXPipeReadEndpoint(late.at(0)));
  HLXPipeWriteEndpoint lateIn(late.at(1));
  for (int32_t key : {5, 6}) {
    HLXPipeReadEndpoint reader;
    ASSERT_TRUE(conduit->readerForKey(key, reader));
    EXPECT_EQ(reader.maxLineSize(), 321) << key;
  }
  // One setter changes its own field of the value only.
  conduit->setWriteTimeout(77);
  EXPECT_EQ(fields(conduit->limits()), (std::vector<int32_t>{321, 77, 1, 1, 1}));
  earlyIn.close();
  lateIn.close();
  conduit->close(false, true, true);
  conduit->release();
}

// ---------------------------------------------------------------- routing rules

TEST(ConduitRouting, IsAsynchronousDecidesPacketSessionConduitDefault) {
  struct Case {
    HLXPipe::Synchronicity packet, session, conduit;
    bool dflt, expected;
  };
  // The first value that is not Unspecified decides, looked for in the packet, the session and
  // then the conduit; the default counts only when all three are silent. In the third row the
  // session's Synchronous wins over the conduit's Asynchronous. In the last row the packet's 7 is
  // not Unspecified, so it decides, and as it is not Asynchronous either the result is false.
  const Case cases[] = {
      {HLXPipe::Synchronous, HLXPipe::Unspecified, HLXPipe::Asynchronous, true, false},
      {HLXPipe::Unspecified, HLXPipe::Unspecified, HLXPipe::Asynchronous, false, true},
      {HLXPipe::Unspecified, HLXPipe::Synchronous, HLXPipe::Asynchronous, true, false},
      {HLXPipe::Unspecified, HLXPipe::Unspecified, HLXPipe::Unspecified, true, true},
      {HLXPipe::Unspecified, HLXPipe::Unspecified, HLXPipe::Unspecified, false, false},
      {static_cast<HLXPipe::Synchronicity>(7), HLXPipe::Asynchronous, HLXPipe::Asynchronous, true,
       false},
  };
  for (const Case& c : cases) {
    auto* conduit = new HLXPipeAnonymousConduit(false, c.conduit);
    // The session is built directly rather than through newSession so that the case can choose its
    // synchronicity.
    auto* session = new HLXPipeSession(conduit, 500, 0, c.session);
    HLXPipePacket packet("a.b", nullptr, c.packet);
    EXPECT_EQ(conduit->isAsynchronous(&packet, session, c.dflt), c.expected);
    session->close(false);
    session->release();
    conduit->close(false, true, true);
    conduit->release();
  }
}

TEST(ConduitRouting, PreparePacketUsesOwnOrDefaultSession) {
  auto* conduit = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  HLXPipeSession* session = conduit->newSession();
  session->setPartnerId(44);
  // No session of this conduit has id 0 or 99. Both packets fall back to the system session and
  // have its ids, 1 and 1, written over their own.
  for (int32_t id : {0, 99}) {
    HLXPipePacket packet("a.b");
    packet.setSessionId(id);
    EXPECT_EQ(conduit->preparePacket(&packet)->id(), 1);  // the system session
    EXPECT_EQ(packet.sessionId(), 1);
    EXPECT_EQ(packet.partnerSessionId(), 1);
  }
  HLXPipePacket own("a.b");
  own.setSessionId(session->id());
  EXPECT_EQ(conduit->preparePacket(&own), session);
  // A packet that names an existing session keeps it and takes the partner id from it, here the 44
  // set above.
  EXPECT_EQ(own.partnerSessionId(), 44);
  session->close(false);
  session->release();
  conduit->close(false, true, true);
  conduit->release();
}

namespace {

// A conduit that notes each of its polls in the order of a waiting pass.
class PassRecorder : public HLXPipeAnonymousConduit {
 public:
  PassRecorder() : HLXPipeAnonymousConduit(false, HLXPipe::Unspecified) {}
  // The step is noted before the real poll runs, so the order in steps is the order in which a
  // pass begins its parts.
  int32_t poll() override {
    steps.push_back("poll");
    return HLXPipeAnonymousConduit::poll();
  }
  std::vector<std::string> steps;
};

// What a process-events callback notes: which callback ran, with which context.
struct CallbackNote {
  // Callbacks are plain function pointers without captures, so the recorder and the label reach
  // them through the context pointer.
  PassRecorder* conduit;
  const char* name;
};

}  // namespace

TEST(ConduitRouting, ProcessEventsCallbackRunsBeforeThePoll) {
  auto* conduit = new PassRecorder;
  auto f = [](void* ctx) {
    auto* note = static_cast<CallbackNote*>(ctx);
    note->conduit->steps.push_back(std::string("f:") + note->name);
  };
  auto g = [](void* ctx) {
    auto* note = static_cast<CallbackNote*>(ctx);
    note->conduit->steps.push_back(std::string("g:") + note->name);
  };
  // Both notes must outlive the yieldToSystem call below, because the conduit is given only their
  // addresses.
  CallbackNote first{conduit, "first"};
  CallbackNote second{conduit, "second"};
  EXPECT_EQ(conduit->setProcessEventsCallback(f, &first), nullptr);
  // Setting a callback returns the one it replaces: null the first time, then f. The cast turns
  // the captureless lambda into the function pointer type for the comparison.
  EXPECT_EQ(conduit->setProcessEventsCallback(g, &second), static_cast<HLXPipeProcessEventsCallback>(f));
  // A single pass is enough to show the order. Had f stayed registered beside g, an \"f:first\"
  // entry would appear in steps.
  conduit->yieldToSystem(0);
  // Only the callback set last runs, with its own context, and before the poll.
  EXPECT_EQ(conduit->steps, (std::vector<std::string>{"g:second", "poll"}));
  conduit->close(false, true, true);
  conduit->release();
}

// ---------------------------------------------------------------- receive path

TEST(ConduitReceive, OneLinePerReaderPerPassAndNewSessions) {
  LogCapture log;
  Probe first(true);
  TList<HLXPipeIODevice*> second = createPipeDevicePair();
  // The probe's own reader is under key 0, so key 1 gives the conduit a second input to poll.
  first.conduit->addReader(1, HLXPipeReadEndpoint(second.at(0)));
  HLXPipeWriteEndpoint secondIn(second.at(1));
  const std::string line = "65536;quiet.none;0;3;0;1\n";
  // Each reader gets the same line twice, which makes four lines in all.
  first.feed(line + line);
  secondIn.write(TStr((line + line).c_str()));
  // Both readers hold their two lines before the counting passes.
  const auto both = static_cast<int32_t>(2 * line.size());
  // The reader threads fill their queues on their own time. Without this wait a pass could find
  // one reader still empty, and the counts below would depend on timing.
  ASSERT_TRUE(hlxtest::waitUntil([&] {
    return queuedFor(first.conduit, 0) == both &&
           static_cast<HLXPipeFile*>(second.at(0))->queuedBytes() == both;
  }));
  ASSERT_TRUE(hlxtest::pollUntil(first.conduit, [&] { return first.conduit->totalConnections() > 0; }));
  // pollUntil has already taken the first line or lines, so the tally starts from the conduit's
  // own counter instead of 0.
  const int32_t before = first.conduit->totalConnections();
  int32_t processed = before;
  // Two passes take the lines; the bound only ends a run that goes wrong.
  for (int32_t pass = 0; processed < 4 && pass < 100; ++pass) {
    const int32_t got = first.conduit->poll();
    // A pass takes at most one line from each reader. With two readers it may return 2 at most,
    // even though four lines were queued.
    EXPECT_LE(got, 2);
    processed += got;
  }
  // The results of poll, added to the starting count, and the conduit's own total must both arrive
  // at 4.
  EXPECT_EQ(first.conduit->totalConnections(), 4);
  EXPECT_EQ(first.conduit->poll(), 0);

  // An unknown id gets a new session, whose id the packet then carries.
  HLXPipePacket stray("quiet.none", nullptr, HLXPipe::Asynchronous);
  stray.setSessionId(99);
  first.feedPacket(stray);
  ASSERT_TRUE(hlxtest::pollUntil(first.conduit, [&] { return first.conduit->totalConnections() == 5; }));
  EXPECT_TRUE(log.contains("incoming packet had bad session id : 99. Creating a new session."));
  // The conduit was given only the read end of the second pipe, so the test closes the write end
  // itself.
  secondIn.close();
}

namespace {
// Keeps the requests of "keep" (a function may hold on to its request) and
// notes what "look" was handed: a poll reads each line into a packet that
// may have carried an earlier line.
class KeepingFacility : public HLXPipeFacility {
 public:
  KeepingFacility() {
    registerFunction(TStr("keep"), &keep);
    registerFunction(TStr("look"), &look);
  }
  // Gives back the references that keep took. The vector is static and outlives the facility, so
  // it is also cleared, or a later run would find released packets in it.
  ~KeepingFacility() override {
    for (HLXPipePacket* packet : kept) packet->release();
    kept.clear();
  }
  TStr facility() override { return TStr("keeping"); }
  // Static because the registered functions are static and are handed no facility object they
  // could store results in.
  static inline std::vector<HLXPipePacket*> kept;
  static inline std::vector<std::string> seen;  // "code DATA=value", or "code -" without DATA

 private:
  static int32_t keep(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket*) {
    // The reference keeps this packet for the test. Without it the next line could be read into
    // the same object and overwrite what was kept.
    request->retain();
    kept.push_back(request);
    return 1;
  }
  static int32_t look(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket*) {
    // Asked separately so that a packet without DATA can be told from one whose DATA is empty.
    const bool has = request->hasAttribute(TStr("DATA"));
    // The fields are copied into a string at once, because the request may be filled with another
    // line after this function returns.
    seen.push_back(str(request->code()) + (has ? " DATA=" + str(request->attributeAsString(TStr("DATA"))) : " -") +
                   " seq=" + std::to_string(request->sequence()));
    return 1;
  }
};
}  // namespace

TEST(ConduitReceive, PacketsOfEarlierLinesNeitherLeakIntoLaterOnesNorChangeWhenKept) {
  ScopedFacility facility(new KeepingFacility);
  Probe probe(true);
  const auto send = [&](const char* code, const char* data, int32_t sequence) {
    HLXPipePacket packet(TStr("keeping"), TStr(code), nullptr, HLXPipe::Asynchronous);
    // A null data argument leaves the attribute out altogether, which makes a line with fewer
    // fields than the one before it.
    if (data != nullptr) packet.setAttribute(TStr("DATA"), TStr(data));
    packet.setSequence(sequence);
    probe.feedPacket(packet);
  };
  // A kept line between two looked at, then lines with fewer fields than
  // the one before them.
  send("look", "one", 7);
  send("keep", "two", 8);
  send("look", nullptr, 0);
  send("look", "three", 9);
  send("look", nullptr, 0);
  // The kept line was fed before the later looks on the same reader, so once four looks are noted
  // it has been handled too.
  ASSERT_TRUE(hlxtest::pollUntil(probe.conduit, [] { return KeepingFacility::seen.size() == 4; }));
  EXPECT_EQ(KeepingFacility::seen,
            (std::vector<std::string>{"look DATA=one seq=7", "look - seq=0", "look DATA=three seq=9",
                                      "look - seq=0"}));
  ASSERT_EQ(KeepingFacility::kept.size(), 1u);
  // Three more lines have been read since this packet was kept, and it must still hold the values
  // of its own line.
  const HLXPipePacket* kept = KeepingFacility::kept.front();
  EXPECT_EQ(str(kept->facilityAndCode()), "keeping.keep");
  EXPECT_EQ(str(kept->attributeAsString(TStr("DATA"))), "two");
  EXPECT_EQ(kept->sequence(), 8);
  // The vector is static, so entries left in it would spoil a repeated run. The kept packets are
  // released by the facility's destructor.
  KeepingFacility::seen.clear();
}

TEST(ConduitReceive, ClosedConduitLeavesLinesUnread) {
  Probe probe(true);
  probe.conduit->close(false, true, true);
  probe.feed("65536;quiet.none;0;3;0;1\n");
  // Gives the line time to arrive. Without the pause, a poll that returns 0 could simply mean that
  // nothing had come in yet.
  hlxpipe::platform::sleepEx(100, false);
  EXPECT_EQ(probe.conduit->poll(), 0);
  EXPECT_EQ(probe.conduit->totalConnections(), 0);
}

// ---------------------------------------------------------------- send path

TEST(ConduitSend, WriterKeysAndExactLines) {
  LogCapture log;
  Probe probe(true);
  TList<HLXPipeIODevice*> seventh = createPipeDevicePair();
  // The conduit now has two writers, the probe's own and the one under key 7.
  probe.conduit->addWriter(7, HLXPipeWriteEndpoint(seventh.at(1)));
  HLXPipeReadEndpoint seventhOut(seventh.at(0));
  HLXPipePacket packet("a.b", nullptr, HLXPipe::Asynchronous);
  packet.setAttribute("K", TStr("v"));
  HLXPipePacket reply(HLXPipe::Unspecified);
  // This send reaches both writers: the same line is read from the probe's output and from the
  // seventh pipe below.
  EXPECT_EQ(probe.conduit->send(packet, reply, 0), 0);
  // The packet itself now carries the default session's ids.
  EXPECT_EQ(packet.sessionId(), 1);
  EXPECT_EQ(packet.partnerSessionId(), 1);
  std::string line;
  ASSERT_TRUE(probe.nextLine(line));
  // Marshalling after the send gives the line that went out, because send wrote the session ids
  // into the packet itself and not into a copy.
  EXPECT_EQ(line, str(packet.marshal(true)));
  ASSERT_TRUE(hlxtest::pollUntil(probe.conduit, [&] { return seventhOut.canReadLine(); }));
  EXPECT_EQ(str(seventhOut.readLine()), str(packet.marshal(true)));
  EXPECT_TRUE(reply.isNull());  // asynchronous: untouched

  // With key 7 the packet goes to that writer alone. The line is taken off the seventh pipe, and
  // the silence after it shows that the probe's output got nothing.
  EXPECT_EQ(probe.conduit->send(packet, 7), 0);
  ASSERT_TRUE(hlxtest::pollUntil(probe.conduit, [&] { return seventhOut.canReadLine(); }));
  seventhOut.readLine();
  EXPECT_TRUE(probe.silent(100));

  // A key without a writer makes send return 1 and log the key. It does not fall back to the other
  // writers.
  EXPECT_EQ(probe.conduit->send(packet, 8), 1);
  EXPECT_TRUE(log.contains("Attempt to write to unknown writer 8"));
  EXPECT_TRUE(probe.silent(100));
  seventhOut.close();
}

// ---------------------------------------------------------------- conversation

// A one-way request is served and not answered; a function that answers by
// itself still reaches the sender, whose callback takes the stray answer.
TEST(ConduitConversation, AsynchronousRequestAndItsAnswer) {
  ScopedFacility test(new TestFacility);
  ConduitPair pair;
  HLXPipeSession* session = pair.a->newSession();
  static std::vector<HLXPipePacket> seen;
  seen.clear();
  session->setCallback([](HLXPipeSession*, HLXPipePacket* p) -> int32_t {
    seen.push_back(*p);
    return 0;
  });
  const int32_t before = TestFacility::calls;
  HLXPipePacket request("test.ping", nullptr, HLXPipe::Asynchronous);
  EXPECT_EQ(session->send(&request), 0);
  ASSERT_TRUE(pair.pumpUntil([&] { return TestFacility::calls == before + 1; }));
  // Served, and the next request (which answers by itself) is the first to
  // come back: the one-way ping got no answer of its own.
  HLXPipePacket self("test.self", nullptr, HLXPipe::Asynchronous);
  EXPECT_EQ(session->send(&self), 0);
  ASSERT_TRUE(pair.pumpUntil([] { return !seen.empty(); }));
  EXPECT_FALSE(pair.pumpUntil([] { return seen.size() > 1; }, 200));
  const HLXPipePacket& answer = seen.front();
  EXPECT_EQ(str(answer.facilityAndCode()), "test.RESP");
  EXPECT_EQ(str(answer.attributeAsString("RCOD")), "self");
  EXPECT_EQ(answer.attributeAsInt("SELF"), 1);
  EXPECT_EQ(answer.synchronicity(), HLXPipe::Asynchronous);
  // Without an answer the sender learnt no partner: each request made a
  // server session.
  EXPECT_EQ(pair.b->totalConnections(), 2);
  // The answer made the server session our partner.
  EXPECT_NE(session->partnerId(), 0);
  EXPECT_NE(pair.b->findSession(session->partnerId()), nullptr);
  session->close(false);
  session->release();
}

TEST(ConduitConversation, SynchronousRequestsAndBuiltInCodes) {
  ScopedFacility test(new TestFacility);
  ConduitPair pair;
  pair.serveB();
  HLXPipeSession* session = pair.a->newSession();
  struct Case {
    const char* address;
    const char* rcod;
    std::vector<std::string> mlst;
  };
  const Case cases[] = {
      {"test.index", "index", {"ping", "echo", "fail", "self", "mute"}},
      {"test.", "", {"ping", "echo", "fail", "self", "mute"}},
      {"system.index", "index",
       {"cndCnct", "cndTerm", "ssnTerm", "error", "RESP", "listFacilities", "listLocales"}},
  };
  for (const Case& c : cases) {
    HLXPipePacket request(c.address, nullptr, HLXPipe::Synchronous);
    HLXPipePacket reply;
    ASSERT_EQ(session->send(&request, &reply), 0) << c.address;
    EXPECT_EQ(str(reply.facility()), str(request.facility()));
    EXPECT_EQ(str(reply.code()), "RESP");
    EXPECT_EQ(str(reply.attributeAsString("RCOD")), c.rcod);
    EXPECT_EQ(reply.attributeAsInt("RSCD"), 0);
    EXPECT_EQ(strings(reply.attributeAsStringList("MLST")), c.mlst) << c.address;
  }
  // A name nobody registered reaches the system facility, whose built-in
  // codes do not pretend that such a facility exists.
  for (const char* address : {"nobody.index", "nobody.methodInformation", "nobody.nothing"}) {
    HLXPipePacket request(address, nullptr, HLXPipe::Synchronous);
    HLXPipePacket refused;
    ASSERT_EQ(session->send(&request, &refused), 0) << address;
    EXPECT_EQ(str(refused.facilityAndCode()), "nobody.RESP");
    EXPECT_EQ(refused.attributeAsInt("RSCD"), 1) << address;
    EXPECT_EQ(str(refused.attributeAsString("EMSG")), "no facility \"nobody\"") << address;
    EXPECT_FALSE(refused.hasAttribute("MLST")) << address;
    EXPECT_FALSE(refused.hasAttribute("MTHI")) << address;
  }
  HLXPipePacket info("test.methodInformation", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  ASSERT_EQ(session->send(&info, &reply), 0);
  EXPECT_TRUE(reply.hasDictionaryAttribute("MTHI"));
  EXPECT_EQ(reply.attributeAsDictionary("MTHI").count(), 0);
  EXPECT_EQ(str(reply.attributeAsString("RCOD")), "methodInformation");

  HLXPipePacket echo("test.echo", nullptr, HLXPipe::Synchronous);
  echo.setAttribute("NAME", TStr("value"));
  echo.setAttribute("COUNT", int32_t{12});
  ASSERT_EQ(session->send(&echo, &reply), 0);
  EXPECT_EQ(str(reply.attributeAsString("NAME")), "value");
  EXPECT_EQ(reply.attributeAsInt("COUNT"), 12);

  // One answer only from a function that answered itself.
  const int32_t before = TestFacility::calls;
  HLXPipePacket self("test.self", nullptr, HLXPipe::Synchronous);
  ASSERT_EQ(session->send(&self, &reply), 0);
  EXPECT_EQ(reply.attributeAsInt("SELF"), 1);
  EXPECT_FALSE(reply.hasAttribute("RSCD"));
  EXPECT_EQ(TestFacility::calls, before + 1);
  session->close(false);
  session->release();
}

TEST(ConduitConversation, ListsOfFacilitiesAndLocales) {
  ScopedFacility test(new TestFacility);
  // The list is not tied to a conduit, so it can be set before the pair exists. The reply must
  // give it back in the same order.
  HLXTranslatorCache::setAvailableLocales(TList<TStr>{"en", "de"});
  ConduitPair pair;
  pair.serveB();
  HLXPipeSession* session = pair.a->newSession();
  HLXPipePacket facilities("system.listFacilities", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  ASSERT_EQ(session->send(&facilities, &reply), 0);
  // The system facility is registered too but hidden, so \"test\" is the only name returned.
  EXPECT_EQ(strings(reply.attributeAsStringList("FLST")), std::vector<std::string>{"test"});
  // Addressed to a name nobody registered, answered under that name.
  HLXPipePacket locales("elsewhere.listLocales", nullptr, HLXPipe::Synchronous);
  ASSERT_EQ(session->send(&locales, &reply), 0);
  EXPECT_EQ(str(reply.facility()), "elsewhere");
  EXPECT_EQ(strings(reply.attributeAsStringList("LCLT")), (std::vector<std::string>{"en", "de"}));
  session->close(false);
  session->release();
}

namespace {
HLXPipeConduit* gNestedTarget = nullptr;

// Runs on b's thread: asks a (whose thread waits for this very answer) a
// question of its own before answering.
int32_t askBack(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
  // The question gets a session of its own, which keeps its answer apart from the request still
  // being handled.
  HLXPipeSession* own = gNestedTarget->newSession();
  HLXPipePacket question("test.ping", nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer;
  // This works only because a goes on handling incoming requests while it waits for its own reply.
  // If it did not, each side would wait for the other.
  const int32_t result = own->send(&question, &answer);
  // A failed inner request is reported as -1, so the outer test can tell it from the expected PONG
  // value of 1.
  response->setAttribute("INNER", result == 0 ? answer.attributeAsInt("PONG") : -1);
  own->close(false);
  own->release();
  return 0;
}
}  // namespace

TEST(ConduitConversation, NestedSynchronousRequestFromAFacilityFunction) {
  auto* facility = new TestFacility("nest");
  // The function is added before the facility is registered, so no conduit can look it up half set
  // up.
  facility->registerFunction("askBack", &askBack);
  ScopedFacility nest(facility);
  ScopedFacility test(new TestFacility);
  ConduitPair pair;
  // askBack is a plain function without a context argument, so it gets its conduit through this
  // global. It is set before serveB starts the thread that reads it.
  gNestedTarget = pair.b;
  pair.serveB();
  HLXPipeSession* session = pair.a->newSession();
  HLXPipePacket request("nest.askBack", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  pair.a->setReplyTimeout(10000);  // a fault here must not hang the run
  ASSERT_EQ(session->send(&request, &reply), 0);
  EXPECT_EQ(reply.attributeAsInt("INNER"), 1);
  session->close(false);
  session->release();
}

// ---------------------------------------------------------------- system protocol

TEST(ConduitSystem, CndCnctBindsOnceAndAnswersOnTheClientsWriter) {
  Probe probe(true);
  TList<HLXPipeIODevice*> client = createPipeDevicePair();
  // The writer's key is the number the client will send as CPID, which is how the connect finds
  // the way back to it.
  probe.conduit->addWriter(42, HLXPipeWriteEndpoint(client.at(1)));
  HLXPipeReadEndpoint clientIn(client.at(0));
  HLXPipePacket connect("system.cndCnct", nullptr, HLXPipe::Synchronous);
  connect.setPartnerSessionId(77);  // the client's own session
  connect.setAttribute("CPID", int32_t{42});
  probe.feedPacket(connect);
  // The answer must come out of the client's pipe under key 42, not out of the probe's own output.
  ASSERT_TRUE(hlxtest::pollUntil(probe.conduit, [&] { return clientIn.canReadLine(); }));
  HLXPipePacket answer;
  answer.unmarshal(clientIn.readLine());
  EXPECT_EQ(str(answer.facilityAndCode()), "system.RESP");
  // The ids are swapped on the way back: the partner id 77 of the request becomes the session id
  // of the answer, while the server's new session becomes its partner.
  EXPECT_EQ(answer.sessionId(), 77);
  const int32_t ssid = answer.attributeAsInt("SSID");
  EXPECT_EQ(answer.partnerSessionId(), ssid);
  EXPECT_EQ(str(answer.attributeAsString("RCOD")), "cndCnct");
  EXPECT_EQ(answer.attributeAsInt("RSCD"), 0);
  HLXPipeSession* bound = probe.conduit->findSession(ssid);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->writerIndex(), 42);
  EXPECT_EQ(bound->partnerPID(), 42);
  // A second connect on the bound session fails: the answer says so, on the
  // writer it is still bound to.
  connect.setSessionId(ssid);
  connect.setAttribute("CPID", int32_t{43});
  probe.feedPacket(connect);
  ASSERT_TRUE(hlxtest::pollUntil(probe.conduit, [&] { return clientIn.canReadLine(); }));
  HLXPipePacket refusal;
  refusal.unmarshal(clientIn.readLine());
  EXPECT_EQ(str(refusal.attributeAsString("RCOD")), "cndCnct");
  EXPECT_EQ(refusal.attributeAsInt("RSCD"), 1);
  // A refused connect has no SSID. The binding keeps its earlier value, 42, although the request
  // asked for 43.
  EXPECT_FALSE(refusal.hasIntAttribute("SSID"));
  EXPECT_EQ(bound->writerIndex(), 42);
  clientIn.close();
}

TEST(ConduitSystem, ErrorIsNeverAnsweredAndCopiesItsReport) {
  Probe probe(true);
  HLXPipePacket report("system.error", nullptr, HLXPipe::Asynchronous);
  report.setAttribute("ECOD", int32_t{5});
  report.setAttribute("EMSG", TStr("bad"));
  probe.feedPacket(report);
  // Nothing can be waited for when no answer is expected, so the output is watched for 200 ms
  // instead.
  EXPECT_TRUE(probe.silent(200));
  // Run directly, the response holds copies of the same types.
  HLXPipeSession* session = probe.conduit->newSession();
  HLXPipePacket response;
  EXPECT_EQ(HLXPipeSystemFacility::error(session, &report, &response), 1);
  EXPECT_TRUE(response.hasIntAttribute("ECOD"));
  EXPECT_EQ(response.attributeAsInt("ECOD"), 5);
  EXPECT_TRUE(response.hasStringAttribute("EMSG"));
  EXPECT_EQ(str(response.attributeAsString("EMSG")), "bad");
  // Going through dispatch gives the same result, 1, as the direct call above.
  EXPECT_EQ(probe.conduit->findFacility("system")->dispatch(session, &report), 1);
  session->close(false);
  session->release();
}

TEST(ConduitSystem, SsnTermEndsTheSessionOnBothSides) {
  ScopedFacility test(new TestFacility);
  LogCapture log;
  ConduitPair pair;
  pair.serveB();
  HLXPipeSession* session = pair.a->newSession();
  HLXPipePacket ping("test.ping", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  // The exchange comes first because it creates the server's session and tells this one its
  // partner id. Without it there would be no other side to end.
  ASSERT_EQ(session->send(&ping, &reply), 0);
  const int32_t serverId = session->partnerId();
  HLXPipeSession* serverSide = pair.b->findSession(serverId);
  ASSERT_NE(serverSide, nullptr);
  // b's thread will drop this session while the test still reads its status, so the test needs a
  // reference of its own.
  serverSide->retain();
  EXPECT_EQ(session->close(true), 0);
  EXPECT_EQ(session->status(), HLXPipe::Terminated);
  EXPECT_EQ(session->conduit(), nullptr);
  EXPECT_EQ(pair.a->findSession(session->id()), nullptr);
  EXPECT_TRUE(log.contains("  packet received: test.RESP"));
  // The server side answered, then closed without a request of its own.
  EXPECT_TRUE(waitUntil([&] { return serverSide->status() == HLXPipe::Terminated; }));
  EXPECT_TRUE(waitUntil([&] { return pair.b->findSession(serverId) == nullptr; }));
  // The capture sees both conduits, as they share this process. A count of 1 therefore also shows
  // that the server side sent no ssnTerm back.
  EXPECT_EQ(log.count("Packet Marshalled:65536;system.ssnTerm"), 1);
  // A second close sends nothing.
  EXPECT_EQ(session->close(true), 0);
  EXPECT_EQ(log.count("Packet Marshalled:65536;system.ssnTerm"), 1);
  serverSide->release();
  session->release();
}

// ---------------------------------------------------------------- lifecycle

TEST(ConduitLifecycle, NewServerClosedWithoutTelling) {
  LogCapture log;
  auto* conduit = new HLXPipeAnonymousConduit(true, HLXPipe::Unspecified);
  EXPECT_EQ(conduit->status(), HLXPipe::Initialized);
  EXPECT_EQ(conduit->close(false, true, true), 0);
  const std::string closing = " ==== Closing Conduit for " +
                              std::to_string(hlxpipe::platform::currentProcessId()) +
                              " (init:0, readers:1, writers:1)";
  EXPECT_NE(log.indexOf(closing), -1);
  EXPECT_FALSE(log.contains("Packet Marshalled"));
  EXPECT_EQ(conduit->findSession(1), nullptr);
  EXPECT_TRUE(conduit->hasTerminated());
  // The second close asks to tell the peer but only logs that the conduit is terminating. It still
  // returns 0 and takes no further reference away.
  EXPECT_EQ(conduit->close(true, true, true), 0);
  EXPECT_EQ(log.count("Conduit is already terminating"), 1);
  EXPECT_EQ(conduit->refCount(), 1);
  conduit->release();
}

TEST(ConduitLifecycle, CloseWithInitiateTellsThePeerOnce) {
  ScopedFacility test(new TestFacility);
  LogCapture log;
  ConduitPair pair;
  pair.serveB();
  HLXPipeSession* ten = pair.a->newSession();
  HLXPipeSession* eleven = pair.a->newSession();
  HLXPipePacket ping("test.ping", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  // Only this session has a partner on the other side; eleven has never sent anything. Both must
  // end in the same way.
  ASSERT_EQ(ten->send(&ping, &reply), 0);
  pair.a->terminate(true);
  // The other sessions closed without telling; one cndTerm went out and its
  // answer was awaited.
  EXPECT_EQ(ten->status(), HLXPipe::Terminated);
  EXPECT_EQ(eleven->status(), HLXPipe::Terminated);
  EXPECT_EQ(log.count("Packet Marshalled:65536;system.ssnTerm"), 0);
  EXPECT_EQ(log.count("Packet Marshalled:65536;system.cndTerm"), 1);
  EXPECT_TRUE(log.contains("  packet received: system.RESP"));
  EXPECT_TRUE(pair.a->hasTerminated());
  EXPECT_EQ(pair.a->refCount(), 1);
  // The peer's system session answered and ended.
  EXPECT_TRUE(waitUntil([&] { return pair.b->findSession(1) == nullptr; }));
  // The log line is built with this process's id, and its init:1 marks a close that tells the
  // peer, against init:0 in the test before.
  const int32_t closing = log.indexOf(" ==== Closing Conduit for " +
                                      std::to_string(hlxpipe::platform::currentProcessId()) +
                                      " (init:1, readers:1, writers:1)");
  EXPECT_NE(closing, -1);
  // Terminating the conduit closed both sessions but did not take the references that newSession
  // gave the test.
  ten->release();
  eleven->release();
}

TEST(ConduitLifecycle, ServerWithoutWritersSendsNoTermination) {
  LogCapture log;
  Probe probe(true);
  probe.conduit->removeWriter(0);
  const uint64_t start = hlxpipe::platform::monotonicMs();
  EXPECT_EQ(probe.conduit->close(true, true, true), 0);
  // The bound shows that close did not wait for an answer to a message it had no writer for.
  EXPECT_LT(hlxpipe::platform::monotonicMs() - start, 2000u);
  EXPECT_FALSE(log.contains("system.cndTerm"));
  EXPECT_TRUE(probe.conduit->hasTerminated());
}

TEST(ConduitLifecycle, CloseAlsoEndsTheSystemSessionBesideAnotherDefault) {
  auto* conduit = new OpenConduit;
  HLXPipeSession* client = conduit->newSession();
  // The default is now a session other than the system session. A close that ended only the
  // default would leave session 1 in the table, still holding the conduit.
  conduit->setDefaultSession(client);
  client->release();
  EXPECT_EQ(conduit->refCount(), 3);  // owner, system session, client session
  conduit->close(false, true, true);
  EXPECT_EQ(conduit->findSession(1), nullptr);
  EXPECT_EQ(conduit->refCount(), 1);  // the owner's release frees it
  conduit->release();
}

// ---------------------------------------------------------------- ends of a wait

TEST(ConduitWait, ReplyTimeOutEndsTheWait) {
  ScopedFacility test(new TestFacility);
  LogCapture log;
  ConduitPair pair;
  pair.serveB();
  // A short limit keeps the test quick, since the wait has to run out in full when no answer
  // comes.
  pair.a->setReplyTimeout(300);
  HLXPipeSession* session = pair.a->newSession();
  HLXPipePacket request("test.mute", nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply;
  EXPECT_EQ(session->send(&request, &reply), 1);
  // After a time-out the caller's reply stays null, so it cannot be mistaken for an answer.
  EXPECT_TRUE(reply.isNull());
  EXPECT_TRUE(log.contains("the reply time-out ran out"));
  session->close(false);
  session->release();
}

TEST(ConduitWait, PeerGoneOrUnwritableEndsTheWait) {
  LogCapture log;
  {
    // The pipe the answer must come through ends.
    Probe probe(false);
    HLXPipeSession* session = probe.conduit->newSession();
    HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
    HLXPipePacket reply;
    // The input ends once the send waits for its answer.
    std::atomic<int32_t> passes{0};
    (void)probe.conduit->setProcessEventsCallback(
        [](void* count) { static_cast<std::atomic<int32_t>*>(count)->fetch_add(1); }, &passes);
    // The counter rises only once the waiting send runs its passes. Ending the input earlier would
    // test a send on a closed pipe instead of a wait that is cut short.
    std::thread peer([&] {
      EXPECT_TRUE(waitUntil([&] { return passes.load() > 0; }));
      probe.endInput();
    });
    EXPECT_EQ(session->send(&request, &reply), 1);
    // The thread uses the probe and the counter by reference, so it has to finish before the block
    // ends.
    peer.join();
    EXPECT_TRUE(log.contains("the input has ended"));
    session->close(false);
    session->release();
  }
  {
    // The request cannot be written: no wait at all, and the session is not
    // left waiting for a packet that cannot come.
    Probe probe(false);
    HLXPipeSession* session = probe.conduit->newSession();
    probe.conduit->removeWriter(0);
    HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
    HLXPipePacket reply;
    EXPECT_EQ(session->send(&request, &reply), 1);
    EXPECT_TRUE(log.contains("Could not write test.ping: not waiting for a reply"));
    // Asking the session again must also fail with 1, which shows that the failed send left it
    // with no answer to wait for.
    EXPECT_EQ(session->waitForPacket(&reply, 100), 1);
    session->close(false);
    session->release();
  }
}

// ---------------------------------------------------------------- threads

TEST(ConduitThreads, RegistryAndSessionTableUnderConcurrentUse) {
  ScopedFacility test(new TestFacility);
  ConduitPair pair;
  pair.serveB();
  std::atomic<bool> stop{false};
  // Registration on one thread while b's thread dispatches and a's sends.
  std::thread registrar([&] {
    auto* other = new TestFacility("other");
    while (!stop) {
      // The null name registers the facility under its own name, \"other\", which is the name
      // taken out again in the next line.
      HLXPipeConduit::registerFacility(other, TStr::null);
      HLXPipeConduit::unregisterFacility("other");
    }
    // The loop ends after an unregister, so the registry no longer holds the entry when the
    // creator's reference goes.
    other->release();
  });
  std::thread opener([&] {
    while (!stop) {
      // Opening and closing sessions keeps changing a's session table while the main thread looks
      // up its own session there for each answer.
      HLXPipeSession* s = pair.a->newSession();
      s->close(false);
      s->release();
    }
  });
  HLXPipeSession* session = pair.a->newSession();
  for (int i = 0; i < 20; ++i) {
    HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
    HLXPipePacket reply;
    ASSERT_EQ(session->send(&request, &reply), 0);
    EXPECT_EQ(reply.attributeAsInt("PONG"), 1);
  }
  // Both loops test this flag between rounds, so it must be set before the joins, or they would
  // not return.
  stop = true;
  registrar.join();
  opener.join();
  session->close(false);
  session->release();
}
