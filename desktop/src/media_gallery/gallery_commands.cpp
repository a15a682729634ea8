// The gallery's commands behind the one command adapter. Install and start hold the state's busy flag
// for their whole run, so two never overlap; the profile's fetch and publication never fail a command.
#include "desktop/src/media_gallery/gallery_commands.h"

#include "base/files.h"
#include "desktop/src/media_gallery/compose_file.h"
#include "desktop/src/media_gallery/docker_runtime.h"
#include "desktop/src/media_gallery/gallery_profile.h"
#include "desktop/src/media_gallery/gallery_status.h"

namespace velmora::desktop::gallery_commands {

namespace {

using gallery::MediaGalleryStatus;

// Used both to look up an open window and to create one, so a second open finds the first window
// by this label.
constexpr const char* kWindowLabel = "media-gallery";

// Holds the busy flag for one run; fails when another run holds it.
class BusyGuard {
 public:
  // exchange stores true and returns the old value in one atomic step. An old false means this
  // guard took the flag; an old true means another run has it, and the flag stays true.
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy), held_(!busy.exchange(true)) {}
  ~BusyGuard() {
    // A refused guard must leave the flag alone, or its destruction would release the run that
    // still holds it.
    if (held_) busy_ = false;
  }
  // A copy would clear the flag a second time, possibly while a later run holds it.
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool held() const { return held_; }

 private:
  // A reference to the shared state's flag, which has to outlive the guard.
  std::atomic<bool>& busy_;
  bool held_;
};

Status create_folder(const std::filesystem::path& folder, const char* context) {
  if (auto made = create_folders(folder); !made) return Error(std::string(context) + ": " + made.error().message());
  return {};
}

// A failed fetch gives three empty texts, which the file writers read as "not saved": they fall
// back to the values already on disk, then to random ones.
gallery::SavedMediaGalleryProfile saved_or_empty(const core::DesktopCore& core) {
  auto saved = gallery::fetch_media_gallery_profile(core);
  return saved ? *saved : gallery::SavedMediaGalleryProfile{};
}

// Docker from the system's packages when it is missing, then the wait for it.
Status ensure_docker(const GalleryState& state, bool wait_when_available) {
  // A fresh install always goes on to the wait. With Docker already answering, install still waits
  // (true), which ends at the first successful probe, while start and open (false) return at once.
  if (!gallery::check_docker(state.settings).available) {
    VEL_CHECK(gallery::install_docker_engine(state.settings));
  } else if (!wait_when_available) {
    return {};
  }
  // This wait and the later one for the port each get the full wait_timeout, so together they can
  // take twice that.
  return gallery::wait_for_docker(state.settings, state.settings.wait_timeout);
}

// The stack up, the profile fetched, the status read again and the profile published.
Result<MediaGalleryStatus> start_and_publish(const core::DesktopCore& core, const GalleryState& state,
                                             const gallery::MediaGalleryPaths& paths,
                                             const gallery::SavedMediaGalleryProfile* saved_before) {
  // Compose runs detached (-d), so its success does not mean the gallery accepts connections yet;
  // the port wait below covers that gap.
  VEL_CHECK(gallery::start_immich_stack(paths, state.settings));
  VEL_CHECK(gallery::wait_for_immich(state.settings, state.settings.wait_timeout));
  // Install hands over the profile it fetched before writing the files; start and open pass null,
  // and the fetch happens here, once the stack is up.
  const auto saved = saved_before ? *saved_before : saved_or_empty(core);
  // Read only after the port wait, so the published and returned status describes the started
  // stack.
  auto status = VEL_TRY(gallery::media_gallery_status(core, state.settings));
  (void)gallery::publish_media_gallery_profile(core, state.home_server_enabled, status, paths, saved);
  return status;
}

Result<MediaGalleryStatus> status_body(GalleryState& state, const core::DesktopCore& core) {
  return gallery::media_gallery_status(core, state.settings);
}

Result<MediaGalleryStatus> install_body(GalleryState& state, const core::DesktopCore& core) {
  // Declared first, so the flag is released on every return path, after all other locals are gone.
  BusyGuard guard(state.busy);
  if (!guard.held()) return Error(kGalleryBusy);
  auto paths = VEL_TRY(gallery::media_gallery_paths(core));
  // Fetched before the files are written, because the saved password and OAuth values feed them.
  const auto saved = saved_or_empty(core);
  VEL_CHECK(prepare_media_gallery(paths, saved, state.settings));
  VEL_CHECK(ensure_docker(state, true));
  return start_and_publish(core, state, paths, &saved);
}

Result<MediaGalleryStatus> start_body(GalleryState& state, const core::DesktopCore& core) {
  BusyGuard guard(state.busy);
  if (!guard.held()) return Error(kGalleryBusy);
  auto first = VEL_TRY(gallery::media_gallery_status(core, state.settings));
  // Checked before the paths are resolved, since resolving them can create the drive folder.
  if (!first.installed) return Error("Install the Media Gallery extension before starting Immich.");
  auto paths = VEL_TRY(gallery::media_gallery_paths(core));
  VEL_CHECK(ensure_docker(state, false));
  return start_and_publish(core, state, paths, nullptr);
}

Result<MediaGalleryStatus> open_body(platform::Shell& app, GalleryState& state, const core::DesktopCore& core) {
  auto first = VEL_TRY(gallery::media_gallery_status(core, state.settings));
  if (!first.installed) return Error("Install the Media Gallery extension before opening it.");
  if (!first.running) {
    // Starting the stack here is a start like the start command's.
    BusyGuard guard(state.busy);
    // The guard lives only in this block, so the flag is free again before the window is handled.
    // A gallery that is already running opens without touching it.
    if (!guard.held()) return Error(kGalleryBusy);
    auto paths = VEL_TRY(gallery::media_gallery_paths(core));
    VEL_CHECK(ensure_docker(state, false));
    VEL_TRY(start_and_publish(core, state, paths, nullptr));
  }
  if (auto existing = app.window(kWindowLabel)) {
    (void)existing->show();
    (void)existing->unminimize();
    (void)existing->set_focus();
    return first;
  }
  platform::WindowConfig config;
  config.label = kWindowLabel;
  config.url = gallery::kImmichUrl;
  config.title = "Media Gallery";
  config.inner_size = {1280, 860};
  config.resizable = true;
  config.decorations = true;
  auto built = app.create_window(config);
  if (!built) return Error("open Media Gallery window: " + built.error().message());
  // Read again, because the first status may predate a start made above.
  return gallery::media_gallery_status(core, state.settings);
}

}  // namespace

// Nothing is rolled back: folders and files made before a failure stay, and a later run reuses the
// password, client id and secret found in them. It takes no busy flag itself; install_body calls
// it while holding one.
Status prepare_media_gallery(const gallery::MediaGalleryPaths& paths, const gallery::SavedMediaGalleryProfile& saved,
                             const gallery::GallerySettings& settings) {
  VEL_CHECK(create_folder(paths.extension_dir, "create Media Gallery extension folder"));
  VEL_CHECK(create_folder(paths.runtime_dir, "create Media Gallery runtime folder"));
  VEL_CHECK(create_folder(paths.photos_dir, "create Media Gallery Photos folder"));
  VEL_CHECK(create_folder(paths.videos_dir, "create Media Gallery Videos folder"));
  VEL_CHECK(create_folder(paths.backups_dir, "create Media Gallery Backups folder"));
  // A password already in the environment file wins over the saved one, so a repeated install
  // keeps it.
  VEL_CHECK(gallery::write_immich_env_file(paths, saved));
  // The old configuration is read for its client id before it is replaced, unless the profile
  // supplies one.
  VEL_CHECK(gallery::write_immich_config(paths, saved, settings));
  VEL_CHECK(gallery::download_immich_compose(paths, settings));
  VEL_CHECK(gallery::write_media_gallery_metadata(paths, settings));
  // Readable by everyone (0644), unlike the 0600 environment and configuration files, as it holds
  // only folder paths and fixed text.
  auto readme = write_file_atomic(paths.extension_dir / "README.md", gallery::render_media_gallery_readme(paths), 0644);
  if (!readme) return Error("write Media Gallery README: " + readme.error().message());
  return {};
}

CommandResult get_media_gallery_status(const CommandArgs& args) {
  return command<status_body, reply::WrittenBy<gallery::write_media_gallery_status>, arg::State<GalleryState>,
                 arg::Core>(args);
}

CommandResult install_media_gallery(const CommandArgs& args) {
  return command<install_body, reply::WrittenBy<gallery::write_media_gallery_status>, arg::State<GalleryState>,
                 arg::Core>(args);
}

CommandResult start_media_gallery(const CommandArgs& args) {
  return command<start_body, reply::WrittenBy<gallery::write_media_gallery_status>, arg::State<GalleryState>,
                 arg::Core>(args);
}

// The argument list follows open_body's parameters in order, with the shell first; the other three
// commands need no shell.
CommandResult open_media_gallery(const CommandArgs& args) {
  return command<open_body, reply::WrittenBy<gallery::write_media_gallery_status>, arg::App, arg::State<GalleryState>,
                 arg::Core>(args);
}

}  // namespace velmora::desktop::gallery_commands
