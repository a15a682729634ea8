// Where the widget, the side-tab button and the side-tab popover go on a monitor: pure functions of
// the monitor's full rectangle (physical pixels) and its scale factor. Layout constants and content
// heights are logical pixels; what comes out is physical.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/shell.h"

namespace velmora::desktop {

struct WindowPlacement {
  platform::PhysicalSize size;  // inner size
  platform::PhysicalPosition position;  // outer top-left corner
  bool operator==(const WindowPlacement&) const = default;
};

// The monitor's scale factor, never below 1.
double effective_scale(double scale_factor);
// physical / scale and logical * scale, rounded half away from zero, at least 1.
uint32_t to_logical_pixels(uint32_t physical, double scale);
uint32_t to_physical_pixels(uint32_t logical, double scale);

// The widget docked at the monitor's bottom-right corner; `content_height` as the page reported it.
WindowPlacement widget_placement(const platform::Monitor& monitor, std::optional<uint32_t> content_height);

inline constexpr uint32_t kSideTabButtonSize = 48;  // physical pixels, never scaled
inline constexpr uint32_t kSideTabContentHeightFloor = 360;

// The button's bottom-right corner when none is saved: 4 pixels in from the right, 52 up from the bottom.
platform::PhysicalPosition default_side_tab_anchor(const platform::Monitor& monitor);
// The button's 48 x 48 placement from an anchor (the default one when none), kept on the monitor.
WindowPlacement side_tab_button_placement(const platform::Monitor& monitor,
                                          std::optional<platform::PhysicalPosition> anchor);
// The anchor that a button window at `position` gives.
platform::PhysicalPosition side_tab_anchor_at(platform::PhysicalPosition position);
// The popover in the monitor's bottom-right corner, sized to the stored content height.
WindowPlacement side_tab_popover_placement(const platform::Monitor& monitor, std::optional<uint32_t> content_height);

}  // namespace velmora::desktop
