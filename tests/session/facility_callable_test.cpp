// Facility functions with state: callables registered beside the plain
// function pointers, each reaching its own object, dispatched through a real
// conduit and answered over its pipes; what an empty or replaced entry does,
// and that a callable's captures live exactly as long as its entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hlxpipe/session/HLXPipeFacility.h"
#include "support/conduit_fixture.h"

using hlxtest::Probe;
using hlxtest::ScopedFacility;
using hlxtest::str;

namespace {

// A facility whose functions work on its own members: "add" adds N to this
// instance's total, "total" answers with it. Two instances must not share.
class Counter : public HLXPipeFacility {
 public:
  explicit Counter(const char* name) : name_(name) {
    registerFunction("add", [this](HLXPipeSession*, HLXPipePacket* request, HLXPipePacket*) {
      total_ += request->attributeAsInt("N");
      return int32_t{0};
    });
    registerFunction("total", [this](HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
      response->setAttribute("TOTAL", total_);
      return int32_t{0};
    });
  }
  TStr facility() override { return name_; }

 private:
  TStr name_;
  int32_t total_ = 0;
};

// The answer to one synchronous request fed to the probe's conduit.
HLXPipePacket call(Probe& probe, const char* address, int32_t n = 0) {
  HLXPipePacket request(address, nullptr, HLXPipe::Synchronous);
  request.setAttribute("N", n);
  probe.feedPacket(request);
  HLXPipePacket answer;
  EXPECT_TRUE(probe.nextPacket(answer)) << address;
  return answer;
}

int32_t pointerForm(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
  response->setAttribute("FORM", "pointer");
  return 0;
}

}  // namespace

TEST(FacilityCallable, EachInstanceReachesItsOwnState) {
  ScopedFacility left(new Counter("left"));
  ScopedFacility right(new Counter("right"));
  Probe probe(true);
  for (int32_t n : {2, 3}) EXPECT_EQ(call(probe, "left.add", n).attributeAsInt("RSCD"), 0);
  EXPECT_EQ(call(probe, "right.add", 10).attributeAsInt("RSCD"), 0);
  const HLXPipePacket leftTotal = call(probe, "left.total");
  EXPECT_EQ(str(leftTotal.attributeAsString("RCOD")), "total");
  EXPECT_EQ(leftTotal.attributeAsInt("TOTAL"), 5);
  EXPECT_EQ(call(probe, "right.total").attributeAsInt("TOTAL"), 10);
  // The callables show in the facility's index as the pointer form does.
  EXPECT_EQ(call(probe, "left.index").attributeAsStringList("MLST"), (TList<TStr>{"add", "total"}));
}

TEST(FacilityCallable, EveryFormDispatchesAndEmptyEntriesStayUnknown) {
  auto* facility = new Counter("forms");
  ScopedFacility scoped(facility);
  const HLXPipeFacilityCallable wrapped = [](HLXPipeSession*, HLXPipePacket*, HLXPipePacket* r) {
    r->setAttribute("FORM", "std::function");
    return int32_t{0};
  };
  facility->registerFunction("pointer", &pointerForm);
  facility->registerFunction("function", wrapped);
  facility->registerFunction("lambda", [](HLXPipeSession*, HLXPipePacket*, HLXPipePacket* r) {
    r->setAttribute("FORM", "lambda");
    return int32_t{0};
  });
  facility->registerFunction("failing",
                             [](HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) { return 1; });
  facility->registerFunction("nullPointer", static_cast<HLXPipeFacilityFunction>(nullptr));
  facility->registerFunction("emptyCallable", HLXPipeFacilityCallable());
  // A later registration replaces the earlier one, whichever form each has.
  facility->registerFunction("replaced", &pointerForm);
  facility->registerFunction("replaced", [](HLXPipeSession*, HLXPipePacket*, HLXPipePacket* r) {
    r->setAttribute("FORM", "replacement");
    return int32_t{0};
  });
  struct Case {
    const char* address;
    int32_t rscd;
    const char* form;  // the FORM answered, or the start of the EMSG
  };
  const Case cases[] = {
      {"forms.pointer", 0, "pointer"},
      {"forms.function", 0, "std::function"},
      {"forms.lambda", 0, "lambda"},
      {"forms.replaced", 0, "replacement"},
      {"forms.failing", 1, "\"forms.failing\" failed with result 1"},
      {"forms.nullPointer", 1, "no function \"nullPointer\""},
      {"forms.emptyCallable", 1, "no function \"emptyCallable\""},
  };
  Probe probe(true);
  for (const Case& c : cases) {
    const HLXPipePacket answer = call(probe, c.address);
    EXPECT_EQ(answer.attributeAsInt("RSCD"), c.rscd) << c.address;
    const std::string text = str(answer.attributeAsString(c.rscd == 0 ? "FORM" : "EMSG"));
    EXPECT_EQ(text.rfind(c.form, 0), 0u) << c.address << ": " << text;
  }
}

TEST(FacilityCallable, CapturesLiveAsLongAsTheirEntry) {
  auto state = std::make_shared<int32_t>(0);
  auto* facility = new Counter("owner");
  facility->registerFunction("keep", [state](HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
    return *state;
  });
  facility->registerFunction("again", [state](HLXPipeSession*, HLXPipePacket*, HLXPipePacket*) {
    return *state;
  });
  EXPECT_EQ(state.use_count(), 3);
  facility->unregisterFunction("keep");
  EXPECT_EQ(state.use_count(), 2);
  facility->release();  // the last reference: the table and its captures go
  EXPECT_EQ(state.use_count(), 1);
}
