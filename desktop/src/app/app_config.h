// The configuration compiled into the desktop program and handed to the window shell at start-up:
// identity, the widget window, page security, build and packaging settings, and the self-update
// component's settings. Every value is a constant.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/config/core_config.h"
#include "platform/shell.h"

namespace velmora::desktop {

inline constexpr const char* kProductName = "Velmora AI";
using core::kAppVersion;
// The label of the widget window, the program's main window.
inline constexpr const char* kWidgetWindowLabel = "main";
inline constexpr const char* kAppIdentifier = "com.velmora.kossam.desktop";
inline constexpr const char* kUpdaterComponent = "updater";

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  bool operator==(const AppIdentity&) const = default;
};

using platform::LogicalSize;

enum class WindowTheme { light, dark };

// The manifest's definition of one window the shell creates by itself (the shell's own settings
// are platform::WindowConfig). Unset optionals leave the shell's defaults.
struct WindowDefinition {
  std::string label;
  std::filesystem::path page;  // a path inside the embedded front end, not a URL
  bool use_https_scheme = false;
  std::string title;
  bool create_at_startup = true;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool general_autofill_enabled = true;
  std::optional<WindowTheme> theme;  // none follows the system
  bool operator==(const WindowDefinition&) const = default;
};

// Files the asset protocol may serve: full paths matching an allowed pattern and no denied one.
struct AssetProtocolScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool require_literal_leading_dot = false;
  bool operator==(const AssetProtocolScope&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;      // none: pages go out without a policy
  std::optional<std::string> dev_content_security_policy;  // none
  std::map<std::string, std::string> extra_headers;
  bool isolation_layer = false;
  bool freeze_prototype = false;
  bool global_api = true;  // every page gets the shell's script interface as a global object
  std::vector<std::string> capabilities;
  AssetProtocolScope asset_protocol;
  bool operator==(const SecurityConfig&) const = default;
};

struct BuildConfig {
  std::string dev_url;                   // the front end's local development server
  std::filesystem::path frontend_dist;  // whose files become the embedded asset table
  bool operator==(const BuildConfig&) const = default;
};

struct BundleConfig {
  std::vector<std::filesystem::path> icons;
  bool operator==(const BundleConfig&) const = default;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowDefinition> windows;
  SecurityConfig security;
  std::optional<std::string> tray_icon;  // none: the tray is built in code
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> plugins;  // component name -> its settings
  bool operator==(const AppConfig&) const = default;
};

// The updater's feed: "latest.json" of the latest release.
inline constexpr const char* kUpdaterFeedUrl =
    "https://github.com/velmora-ai/kossam-desktop/releases/latest/download/latest.json";
// Standard Base64 of our minisign public-key file (two lines); its secret half signs the releases.
extern const char* const kUpdaterPublicKey;

// The compiled-in configuration. Fails only when a constant is malformed (the development address
// does not parse), which the context build treats as fatal.
Result<AppConfig> build_app_config();

// The asset-protocol scope with `$LOCALDATA` replaced by the local application-data folder.
AssetProtocolScope resolve_asset_scope(const AssetProtocolScope& scope, const std::filesystem::path& local_data);

// True when the full, already canonical path matches an allowed pattern and no denied one.
// In a pattern "**" stands for any number of folders and "*" for any part of one name.
bool asset_scope_allows(const AssetProtocolScope& resolved, const std::filesystem::path& path);

}  // namespace velmora::desktop
