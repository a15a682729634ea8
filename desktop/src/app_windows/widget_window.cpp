// The widget window's placement, showing and hiding, its window events and its height command.
// No lock is held while the shell is asked for anything.
#include "desktop/src/app_windows/widget_window.h"

#include <nlohmann/json.hpp>

#include "desktop/src/command/app_runtime.h"
#include "desktop/src/app_windows/window_geometry.h"

namespace velmora::desktop {

// Keeps one widget window docked and reuses it instead of closing it. Showing reads the height
// last stored in WidgetState and places the window before making it visible, while a height report
// stores the value and places the window whether or not it is visible. Focus loss and close
// requests both end in a hide, after which the same window can be shown again.
void place_widget_window(platform::Window& window, std::optional<uint32_t> content_height) {
  auto monitor = window.current_monitor();
  if (!monitor.ok() || !monitor.value()) return;
  const WindowPlacement placement = widget_placement(**monitor, content_height);
  (void)window.set_size(placement.size);
  (void)window.set_position(placement.position);
}

void show_widget_window(platform::Shell& app) {
  auto widget = app.window(kWidgetWindowLabel);
  if (!widget) return;
  std::optional<uint32_t> content_height;
  // A missing state is tolerated here, unlike in set_widget_content_height: the height stays empty
  // and the placement uses 700 logical pixels, capped to the monitor.
  if (auto state = app.state<WidgetState>()) content_height = state->content_height.get();
  place_widget_window(*widget, content_height);
  (void)widget->show();
  (void)widget->unminimize();
  (void)widget->set_focus();
  (void)app.emit("widget-shown", nlohmann::json::object());
}

void hide_widget_window(platform::Shell& app) {
  if (auto widget = app.window(kWidgetWindowLabel)) (void)widget->hide();
}

void handle_widget_window_event(platform::Window& window, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::Unfocused:
      (void)window.hide();
      break;
    case platform::WindowEventKind::CloseRequested:
      // The close is cancelled because show_widget_window only looks for an existing window and
      // does nothing without one.
      event.prevent_close = true;
      (void)window.hide();
      break;
    default:
      break;
  }
}

void register_widget_window_events(const std::shared_ptr<platform::Window>& window) {
  // Weak: the window keeps its callbacks, and a callback must not keep its window.
  std::weak_ptr<platform::Window> weak = window;
  window->on_window_event([weak](platform::WindowEvent& event) {
    if (auto w = weak.lock()) handle_widget_window_event(*w, event);
  });
}

Status set_widget_content_height(platform::Shell& app, uint32_t content_height) {
  auto widget = app.window(kWidgetWindowLabel);
  if (!widget) return Error("Widget window is not available");
  auto state = app.state<WidgetState>();
  if (!state) return Error("the managed state WidgetState is not registered");
  // Stored as reported; the minimum is applied at each placement, so 300 gives a 480-pixel-high
  // widget on a 1080-pixel-high monitor at scale 1.
  state->content_height.set(content_height);
  place_widget_window(*widget, content_height);
  return {};
}

}  // namespace velmora::desktop
