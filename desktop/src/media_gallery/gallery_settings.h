// The gallery's settings: hosts it downloads from or names, the pinned compose release with its
// digest, the system packages that provide Docker, and the waits. Defaults are the product's; tests
// point the hosts and the probe at loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/src/config/core_config.h"

namespace velmora::desktop::gallery {

inline constexpr uint16_t kGalleryPort = 2283;
inline constexpr const char* kImmichUrl = "http://127.0.0.1:2283";
inline constexpr const char* kImmichVersion = "v2";

// The compose file's release and the SHA-256 of its bytes, fixed at build time. An empty digest
// means no release is trusted yet, and the built-in compose file is written.
inline constexpr const char* kPinnedComposeRelease = "v2.0.0";
inline constexpr const char* kPinnedComposeSha256 = "";

struct GallerySettings {
  // Origin of the code-hosting service that publishes the Immich releases.
  std::string compose_download_origin = "https://github.com";
  std::string compose_release = kPinnedComposeRelease;
  std::string compose_sha256 = kPinnedComposeSha256;
  // Registries named in the built-in compose file.
  std::string immich_registry = "ghcr.io";
  std::string image_registry = "docker.io";
  // The service's web origin; its identity endpoint is "/auth/oidc" there.
  std::string web_origin = core::kDefaultBackendOrigin;
  // Docker Engine with its compose plug-in from the system's packages, installed under pkexec.
  std::string package_manager = "/usr/bin/apt-get";
  std::vector<std::string> docker_packages = {"docker.io", "docker-compose"};
  // The readiness probe: always 127.0.0.1; the port is a setting only so tests can use a free one.
  uint16_t probe_port = kGalleryPort;
  std::chrono::milliseconds probe_timeout{700};
  std::chrono::milliseconds wait_timeout{600'000};
  std::chrono::milliseconds wait_interval{5'000};
  // Bounds of the child processes, so a hung tool never holds a worker for ever.
  std::chrono::milliseconds docker_check_timeout{60'000};
  std::chrono::milliseconds compose_up_timeout{1'800'000};
  std::chrono::milliseconds package_install_timeout{3'600'000};
  std::chrono::milliseconds download_timeout{120'000};
};

// The compose file's address in the pinned release.
std::string compose_download_url(const GallerySettings& settings);
// The identity endpoint written as Immich's OAuth issuer.
std::string oauth_issuer_url(const GallerySettings& settings);

}  // namespace velmora::desktop::gallery
