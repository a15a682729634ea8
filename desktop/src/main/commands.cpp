// The dispatcher's one table of commands and the dispatch itself. Each subsystem's glue lives in its
// own folder; new subsystems add their `…_commands.h` here and their rows to the table.
#include "desktop/src/main/commands.h"

#include <memory>
#include <unordered_map>

#include "base/thread_pool.h"
#include "desktop/src/account/account_commands.h"
#include "desktop/src/app_cache/app_cache_commands.h"
#include "desktop/src/dashboard/dashboard_commands.h"
#include "desktop/src/drive/drive_commands.h"
#include "desktop/src/drive/provider_commands.h"
#include "desktop/src/home_server/home_server_commands.h"
#include "desktop/src/links/link_commands.h"
#include "desktop/src/logs/log_commands.h"
#include "desktop/src/media_gallery/gallery_commands.h"
#include "desktop/src/settings/settings_commands.h"
#include "desktop/src/updates/update_commands.h"
#include "desktop/src/vpn/vpn_commands.h"
#include "desktop/src/app_windows/window_commands.h"

namespace velmora::desktop {

namespace {

// Turns a command name from the front end into a call of its subsystem's function and sends the
// answer back. dispatch_command looks the name up through an index built over this table, and the
// row's mode decides whether run_command runs on the calling thread or as a shared-pool task.
// run_command hands the arguments to the row's glue and reports its value or its error, with
// standard exceptions turned into errors. The table is constant and lives as long as the program,
// so the index and the pool tasks keep plain pointers to its rows without a lock. For example,
// "login" goes to the pool, while "logout" runs on the caller's thread.
constexpr CommandEntry kCommands[] = {
    // Account, dashboard and web hand-off.
    {"login", CommandMode::Pool, account_commands::login},
    {"logout", CommandMode::Inline, account_commands::logout},
    {"get_desktop_auth_session", CommandMode::Pool, account_commands::get_desktop_auth_session},
    {"desktop_api_request", CommandMode::Pool, account_commands::desktop_api_request},
    {"refresh_dashboard_cache", CommandMode::Pool, dashboard_commands::refresh_dashboard_cache},
    {"get_cached_account_summary", CommandMode::Inline, dashboard_commands::get_cached_account_summary},
    {"get_cached_usage", CommandMode::Inline, dashboard_commands::get_cached_usage},
    {"get_cached_notifications", CommandMode::Inline, dashboard_commands::get_cached_notifications},
    {"get_cached_store_data", CommandMode::Inline, dashboard_commands::get_cached_store_data},
    {"get_cached_profile_data", CommandMode::Inline, dashboard_commands::get_cached_profile_data},
    {"get_ai_session_status", CommandMode::Inline, dashboard_commands::get_ai_session_status},
    {"get_ai_session_token", CommandMode::Inline, account_commands::get_ai_session_token},
    {"open_authenticated_web_route", CommandMode::Pool, account_commands::open_authenticated_web_route},
    {"open_authenticated_external_url", CommandMode::Pool, account_commands::open_authenticated_external_url},
    // Drive sync.
    {"get_status", CommandMode::Inline, drive_commands::get_status},
    {"pause_sync", CommandMode::Inline, drive_commands::pause_sync},
    {"resume_sync", CommandMode::Inline, drive_commands::resume_sync},
    {"request_manual_sync", CommandMode::Pool, drive_commands::request_manual_sync},
    {"confirm_kossam_deletions", CommandMode::Inline, drive_commands::confirm_kossam_deletions},
    {"open_kossam_folder", CommandMode::Inline, drive_commands::open_kossam_folder},
    {"reveal_kossam_file", CommandMode::Pool, drive_commands::reveal_kossam_file},
    {"start_windows_provider", CommandMode::Pool, drive_commands::start_windows_provider},
    // VPN client.
    {"get_vpn_status", CommandMode::Pool, vpn_commands::get_vpn_status},
    {"connect_vpn", CommandMode::Pool, vpn_commands::connect_vpn},
    {"disconnect_vpn", CommandMode::Pool, vpn_commands::disconnect_vpn},
    {"get_vpn_nodes", CommandMode::Pool, vpn_commands::get_vpn_nodes},
    {"measure_vpn_node_latency", CommandMode::Pool, vpn_commands::measure_vpn_node_latency},
    {"get_vpn_preferences", CommandMode::Inline, vpn_commands::get_vpn_preferences},
    {"set_vpn_preferences", CommandMode::Inline, vpn_commands::set_vpn_preferences},
    // Media gallery.
    {"get_media_gallery_status", CommandMode::Inline, gallery_commands::get_media_gallery_status},
    {"install_media_gallery", CommandMode::Pool, gallery_commands::install_media_gallery},
    {"start_media_gallery", CommandMode::Pool, gallery_commands::start_media_gallery},
    {"open_media_gallery", CommandMode::Pool, gallery_commands::open_media_gallery},
    // Home server.
    {"get_home_server_status", CommandMode::Pool, home_server_commands::get_home_server_status},
    {"add_home_server_peer", CommandMode::Pool, home_server_commands::add_home_server_peer},
    {"remove_home_server_peer", CommandMode::Pool, home_server_commands::remove_home_server_peer},
    {"get_home_server_peer_stats", CommandMode::Pool, home_server_commands::get_home_server_peer_stats},
    {"get_local_devices", CommandMode::Pool, home_server_commands::get_local_devices},
    {"enable_home_server", CommandMode::Pool, home_server_commands::enable_home_server},
    {"disable_home_server", CommandMode::Pool, home_server_commands::disable_home_server},
    // Application asset cache.
    {"get_cached_asset", CommandMode::Inline, app_cache_commands::get_cached_asset},
    {"resolve_cached_asset", CommandMode::Pool, app_cache_commands::resolve_cached_asset},
    {"cleanup_app_cache", CommandMode::Inline, app_cache_commands::cleanup_app_cache},
    // Desktop shell.
    {"check_for_update", CommandMode::Pool, update_commands::check_for_update},
    {"open_update_download", CommandMode::Inline, update_commands::open_update_download},
    {"get_desktop_settings", CommandMode::Inline, settings_commands::get_desktop_settings},
    {"set_auto_update_enabled", CommandMode::Inline, settings_commands::set_auto_update_enabled},
    {"report_client_log", CommandMode::Inline, log_commands::report_client_log},
    {"report_client_error", CommandMode::Inline, log_commands::report_client_error},
    {"open_external_url", CommandMode::Inline, link_commands::open_external_url},
    {"open_external_web_route", CommandMode::Inline, link_commands::open_external_web_route},
    // Windows.
    {"set_widget_content_height", CommandMode::Inline, window_commands::set_widget_content_height},
    {"toggle_side_tab_popover", CommandMode::Inline, window_commands::toggle_side_tab_popover},
    {"set_side_tab_popover_visible", CommandMode::Inline, window_commands::set_side_tab_popover_visible},
    {"hide_side_tab_popover", CommandMode::Inline, window_commands::hide_side_tab_popover},
    {"set_side_tab_content_height", CommandMode::Inline, window_commands::set_side_tab_content_height},
    {"start_side_tab_drag", CommandMode::Inline, window_commands::start_side_tab_drag},
    {"finish_side_tab_drag", CommandMode::Inline, window_commands::finish_side_tab_drag},
    {"open_dashboard_route", CommandMode::Pool, window_commands::open_dashboard_route},
};

}  // namespace

// The span views the static array itself, so it copies nothing, stays valid for the whole program
// and lists the rows in table order.
std::span<const CommandEntry> command_table() { return kCommands; }

// The returned pointer leads into the static table, so callers may keep it and must not free it.
// "login" yields its row, while "Login" or "login " yields null.
const CommandEntry* find_command(std::string_view name) {
  // Built on the first lookup; the language makes this initialisation run once even if several
  // threads arrive together, and afterwards the map is only read.
  static const auto* index = [] {
    // Allocated and never deleted, so a lookup late in the program's exit cannot meet a destroyed
    // map. The keys are views of the names in the table, which outlive it.
    auto* map = new std::unordered_map<std::string_view, const CommandEntry*>();
    // emplace keeps the first entry for a key, so a second row with the same name would be ignored
    // without an error. Names must therefore be unique across all subsystems.
    for (const auto& entry : kCommands) map->emplace(entry.name, &entry);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// Sends one answer per call through call.reply, after the glue has returned or thrown. It takes
// everything by reference, so the caller must keep the call alive until it returns.
void run_command(const CommandEntry& entry, platform::Shell& app, const platform::CommandCall& call) {
  // Gives the result a value before the try block; either the glue's return or the handler below
  // replaces it.
  CommandResult result = Error("command did not run");
  try {
    // The argument wrapper is built inside the try as well, so an exception from its construction
    // is reported like one from the glue.
    result = entry.glue(CommandArgs(app, call.name, call.args));
  } catch (const std::exception& e) {
    // Without this, an exception would leave the call unanswered and travel on into the bridge's
    // thread or the pool task.
    result = Error(e.what());
  }
  // A success is passed on as the text the glue produced, while an error message is first wrapped
  // as a JSON string: the message no "x" is sent as "no \"x\"". Glue must therefore return text
  // that is ready to send.
  if (result.ok())
    call.reply->resolve_text(std::move(result).value());
  else
    call.reply->reject(nlohmann::json(result.error().message()));
}

// Takes the call by value because a pool command outlives this function. A true result means that
// the call has been answered or that a queued task will answer it.
bool dispatch_command(platform::Shell& app, platform::CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  // Nothing has been moved out of the call yet and its reply is untouched, so the caller still has
  // to deal with it.
  if (!entry) return false;
  if (entry->mode == CommandMode::Inline) {
    // Holds up the calling thread until the glue ends, so rows marked Inline should be quick.
    run_command(*entry, app, call);
    return true;
  }
  // Shared ownership lets the queued task and the rejection below reach the same reply, whichever
  // is used. The local call is moved from here on and must not be read again; entry does not
  // depend on it.
  auto task_call = std::make_shared<platform::CommandCall>(std::move(call));
  // The task captures the shell by reference, so the shell must outlive every queued command. When
  // the pool refuses the task, run_command never runs, and the call is rejected here instead of
  // being left waiting.
  if (!shared_thread_pool().post([entry, &app, task_call] { run_command(*entry, app, *task_call); }))
    task_call->reply->reject(nlohmann::json("the asynchronous runtime has shut down"));
  // Also true after a refused post, because the rejection has already answered the call; false
  // would mark the name as unknown.
  return true;
}

}  // namespace velmora::desktop
