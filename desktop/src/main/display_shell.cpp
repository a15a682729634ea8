// The display shell's hooks, each a thin call into the app and asset folders: pages from the asset
// table, files judged by the configured scope, calls judged by the access authority.
#include "desktop/src/main/display_shell.h"

#include <cmath>
#include <system_error>

#include "desktop/src/app/access_control.h"
#include "desktop/src/assets/asset_serving.h"

namespace velmora::desktop {

// Translates the application context into the settings that the display and headless shells take.
// display_shell_options builds callbacks for pages, asset files and calls, then copies over the
// scripts, start-up windows, icon and arguments. The callbacks run later, so each captures what it
// needs by value or through shared ownership. fill_headless_options supplies only the call check
// and the application facts, using the same helpers.
platform::CallAuthorizer page_call_check(std::shared_ptr<const AccessAuthority> access) {
  return [access](std::string_view name, const platform::PageCaller& caller) -> Status {
    const PageOrigin origin = caller.local ? PageOrigin::local_page() : PageOrigin::remote_page(caller.url);
    // Each window holds one web view, labelled like its window.
    auto permit = check_page_call(*access, name, caller.window_label, caller.window_label, origin);
    if (!permit.ok()) return std::move(permit).error();
    return {};
  };
}

platform::ShellAppInfo shell_app_info(const AppContext& context) {
  platform::ShellAppInfo info;
  info.name = context.config.identity.product_name;
  info.version = context.config.identity.version;
  info.identifier = context.config.identity.identifier;
  return info;
}

void fill_headless_options(platform::HeadlessOptions& options, const AppContext& context) {
  // The context is only borrowed here, so the callback gets its own copy of the access rules and
  // does not depend on the caller's object.
  options.authorize_call = page_call_check(std::make_shared<const AccessAuthority>(context.access));
  options.identity = shell_app_info(context);
}

platform::WindowConfig shell_window_config(const WindowDefinition& window) {
  platform::WindowConfig out;
  out.label = window.label;
  out.url = window.page.generic_string();
  out.title = window.title;
  out.inner_size = window.inner_size;
  out.min_inner_size = window.min_inner_size;
  // A position is set only when both coordinates are configured; with one alone, it stays unset.
  // lround rounds halves away from zero, so 12.5 becomes 13 and -12.5 becomes -13.
  if (window.x && window.y)
    out.position = platform::PhysicalPosition{static_cast<int32_t>(std::lround(*window.x)),
                                              static_cast<int32_t>(std::lround(*window.y))};
  out.resizable = window.resizable;
  out.decorations = window.decorations;
  out.transparent = window.transparent;
  out.always_on_top = window.always_on_top;
  out.skip_taskbar = window.skip_taskbar;
  out.visible = window.visible;
  out.focused = window.focus;
  return out;
}

platform::GtkShellOptions display_shell_options(std::shared_ptr<const AppContext> context,
                                                std::optional<std::filesystem::path> local_data,
                                                std::vector<std::string> argv) {
  platform::GtkShellOptions options;
  const std::string origin = options.page_scheme + "://localhost";

  // Holding the shared context keeps the asset table alive for as long as the shell can ask for
  // pages.
  options.serve_page = [context, origin](std::string_view url) -> Result<platform::PageResource> {
    auto served = VEL_TRY(serve_page_request(*context->assets, url, origin));
    return platform::PageResource{std::move(served.content_type), std::move(served.body)};
  };

  if (local_data) {
    // The shell judges canonical paths, so the folder the patterns start from must be canonical too.
    std::error_code ec;
    // Resolves links in the part of the path that exists, so a folder not yet created still gives
    // a usable result.
    std::filesystem::path folder = std::filesystem::weakly_canonical(*local_data, ec);
    if (ec) folder = *local_data;
    AssetProtocolScope scope = resolve_asset_scope(context->config.security.asset_protocol, folder);
    options.asset_allowed = [scope](const std::filesystem::path& path) { return asset_scope_allows(scope, path); };
  }

  // This pointer shares ownership of the whole context but points at its access member, so the
  // rules are neither copied nor able to outlive the context.
  options.authorize_call = page_call_check(std::shared_ptr<const AccessAuthority>(context, &context->access));
  options.identity = shell_app_info(*context);

  options.page_scripts = context->global_api_scripts;
  for (const auto& window : context->config.windows)
    if (window.create_at_startup) options.startup_windows.push_back(shell_window_config(window));
  if (context->default_window_icon) {
    const auto& icon = *context->default_window_icon;
    options.default_window_icon = platform::RgbaImage{icon.rgba, icon.width, icon.height};
  }
  options.argv = std::move(argv);
  return options;
}

}  // namespace velmora::desktop
