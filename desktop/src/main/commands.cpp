// The command table and the glue of each registered command. Commands of subsystems that are not
// built yet join the table when their bodies land.
#include "desktop/src/main/commands.h"

#include <memory>
#include <unordered_map>

#include "base/json_record.h"
#include "base/thread_pool.h"
#include "core/src/api/command_records.h"
#include "core/src/api/web_handoff.h"
#include "core/src/app_cache/asset_cache_commands.h"
#include "core/src/auth/login.h"
#include "core/src/dashboard/api_proxy.h"
#include "core/src/dashboard/dashboard_publication.h"
#include "core/src/dashboard/dashboard_refresh.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/drive/provider_commands.h"
#include "desktop/src/main/app_shell_port.h"
#include "desktop/src/main/client_log.h"
#include "desktop/src/main/dashboard_window.h"
#include "desktop/src/main/desktop_settings.h"
#include "desktop/src/main/external_links.h"
#include "desktop/src/main/side_tab.h"
#include "desktop/src/main/update_check.h"
#include "desktop/src/main/widget_window.h"

namespace velmora::desktop {

namespace {

const std::string kNull = "null";

CommandResult null_reply(Status status) {
  if (!status.ok()) return std::move(status).error();
  return kNull;
}

// A body's JSON value, passed on; writing fails on text that is not UTF-8.
CommandResult json_reply(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

// Account and dashboard.

CommandResult login_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto request = VEL_TRY(args.record("request", core::read_login_request));
  return null_reply(core::login_command(runtime->core, request));
}

// The drive's sync root is disconnected (never unregistered) before the sign-out; the VPN's
// disconnect joins here with the VPN client.
CommandResult logout_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  disconnect_drive_provider(*runtime);
  return null_reply(core::logout_command(*runtime->core));
}

CommandResult get_desktop_auth_session_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto session = VEL_TRY(core::get_desktop_auth_session(*runtime->core));
  return json_reply(session);
}

CommandResult desktop_api_request_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto request = VEL_TRY(args.record("request", core::read_dashboard_api_request));
  auto response = VEL_TRY(core::desktop_api_request(*runtime->core, request));
  return core::write_dashboard_api_response(response);
}

CommandResult refresh_dashboard_cache_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  AppShellPort shell(args.app());
  return null_reply(core::refresh_dashboard_cache_command(*runtime->core, shell));
}

template <Result<core::CachedDashboardEntry> (*read_section)(const core::DesktopCore&)>
CommandResult cached_section_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto entry = VEL_TRY(read_section(*runtime->core));
  return core::write_cached_dashboard_entry(entry);
}

CommandResult open_authenticated_web_route_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto route = VEL_TRY(args.text("route"));
  AppShellPort shell(args.app());
  return null_reply(core::open_authenticated_web_route(*runtime->core, shell, route));
}

CommandResult open_authenticated_external_url_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto url = VEL_TRY(args.text("url"));
  AppShellPort shell(args.app());
  return null_reply(core::open_authenticated_external_url(*runtime->core, shell, url));
}

// Application asset cache.

CommandResult get_cached_asset_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto request = VEL_TRY(args.record("request", core::read_cached_asset_lookup_request));
  auto found = VEL_TRY(core::get_cached_asset(*runtime->core, request));
  return found ? core::write_cached_asset_result(*found) : kNull;
}

CommandResult resolve_cached_asset_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto request = VEL_TRY(args.record("request", core::read_cached_asset_request));
  auto result = VEL_TRY(core::resolve_cached_asset(*runtime->core, request));
  return core::write_cached_asset_result(result);
}

CommandResult cleanup_app_cache_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  return null_reply(core::cleanup_app_cache(*runtime->core));
}

// Desktop shell: logs, settings, links and the update check.

CommandResult check_for_update_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  const core::DesktopCore& core = *runtime->core;
  auto result = VEL_TRY(check_for_update(core.config, core.auth_api));
  return write_update_check_result(result);
}

CommandResult open_update_download_glue(const CommandArgs& args) {
  auto url = VEL_TRY(args.text("url"));
  return null_reply(open_update_download(args.app(), url));
}

CommandResult get_desktop_settings_glue(const CommandArgs&) { return write_desktop_settings(get_desktop_settings()); }

CommandResult set_auto_update_enabled_glue(const CommandArgs& args) {
  bool enabled = VEL_TRY(args.boolean("enabled"));
  auto settings = VEL_TRY(set_auto_update_enabled(enabled));
  return write_desktop_settings(settings);
}

CommandResult report_client_log_glue(const CommandArgs& args) {
  auto request = VEL_TRY(args.record("request", core::read_client_log_request));
  return null_reply(report_client_log(request));
}

CommandResult report_client_error_glue(const CommandArgs& args) {
  auto request = VEL_TRY(args.record("request", core::read_error_report_request));
  return null_reply(report_client_error(request));
}

CommandResult open_external_url_glue(const CommandArgs& args) {
  auto url = VEL_TRY(args.text("url"));
  return null_reply(open_external_url(url));
}

CommandResult open_external_web_route_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  auto route = VEL_TRY(args.text("route"));
  return null_reply(open_external_web_route(runtime->core->config.api_base_url, route));
}

// Drive sync: the pause and resume switches; a failure to log does not stop them.
CommandResult pause_sync_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  (void)core::append_error_report("INFO", "sync.pause", "Pausing sync");
  core::pause_core_sync(*runtime->core);
  return kNull;
}

// The front end's status poll.
CommandResult get_status_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  const bool running = provider_running(*runtime);
  auto status = core::read_core_status(*runtime->core);
  if (!status.ok()) return Error(status.error().message());
  return core::write_sync_status(core::SyncStatus{std::move(status).value(), running});
}

CommandResult resume_sync_glue(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  (void)core::append_error_report("INFO", "sync.resume", "Resuming sync");
  core::resume_core_sync(*runtime->core);
  return kNull;
}

// Windows: the widget, the side tab and the dashboard.

CommandResult set_widget_content_height_glue(const CommandArgs& args) {
  auto height = VEL_TRY(args.u32("contentHeight"));
  return null_reply(set_widget_content_height(args.app(), height));
}

template <Status (*body)(platform::Shell&)>
CommandResult window_glue(const CommandArgs& args) {
  return null_reply(body(args.app()));
}

CommandResult set_side_tab_popover_visible_glue(const CommandArgs& args) {
  bool visible = VEL_TRY(args.boolean("visible"));
  return null_reply(set_side_tab_popover_visible(args.app(), visible));
}

CommandResult set_side_tab_content_height_glue(const CommandArgs& args) {
  auto height = VEL_TRY(args.u32("contentHeight"));
  return null_reply(set_side_tab_content_height(args.app(), height));
}

CommandResult open_dashboard_route_glue(const CommandArgs& args) {
  auto route = VEL_TRY(args.text("route"));
  return null_reply(open_dashboard_route(args.app(), route));
}

// Account: the AI session token is never handed to the page.
CommandResult get_ai_session_token_glue(const CommandArgs& args) {
  VEL_TRY(args.runtime());
  return kNull;
}

constexpr CommandEntry kCommands[] = {
    // Account, dashboard and web hand-off.
    {"login", CommandMode::Pool, login_glue},
    {"logout", CommandMode::Inline, logout_glue},
    {"get_desktop_auth_session", CommandMode::Pool, get_desktop_auth_session_glue},
    {"desktop_api_request", CommandMode::Pool, desktop_api_request_glue},
    {"refresh_dashboard_cache", CommandMode::Pool, refresh_dashboard_cache_glue},
    {"get_cached_account_summary", CommandMode::Inline, cached_section_glue<core::read_cached_account_summary>},
    {"get_cached_usage", CommandMode::Inline, cached_section_glue<core::read_cached_usage>},
    {"get_cached_notifications", CommandMode::Inline, cached_section_glue<core::read_cached_notifications>},
    {"get_cached_store_data", CommandMode::Inline, cached_section_glue<core::read_cached_store_data>},
    {"get_cached_profile_data", CommandMode::Inline, cached_section_glue<core::read_cached_profile_data>},
    {"get_ai_session_status", CommandMode::Inline, cached_section_glue<core::read_cached_ai_session>},
    {"get_ai_session_token", CommandMode::Inline, get_ai_session_token_glue},
    {"open_authenticated_web_route", CommandMode::Pool, open_authenticated_web_route_glue},
    {"open_authenticated_external_url", CommandMode::Pool, open_authenticated_external_url_glue},
    // Drive sync.
    {"get_status", CommandMode::Inline, get_status_glue},
    {"pause_sync", CommandMode::Inline, pause_sync_glue},
    {"resume_sync", CommandMode::Inline, resume_sync_glue},
    {"start_windows_provider", CommandMode::Inline, start_windows_provider_command},
    // Application asset cache.
    {"get_cached_asset", CommandMode::Inline, get_cached_asset_glue},
    {"resolve_cached_asset", CommandMode::Pool, resolve_cached_asset_glue},
    {"cleanup_app_cache", CommandMode::Inline, cleanup_app_cache_glue},
    // Desktop shell.
    {"check_for_update", CommandMode::Pool, check_for_update_glue},
    {"open_update_download", CommandMode::Inline, open_update_download_glue},
    {"get_desktop_settings", CommandMode::Inline, get_desktop_settings_glue},
    {"set_auto_update_enabled", CommandMode::Inline, set_auto_update_enabled_glue},
    {"report_client_log", CommandMode::Inline, report_client_log_glue},
    {"report_client_error", CommandMode::Inline, report_client_error_glue},
    {"open_external_url", CommandMode::Inline, open_external_url_glue},
    {"open_external_web_route", CommandMode::Inline, open_external_web_route_glue},
    // Windows.
    {"set_widget_content_height", CommandMode::Inline, set_widget_content_height_glue},
    {"toggle_side_tab_popover", CommandMode::Inline, window_glue<toggle_side_tab_popover>},
    {"set_side_tab_popover_visible", CommandMode::Inline, set_side_tab_popover_visible_glue},
    {"hide_side_tab_popover", CommandMode::Inline, window_glue<hide_side_tab_popover>},
    {"set_side_tab_content_height", CommandMode::Inline, set_side_tab_content_height_glue},
    {"start_side_tab_drag", CommandMode::Inline, window_glue<start_side_tab_drag>},
    {"finish_side_tab_drag", CommandMode::Inline, window_glue<finish_side_tab_drag>},
    {"open_dashboard_route", CommandMode::Pool, open_dashboard_route_glue},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const CommandEntry*>();
    for (const auto& entry : kCommands) map->emplace(entry.name, &entry);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

void run_command(const CommandEntry& entry, platform::Shell& app, const platform::CommandCall& call) {
  CommandResult result = Error("command did not run");
  try {
    result = entry.glue(CommandArgs(app, call.name, call.args));
  } catch (const std::exception& e) {
    result = Error(e.what());
  }
  if (result.ok())
    call.reply->resolve_text(std::move(result).value());
  else
    call.reply->reject(nlohmann::json(result.error().message()));
}

bool dispatch_command(platform::Shell& app, platform::CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->mode == CommandMode::Inline) {
    run_command(*entry, app, call);
    return true;
  }
  auto task_call = std::make_shared<platform::CommandCall>(std::move(call));
  if (!shared_thread_pool().post([entry, &app, task_call] { run_command(*entry, app, *task_call); }))
    task_call->reply->reject(nlohmann::json("the asynchronous runtime has shut down"));
  return true;
}

}  // namespace velmora::desktop
