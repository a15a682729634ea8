// The drive provider's managed state: the placeholder provider's own state (its cloud-files layer, the
// connected sync root while there is one, its runtime slot) and the two questions other commands ask
// of it, which tests may answer themselves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drive/placeholders/src/provider/provider_runtime.h"

namespace velmora::desktop {

struct AppRuntime;

struct DriveProviderState {
  static constexpr const char* kStateName = "DriveProviderState";
  // Empty only where a test leaves the provider out.
  std::shared_ptr<provider::ProviderState> provider;
  // Whether a connected sync root is held (asked under the provider state lock).
  std::function<bool()> provider_running = [] { return false; };
  // Starts or refreshes the provider; its failure as the whole error chain joined by ": ".
  std::function<std::optional<std::string>(AppRuntime&)> start_windows_provider = [](AppRuntime&) {
    return std::optional<std::string>();
  };
  // Told, on a thread of its own, when the drive folder stopped being served from outside the
  // program (its mount removed); the provider no longer counts as running by then. Set once, before
  // the first start.
  std::function<void(const std::string&)> provider_lost;
  // The start-up's provider start is under way (on a thread of its own): commands that need the drive
  // folder answer kDriveStartingText meanwhile rather than wait for it.
  std::atomic<bool> starting{false};
};

// What those commands answer while the start-up's provider start is under way.
inline constexpr const char* kDriveStartingText = "The Kossam folder is still starting. Try again in a moment.";

// What the program says when the drive folder's mount went away under it.
inline constexpr const char* kDriveMountLostText = "the drive folder is no longer mounted; start the provider again";

}  // namespace velmora::desktop
