// The side-tab windows' placement, window events and commands. The two state locks are held only to
// copy a value, never together and never while the shell is asked for anything.
#include "desktop/src/app_windows/side_tab.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/src/app_windows/window_geometry.h"

namespace velmora::desktop {

namespace {

// Runs two undecorated windows, a draggable button and a popover, through commands that find a
// window by its label and return an error when it is absent. A drag reaches the state only through
// Moved events, which store the anchor that attach_side_tab_button reads to place a new button.
// The popover is placed from the height kept in SideTabState, both when it opens and when a page
// reports a new height. Results of show, hide and placement calls are dropped, so a command can
// succeed though the window did not change.
constexpr const char* kPopoverMissing = "Side tab popover window is not available";
constexpr const char* kButtonMissing = "Side tab button window is not available";

platform::WindowConfig side_tab_window(const char* label, const char* page, double width, double height) {
  platform::WindowConfig config;
  config.label = label;
  config.url = page;
  config.title = "Velmora AI";
  config.inner_size = {width, height};
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.skip_taskbar = true;
  return config;
}

// An unregistered state and a height not yet reported both give none, and the placement then uses
// its default of 720 logical pixels, capped to the monitor.
std::optional<uint32_t> stored_content_height(platform::Shell& app) {
  auto state = app.state<SideTabState>();
  return state ? state->content_height.get() : std::nullopt;
}

void open_side_tab_popover(platform::Shell& app, platform::Window& popover) {
  // Placed before it is shown, so the popover does not appear at its old place and then jump.
  place_side_tab_popover(popover, stored_content_height(app));
  (void)popover.show();
  (void)popover.set_focus();
  (void)app.emit("side-tab-popover-shown", nlohmann::json::object());
}

void request_popover_hide(platform::Shell& app) {
  (void)app.emit("side-tab-popover-hide-request", nlohmann::json::object());
}

}  // namespace

platform::WindowConfig side_tab_button_window_config() {
  auto config = side_tab_window(kSideTabButtonLabel, "index.html?surface=side-tab-button", 48, 48);
  config.visible = true;
  // Taking the focus at creation would hide the widget shown just before it.
  config.focused = false;
  return config;
}

platform::WindowConfig side_tab_popover_window_config() {
  auto config = side_tab_window(kSideTabPopoverLabel, "index.html?surface=side-tab-popover", 450, 700);
  config.visible = false;
  return config;
}

void attach_side_tab_button(const std::shared_ptr<platform::Window>& button, std::shared_ptr<SideTabState> state) {
  if (auto monitor = button->current_monitor(); monitor.ok() && monitor.value()) {
    // With no saved anchor on a 1920 x 1080 monitor at the origin, the corner is (1916, 1028) and
    // the button's top-left lands at (1868, 980).
    const WindowPlacement placement = side_tab_button_placement(**monitor, state->anchor.get());
    (void)button->set_size(placement.size);
    (void)button->set_position(placement.position);
  }
  std::weak_ptr<platform::Window> weak = button;
  // The callback holds the window weakly, as the window holds the callback, but shares ownership
  // of the state so that it outlives the caller's copy.
  button->on_window_event([weak, state](platform::WindowEvent& event) {
    if (auto w = weak.lock()) handle_side_tab_button_event(*w, *state, event);
  });
}

void handle_side_tab_button_event(platform::Window& button, SideTabState& state, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::CloseRequested:
      event.prevent_close = true;
      (void)button.hide();
      (void)button.show();
      break;
    case platform::WindowEventKind::Moved:
      // Stores the bottom-right corner: a window at (100, 200) gives (148, 248), and the placement
      // subtracts the same 48 again.
      state.anchor.set(side_tab_anchor_at(event.position));
      break;
    default:
      break;
  }
}

void place_side_tab_popover(platform::Window& popover, std::optional<uint32_t> content_height) {
  auto monitor = popover.current_monitor();
  if (!monitor.ok() || !monitor.value()) return;
  const WindowPlacement placement = side_tab_popover_placement(**monitor, content_height);
  (void)popover.set_size(placement.size);
  (void)popover.set_position(placement.position);
}

void handle_side_tab_popover_event(platform::Window& popover, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  event.prevent_close = true;
  (void)popover.hide();
}

void register_side_tab_popover_events(const std::shared_ptr<platform::Window>& popover) {
  std::weak_ptr<platform::Window> weak = popover;
  popover->on_window_event([weak](platform::WindowEvent& event) {
    if (auto w = weak.lock()) handle_side_tab_popover_event(*w, event);
  });
}

Status toggle_side_tab_popover(platform::Shell& app) {
  auto popover = app.window(kSideTabPopoverLabel);
  if (!popover) return Error(kPopoverMissing);
  auto visible = popover->is_visible();
  // A failed visibility query counts as hidden and opens the popover. The hide branch only sends
  // an event, so the popover stays visible until the page answers.
  if (visible.ok() && visible.value())
    request_popover_hide(app);
  else
    open_side_tab_popover(app, *popover);
  return {};
}

Status set_side_tab_popover_visible(platform::Shell& app, bool visible) {
  auto popover = app.window(kSideTabPopoverLabel);
  if (!popover) return Error(kPopoverMissing);
  if (visible)
    open_side_tab_popover(app, *popover);
  else
    request_popover_hide(app);
  return {};
}

Status hide_side_tab_popover(platform::Shell& app) {
  auto popover = app.window(kSideTabPopoverLabel);
  if (!popover) return Error(kPopoverMissing);
  (void)popover->hide();
  return {};
}

Status set_side_tab_content_height(platform::Shell& app, uint32_t content_height) {
  auto popover = app.window(kSideTabPopoverLabel);
  if (!popover) return Error(kPopoverMissing);
  auto state = app.state<SideTabState>();
  if (!state) return Error("the managed state SideTabState is not registered");
  // A report of 200 is stored as 360 and gives a popover 380 logical pixels high, if the monitor
  // has room. Both look-ups come first, so a failed command leaves the stored height alone.
  const uint32_t stored = std::max(content_height, kSideTabContentHeightFloor);
  state->content_height.set(stored);
  place_side_tab_popover(*popover, stored);
  return {};
}

Status start_side_tab_drag(platform::Shell& app) {
  auto button = app.window(kSideTabButtonLabel);
  if (!button) return Error(kButtonMissing);
  // Only handing the request over is reported; the new place arrives through the move events.
  return button->start_dragging();
}

// Nothing is left to do here, since the move events have already recorded the anchor; it succeeds
// even without a button window.
Status finish_side_tab_drag(platform::Shell&) { return {}; }

}  // namespace velmora::desktop
