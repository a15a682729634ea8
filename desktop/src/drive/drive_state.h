// The drive provider's managed state: the placeholder provider's own state (its cloud-files layer, the
// connected sync root while there is one, and its runtime slot).
#pragma once

#include <memory>
#include <utility>

#include "drivers/windows/cfapi-provider/src/provider/provider_runtime.h"

namespace velmora::desktop {

struct DriveProviderState {
  static constexpr const char* kStateName = "DriveProviderState";
  DriveProviderState() = default;
  explicit DriveProviderState(std::shared_ptr<provider::ProviderState> state) : provider(std::move(state)) {}
  // Empty only where a test leaves the provider out.
  std::shared_ptr<provider::ProviderState> provider;
};

}  // namespace velmora::desktop
