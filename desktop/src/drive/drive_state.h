// The drive provider's managed state. The provider keeps its sync-root connection here; until it lands,
// the two hooks answer as a provider that starts successfully and holds no connection.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmora::desktop {

struct AppRuntime;

struct DriveProviderState {
  static constexpr const char* kStateName = "DriveProviderState";
  // Whether a connected sync root is held (asked under the provider state lock by its owner).
  std::function<bool()> provider_running = [] { return false; };
  // Starts or refreshes the provider; its failure as the whole error chain joined by ": ".
  std::function<std::optional<std::string>(AppRuntime&)> start_windows_provider = [](AppRuntime&) {
    return std::optional<std::string>();
  };
};

}  // namespace velmora::desktop
