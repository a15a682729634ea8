// The photo gallery's managed state, shared by its commands: its settings, the home server's status
// read, and the guard that keeps install and start from running twice at once.
#pragma once

#include <atomic>

#include "desktop/src/home_server/private_server_client.h"
#include "desktop/src/media_gallery/gallery_profile.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop {

// The home server's status as the private server service reports it (its fallback when unreachable).
inline bool home_server_status_enabled(const core::DesktopCore&) {
  return home_server::fetch_home_server_status(home_server::default_private_server_endpoint()).enabled;
}

struct GalleryState {
  static constexpr const char* kStateName = "GalleryState";
  gallery::GallerySettings settings;
  gallery::HomeServerEnabled home_server_enabled = home_server_status_enabled;
  // Set while an install or start runs; a second one is refused, not queued.
  std::atomic<bool> busy{false};
};

}  // namespace velmora::desktop
