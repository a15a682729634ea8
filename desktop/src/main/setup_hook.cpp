// The set-up hook's steps. What it starts (windows, tray, the provider's start, the refresh thread, the
// VPN tasks) lives until the process ends; nothing here waits for it.
#include "desktop/src/main/setup_hook.h"

#include <memory>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread_pool.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/home_server/home_server_state.h"
#include "desktop/src/home_server/pending_command_poll.h"
#include "desktop/src/main/background_refresh.h"
#include "drive/placeholders/src/provider/placeholders.h"
#include "desktop/src/app_windows/side_tab.h"
#include "desktop/src/main/tray.h"
#include "desktop/src/app_windows/widget_window.h"

namespace velmora::desktop {

namespace {

template <class T>
Result<std::shared_ptr<T>> managed(platform::Shell& app, const char* name) {
  auto state = app.state<T>();
  if (!state) return Error(std::string("the managed state ") + name + " is not registered");
  return state;
}

void bring_up_widget(platform::Shell& app) {
  auto widget = app.window(kWidgetWindowLabel);
  if (!widget) return;
  place_widget_window(*widget, std::nullopt);
  register_widget_window_events(widget);
  show_widget_window(app);
}

// Builds the window unless one with its label exists (that one is left exactly as it is).
Result<std::shared_ptr<platform::Window>> build_side_tab_window(platform::Shell& app,
                                                                const platform::WindowConfig& config,
                                                                const char* failure_message) {
  if (app.window(config.label)) return std::shared_ptr<platform::Window>();
  auto built = app.create_window(config);
  if (!built.ok()) {
    (void)core::append_error_report("ERROR", "side_tab.window", failure_message, built.error().full());
    return std::move(built).error();
  }
  return built;
}

void report_provider_failure(platform::Shell& app, const std::string& failure) {
  (void)core::append_error_report("ERROR", "provider.startup", failure);
  (void)app.emit("provider-start-failed", nlohmann::json(failure));
}

// The provider's start (the mount and the placeholder refresh) runs on a thread of its own: commands
// are answered without waiting for it, and a quit or sign-out meanwhile stops it.
void start_provider(platform::Shell& app, const std::shared_ptr<AppRuntime>& runtime,
                    const std::shared_ptr<DriveProviderState>& drive, const StartupHooks& hooks) {
  auto run = [&app, runtime, drive, start = hooks.start_windows_provider] {
    auto failure = start(*runtime, *drive);
    // Stopped by a quit or a sign-out: asked for, no failure.
    if (failure && *failure != provider::kRefreshStoppedText) report_provider_failure(app, *failure);
    drive->starting = false;  // last: until then the start may still use the shell
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
}

void spawn_vpn_tasks(const AppRuntime& runtime, const VpnClientState& client, const StartupHooks& hooks) {
  auto core = runtime.core;
  // Detached: nothing waits for them or keeps their handles. The report loop never ends, so it gets
  // a thread of its own rather than a pool worker.
  (void)shared_thread_pool().post(
      [core, vpn = client.vpn.get(), task = hooks.auto_connect_vpn_on_login] { task(core, vpn); });
  std::thread([core, vpn = client.vpn.get(), task = hooks.report_vpn_session_loop] { task(core, vpn); }).detach();
}

}  // namespace

std::function<void(core::CoreHandle)> home_server_poll(platform::Shell& app, const StartupHooks& hooks) {
  if (hooks.poll_home_server_commands) return hooks.poll_home_server_commands;
  std::shared_ptr<HomeServerState> state = app.state<HomeServerState>();
  if (!state) state = std::make_shared<HomeServerState>();
  return [state](core::CoreHandle core) { home_server::poll_home_server_commands(*core, state->inputs); };
}

Status setup_app(platform::Shell& app, const SetupOptions& options) {
  const StartupHooks& hooks = options.hooks;
  bring_up_widget(app);

  auto side_tab = VEL_TRY(managed<SideTabState>(app, "SideTabState"));
  auto button = VEL_TRY(build_side_tab_window(app, side_tab_button_window_config(),
                                              "Failed to build side tab button window"));
  if (button) {
    attach_side_tab_button(button, side_tab);
    (void)button->show();
  }
  auto popover = VEL_TRY(build_side_tab_window(app, side_tab_popover_window_config(),
                                               "Failed to build side tab popover window"));
  if (popover) {
    place_side_tab_popover(*popover, std::nullopt);
    register_side_tab_popover_events(popover);
  }

  auto runtime = VEL_TRY(managed<AppRuntime>(app, "AppRuntime"));
  auto vpn_client = VEL_TRY(managed<VpnClientState>(app, "VpnClientState"));
  auto drive = VEL_TRY(managed<DriveProviderState>(app, "DriveProviderState"));
  VEL_CHECK(build_tray(app, options.tray_icon_png, hooks.request_tunnel_disconnect));

  // Once nothing of the set-up can fail (the threads report to the shell, which a failed set-up ends at
  // once). A mount removed later is told to the front end as a failed start, so it can offer a new one.
  drive->provider_lost = [&app](const std::string& text) { report_provider_failure(app, text); };
  // From here on, commands that need the drive folder say it is starting.
  drive->starting = true;
  // The work that outlives the set-up starts after the calls already waiting are answered: the first
  // answers never compete with its threads, the mount's fork or its writes to the store.
  app.run_after_waiting_calls([&app, runtime, vpn_client, drive, hooks] {
    start_provider(app, runtime, drive, hooks);
    if (hooks.start_background_refresh)
      hooks.start_background_refresh(app, runtime->core);
    else
      start_background_refresh_thread(app, runtime->core, home_server_poll(app, hooks));
    spawn_vpn_tasks(*runtime, *vpn_client, hooks);
  });
  return {};
}

}  // namespace velmora::desktop
