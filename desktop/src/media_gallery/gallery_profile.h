// The gallery's profile at the backend: the saved database password and OAuth client, read before a
// preparation, and the whole current profile published after a start.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/media_gallery/gallery_files.h"
#include "desktop/src/media_gallery/gallery_status.h"

namespace velmora::desktop::gallery {

inline constexpr const char* kZendralGalleryUrl = "http://10.100.0.254:2283";

// Whether the home server reports itself enabled; false whenever its service cannot say.
using HomeServerEnabled = std::function<bool(const core::DesktopCore&)>;

Result<SavedMediaGalleryProfile> read_saved_profile(const nlohmann::json& value);

Result<SavedMediaGalleryProfile> fetch_media_gallery_profile(const core::DesktopCore& core);

// The body of the publication.
Result<nlohmann::json> media_gallery_profile_body(const MediaGalleryStatus& status, const MediaGalleryPaths& paths,
                                                  const SavedMediaGalleryProfile& saved, bool home_server_enabled);

Status publish_media_gallery_profile(const core::DesktopCore& core, const HomeServerEnabled& home_server_enabled,
                                     const MediaGalleryStatus& status, const MediaGalleryPaths& paths,
                                     const SavedMediaGalleryProfile& saved);

}  // namespace velmora::desktop::gallery
