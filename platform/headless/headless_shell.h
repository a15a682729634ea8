// The in-memory window shell: windows, monitors and the tray live in memory, and the command bridge is
// JSON lines ({"id","cmd","args"[,"window"]} in; {"id","ok"|"error"} and {"event","payload"} out).
// It serves tests and automation; the user's actions on windows and tray can be simulated.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace velmora::platform {

struct HeadlessOptions {
  // The first one is the primary monitor; windows without a position are centred on it.
  std::vector<Monitor> monitors{Monitor{"headless-0", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0}};
  // Receives each output line without its line feed; default: standard output, flushed per line.
  std::function<void(const std::string& line)> output;
  // Command lines are read from this descriptor on a thread of the shell; -1 reads nothing (tests
  // then call submit_line and close_input).
  int input_fd = 0;
  // SIGTERM and SIGINT while run() runs become quit requests, like the end of the input.
  bool quit_on_signals = false;
  // The program's arguments, for restart(); restart without them only exits.
  std::vector<std::string> argv;
  // Decides each call before it runs; the caller is a local page of the window that the line's
  // "window" key names (none: no window). Without it every call may run.
  CallAuthorizer authorize_call;
  // What the application operations report.
  ShellAppInfo identity;
};

// What a headless window is like at one moment.
struct HeadlessWindowSnapshot {
  WindowConfig config;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool destroyed = false;
  PhysicalPosition position;
  PhysicalSize size;
  std::vector<std::string> evaluated_scripts;
  int drag_requests = 0;
};

class HeadlessWindow;

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(HeadlessOptions options = {});
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  Result<std::vector<Monitor>> monitors() override;
  // The pointer rests at the primary monitor's top-left corner.
  Result<PhysicalPosition> cursor_position() override;
  Status emit(std::string_view event, const nlohmann::json& payload) override;
  void set_command_handler(CommandHandler handler) override;
  Status create_tray(TrayConfig config) override;
  void run_on_main_thread(std::function<void()> fn) override;
  // Held until the reader has handed on the lines waiting in the input when run() started it (with no
  // input descriptor, until run() has run the set-up).
  void run_after_waiting_calls(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  void set_quit_request_handler(std::function<void(Shell& app)> handler) override;
  int run(std::function<Status(Shell& app)> setup) override;

  // One bridge line, as if read from the input.
  void submit_line(std::string line);
  // As if the input ended: once every call read so far is answered, the quit request follows.
  void close_input();

  // What the user or the window system does; each is carried out on the main thread.
  void user_close(std::string_view label);
  void user_focus(std::string_view label);  // the window gets the focus, the focused one loses it
  void user_unfocus(std::string_view label);
  void user_move(std::string_view label, PhysicalPosition position);
  void user_minimize(std::string_view label);
  void tray_icon_event(TrayIconEvent event);
  void tray_menu_select(std::string item_id);

  // The tray as it was created; none before create_tray.
  std::optional<TrayConfig> tray() const;
  // None when no window has the label.
  std::optional<HeadlessWindowSnapshot> snapshot(std::string_view label) const;
  // Waits until the main thread has carried out everything asked before this call, and the events
  // that caused in turn. Only from another thread than the one inside run().
  void sync();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmora::platform
