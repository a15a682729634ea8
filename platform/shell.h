// The window shell: windows addressed by label with their pages, monitors, window events, events to
// the pages, the command bridge from the pages, a tray icon, managed states and process exit/restart.
// Two implementations: the in-memory headless shell (platform/headless/) and the GTK shell.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velmora::platform {

// Positions, sizes and monitor rectangles are physical pixels.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect bounds;     // the full rectangle
  PhysicalRect work_area;  // the rectangle without panels and task bars
  double scale_factor = 1.0;  // DPI / 96
  bool operator==(const Monitor&) const = default;
};

// Sizes in a window's configuration are logical pixels (scaled by the monitor's factor).
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct WindowConfig {
  std::string label;
  // An application page ("index.html?surface=side-tab-button", "react-app/index.html") served from the
  // embedded assets, or an absolute http(s) URL.
  std::string url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<PhysicalPosition> position;  // none: the window system places it
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  // Runs in the main frame before the page's own scripts, on every load.
  std::optional<std::string> initialization_script;
};

// What a window is like at one moment, as the window system reports it.
struct WindowFacts {
  std::string title;
  PhysicalPosition inner_position;  // the content's top-left corner
  PhysicalPosition outer_position;  // the frame's top-left corner
  PhysicalSize inner_size;
  PhysicalSize outer_size;  // with the frame
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  std::string theme = "light";  // "light" or "dark"
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized, ScaleFactorChanged, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Focused;
  PhysicalPosition position;  // Moved: the new outer position
  PhysicalSize size;          // Resized: the new inner size
  double scale_factor = 1.0;  // ScaleFactorChanged
  // CloseRequested: a callback sets this to keep the window open.
  bool prevent_close = false;
};

using WindowEventCallback = std::function<void(WindowEvent&)>;

// One window. Operations may be asked from any thread; the shell carries them out in order.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status set_size(PhysicalSize inner_size) = 0;
  virtual Status set_position(PhysicalPosition outer_position) = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  // The monitor nearest to the window; none when the system reports none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // Evaluates a script in the window's page.
  virtual Status eval(std::string_view script) = 0;
  // A system move-drag: the window follows the pointer while the pressed button stays down.
  virtual Status start_dragging() = 0;
  // Closes and destroys the window (no CloseRequested event).
  virtual Status close() = 0;
  virtual Result<WindowFacts> facts() = 0;
  // Maximizes a resizable window, or restores a maximized one.
  virtual Status toggle_maximize() = 0;
  // Adds a callback for this window's events; callbacks run on the shell's main thread.
  virtual void on_window_event(WindowEventCallback callback) = 0;
};

// The reply channel of one command call: answered exactly once, later answers are dropped. Answers
// travel as JSON text, so records written in a fixed key order keep that order.
class CommandReply {
 public:
  using Sink = std::function<void(bool resolved, std::string json_text)>;
  explicit CommandReply(Sink sink) : sink_(std::move(sink)) {}

  // Each returns false when the call was answered already.
  bool resolve_text(std::string json_text) { return answer(true, std::move(json_text)); }
  bool reject_text(std::string json_text) { return answer(false, std::move(json_text)); }
  // Held values are written compact, keys in ascending order, ill-formed UTF-8 replaced.
  bool resolve(const nlohmann::json& value) { return resolve_text(dump(value)); }
  bool reject(const nlohmann::json& value) { return reject_text(dump(value)); }
  bool answered() const { return answered_.load(); }

 private:
  static std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  bool answer(bool resolved, std::string json_text) {
    if (answered_.exchange(true)) return false;
    sink_(resolved, std::move(json_text));
    return true;
  }
  Sink sink_;
  std::atomic<bool> answered_{false};
};

// A call from a page, as the bridge hands it to the command handler.
struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // keys sorted, each once
  std::shared_ptr<CommandReply> reply;
  std::string window_label;  // the window whose page called; empty when unknown
};

// The page behind a call of the command bridge.
struct PageCaller {
  std::string window_label;
  bool local = false;  // the page was served by the shell itself (not a remote address)
  std::string url;     // the page's address
};

// Decides each call of a page before it runs, under the name the page invoked; an error rejects the
// call with its short text.
using CallAuthorizer = std::function<Status(std::string_view invoked_name, const PageCaller& caller)>;

// What the shell's application operations tell the pages about the program.
struct ShellAppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::optional<std::string> bundle_type;  // how the program was installed; none when unknown
};

class Shell;

// Returns false when the name is not a command; the bridge then rejects the call itself.
using CommandHandler = std::function<bool(Shell& app, CommandCall call)>;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Pressed, Released };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Released;
  PhysicalPosition position;
};

struct TrayConfig {
  std::string tooltip;
  std::optional<std::string> icon_png;  // PNG bytes; none shows no image
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;  // the right button always opens the menu
  std::function<void(Shell& app, const std::string& item_id)> on_menu_event;
  std::function<void(Shell& app, const TrayIconEvent& event)> on_icon_event;
};

// Shared objects the shell keeps for the life of the program, found by their type.
class ManagedStates {
 public:
  // False when a state of that type is held already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }
  // Null when no state of that type is held.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The application handle. All members may be called from any thread unless said otherwise.
class Shell {
 public:
  virtual ~Shell() = default;

  // Null when no window has the label.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Builds a window; fails when the label is taken or the window cannot be built.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // The pointer's position on the screen.
  virtual Result<PhysicalPosition> cursor_position() { return Error("the pointer's position is unknown"); }

  // Sends an event to every page.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Set before run(); the bridge hands it every call from every page.
  virtual void set_command_handler(CommandHandler handler) = 0;

  virtual Status create_tray(TrayConfig config) = 0;

  // Runs fn on the main thread, after what was asked before it.
  virtual void run_on_main_thread(std::function<void()> fn) = 0;
  // Runs fn on the main thread once the event loop runs and the bridge has taken the calls that were
  // waiting for it when it opened: start-up work that the first answers must not wait behind. Asked
  // once the bridge is open, it is the same as run_on_main_thread. Never run when the loop ends first.
  virtual void run_after_waiting_calls(std::function<void()> fn) { run_on_main_thread(std::move(fn)); }

  // Ends the event loop; run() then returns the code.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the program again with the same arguments.
  virtual void restart() = 0;
  // What happens when the environment asks the program to quit (headless: end of standard input).
  // Without a handler the shell exits with code 0.
  virtual void set_quit_request_handler(std::function<void(Shell& app)> handler) = 0;

  // Runs the event loop on the calling thread (the main thread) until exit(); calls setup first, on
  // that thread. A setup error stops the program: run() writes it to standard error and returns 101.
  virtual int run(std::function<Status(Shell& app)> setup) = 0;

  ManagedStates& states() { return states_; }
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.manage(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

 private:
  ManagedStates states_;
};

}  // namespace velmora::platform
