// The gallery's state as the front end sees it: files on disk, the docker tools, the gallery's port
// and the LAN address, condensed into one record on every call.
#pragma once

#include <string>

#include "base/process_runner.h"
#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/media_gallery/gallery_paths.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop::gallery {

struct DockerCheck {
  bool available = false;
  std::string message;
};

struct MediaGalleryStatus {
  bool installed = false;
  bool prepared = false;
  bool running = false;
  std::string install_state;
  bool docker_available = false;
  std::string docker_message;
  std::string runtime_installer;
  std::string extension_dir;
  std::string compose_file;
  std::string env_file;
  std::string media_dir;
  std::string photos_dir;
  std::string videos_dir;
  std::string backups_dir;
  std::string immich_url;
  std::string lan_url;
  std::string zendral_url;
  bool can_install = true;
  bool can_start = false;
  bool can_open = false;
  std::string message;
};

// `docker --version`, then `docker compose version`.
DockerCheck check_docker(const GallerySettings& settings);

// A TCP connection to 127.0.0.1 on the probe port within the probe's time-out, closed at once.
bool probe_gallery_port(const GallerySettings& settings);

// "Some(<code>)", or "None" for a child that a signal ended.
std::string exit_status_text(const ProcessOutput& output);

// The status from what the checks found (the state word, sentence and flags follow from them).
MediaGalleryStatus status_from(const MediaGalleryPaths& paths, const DockerCheck& docker, bool prepared,
                               bool installed, bool running, const std::string& lan_url);

Result<MediaGalleryStatus> media_gallery_status(const core::DesktopCore& core, const GallerySettings& settings);

// The JSON object of the status, keys in the record's order.
std::string write_media_gallery_status(const MediaGalleryStatus& status);

}  // namespace velmora::desktop::gallery
