// The program's start-up around the window shell: first the single-instance guard, the error-report
// log's age check, the start-up line, the core and the managed states; then, on the shell that main
// chose, the states, the dispatcher, the configured windows and the set-up hook.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/service_settings.h"
#include "desktop/src/main/setup_hook.h"
#include "desktop/src/settings/desktop_settings.h"
#include "desktop/src/drive/drive_state.h"
#include "desktop/src/home_server/home_server_state.h"
#include "desktop/src/media_gallery/gallery_state.h"
#include "desktop/src/vpn/vpn_state.h"
#include "desktop/src/app/app_context.h"
#include "core/src/config/desktop_paths.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace velmora::desktop {

inline constexpr const char* kSingleInstanceName = "Local\\VelmoraAIDesktopSingleInstance";
inline constexpr std::chrono::seconds kErrorReportMaxAge{86'400};

// Deletes the log when its whole seconds of age exceed a day; true when it was deleted. A missing
// file, an unreadable time, a time in the future and a failed delete all leave it alone.
bool prune_error_report_log(const std::filesystem::path& log, std::chrono::system_clock::time_point now);

struct PreparedApp {
  platform::SingleInstance instance;  // held until the process ends
  std::shared_ptr<AppRuntime> runtime;
  std::shared_ptr<SideTabState> side_tab;
  std::shared_ptr<WidgetState> widget;
  std::shared_ptr<DesktopSettingsState> settings;
  // One managed state per subsystem.
  std::shared_ptr<DriveProviderState> drive;
  std::shared_ptr<VpnClientState> vpn;
  std::shared_ptr<HomeServerState> home_server;
  std::shared_ptr<GalleryState> gallery;
};

struct StartupOutcome {
  std::optional<PreparedApp> app;
  int exit_code = 0;  // when there is no app: 0 for a second instance, 101 when the core failed
};

// Everything before the window shell. A second instance returns at once with status 0, having written
// nothing; a core that cannot open is reported on standard error ("failed to open Kossam core").
// Everything it writes goes below `paths`; the VPN, home-server and gallery states reach the local
// services that `services` names.
StartupOutcome prepare_desktop_app(const core::DesktopPaths& paths, const ServiceSettings& services);

// What the compiled-in configuration gives the shell's start: the windows it creates at start
// (the widget `main` among them) and the tray's picture.
struct ShellStartup {
  std::vector<platform::WindowConfig> configured_windows;
  SetupOptions setup;
};
ShellStartup shell_startup_from(const AppContext& context);

// Registers the managed states and the command dispatcher, then runs the event loop: configured
// windows that the shell has not built yet are built first, then the set-up hook runs. Returns the
// loop's exit status (101 when the windows or the hook failed).
int run_desktop_app(platform::Shell& shell, const PreparedApp& app, const ShellStartup& startup);

}  // namespace velmora::desktop
