// The window shell on a real display: GTK 3 windows holding WebKitGTK 4.1 web views, the pages'
// command bridge over a script-message handler, the page and asset protocols, and a GtkStatusIcon tray.
// This header needs no GTK headers, so code that only fills the options builds without GTK.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/display_shell_options.h"
#include "platform/shell.h"

namespace velmora::platform {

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
