// Start-up in its order: guard, log age check, start-up line, core, managed states; then the shell.
#include "desktop/src/main/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "core/src/log/error_report_log.h"
#include "core/src/startup/core_startup.h"
#include "drive/sync/drive_folder.h"
#include "desktop/src/drive/provider_commands.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/main/display_shell.h"
#include "desktop/src/main/quit.h"
#include "desktop/src/main/tray.h"

namespace velmora::desktop {

namespace {

// How long the quit waits for its checkpoint's copy of the log.
constexpr std::chrono::milliseconds kQuitCheckpointWait{500};

// The write-ahead log emptied into the database. A step of the stopped sync may hold the store a while
// longer (one write over 100,000 rows takes seconds): then the quit leaves the log to the next start,
// which reads it back as after any stop of the program, rather than wait for it.
void checkpoint_at_quit(core::CoreHandle core) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([core, done] {
      (void)core::checkpoint_core_database_at_quit(core->database);
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    (void)core::checkpoint_core_database_at_quit(core->database);
    return;
  }
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, kQuitCheckpointWait, [&] { return done->done; });
}

}  // namespace

bool prune_error_report_log(const std::filesystem::path& log, std::chrono::system_clock::time_point now) {
  struct stat info{};
  if (::stat(log.c_str(), &info) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (now < modified) return false;
  // Whole seconds: 86400.9 seconds of age is still young enough.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - modified) <= kErrorReportMaxAge) return false;
  // The file only: an empty folder of that name is not the log and stays.
  return ::unlink(log.c_str()) == 0;
}

StartupOutcome prepare_desktop_app(const core::DesktopPaths& paths, const ServiceSettings& services) {
  // The guard's fallback folder is the data folder, so it must exist first; a failure shows below.
  (void)core::ensure_private_dir(paths.data_dir);
  auto instance = platform::acquire_single_instance(kSingleInstanceName, paths.data_dir);
  // Another instance runs (or the guard cannot be taken): leave without a trace.
  if (!instance) return {std::nullopt, 0};

  core::set_error_report_log_path(paths.error_report_log());
  (void)prune_error_report_log(paths.error_report_log(), clock().now());
  (void)core::append_error_report("INFO", "app.startup", "Starting Velmora AI desktop app");

  auto core = core::core_startup(paths);
  if (!core.ok()) {
    std::fprintf(stderr, "failed to open Kossam core: %s\n", core.error().full().c_str());
    return {std::nullopt, 101};
  }
  // Downloads cut off by the last exit leave their temporary files; nothing syncs yet.
  core::sweep_download_temp_files(**core);
  auto drive = make_drive_provider_state((*core)->config);
  VpnState vpn{paths.vpn_preferences_dir(), services.private_server.shared_data_dir};
  vpn.tunnel_service_url = services.tunnel_service_url;
  auto home_server = std::make_shared<HomeServerState>();
  home_server->inputs.endpoint = services.private_server;
  auto gallery = std::make_shared<GalleryState>();
  gallery->home_server_enabled = home_server_status_enabled(services.private_server);
  PreparedApp app{std::move(*instance),
                  std::make_shared<AppRuntime>(AppRuntime{std::move(core).value()}),
                  std::make_shared<SideTabState>(),
                  std::make_shared<WidgetState>(),
                  std::make_shared<DesktopSettingsState>(DesktopSettingsState{paths.desktop_settings_dir()}),
                  std::move(drive),
                  std::make_shared<VpnClientState>(std::move(vpn)),
                  std::move(home_server),
                  std::move(gallery)};
  return {std::move(app), 0};
}

ShellStartup shell_startup_from(const AppContext& context) {
  ShellStartup startup;
  for (const auto& window : context.config.windows)
    if (window.create_at_startup) startup.configured_windows.push_back(shell_window_config(window));
  const auto& icon = context.tray_icon ? context.tray_icon : context.default_window_icon;
  if (icon) startup.setup.tray_icon_png = encode_tray_icon_png(*icon);
  return startup;
}

int run_desktop_app(platform::Shell& shell, const PreparedApp& app, const ShellStartup& startup) {
  shell.manage(app.runtime);
  shell.manage(app.side_tab);
  shell.manage(app.widget);
  shell.manage(app.settings);
  shell.manage(app.drive);
  shell.manage(app.vpn);
  shell.manage(app.home_server);
  shell.manage(app.gallery);
  shell.set_command_handler(dispatch_command);
  route_quit_requests(shell, startup.setup.hooks.request_tunnel_disconnect);
  const int code = shell.run([&startup](platform::Shell& running) -> Status {
    // A display shell builds these itself before the set-up; the headless one leaves them to us.
    for (const auto& config : startup.configured_windows)
      if (!running.window(config.label)) VEL_TRY(running.create_window(config));
    return setup_app(running, startup.setup);
  });
  // The log is emptied into the database at quit; the connection stays open for a task still ending.
  if (app.runtime && app.runtime->core) checkpoint_at_quit(app.runtime->core);
  return code;
}

}  // namespace velmora::desktop
