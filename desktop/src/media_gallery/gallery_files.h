// The stack's files in the extension folder: the environment file with the database password, the
// OAuth client id and secret, Immich's managed configuration, the extension metadata and the README.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/src/media_gallery/gallery_paths.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop::gallery {

inline constexpr const char* kClientIdPrefix = "velmora-media-gallery-";

// The three values as the backend saved them; an empty text is a value not saved.
struct SavedMediaGalleryProfile {
  std::string db_password;
  std::string oauth_client_id;
  std::string oauth_client_secret;
};

// Lines split at each LF, a CR before it removed; text after the last LF is a line when not empty.
std::vector<std::string_view> split_text_lines(std::string_view text);

// A text of `length` ASCII letters and digits from the operating system's random source.
std::string random_alphanumeric(size_t length);

// The value of the first non-empty `key=` line (blanks and surrounding double quotes removed).
std::optional<std::string> read_env_value(const std::filesystem::path& file, std::string_view key);
std::optional<std::string> env_value_in(std::string_view text, std::string_view key);

// The environment file's exact text for a media folder and database password.
Result<std::string> render_immich_env_file(const MediaGalleryPaths& paths, std::string_view db_password);
Status write_immich_env_file(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved);

std::string resolve_oauth_client_id(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved);
Result<std::string> resolve_oauth_client_secret(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved);

Result<std::string> render_immich_config(const GallerySettings& settings, std::string_view client_id,
                                         std::string_view client_secret);
Status write_immich_config(const MediaGalleryPaths& paths, const SavedMediaGalleryProfile& saved,
                           const GallerySettings& settings);

Result<std::string> render_media_gallery_metadata(const MediaGalleryPaths& paths, const GallerySettings& settings,
                                                  int64_t updated_at_unix_ms);
Status write_media_gallery_metadata(const MediaGalleryPaths& paths, const GallerySettings& settings);
std::string render_media_gallery_readme(const MediaGalleryPaths& paths);

}  // namespace velmora::desktop::gallery
