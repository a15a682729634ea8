// The pages' access tables: the granted operations per module, the check of each call by window,
// origin and name, and the refusal texts.
#include "desktop/src/app/access_control.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace velmora::desktop {
namespace {

// Built on first use and then shared by the tests as a constant. A test that needs other rules
// copies it first, so its changes cannot reach the tests that run later.
const AccessAuthority& authority() {
  static const AccessAuthority built = [] {
    auto a = build_access_authority();
    EXPECT_TRUE(a.ok());
    return std::move(a).value();
  }();
  return built;
}

// Uses one label for both the window and its webview, and reduces the permit to success or the
// refusal. Tests that need the grants, or different labels for the two, call check_page_call or
// resolve_access directly.
Status call(std::string_view name, std::string_view window, const PageOrigin& origin = PageOrigin::local_page()) {
  auto permit = check_page_call(authority(), name, window, window, origin);
  if (!permit.ok()) return permit.error();
  return ok_status();
}

// Every granted operation by name: swapping a grant for another of the same module shows here.
const std::set<std::string> kGrantedOperations = {
    "app.version", "app.name", "app.shell_version", "app.identifier", "app.bundle_type",
    "app.register_listener", "app.remove_listener", "app.supports_multiple_windows",
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items",
    "menu.get", "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_windows_menu_for_nsapp", "menu.set_as_help_menu_for_nsapp", "menu.text", "menu.set_text",
    "menu.is_enabled", "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator",
    "menu.set_icon",
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    "resource.close",
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click",
    "tray.set_temp_dir_path", "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
    "webview.internal_toggle_devtools",
    "window.get_all_windows", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized",
    "window.is_maximized", "window.is_focused", "window.is_decorated", "window.is_resizable",
    "window.is_maximizable", "window.is_minimizable", "window.is_closable", "window.is_visible",
    "window.is_enabled", "window.is_always_on_top", "window.title", "window.theme", "window.current_monitor",
    "window.primary_monitor", "window.monitor_from_point", "window.available_monitors",
    "window.cursor_position", "window.activity_name", "window.scene_identifier",
    "window.internal_toggle_maximize",
    "process.exit", "process.restart",
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
};

// Compares the table's granted flags with the list above, then sends each operation through the
// real check for four windows. The first part catches a wrong flag, and the second catches a flag
// that the built authority does not honour. With 169 operations and four windows, that makes 676
// calls.
TEST(ShellOperations, TheGrantedOperationsAreExactlyTheseNames) {
  std::set<std::string> granted;
  for (const auto& op : shell_operations())
    if (op.granted) granted.insert(std::string(op.module) + "." + std::string(op.name));
  EXPECT_EQ(granted, kGrantedOperations);
  for (const auto& op : shell_operations()) {
    const std::string name = std::string(op.module) + "." + std::string(op.name);
    const bool expected = kGrantedOperations.contains(name);
    for (const char* window : {"main", "side-tab-button", "side-tab-popover", "dashboard"}) {
      Status outcome = call(name, window);
      EXPECT_EQ(outcome.ok(), expected) << name << " in " << window;
      // The message is read after making sure there is an error, so an operation wrongly let
      // through shows up as a failed expectation and not as a bad access.
      if (!expected && !outcome.ok()) {
        EXPECT_EQ(outcome.error().message(), "Command " + name + " not allowed by ACL");
      }
    }
  }
}

// Counts operations and grants per module and looks for duplicates. The counts also tie this table
// to the authority: the granted numbers add up to 98, the size of the allow-list checked further
// down, and the totals add up to 169.
TEST(ShellOperations, ModulesHoldTheirOperationsAndGrants) {
  struct Count {
    int all = 0;
    int granted = 0;
  };
  std::map<std::string_view, Count> counts;
  std::set<std::pair<std::string_view, std::string_view>> unique;
  for (const auto& op : shell_operations()) {
    counts[op.module].all += 1;
    counts[op.module].granted += op.granted ? 1 : 0;
    // insert reports false in second when the pair is already there, so an operation listed twice
    // is named in the failure.
    EXPECT_TRUE(unique.insert({op.module, op.name}).second) << op.module << "." << op.name;
  }
  const std::map<std::string_view, std::pair<int, int>> expected = {
      {"app", {15, 8}},   {"event", {4, 4}},    {"image", {5, 5}},     {"menu", {22, 22}},
      {"path", {8, 8}},   {"resource", {1, 1}}, {"tray", {12, 12}},    {"webview", {18, 4}},
      {"window", {78, 28}}, {"process", {2, 2}}, {"updater", {4, 4}},
  };
  // Checked first because counts[module] below adds a zero entry for a module it does not find.
  // Equal sizes together with matching numbers leave no room for an unexpected module.
  ASSERT_EQ(counts.size(), expected.size());
  for (const auto& [module, all_granted] : expected) {
    EXPECT_EQ(counts[module].all, all_granted.first) << module;
    EXPECT_EQ(counts[module].granted, all_granted.second) << module;
  }
  EXPECT_EQ(shell_operations().size(), 169u);
}

// Rebuilds the expected allow-list from the permission tables and compares it with the one in the
// authority, so the two cannot drift apart. The deny-list and the scopes must be empty, since an
// entry there would change the outcome of calls that the allow-list seems to settle.
TEST(AccessAuthority, AllowListIsTheUnionOfTheModuleDefaultsForTheFourWindows) {
  const AccessAuthority& a = authority();
  EXPECT_EQ(a.allow_list.size(), 98u);
  EXPECT_TRUE(a.deny_list.empty());
  EXPECT_TRUE(a.command_scopes.empty());
  EXPECT_TRUE(a.global_scopes.empty());
  EXPECT_FALSE(a.check_application_commands);

  std::set<OperationKey> from_defaults;
  for (const auto& [module, table] : a.permission_tables) {
    // The core table names other tables' default sets, such as path:default, and has no
    // permissions of its own. Looking those names up with at() would throw.
    if (module == "core") continue;
    // A default set holds permission ids, and each id leads to the operations it allows, so the
    // path here is module, id, operation.
    for (const auto& id : table.default_set) {
      const Permission& p = table.permissions.at(id);
      for (const auto& op : p.allow) from_defaults.insert({module, op});
    }
  }
  std::set<OperationKey> allowed;
  for (const auto& [key, grants] : a.allow_list) {
    allowed.insert(key);
    // Event operations carry two grants, and the check against the first grant below shows that
    // they are equal. Other modules carry one.
    size_t expected_grants = key.module == "event" ? 2 : 1;
    ASSERT_EQ(grants.size(), expected_grants) << key.invoke_name();
    for (const auto& grant : grants) {
      EXPECT_EQ(grant, grants.front());
      EXPECT_TRUE(grant.context.local);
      // With no webview patterns, a grant can match by window label alone.
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope.has_value());
      std::vector<std::string> windows;
      for (const auto& w : grant.windows) windows.push_back(w.text());
      // The order is part of the comparison: the labels are stored alphabetically, not in the
      // order the other tests list them.
      EXPECT_EQ(windows, (std::vector<std::string>{"dashboard", "main", "side-tab-button", "side-tab-popover"}));
    }
  }
  EXPECT_EQ(allowed, from_defaults);
}

// There are twelve tables: one for each of the eleven modules, and core. Each of the 78 window
// operations yields an allow and a deny permission, which makes 156. Permission ids use hyphens
// where operation names use underscores, so inner_size becomes allow-inner-size.
TEST(AccessAuthority, PermissionTablesAllowAndDenyEveryOperation) {
  const AccessAuthority& a = authority();
  EXPECT_EQ(a.permission_tables.size(), 12u);
  const PermissionTable& window = a.permission_tables.at("window");
  EXPECT_EQ(window.permissions.size(), 2u * 78);
  EXPECT_EQ(window.permissions.at("allow-inner-size").allow, std::vector<std::string>{"inner_size"});
  EXPECT_EQ(window.permissions.at("deny-set-size").deny, std::vector<std::string>{"set_size"});
  EXPECT_EQ(window.default_set.size(), 28u);
  // The process and updater modules are absent from this set although their operations are
  // granted, so those grants cannot come through core.
  EXPECT_EQ(a.permission_tables.at("core").default_set,
            (std::vector<std::string>{"path:default", "event:default", "window:default", "webview:default",
                                      "app:default", "image:default", "resource:default", "menu:default",
                                      "tray:default"}));
  EXPECT_TRUE(a.permission_tables.at("core").permissions.empty());
}

// Pages may read window state, toggle maximize and use the updater, but may not move, resize,
// show, hide or close windows. The refused names are real operations of their modules, so this
// tests missing grants, not unknown names.
TEST(CheckPageCall, GrantedWindowsMayQueryButNotChangeWindows) {
  for (std::string_view window : kGrantedWindows) {
    EXPECT_TRUE(call("window.inner_size", window).ok()) << window;
    EXPECT_TRUE(call("window.internal_toggle_maximize", window).ok()) << window;
    EXPECT_TRUE(call("event.listen", window).ok()) << window;
    EXPECT_TRUE(call("process.restart", window).ok()) << window;
    EXPECT_TRUE(call("updater.download_and_install", window).ok()) << window;
    EXPECT_TRUE(call("resource.close", window).ok()) << window;
    for (std::string_view refused : {"window.set_size", "window.show", "window.hide", "window.set_position",
                                     "window.set_focus", "window.start_dragging", "window.close", "window.create",
                                     "webview.create_webview_window", "webview.set_webview_size",
                                     "app.default_window_icon", "app.app_hide"}) {
      Status s = call(refused, window);
      ASSERT_FALSE(s.ok()) << refused << " in " << window;
      EXPECT_EQ(s.error().message(), "Command " + std::string(refused) + " not allowed by ACL");
    }
  }
}

// Labels are compared without trimming, case folding or prefix matching. The cases include a
// longer label (dashboard2), a shorter one (side-tab) and an empty one.
TEST(CheckPageCall, LabelsMustMatchExactly) {
  for (std::string_view window : {"Main", "MAIN", "main ", " main", "dashboard2", "side-tab", "media-gallery", ""}) {
    Status s = call("window.inner_size", window);
    ASSERT_FALSE(s.ok()) << "[" << window << "]";
    EXPECT_EQ(s.error().message(), "Command window.inner_size not allowed by ACL");
    // The program's own commands stay open to local pages of any window.
    EXPECT_TRUE(call("get_status", window).ok()) << "[" << window << "]";
  }
}

// The labels main and dashboard hold grants for local pages, yet a remote page shown in such a
// window gets none of them. Program commands, which local pages may call without a check, are
// refused as well, so the origin must be tested before that shortcut applies.
TEST(CheckPageCall, RemotePagesAreRefusedEverything) {
  PageOrigin gallery = PageOrigin::remote_page("http://127.0.0.1:2283/photos");
  for (std::string_view name : {"get_status", "login", "window.inner_size", "event.listen", "process.exit"}) {
    for (std::string_view window : {"media-gallery", "main", "dashboard"}) {
      Status s = call(name, window, gallery);
      ASSERT_FALSE(s.ok()) << name << " in " << window;
      EXPECT_EQ(s.error().message(), "Command " + std::string(name) + " not allowed by ACL");
    }
  }
}

TEST(CheckPageCall, ProgramCommandsFromLocalPagesAreNotCheckedUnlessTheFlagIsSet) {
  auto permit = check_page_call(authority(), "login", "main", "main", PageOrigin::local_page());
  ASSERT_TRUE(permit.ok());
  EXPECT_EQ(permit->target, CallTarget::program_command);
  // No grant is looked up for a program command while the flag is off, so an empty list here does
  // not mean a refusal.
  EXPECT_TRUE(permit->grants.empty());

  // A copy, because authority() hands out the shared constant.
  AccessAuthority strict = authority();
  strict.check_application_commands = true;
  auto refused = check_page_call(strict, "login", "main", "main", PageOrigin::local_page());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Command login not allowed by ACL");
}

// The dot decides the path: window.frobnicate belongs to a module and needs a grant, while a name
// without a dot counts as a program command and passes.
TEST(CheckPageCall, UnknownOperationsOfAModuleAreRefusedAndUnknownCommandsPass) {
  EXPECT_EQ(call("window.frobnicate", "main").error().message(), "Command window.frobnicate not allowed by ACL");
  // The dispatcher, not the check, refuses a command it does not know.
  EXPECT_TRUE(call("no_such_command", "main").ok());
  EXPECT_EQ(command_not_found("no_such_command").message(), "Command no_such_command not found");
}

// Matching grants are returned together, not just the first one found, hence the size of two. With
// one removed, the other still admits main, and a label without a grant is still refused.
TEST(ResolveAccess, EachEventOperationMatchesBothGrantsAndEitherAloneSuffices) {
  const OperationKey listen{"event", "listen"};
  auto grants = resolve_access(authority(), listen, "side-tab-popover", "side-tab-popover", PageOrigin::local_page());
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->size(), 2u);

  AccessAuthority single = authority();
  single.allow_list.at(listen).pop_back();
  EXPECT_TRUE(resolve_access(single, listen, "main", "main", PageOrigin::local_page()).has_value());
  EXPECT_FALSE(resolve_access(single, listen, "other", "other", PageOrigin::local_page()).has_value());
}

// The first part copies the allow entry into the deny-list unchanged, so the same call matches
// both and the denial has to win.
TEST(ResolveAccess, ADenyEntryRefusesAndAWebviewPatternAlsoMatches) {
  AccessAuthority a = authority();
  const OperationKey size{"window", "inner_size"};
  a.deny_list[size] = a.allow_list.at(size);
  EXPECT_FALSE(resolve_access(a, size, "main", "main", PageOrigin::local_page()).has_value());

  AccessAuthority b = authority();
  CommandGrant by_webview;
  by_webview.webviews.push_back(*LabelPattern::compile("panel-*"));
  // Replaces the built-in grant, so what follows is decided by the new one alone. It has no window
  // patterns: panel-1 passes by its webview label whatever its window is called, and main, allowed
  // until now, is refused.
  b.allow_list.at(size) = {by_webview};
  EXPECT_TRUE(resolve_access(b, size, "any-window", "panel-1", PageOrigin::local_page()).has_value());
  EXPECT_FALSE(resolve_access(b, size, "main", "main", PageOrigin::local_page()).has_value());

  CommandGrant remote;
  // The first value turns local pages off, and the pattern names the remote addresses that are
  // admitted. The window label must match as well. The last expectation shows that a remote grant
  // does not extend to local pages.
  remote.context = {false, *LabelPattern::compile("https://app.example/*")};
  remote.windows.push_back(*LabelPattern::compile("main"));
  b.allow_list.at(size) = {remote};
  EXPECT_TRUE(resolve_access(b, size, "main", "main", PageOrigin::remote_page("https://app.example/x")).has_value());
  EXPECT_FALSE(resolve_access(b, size, "main", "main", PageOrigin::remote_page("https://other.example/x")).has_value());
  EXPECT_FALSE(resolve_access(b, size, "main", "main", PageOrigin::local_page()).has_value());
}

TEST(LabelPattern, CompilesGlobsAndRefusesBrokenOnes) {
  EXPECT_TRUE(LabelPattern::compile("main")->matches("main"));
  EXPECT_FALSE(LabelPattern::compile("main")->matches("main2"));
  EXPECT_TRUE(LabelPattern::compile("side-tab-*")->matches("side-tab-button"));
  EXPECT_TRUE(LabelPattern::compile("tab-[ab]")->matches("tab-b"));
  // A closing bracket placed first in a set is an ordinary member of it, so the set here holds
  // just that character.
  EXPECT_TRUE(LabelPattern::compile("[]]x")->matches("]x"));
  // The C++ literal holds one backslash, which makes the star stand for itself: the pattern
  // matches a* but not ab.
  EXPECT_TRUE(LabelPattern::compile("a\\*")->matches("a*"));
  EXPECT_FALSE(LabelPattern::compile("a\\*")->matches("ab"));
  // An unclosed set and a trailing backslash are reported as errors when the pattern is compiled,
  // not treated as plain text.
  EXPECT_FALSE(LabelPattern::compile("tab-[ab").ok());
  EXPECT_FALSE(LabelPattern::compile("tab\\").ok());
}

TEST(OperationKey, SplitsTheInvokedNameAtTheFirstDot) {
  EXPECT_EQ(operation_key_from_invoke_name("window.inner_size"), (OperationKey{"window", "inner_size"}));
  EXPECT_EQ(operation_key_from_invoke_name("get_status"), (OperationKey{"", "get_status"}));
  // A leading dot does not produce a module. The name keeps its dot, so no text is lost from it.
  EXPECT_EQ(operation_key_from_invoke_name(".hidden"), (OperationKey{"", ".hidden"}));
  EXPECT_EQ((OperationKey{"event", "emit_to"}).invoke_name(), "event.emit_to");
}

}  // namespace
}  // namespace velmora::desktop
