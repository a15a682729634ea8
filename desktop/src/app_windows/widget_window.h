// The widget window `main`: docked at its monitor's bottom-right corner, sized to the height its page
// reports, shown with one call and hidden like a pop-up panel (on focus loss and on close).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "desktop/src/app/app_config.h"
#include "platform/shell.h"

namespace velmora::desktop {

// Sizes and moves the window for its current monitor; every failure is ignored (no monitor: unchanged).
void place_widget_window(platform::Window& window, std::optional<uint32_t> content_height);

// Places, shows, restores and focuses the widget, then sends "widget-shown"; nothing without `main`.
void show_widget_window(platform::Shell& app);

// Hides the widget when it exists; a failure is ignored.
void hide_widget_window(platform::Shell& app);

// The widget's window-event callback: focus loss and close requests hide it.
void handle_widget_window_event(platform::Window& window, platform::WindowEvent& event);
void register_widget_window_events(const std::shared_ptr<platform::Window>& window);

// Command set_widget_content_height: stores the height and places the widget again, without showing it.
Status set_widget_content_height(platform::Shell& app, uint32_t content_height);

}  // namespace velmora::desktop
