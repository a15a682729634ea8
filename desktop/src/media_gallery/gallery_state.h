// The photo gallery's managed state, shared by its commands: its settings, the home server's status
// read, and the guard that keeps install and start from running twice at once.
#pragma once

#include <atomic>

#include "desktop/src/home_server/private_server_client.h"
#include "desktop/src/media_gallery/gallery_profile.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop {

// The home server's status as the private server service at `endpoint` reports it (its fallback when
// unreachable).
inline gallery::HomeServerEnabled home_server_status_enabled(home_server::PrivateServerEndpoint endpoint) {
  return [endpoint = std::move(endpoint)](const core::DesktopCore&) {
    return home_server::fetch_home_server_status(endpoint).enabled;
  };
}

struct GalleryState {
  static constexpr const char* kStateName = "GalleryState";
  gallery::GallerySettings settings;
  // Start-up points it at the program's service; left as it is it finds no token and so no service.
  gallery::HomeServerEnabled home_server_enabled = home_server_status_enabled({});
  // Set while an install or start runs; a second one is refused, not queued.
  std::atomic<bool> busy{false};
};

}  // namespace velmora::desktop
