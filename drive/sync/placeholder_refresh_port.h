// What a sync cycle asks at its end: that the drive folder show what the cycle put in the item store.
// The program that runs the placeholder provider answers it with the provider's refresh, so the sync
// never reaches up to the provider and a caller makes one call for both.
#pragma once

#include "base/result.h"

namespace velmora::core {

class PlaceholderRefreshPort {
 public:
  virtual ~PlaceholderRefreshPort() = default;
  virtual Status refresh_placeholders() = 0;
};

}  // namespace velmora::core
