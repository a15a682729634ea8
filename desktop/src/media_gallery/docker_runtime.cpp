// The gallery's Docker steps. Every child is an argument vector with a time-out; the waits read the
// wall clock and sleep through the sleeper, so tests move time instead of waiting for it.
#include "desktop/src/media_gallery/docker_runtime.h"

#include "base/clock.h"
#include "base/utf8.h"
#include "desktop/src/media_gallery/gallery_status.h"

namespace velmora::desktop::gallery {

namespace {

template <class Attempt>
Status wait_until(Attempt attempt, std::chrono::milliseconds timeout, std::chrono::milliseconds interval,
                  const char* timed_out) {
  const auto started = clock().now();
  for (;;) {
    if (attempt()) return {};
    const auto now = clock().now();
    // A clock set back while we wait ends the wait, as a time-out does.
    if (now < started || now - started >= timeout) return Error(timed_out);
    sleeper().sleep_for(interval);
  }
}

}  // namespace

std::string describe_process_failure(std::string_view context, const ProcessOutput& finished) {
  const std::string err = to_lossy_utf8(trim_unicode_whitespace(finished.stderr_bytes));
  if (!err.empty()) return std::string(context) + ": " + err;
  const std::string out = to_lossy_utf8(trim_unicode_whitespace(finished.stdout_bytes));
  if (!out.empty()) return std::string(context) + ": " + out;
  return std::string(context) + ": exited with status " + exit_status_text(finished);
}

Status start_immich_stack(const MediaGalleryPaths& paths, const GallerySettings& settings) {
  ProcessRequest request;
  request.program = "docker";
  request.args = {"compose", "up", "-d"};
  request.working_dir = paths.extension_dir.string();
  request.timeout = settings.compose_up_timeout;
  auto finished = process_runner().run(request);
  if (!finished) return Error("start docker compose: " + finished.error().message());
  if (!finished->success()) return Error(describe_process_failure("start Media Gallery", *finished));
  return {};
}

Status wait_for_docker(const GallerySettings& settings, std::chrono::milliseconds timeout) {
  return wait_until([&] { return check_docker(settings).available; }, timeout, settings.wait_interval,
                    kDockerWaitTimedOut);
}

Status wait_for_immich(const GallerySettings& settings, std::chrono::milliseconds timeout) {
  return wait_until([&] { return probe_gallery_port(settings); }, timeout, settings.wait_interval,
                    kImmichWaitTimedOut);
}

Status install_docker_engine(const GallerySettings& settings) {
  ProcessRequest request;
  request.program = "pkexec";
  request.args = {settings.package_manager, "install", "-y", "--no-install-recommends"};
  request.args.insert(request.args.end(), settings.docker_packages.begin(), settings.docker_packages.end());
  request.timeout = settings.package_install_timeout;
  auto finished = process_runner().run(request);
  if (!finished) {
    std::string why = finished.error().message();
    // Without pkexec nothing can ask for the administrator's approval: say what to install instead.
    if (why == "program not found") {
      std::string packages;
      for (const auto& name : settings.docker_packages) packages += (packages.empty() ? "" : " ") + name;
      why = "pkexec was not found. Install the \"pkexec\" package, or install " + packages +
            " yourself (sudo apt-get install " + packages + "), then try again";
    }
    return Error("start required component installer: " + why);
  }
  // pkexec answers 126 when the user dismissed the request and 127 when approval was refused.
  if (finished->exit_code == 126 || finished->exit_code == 127)
    return Error("install required Media Gallery components: the administrator approval was refused");
  if (!finished->success())
    return Error(describe_process_failure("install required Media Gallery components", *finished));
  return {};
}

}  // namespace velmora::desktop::gallery
