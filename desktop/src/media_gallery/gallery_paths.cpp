// The gallery's twelve paths, built once per operation from the folders the program set up at start.
#include "desktop/src/media_gallery/gallery_paths.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "drive/sync/drive_folder.h"

namespace velmora::desktop::gallery {

MediaGalleryPaths media_gallery_paths_under(const std::filesystem::path& local_app_data,
                                            const std::filesystem::path& drive_root) {
  MediaGalleryPaths paths;
  paths.extension_dir = local_app_data / "VelmoraAI" / "extensions" / "immich";
  paths.media_dir = drive_root / "Media Gallery";
  paths.photos_dir = paths.media_dir / "Photos";
  paths.videos_dir = paths.media_dir / "Videos";
  paths.backups_dir = paths.media_dir / "Backups";
  paths.runtime_dir = paths.extension_dir / "runtime";
  // The engine comes from the system's packages; the folder keeps the name the status reports.
  paths.runtime_installer = paths.runtime_dir / "Docker Desktop Installer.exe";
  paths.compose_file = paths.extension_dir / "docker-compose.yml";
  paths.env_file = paths.extension_dir / ".env";
  paths.config_file = paths.extension_dir / "immich-config.json";
  paths.client_secret_file = paths.extension_dir / "oauth-client-secret.txt";
  paths.metadata_file = paths.extension_dir / "media-gallery-extension.json";
  return paths;
}

Result<MediaGalleryPaths> media_gallery_paths(const core::DesktopCore& core) {
  auto drive_root = core::ensure_local_drive_folder(core);
  if (!drive_root) return Error("resolve Kossam folder: " + drive_root.error().message());
  // The data folder is "Kossam" inside the local application-data folder that start-up resolved.
  return media_gallery_paths_under(core.config.data_dir.parent_path(), *drive_root);
}

std::string path_text(const std::filesystem::path& path) { return to_lossy_utf8(path.native()); }

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace velmora::desktop::gallery
