// The photo gallery's managed state, shared by its commands: its settings, the home server's status
// read, and the guard that keeps install and start from running twice at once.
#pragma once

#include <atomic>

#include "desktop/src/media_gallery/gallery_profile.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop {

// Until the home-server client is wired in, the gallery publishes as if no home server were enabled.
inline bool home_server_status_not_wired(const core::DesktopCore&) { return false; }

struct GalleryState {
  static constexpr const char* kStateName = "GalleryState";
  gallery::GallerySettings settings;
  gallery::HomeServerEnabled home_server_enabled = home_server_status_not_wired;
  // Set while an install or start runs; a second one is refused, not queued.
  std::atomic<bool> busy{false};
};

}  // namespace velmora::desktop
