// HLXPipeConfiguration: a small value naming up to two devices and the
// direction in which bytes flow between them. No reference is taken.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/device/HLXPipeIODevice.h"

class HLXPIPE_API HLXPipeConfiguration : public HLXPipeBase {
 public:
  enum Direction : int32_t {
    NoDirection = 0,
    FirstToSecond = 1,  // bytes read from the first device go to the second
    SecondToFirst = 2,
    BothWays = 3,
  };

  HLXPipeConfiguration();  // both devices null, NoDirection
  // One device: it is the first, the second stays null.
  HLXPipeConfiguration(const HLXPipeIODevice& device, Direction direction);
  HLXPipeConfiguration(HLXPipeIODevice* device, Direction direction);
  HLXPipeConfiguration(const HLXPipeIODevice& first, const HLXPipeIODevice& second,
                       Direction direction);
  HLXPipeConfiguration(HLXPipeIODevice* first, HLXPipeIODevice* second, Direction direction);
  HLXPipeConfiguration(const HLXPipeConfiguration& other);
  HLXPipeConfiguration& operator=(const HLXPipeConfiguration& other);
  ~HLXPipeConfiguration() override;

  [[nodiscard]] HLXPipeIODevice* first() const;
  [[nodiscard]] HLXPipeIODevice* second() const;
  [[nodiscard]] Direction direction() const;

  // Both device pointers and the direction are equal.
  bool operator==(const HLXPipeConfiguration& other) const;

 private:
  struct Private;
  Private* d_;
};
