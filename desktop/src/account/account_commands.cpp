// The account's commands, each a body of the core behind the one command adapter.
#include "desktop/src/account/account_commands.h"

#include "core/src/account/login.h"
#include "core/src/backend/api_proxy.h"
#include "core/src/backend/web_handoff.h"
#include "core/src/bridge/command_records.h"
#include "core/src/log/error_report_log.h"
#include "base/thread_pool.h"
#include "desktop/src/drive/provider_commands.h"
#include "desktop/src/app_windows/app_shell_port.h"
#include "desktop/src/vpn/vpn_session.h"

#include <nlohmann/json.hpp>

namespace velmora::desktop::account_commands {

namespace {

// The drive's work stops and its sync root is disconnected (never unregistered) before the sign-out.
// The VPN's teardown is left running on its own: logout never waits for the tunnel service.
Status logout_body(const core::DesktopCore& core, platform::Shell& app, DriveProviderState& drive) {
  stop_drive(core, drive);
  if (auto client = app.state<VpnClientState>())
    (void)shared_thread_pool().post([vpn = client->vpn.get()] { vpn::disconnect_vpn_on_logout(vpn); });
  return core::logout_command(core);
}

// Sign-out disconnected the drive folder: a new sign-in brings it back as the program's start does,
// so the user never has to press Connect. A provider that does not start fails nothing of the login;
// it is reported as at start-up.
Status login_body(AppRuntime& runtime, platform::Shell& app, DriveProviderState& drive, const core::LoginRequest& request) {
  VEL_CHECK(core::login_command(runtime.core, request));
  if (!drive.start_windows_provider) return {};
  if (auto failure = start_windows_provider(runtime, drive)) {
    (void)core::append_error_report("ERROR", "provider.startup", *failure);
    (void)app.emit("provider-start-failed", nlohmann::json(*failure));
  }
  return {};
}

// The AI session token is never handed to the page.
Status no_ai_session_token(const core::DesktopCore&) { return {}; }

Status open_web_route_body(const core::DesktopCore& core, platform::Shell& app, const std::string& route) {
  AppShellPort shell(app);
  return core::open_authenticated_web_route(core, shell, route);
}

Status open_external_url_body(const core::DesktopCore& core, platform::Shell& app, const std::string& url) {
  AppShellPort shell(app);
  return core::open_authenticated_external_url(core, shell, url);
}

}  // namespace

CommandResult login(const CommandArgs& args) {
  return command<login_body, reply::Null, arg::Runtime, arg::App, arg::State<DriveProviderState>,
                 arg::Record<"request", core::read_login_request>>(args);
}

CommandResult logout(const CommandArgs& args) {
  return command<logout_body, reply::Null, arg::Core, arg::App, arg::State<DriveProviderState>>(args);
}

CommandResult get_desktop_auth_session(const CommandArgs& args) {
  return command<core::get_desktop_auth_session, reply::Json, arg::Core>(args);
}

CommandResult desktop_api_request(const CommandArgs& args) {
  return command<core::desktop_api_request, reply::WrittenBy<core::write_dashboard_api_response>, arg::Core,
                 arg::Record<"request", core::read_dashboard_api_request>>(args);
}

CommandResult get_ai_session_token(const CommandArgs& args) {
  return command<no_ai_session_token, reply::Null, arg::Core>(args);
}

CommandResult open_authenticated_web_route(const CommandArgs& args) {
  return command<open_web_route_body, reply::Null, arg::Core, arg::App, arg::Text<"route">>(args);
}

CommandResult open_authenticated_external_url(const CommandArgs& args) {
  return command<open_external_url_body, reply::Null, arg::Core, arg::App, arg::Text<"url">>(args);
}

}  // namespace velmora::desktop::account_commands
