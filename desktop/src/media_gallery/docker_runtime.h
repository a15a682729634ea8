// Docker for the gallery, only through child processes: the compose start in the extension folder,
// the waits for Docker and for the gallery's port, and Docker Engine from the system's packages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/process_runner.h"
#include "base/result.h"
#include "desktop/src/media_gallery/gallery_paths.h"
#include "desktop/src/media_gallery/gallery_settings.h"

namespace velmora::desktop::gallery {

inline constexpr const char* kDockerWaitTimedOut =
    "Required Media Gallery components did not finish starting. Restart Kossam and try Media Gallery again.";
inline constexpr const char* kImmichWaitTimedOut =
    "Media Gallery started installing, but it was not ready before the setup timeout.";

// "<context>: " and the trimmed standard error, else the trimmed standard output, else
// "<context>: exited with status Some(<code>)".
std::string describe_process_failure(std::string_view context, const ProcessOutput& finished);

// `docker compose up -d` in the extension folder.
Status start_immich_stack(const MediaGalleryPaths& paths, const GallerySettings& settings);

// Poll until Docker answers / the gallery's port accepts, on the clock and sleeper.
Status wait_for_docker(const GallerySettings& settings, std::chrono::milliseconds timeout);
Status wait_for_immich(const GallerySettings& settings, std::chrono::milliseconds timeout);

// Installs Docker Engine and its compose plug-in with the system's package manager under pkexec,
// which asks the user to approve. Nothing downloaded by this program is run.
Status install_docker_engine(const GallerySettings& settings);

}  // namespace velmora::desktop::gallery
