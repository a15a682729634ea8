// What the window shell on a display is made from: its page and asset protocols, the pages' access
// check, scripts, start-up windows and icon. Apart from the GTK implementation, so the module loader
// and the program fill it without seeing that implementation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell.h"

namespace velmora::platform {

// 4 bytes a pixel (R, G, B, A), row after row. The bytes must outlive the shell.
struct RgbaImage {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One answer of the page protocol.
struct PageResource {
  std::string content_type;
  std::string body;
};

struct GtkShellOptions {
  // Pages of the application are served from "<page_scheme>://localhost/".
  std::string page_scheme = "velmora";
  // Serves one request of the page protocol, given its full URL; an error makes the load fail.
  // Without it every page request fails.
  std::function<Result<PageResource>(std::string_view url)> serve_page;
  // Files are served from "<asset_scheme>://localhost/<percent-encoded absolute path>", and only when
  // this judges the file's canonical path (symbolic links and ".." resolved) allowed. Without it no
  // file is served.
  std::string asset_scheme = "asset";
  std::function<bool(const std::filesystem::path& canonical_path)> asset_allowed;
  // Decides each call of a page before it runs, under the name the page invoked; an error rejects the
  // call with its short text. Without it local pages may call everything and remote pages nothing.
  CallAuthorizer authorize_call;
  // What the application operations report.
  ShellAppInfo identity;
  // Put into every page, after the bridge's transport and before the page's own scripts.
  std::vector<std::string> page_scripts;
  // Built when run() starts, before the set-up; a failure stops the program like a set-up error.
  std::vector<WindowConfig> startup_windows;
  // The icon of every window.
  std::optional<RgbaImage> default_window_icon;
  // The program's arguments, for restart(); restart without them only exits.
  std::vector<std::string> argv;
};

}  // namespace velmora::platform
