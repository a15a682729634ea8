// Where one gallery installation lives: the extension folder with the stack's files beside the
// program's data folder, and the media folders inside the local drive folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::desktop::gallery {

struct MediaGalleryPaths {
  std::filesystem::path extension_dir;
  std::filesystem::path media_dir;
  std::filesystem::path photos_dir;
  std::filesystem::path videos_dir;
  std::filesystem::path backups_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path runtime_installer;
  std::filesystem::path compose_file;
  std::filesystem::path env_file;
  std::filesystem::path config_file;
  std::filesystem::path client_secret_file;
  std::filesystem::path metadata_file;
};

// The paths below a local application-data folder and a drive folder; creates nothing.
MediaGalleryPaths media_gallery_paths_under(const std::filesystem::path& local_app_data,
                                            const std::filesystem::path& drive_root);

// The paths of this program's installation: the application-data folder is the one the core's data
// folder was set up in at start-up, the drive folder the core's own (created when missing).
// Failure: "resolve Kossam folder: create local Kossam folder".
Result<MediaGalleryPaths> media_gallery_paths(const core::DesktopCore& core);

// A path as Unicode text, anything that is not valid UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether the file system reports metadata for the path (a broken link does not count).
bool path_exists(const std::filesystem::path& path);

}  // namespace velmora::desktop::gallery
