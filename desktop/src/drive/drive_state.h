// The drive provider's managed state: the sync root's connection lives here once the provider lands.
#pragma once

namespace velmora::desktop {

struct DriveProviderState {
  static constexpr const char* kStateName = "DriveProviderState";
};

}  // namespace velmora::desktop
