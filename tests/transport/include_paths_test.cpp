// Programs written before the devices had a folder of their own include
// them from hlxpipe/transport/: those paths must keep building and name the
// very same classes. Only the old paths are included here, on purpose.
#include <gtest/gtest.h>

#include <string>

#include "hlxpipe/transport/HLXPipeEndpoint.h"
#include "hlxpipe/transport/HLXPipeFile.h"
#include "hlxpipe/transport/HLXPipeIODevice.h"
#include "support/conduit_fixture.h"

namespace {

TEST(IncludePaths, OldDevicePathsGiveWorkingDevicesAndEndpoints) {
  TList<HLXPipeIODevice*> pair = createPipeDevicePair();
  ASSERT_EQ(pair.count(), 2);
  HLXPipeReadEndpoint in(pair[0]);
  HLXPipeWriteEndpoint out(pair[1]);
  ASSERT_NE(dynamic_cast<HLXPipeFile*>(in.device()), nullptr);
  const std::string line = "over the old paths\n";
  ASSERT_EQ(out.write(line.data(), static_cast<int32_t>(line.size())),
            static_cast<int32_t>(line.size()));
  EXPECT_TRUE(hlxtest::waitUntil([&] { return in.canReadLine(); }));
  EXPECT_EQ(in.readLine(), TStr("over the old paths"));
  in.close();
  out.close();
}

}  // namespace
