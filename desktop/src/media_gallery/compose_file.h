// The stack's compose file: Immich's own from the pinned release, accepted only when its SHA-256 is
// the one built in and then patched in two places, else the built-in compose file.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/src/media_gallery/gallery_paths.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop::gallery {

std::string builtin_compose_file(const GallerySettings& settings);

// The compose file from the pinned release, or the reason it was not taken.
Result<std::string> fetch_pinned_compose(const GallerySettings& settings);

// The two patches over a text (LF line ends afterwards when a patch applied). The mount patch fails
// with "Downloaded Immich compose file did not contain an UPLOAD_LOCATION mount.".
std::string patch_compose_volume(std::string_view text);
Result<std::string> patch_compose_config_mount(std::string_view text, std::string_view config_name);

Status download_immich_compose(const MediaGalleryPaths& paths, const GallerySettings& settings);

}  // namespace velmora::desktop::gallery
