// Status of the gallery: the docker check, the port probe, the LAN address and the state table.
#include "desktop/src/media_gallery/gallery_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/lan_address.h"

namespace velmora::desktop::gallery {

namespace {

// Gathers the gallery's state afresh on each call and renders it as JSON for the front end.
// media_gallery_status resolves the paths, runs the two docker checks, looks for the marker files,
// probes the port and picks a LAN address, then passes these findings to status_from, which
// touches neither disk nor network. Nothing is cached between calls. Missing docker tools or a
// closed port become part of the record; only unresolved paths make the read fail.
Result<ProcessOutput> run_docker(const GallerySettings& settings, std::vector<std::string> args) {
  ProcessRequest request;
  request.program = "docker";
  request.args = std::move(args);
  request.timeout = settings.docker_check_timeout;
  return process_runner().run(request);
}

std::string trimmed_text(const std::string& bytes) { return to_lossy_utf8(trim_unicode_whitespace(bytes)); }

}  // namespace

std::string compose_download_url(const GallerySettings& settings) {
  return settings.compose_download_origin + "/immich-app/immich/releases/download/" + settings.compose_release +
         "/docker-compose.yml";
}

// The parts are joined as they stand, so the origin must not end in a slash, or the path would
// begin with two.
std::string oauth_issuer_url(const GallerySettings& settings) { return settings.web_origin + "/auth/oidc"; }

// A missing exit code gives "None"; a code of 0 gives "Some(0)".
std::string exit_status_text(const ProcessOutput& output) {
  if (!output.exit_code) return "None";
  return "Some(" + std::to_string(*output.exit_code) + ")";
}

// Both commands run before either is judged, each with its own time-out, so a slow docker can cost
// two waits. Problems are reported in a fixed order: docker itself, then compose, then the exit
// codes.
DockerCheck check_docker(const GallerySettings& settings) {
  auto version = run_docker(settings, {"--version"});
  auto compose = run_docker(settings, {"compose", "version"});
  if (!version.ok()) return {false, "docker command unavailable: " + version.error().message()};
  if (!compose.ok()) return {false, "docker compose unavailable: " + compose.error().message()};
  // A process that ran can still have failed, so the exit codes are judged separately. With docker
  // at 0 and compose at 1 the text names both: "Some(0)" and "Some(1)".
  if (!version->success() || !compose->success())
    return {false, "docker exited with status " + exit_status_text(*version) + "; docker compose exited with status " +
                       exit_status_text(*compose)};
  return {true, trimmed_text(version->stdout_bytes) + "; " + trimmed_text(compose->stdout_bytes)};
}

bool probe_gallery_port(const GallerySettings& settings) {
  // Non-blocking, so connect returns at once and poll sets the limit on the wait instead of the
  // system's much longer one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.probe_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    // A signal that interrupts poll says nothing about the port, so the wait is repeated.
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(settings.probe_timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // A refused connection wakes poll just as an established one does. SO_ERROR holds the real
    // outcome, and only 0 means connected; a time-out gives `ready` 0 and stays false.
    if (ready == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

// The order of the cases matters: an answering port outranks everything, so `running` with
// `installed` false still reads "running". The folder state counts only when nothing is installed.
MediaGalleryStatus status_from(const MediaGalleryPaths& paths, const DockerCheck& docker, bool prepared,
                               bool installed, bool running, const std::string& lan_url) {
  MediaGalleryStatus status;
  status.installed = installed;
  status.prepared = prepared;
  status.running = running;
  status.docker_available = docker.available;
  status.docker_message = docker.message;
  if (running) {
    status.install_state = "running";
    status.message = "Media Gallery is running and ready to open.";
  } else if (installed && docker.available) {
    status.install_state = "installed";
    status.message = "Media Gallery is installed. Start it to launch Immich.";
  } else if (installed) {
    // Same state word as with docker present; only the sentence differs, and `can_start` below
    // stays false.
    status.install_state = "installed";
    status.message = "Media Gallery is installed. The required runtime will be started automatically.";
  } else if (!prepared) {
    status.install_state = "not_installed";
    status.message = "Ready to install Media Gallery.";
  } else {
    status.install_state = "prepared";
    status.message = "Media Gallery folders are prepared. Immich is not installed yet.";
  }
  status.runtime_installer = path_text(paths.runtime_installer);
  status.extension_dir = path_text(paths.extension_dir);
  status.compose_file = path_text(paths.compose_file);
  status.env_file = path_text(paths.env_file);
  status.media_dir = path_text(paths.media_dir);
  status.photos_dir = path_text(paths.photos_dir);
  status.videos_dir = path_text(paths.videos_dir);
  status.backups_dir = path_text(paths.backups_dir);
  status.immich_url = kImmichUrl;
  status.lan_url = lan_url;
  status.zendral_url = "";
  status.can_install = true;
  // Start is offered only for an installed, stopped gallery with working docker. Opening needs the
  // installation alone, so `can_open` may be true while nothing is running.
  status.can_start = installed && docker.available && !running;
  status.can_open = installed;
  return status;
}

Result<MediaGalleryStatus> media_gallery_status(const core::DesktopCore& core, const GallerySettings& settings) {
  auto paths = media_gallery_paths(core);
  if (!paths) return std::move(paths).error();
  const DockerCheck docker = check_docker(settings);
  const bool prepared = path_exists(paths->metadata_file);
  // Both files are required; a compose file without its env file counts as not installed.
  const bool installed = path_exists(paths->compose_file) && path_exists(paths->env_file);
  const bool running = probe_gallery_port(settings);
  std::string lan_url = kImmichUrl;
  // Without a LAN address the loopback URL stays. The port is the gallery's fixed one, not
  // `probe_port`, so a changed probe setting does not alter the address shown.
  if (auto address = platform::lan_ipv4_address()) lan_url = "http://" + *address + ":" + std::to_string(kGalleryPort);
  return status_from(*paths, docker, prepared, installed, running, lan_url);
}

std::string write_media_gallery_status(const MediaGalleryStatus& s) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["prepared"] = s.prepared;
  j["running"] = s.running;
  j["installState"] = s.install_state;
  j["dockerAvailable"] = s.docker_available;
  j["dockerMessage"] = s.docker_message;
  j["runtimeInstaller"] = s.runtime_installer;
  j["extensionDir"] = s.extension_dir;
  j["composeFile"] = s.compose_file;
  j["envFile"] = s.env_file;
  j["mediaDir"] = s.media_dir;
  j["photosDir"] = s.photos_dir;
  j["videosDir"] = s.videos_dir;
  j["backupsDir"] = s.backups_dir;
  j["immichUrl"] = s.immich_url;
  j["lanUrl"] = s.lan_url;
  j["zendralUrl"] = s.zendral_url;
  j["canInstall"] = s.can_install;
  j["canStart"] = s.can_start;
  j["canOpen"] = s.can_open;
  j["message"] = s.message;
  // Paths and tool output may hold bytes that are not UTF-8. The replace handler substitutes them,
  // where the default handler would throw; -1 keeps the text on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::desktop::gallery
