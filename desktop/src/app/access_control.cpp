// The access tables of the pages: the catalogue of the shell's operations with their grants, the
// authority built from it, and the check of each call.
#include "desktop/src/app/access_control.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>

namespace velmora::desktop {
namespace {

// Turns one table of shell operations into an access authority and judges page calls against it.
// The table feeds both the permission tables, which name allow and deny identifiers per module,
// and the allow list, which holds the grants of each granted operation. A call's name is split
// into a key, the key picks its grants, and each grant is compared with the caller's labels and
// origin. The checks here read only the allow and deny lists, not the permission tables. No state
// is kept between calls, so the authority is built first and passed to each check.
constexpr bool Y = true;   // granted to the four windows
constexpr bool N = false;  // granted to no page

// Each module and name pair belongs here once. A repeated granted row would put its identifier
// into default_set twice, while the allow list would keep the grants of the first. A row marked N
// still gets its allow and deny permissions but no allow-list entry, so a call to it is refused
// just like a call to a name absent from the table.
constexpr ShellOperation kOperations[] = {
    // app (15)
    {"app", "version", Y}, {"app", "name", Y}, {"app", "shell_version", Y}, {"app", "identifier", Y},
    {"app", "bundle_type", Y}, {"app", "register_listener", Y}, {"app", "remove_listener", Y},
    {"app", "supports_multiple_windows", Y},
    {"app", "app_hide", N}, {"app", "app_show", N}, {"app", "default_window_icon", N},
    {"app", "fetch_data_store_identifiers", N}, {"app", "remove_data_store", N}, {"app", "set_app_theme", N},
    {"app", "set_dock_visibility", N},
    // event (4)
    {"event", "emit", Y}, {"event", "emit_to", Y}, {"event", "listen", Y}, {"event", "unlisten", Y},
    // image (5)
    {"image", "new", Y}, {"image", "from_bytes", Y}, {"image", "from_path", Y}, {"image", "rgba", Y},
    {"image", "size", Y},
    // menu (22)
    {"menu", "new", Y}, {"menu", "append", Y}, {"menu", "prepend", Y}, {"menu", "insert", Y},
    {"menu", "remove", Y}, {"menu", "remove_at", Y}, {"menu", "items", Y}, {"menu", "get", Y},
    {"menu", "popup", Y}, {"menu", "create_default", Y}, {"menu", "set_as_app_menu", Y},
    {"menu", "set_as_window_menu", Y}, {"menu", "set_as_windows_menu_for_nsapp", Y},
    {"menu", "set_as_help_menu_for_nsapp", Y}, {"menu", "text", Y}, {"menu", "set_text", Y},
    {"menu", "is_enabled", Y}, {"menu", "set_enabled", Y}, {"menu", "is_checked", Y}, {"menu", "set_checked", Y},
    {"menu", "set_accelerator", Y}, {"menu", "set_icon", Y},
    // path (8)
    {"path", "resolve_directory", Y}, {"path", "resolve", Y}, {"path", "normalize", Y}, {"path", "join", Y},
    {"path", "dirname", Y}, {"path", "extname", Y}, {"path", "basename", Y}, {"path", "is_absolute", Y},
    // resource (1)
    {"resource", "close", Y},
    // tray (12)
    {"tray", "new", Y}, {"tray", "get_by_id", Y}, {"tray", "remove_by_id", Y}, {"tray", "set_icon", Y},
    {"tray", "set_icon_as_template", Y}, {"tray", "set_icon_with_as_template", Y}, {"tray", "set_menu", Y},
    {"tray", "set_show_menu_on_left_click", Y}, {"tray", "set_temp_dir_path", Y}, {"tray", "set_title", Y},
    {"tray", "set_tooltip", Y}, {"tray", "set_visible", Y},
    // webview (18)
    {"webview", "get_all_webviews", Y}, {"webview", "webview_position", Y}, {"webview", "webview_size", Y},
    {"webview", "internal_toggle_devtools", Y},
    {"webview", "create_webview", N}, {"webview", "create_webview_window", N}, {"webview", "webview_close", N},
    {"webview", "webview_show", N}, {"webview", "webview_hide", N}, {"webview", "set_webview_position", N},
    {"webview", "set_webview_size", N}, {"webview", "set_webview_focus", N}, {"webview", "set_webview_zoom", N},
    {"webview", "set_webview_background_color", N}, {"webview", "set_webview_auto_resize", N},
    {"webview", "reparent", N}, {"webview", "clear_all_browsing_data", N}, {"webview", "print", N},
    // window (78): read-only queries and the maximize toggle of the title bar are granted
    {"window", "get_all_windows", Y}, {"window", "scale_factor", Y}, {"window", "inner_position", Y},
    {"window", "outer_position", Y}, {"window", "inner_size", Y}, {"window", "outer_size", Y},
    {"window", "is_fullscreen", Y}, {"window", "is_minimized", Y}, {"window", "is_maximized", Y},
    {"window", "is_focused", Y}, {"window", "is_decorated", Y}, {"window", "is_resizable", Y},
    {"window", "is_maximizable", Y}, {"window", "is_minimizable", Y}, {"window", "is_closable", Y},
    {"window", "is_visible", Y}, {"window", "is_enabled", Y}, {"window", "is_always_on_top", Y},
    {"window", "title", Y}, {"window", "theme", Y}, {"window", "current_monitor", Y},
    {"window", "primary_monitor", Y}, {"window", "monitor_from_point", Y}, {"window", "available_monitors", Y},
    {"window", "cursor_position", Y}, {"window", "activity_name", Y}, {"window", "scene_identifier", Y},
    {"window", "internal_toggle_maximize", Y},
    {"window", "create", N}, {"window", "close", N}, {"window", "destroy", N}, {"window", "show", N},
    {"window", "hide", N}, {"window", "center", N}, {"window", "maximize", N}, {"window", "unmaximize", N},
    {"window", "minimize", N}, {"window", "unminimize", N}, {"window", "toggle_maximize", N},
    {"window", "set_focus", N}, {"window", "set_focusable", N}, {"window", "set_size", N},
    {"window", "set_min_size", N}, {"window", "set_max_size", N}, {"window", "set_size_constraints", N},
    {"window", "set_position", N}, {"window", "set_title", N}, {"window", "set_icon", N},
    {"window", "set_theme", N}, {"window", "set_decorations", N}, {"window", "set_shadow", N},
    {"window", "set_effects", N}, {"window", "set_background_color", N}, {"window", "set_always_on_top", N},
    {"window", "set_always_on_bottom", N}, {"window", "set_visible_on_all_workspaces", N},
    {"window", "set_skip_taskbar", N}, {"window", "set_content_protected", N}, {"window", "set_closable", N},
    {"window", "set_maximizable", N}, {"window", "set_minimizable", N}, {"window", "set_resizable", N},
    {"window", "set_enabled", N}, {"window", "set_fullscreen", N}, {"window", "set_simple_fullscreen", N},
    {"window", "set_cursor_grab", N}, {"window", "set_cursor_icon", N}, {"window", "set_cursor_position", N},
    {"window", "set_cursor_visible", N}, {"window", "set_ignore_cursor_events", N},
    {"window", "set_progress_bar", N}, {"window", "set_badge_count", N}, {"window", "set_badge_label", N},
    {"window", "set_overlay_icon", N}, {"window", "set_title_bar_style", N}, {"window", "start_dragging", N},
    {"window", "start_resize_dragging", N}, {"window", "request_user_attention", N},
    // process (2)
    {"process", "exit", Y}, {"process", "restart", Y},
    // updater (4)
    {"updater", "check", Y}, {"updater", "download", Y}, {"updater", "install", Y},
    {"updater", "download_and_install", Y},
};

// The modules whose defaults make up the core default set, in its order.
constexpr std::string_view kCoreModules[] = {"path", "event", "window", "webview", "app",
                                             "image", "resource", "menu", "tray"};

// Only the operation's underscores become hyphens; the prefix is copied as it is. With "allow-"
// and "inner_size" the result is "allow-inner-size".
std::string permission_name(std::string_view prefix, std::string_view operation) {
  std::string name(prefix);
  for (char c : operation) name.push_back(c == '_' ? '-' : c);
  return name;
}

// Every operation gets two permissions whatever its grant; only the granted ones enter their
// module's default_set, in table order. For window.close, marked N, both "allow-close" and
// "deny-close" exist, but neither is a default.
std::map<std::string, PermissionTable> build_permission_tables() {
  std::map<std::string, PermissionTable> tables;
  for (const auto& op : kOperations) {
    PermissionTable& table = tables[std::string(op.module)];
    std::string allow = permission_name("allow-", op.name);
    std::string deny = permission_name("deny-", op.name);
    table.permissions[allow] = Permission{allow, {std::string(op.name)}, {}};
    table.permissions[deny] = Permission{deny, {}, {std::string(op.name)}};
    if (op.granted) table.default_set.push_back(allow);
  }
  // The core table holds no permissions of its own, only references such as "window:default". The
  // process and updater modules are not in kCoreModules, so their defaults stay outside this set,
  // though their granted operations still reach the allow list.
  PermissionTable& core = tables["core"];
  for (auto module : kCoreModules) core.default_set.push_back(std::string(module) + ":default");
  return tables;
}

// The context keeps its defaults, local and without a remote URL, so this grant can match only
// local pages. The webview list stays empty, which leaves the window label to decide. The first
// label that fails to compile ends the build with its error.
Result<CommandGrant> local_grant_for_granted_windows() {
  CommandGrant grant;
  for (auto label : kGrantedWindows) grant.windows.push_back(VEL_TRY(LabelPattern::compile(label)));
  return grant;
}

// An empty list matches nothing, so a grant that names neither windows nor webviews applies to no
// caller.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const LabelPattern& p) { return p.matches(label); });
}

// Origin is settled before labels: a local grant never serves a remote page, nor a remote grant a
// local one. After that either label is enough, so a webview with an unlisted label is still
// accepted when its window is, say, "main".
bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const PageOrigin& origin) {
  if (grant.context.local != origin.local) return false;
  // A remote grant without a URL pattern matches no page; the pattern is tested for presence
  // before it is dereferenced.
  if (!origin.local && !(grant.context.remote_url && grant.context.remote_url->matches(origin.url))) return false;
  return any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label);
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const ShellOperation> shell_operations() { return kOperations; }

// Only the first dot splits, so "a.b.c" becomes module "a" and name "b.c". A leading dot would
// give an empty module, which marks a program command, so ".x" is kept whole as a command name
// instead of losing its dot.
OperationKey operation_key_from_invoke_name(std::string_view invoked) {
  size_t dot = invoked.find('.');
  if (dot == std::string_view::npos || dot == 0) return {"", std::string(invoked)};
  return {std::string(invoked.substr(0, dot)), std::string(invoked.substr(dot + 1))};
}

// Only the form is checked here; the text is stored unchanged and interpreted at each match.
// Failing early matters because fnmatch reports no syntax error of its own that matches() could
// pass on.
Result<LabelPattern> LabelPattern::compile(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // The increment also steps over the escaped character, so an escaped "[" does not open a
      // class.
      if (++i == text.size()) return Error("invalid label pattern " + std::string(text) + ": trailing escape");
    } else if (text[i] == '[') {
      // The scan skips a negation mark and then one "]" before it looks for the closing one.
      // "[!]a]" therefore ends at its last bracket, while "[]" has its only bracket taken as a
      // member and is refused as unterminated.
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
      if (j < text.size() && text[j] == ']') ++j;  // a leading "]" is a member of the class
      while (j < text.size() && text[j] != ']') ++j;
      if (j == text.size()) return Error("invalid label pattern " + std::string(text) + ": unterminated class");
      i = j;
    }
  }
  LabelPattern pattern;
  pattern.text_ = std::string(text);
  return pattern;
}

// The whole label must match, not a part of it: "main" does not accept "main-2", while "main*"
// does. The label is copied because fnmatch needs a terminated string and a string_view does not
// promise one. With no flags set, "*" also crosses "/" and leading dots.
bool LabelPattern::matches(std::string_view label) const {
  return fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

// The deny list, the scopes and check_application_commands keep their defaults, so refusal under
// this authority comes from finding no matching grant. Each granted operation receives its own
// copy of the four-window grant.
Result<AccessAuthority> build_access_authority() {
  AccessAuthority authority;
  authority.permission_tables = build_permission_tables();
  for (const auto& op : kOperations) {
    if (!op.granted) continue;
    std::vector<CommandGrant> grants{VEL_TRY(local_grant_for_granted_windows())};
    // The event operations come once with the core defaults and once more on their own.
    if (op.module == "event") grants.push_back(grants.front());
    authority.allow_list.emplace(OperationKey{std::string(op.module), std::string(op.name)}, std::move(grants));
  }
  return authority;
}

// The returned pointers refer to grants inside the authority, so it must outlive them and its
// allow list must not be changed meanwhile. An event operation called from a granted local window
// yields two pointers, the others one.
std::optional<std::vector<const CommandGrant*>> resolve_access(const AccessAuthority& authority,
                                                              const OperationKey& key,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const PageOrigin& origin) {
  // A deny entry wins by its key alone: the windows and origins in its grants are not looked at.
  if (authority.deny_list.contains(key)) return std::nullopt;
  auto it = authority.allow_list.find(key);
  if (it == authority.allow_list.end()) return std::nullopt;
  std::vector<const CommandGrant*> matching;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, window_label, webview_label, origin)) matching.push_back(&grant);
  }
  // No match becomes nullopt rather than an empty vector, so a successful result always carries at
  // least one grant.
  if (matching.empty()) return std::nullopt;
  return matching;
}

// Shell operations are always checked. A program command from a local page passes unchecked unless
// check_application_commands is set, even when no such command exists. From a remote page it is
// checked, and since the built allow list has no keys with an empty module, it is refused.
Result<PageCallPermit> check_page_call(const AccessAuthority& authority, std::string_view invoked_name,
                                       std::string_view window_label, std::string_view webview_label,
                                       const PageOrigin& origin) {
  PageCallPermit permit;
  permit.key = operation_key_from_invoke_name(invoked_name);
  permit.target = permit.key.module.empty() ? CallTarget::program_command : CallTarget::shell_operation;
  bool checked = permit.target == CallTarget::shell_operation || !origin.local || authority.check_application_commands;
  if (!checked) return permit;
  auto grants = resolve_access(authority, permit.key, window_label, webview_label, origin);
  if (!grants) return command_not_allowed(invoked_name);
  permit.grants = std::move(*grants);
  return permit;
}

// An ungranted operation, an unknown one and a caller without a matching grant all receive this
// same text, so the page cannot tell these cases apart.
Error command_not_allowed(std::string_view invoked_name) {
  return Error("Command " + std::string(invoked_name) + " not allowed by ACL");
}

Error command_not_found(std::string_view invoked_name) {
  return Error("Command " + std::string(invoked_name) + " not found");
}

}  // namespace velmora::desktop
