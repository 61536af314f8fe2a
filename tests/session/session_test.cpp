// Session and facility tests: the waiting state, the session callback,
// client binding, closing from another thread, dispatch and its built-in
// codes, select dictionaries, invocation contexts, and the end of a
// process that has no system facility.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "hlxpipe/session/HLXPipeFacilityInvocationContext.h"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/session/HLXPipeSystemFacility.h"
#include "hlxpipe/session/HLXPipeSystemSession.h"
#include "platform/platform.h"
#include "support/conduit_fixture.h"

using hlxtest::LogCapture;
using hlxtest::str;
using hlxtest::Probe;
using hlxtest::ScopedFacility;
using hlxtest::TestFacility;

// prepareToWaitForPacket() makes process() store the next packet instead of passing it on. The
// callback's 3 would let the packet through to the facility, so if it were not stored, both
// callbackCalls and TestFacility::calls would move.
TEST(Session, StoredPacketIsTheReplyAndIsNeverDispatched) {
  ScopedFacility test(new TestFacility);
  Probe probe;
  HLXPipeSession* session = probe.conduit->newSession();
  // Static, so that the lambda can count without a capture.
  static int32_t callbackCalls = 0;
  session->setCallback([](HLXPipeSession*, HLXPipePacket*) -> int32_t {
    ++callbackCalls;
    return 3;
  });
  // The counter is shared by all uses of TestFacility, so only its change means anything.
  const int32_t calls = TestFacility::calls;
  session->prepareToWaitForPacket();
  HLXPipePacket request("test.ping", nullptr, HLXPipe::Synchronous);
  request.setAttribute("N", int32_t{3});
  EXPECT_EQ(session->process(&request), 0);
  EXPECT_EQ(TestFacility::calls, calls);
  EXPECT_EQ(callbackCalls, 0);
  HLXPipePacket reply;
  EXPECT_EQ(session->waitForPacket(&reply, 100), 0);  // at once: it is stored
  EXPECT_EQ(str(reply.facilityAndCode()), "test.ping");
  EXPECT_EQ(reply.attributeAsInt("N"), 3);
  // The request was synchronous, so a dispatch would have written an answer to the pipe.
  EXPECT_TRUE(probe.silent(100));
  {
    LogCapture log;
    // The first wait took the packet and ended the waiting state. Another wait fails with 1 until
    // prepareToWaitForPacket() is called again.
    EXPECT_EQ(session->waitForPacket(&reply, 100), 1);
    EXPECT_NE(log.indexOf("  Not waiting for a packet and no packet set"), -1);
  }
  session->close(false);
  session->release();
}

TEST(Session, CallbackResultDecidesWhetherThePacketGoesOn) {
  ScopedFacility test(new TestFacility);
  Probe probe;
  HLXPipeSession* session = probe.conduit->newSession();
  static int32_t verdict = 0;
  session->setCallback([](HLXPipeSession*, HLXPipePacket*) -> int32_t { return verdict; });
  struct Case { int32_t verdict, result, calls; };
  // Verdict 3 sends the packet on to the facility, and process() gives 0 even though test.fail
  // itself fails. 0 stops the packet as handled. Another value, here 7, stops it too and becomes
  // the result of process().
  for (const Case& c : {Case{3, 0, 1}, Case{0, 0, 0}, Case{7, 7, 0}}) {
    verdict = c.verdict;
    const int32_t before = TestFacility::calls;
    HLXPipePacket request("test.fail", nullptr, HLXPipe::Asynchronous);
    EXPECT_EQ(session->process(&request), c.result) << c.verdict;
    EXPECT_EQ(TestFacility::calls - before, c.calls) << c.verdict;
  }
  session->close(false);
  session->release();
}

TEST(Session, ConnectClientBindsOnceUntilDisconnected) {
  LogCapture log;
  Probe probe;
  HLXPipeSession* session = probe.conduit->newSession();
  EXPECT_TRUE(session->connectClient(42));
  EXPECT_TRUE(log.contains("Connecting Client 42 with session " + std::to_string(session->id()) + " at "));
  // A refused bind leaves the first one in place: the writer index is still 42 afterwards, not 77.
  EXPECT_FALSE(session->connectClient(77));
  EXPECT_TRUE(log.contains("session " + std::to_string(session->id()) + " is already connected to index 42"));
  EXPECT_EQ(session->writerIndex(), 42);
  session->disconnectClient(42);
  // 0 stands for no client. Disconnecting also takes the session out of the conduit's lookup, so
  // from here only the pointer held by the test reaches it.
  EXPECT_EQ(session->writerIndex(), 0);
  EXPECT_EQ(probe.conduit->findSession(session->id()), nullptr);
  // Our own reference keeps it; it can be bound again.
  EXPECT_TRUE(session->connectClient(77));
  EXPECT_EQ(session->writerIndex(), 77);
  session->close(false);
  session->release();
}

TEST(Session, CloseOnAnotherThreadEndsAWait) {
  Probe probe;
  HLXPipeSession* session = probe.conduit->newSession();
  session->prepareToWaitForPacket();
  // The close comes once the wait has begun its passes.
  std::atomic<int32_t> passes{0};
  (void)probe.conduit->setProcessEventsCallback(
      [](void* count) { static_cast<std::atomic<int32_t>*>(count)->fetch_add(1); }, &passes);
  std::thread closer([&] {
    EXPECT_TRUE(hlxtest::waitUntil([&] { return passes.load() > 0; }));
    session->close(false);
  });
  HLXPipePacket reply;
  // A wait ended by a close returns 1 with no packet stored, so callers must check the result
  // before they read the reply.
  EXPECT_EQ(session->waitForPacket(&reply, 100), 1);
  // Join before looking at the session: the wait can return while close() is still running on the
  // other thread, and release() must not come before that thread is done with the pointer.
  closer.join();
  EXPECT_EQ(session->conduit(), nullptr);
  EXPECT_EQ(session->status(), HLXPipe::Terminated);
  session->release();
}

TEST(Session, SystemSessionPartnerIsItself) {
  auto* conduit = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
  auto* system = new HLXPipeSystemSession(conduit, 5);
  EXPECT_EQ(system->id(), 5);
  EXPECT_EQ(system->partnerId(), 5);
  EXPECT_EQ(system->synchronicity(), HLXPipe::Unspecified);
  EXPECT_EQ(system->state(), HLXPipe::StateNone);
  system->close(false);
  system->release();
  // The flag only has to change the name here. These are the two names under which the death test
  // at the end unregisters the system facilities.
  EXPECT_EQ(str(HLXPipeSystemFacility(true).facility()), "systemInternal");
  EXPECT_EQ(str(HLXPipeSystemFacility().facility()), "system");
  conduit->close(false, true, true);
  conduit->release();
}

// ---------------------------------------------------------------- dispatch

namespace {
// shadow() returns 0, the same result that the built-in index gives, so a dispatch that wrongly
// reached it would show only in this count.
int32_t gShadowCalls = 0;
int32_t shadow(HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
  ++gShadowCalls;
  return 0;
}
}  // namespace

TEST(Facility, DispatchOutcomes) {
  LogCapture log;
  auto* facility = new TestFacility("disp");
  facility->registerFunction("index", &shadow);
  facility->registerFunction("methodInformation", &shadow);
  ScopedFacility scoped(facility);
  Probe probe;
  HLXPipeSession* session = probe.conduit->newSession();
  constexpr auto kAsync = HLXPipe::Asynchronous;
  constexpr auto kSync = HLXPipe::Synchronous;
  struct Case {
    const char* address;
    HLXPipe::Synchronicity sync;
    int32_t result;
    bool answered;
  };
  const Case cases[] = {
      // Only a sender that waits is answered, a success included...
      {"disp.index", kAsync, 0, false},
      {"disp.methodInformation", kAsync, 0, false},
      {"disp.ping", kAsync, 0, false},
      {"disp.index", kSync, 0, true},
      {"disp.methodInformation", kSync, 0, true},
      {"disp.ping", kSync, 0, true},
      {"disp.ping", HLXPipe::Unspecified, 0, false},
      {"disp.nothing", kAsync, 1, false},  // no function: _default, no answer
      {"disp.fail", kAsync, 1, false},
      {"disp.self", kAsync, 3, true},  // unless the function answers by itself
      {"disp.RESP", kAsync, 1, false},  // a stray answer without a RESP function
      // A sender that waits learns of a failure at once (RSCD, EMSG)...
      {"disp.nothing", kSync, 1, true},
      {"disp.fail", kSync, 1, true},
      // ...but an answer is never answered, nor a function that chose silence.
      {"disp.RESP", kSync, 1, false},
      {"disp.mute", kSync, 3, false},
  };
  for (const Case& c : cases) {
    HLXPipePacket request(c.address, nullptr, c.sync);
    EXPECT_EQ(facility->dispatch(session, &request), c.result) << c.address;
    EXPECT_EQ(!probe.silent(100), c.answered) << c.address;
  }
  EXPECT_EQ(gShadowCalls, 0);  // the built-in codes win over the table
  EXPECT_FALSE(log.contains("System Facility Response received"));
  // A one-way failure is logged, not answered; a stray answer is dropped
  // without a word.
  EXPECT_TRUE(log.contains("Not answered (the sender does not wait) disp.fail"));
  EXPECT_FALSE(log.contains("Not answered (the sender does not wait) disp.RESP"));
  // An empty code is answered as "index".
  HLXPipePacket empty(HLXPipe::Synchronous);
  empty.setFacility("disp");
  EXPECT_EQ(facility->dispatch(session, &empty), 0);
  HLXPipePacket answer;
  ASSERT_TRUE(probe.nextPacket(answer));
  EXPECT_EQ(answer.attributeAsStringList("MLST").count(), 7);
  EXPECT_EQ(HLXPipeFacility().facility(), "none");
  session->close(false);
  session->release();
}

// ---------------------------------------------------------------- select dictionaries

TEST(Facility, SelectDictionaryTables) {
  LogCapture log;
  HLXPipeFacility facility;
  // A dictionary is its name, its parent's name or null, then rows of four entries: a key and
  // three slots. With only the middle slot filled the value is a single string; with all three it
  // is a string list. Nulls inside a row end nothing: a null where a key belongs ends the
  // dictionary, and one where a name belongs ends the table.
  const char* const table[] = {
      "colors", nullptr,
          "red", nullptr, "Red", nullptr,
          "list", "a", "b", "",
          "red", nullptr, "Crimson", nullptr,  // a later row replaces
          nullptr,
      "shades", "colors",
          "dark", nullptr, "Dark", nullptr,
          nullptr,
      "orphan", "later",
          nullptr,
      "later", "",
          nullptr,
      nullptr};
  // Parents are looked up as the table is read, so they must come first: shades finds colors above
  // it, while orphan names later, which is still to come, and is kept without a parent.
  facility.readSelectDictionaries(table);
  // The lookup hands the caller a reference, so each dictionary found here is released once.
  HLXDictionary* colors = facility.selectDictionary("colors");
  ASSERT_NE(colors, nullptr);
  EXPECT_EQ(colors->getString("red"), marshalString("Crimson"));
  EXPECT_EQ(colors->getString("list"), marshalStringList(TList<TStr>{"a", "b", ""}));
  colors->release();
  HLXDictionary* shades = facility.selectDictionary("shades");
  ASSERT_NE(shades, nullptr);
  EXPECT_NE(shades->parent(), nullptr);
  EXPECT_EQ(shades->getString("red"), marshalString("Crimson"));  // through the parent
  shades->release();
  EXPECT_TRUE(log.contains("Could not find parent dictionary: later for orphan"));
  HLXDictionary* orphan = facility.selectDictionary("orphan");
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(orphan->parent(), nullptr);
  orphan->release();

  // A parent from an earlier call is not found; an empty table changes nothing.
  const char* const second[] = {"tints", "colors", nullptr, nullptr};
  // The facility still holds colors, as the lookup below shows, but parent names are resolved only
  // within one call.
  facility.readSelectDictionaries(second);
  EXPECT_TRUE(log.contains("Could not find parent dictionary: colors for tints"));
  const char* const none[] = {nullptr};
  facility.readSelectDictionaries(none);
  HLXDictionary* still = facility.selectDictionary("colors");
  ASSERT_NE(still, nullptr);
  still->release();
  EXPECT_EQ(facility.selectDictionary("missing"), nullptr);

  // Two references are ours in the end, one from new and one from the lookup, hence two releases
  // of the same object.
  auto* own = new HLXDictionary;
  own->set("k", TStr("v"));
  facility.setSelectDictionary("colors", own);
  HLXDictionary* replaced = facility.selectDictionary("colors");
  EXPECT_EQ(replaced, own);
  replaced->release();
  own->release();
}

TEST(Facility, InvocationContextKeepsItsReferences) {
  Probe probe;
  auto* facility = new TestFacility;
  HLXPipeSession* session = probe.conduit->newSession();
  auto* request = new HLXPipePacket("a.b");
  auto* list = new HLXDictionaryList;
  // Baselines, since others such as the conduit may hold references too. Only the differences are
  // checked.
  const int32_t counts[] = {facility->refCount(), session->refCount(), request->refCount(),
                            list->refCount()};
  {
    HLXPipeFacilityInvocationContext one(facility, session, request, list);
    HLXPipeFacilityInvocationContext two(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(facility->refCount(), counts[0] + 1);
    // Assignment over an empty context must cope with null members and add a second reference.
    // Assigning back then replaces each object with itself, which must change no count: request
    // goes +1, +2, and stays at +2.
    two = one;
    one = two;
    EXPECT_EQ(two.session(), session);
    EXPECT_EQ(request->refCount(), counts[2] + 2);
  }
  // Both contexts are gone, so any reference leaked or released twice by the assignments shows
  // here.
  EXPECT_EQ(facility->refCount(), counts[0]);
  EXPECT_EQ(session->refCount(), counts[1]);
  EXPECT_EQ(request->refCount(), counts[2]);
  EXPECT_EQ(list->refCount(), counts[3]);
  list->release();
  request->release();
  session->close(false);
  session->release();
  facility->release();
}

// ---------------------------------------------------------------- no system facility

TEST(SessionDeathTest, NoSystemFacilityEndsTheProcessWithFailure) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters because earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so unregistering the system facilities does not affect other
  // tests. No facility is called nobody, and with both fallbacks gone process() must end the
  // process. If it returned, exit(0) would give the wrong code and the test would fail; the
  // message is matched against stderr.
  EXPECT_EXIT(
      {
        auto* conduit = new HLXPipeAnonymousConduit(false, HLXPipe::Unspecified);
        HLXPipeConduit::unregisterFacility("system");
        HLXPipeConduit::unregisterFacility("systemInternal");
        HLXPipeSession* session = conduit->newSession();
        HLXPipePacket packet("nobody.index");
        session->process(&packet);
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "Can't find system facility!!!! Panic Now!");
}
