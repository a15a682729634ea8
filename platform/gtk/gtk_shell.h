// The window shell on a real display: GTK 3 windows holding WebKitGTK 4.1 web views, the pages'
// command bridge over a script-message handler, the page and asset protocols, and a GtkStatusIcon tray.
// This header needs no GTK headers, so code that only fills the options builds without GTK.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// The shell on the display named by DISPLAY (or WAYLAND_DISPLAY). It belongs to the thread that
// creates it: run() and the destructor must be called there, and that thread is the shell's main
// thread. One shell at a time per process.
//
// The pages may call the built-in operations (platform/shell_operations.h, each still subject to
// authorize_call) besides the program's commands; the event operations keep their listeners per page.
class GtkShell : public Shell {
 public:
  // Opens the display; fails when GTK cannot be initialised on it.
  static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<PhysicalPosition> cursor_position() override;
  Status emit(std::string_view event, const nlohmann::json& payload) override;
  void set_command_handler(CommandHandler handler) override;
  Status create_tray(TrayConfig config) override;
  void run_on_main_thread(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  // The environment's request is SIGTERM or SIGINT.
  void set_quit_request_handler(std::function<void(Shell& app)> handler) override;
  int run(std::function<Status(Shell& app)> setup) override;

  // "<page_scheme>://localhost", the origin of the application's pages.
  std::string page_origin() const;
  // The X11 window of a window, for tools that act as the user (xdotool, wmctrl); none when the
  // window does not exist, is not realised yet or the display is not X11.
  std::optional<unsigned long> x11_window_id(std::string_view label);
  // The X11 window of the tray icon; none before create_tray or while no tray hosts the icon.
  std::optional<unsigned long> x11_tray_window_id();

  struct Inner;

 private:
  explicit GtkShell(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};


}  // namespace velmora::platform
