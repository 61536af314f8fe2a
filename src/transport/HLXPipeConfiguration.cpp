// HLXPipeConfiguration: two device pointers and a direction, compared as values.
#include "hlxpipe/transport/HLXPipeConfiguration.h"

// Holds two device addresses and a direction as a value: the device constructors funnel into one
// that fills a private block, each object owns its own block, and copies and comparisons work on
// the three fields alone. Devices are not kept alive, so a stored pointer is usable only while its
// device exists.
struct HLXPipeConfiguration::Private {
  HLXPipeIODevice* first = nullptr;   // no reference held
  HLXPipeIODevice* second = nullptr;  // no reference held
  Direction direction = NoDirection;
};

namespace {
// Removes const so that both kinds of constructor store the same pointer type; first() and
// second() then hand out a mutable pointer even to a device passed as const.
HLXPipeIODevice* mutableDevice(const HLXPipeIODevice& device) {
  // The configuration only names devices; it never changes them itself.
  return const_cast<HLXPipeIODevice*>(&device);
}
}  // namespace

HLXPipeConfiguration::HLXPipeConfiguration() : d_(new Private) {}

HLXPipeConfiguration::HLXPipeConfiguration(const HLXPipeIODevice& device, Direction direction)
    : HLXPipeConfiguration(mutableDevice(device), nullptr, direction) {}

HLXPipeConfiguration::HLXPipeConfiguration(HLXPipeIODevice* device, Direction direction)
    : HLXPipeConfiguration(device, nullptr, direction) {}

HLXPipeConfiguration::HLXPipeConfiguration(const HLXPipeIODevice& first,
                                           const HLXPipeIODevice& second, Direction direction)
    : HLXPipeConfiguration(mutableDevice(first), mutableDevice(second), direction) {}

// The braces fill the fields in declaration order, so swapping first and second in the struct
// would still compile but exchange the devices.
HLXPipeConfiguration::HLXPipeConfiguration(HLXPipeIODevice* first, HLXPipeIODevice* second,
                                           Direction direction)
    : d_(new Private{first, second, direction}) {}

HLXPipeConfiguration::HLXPipeConfiguration(const HLXPipeConfiguration& other)
    : HLXPipeBase(other), d_(new Private(*other.d_)) {}

HLXPipeConfiguration& HLXPipeConfiguration::operator=(const HLXPipeConfiguration& other) {
  // The existing block is overwritten, not replaced, so self-assignment needs no test.
  HLXPipeBase::operator=(other);
  *d_ = *other.d_;
  return *this;
}

HLXPipeConfiguration::~HLXPipeConfiguration() { delete d_; }

HLXPipeIODevice* HLXPipeConfiguration::first() const { return d_->first; }
HLXPipeIODevice* HLXPipeConfiguration::second() const { return d_->second; }
HLXPipeConfiguration::Direction HLXPipeConfiguration::direction() const { return d_->direction; }

bool HLXPipeConfiguration::operator==(const HLXPipeConfiguration& other) const {
  // Devices match by address and position: (a, b) differs from (b, a), while two
  // default-constructed objects are equal.
  return d_->first == other.d_->first && d_->second == other.d_->second &&
         d_->direction == other.d_->direction;
}
