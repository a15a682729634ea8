// Window placement arithmetic. Intermediate values are 64-bit, so monitors far from the origin or
// absurd content heights saturate instead of wrapping.
#include "desktop/src/app_windows/window_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::desktop {

namespace {

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

int32_t clamp_i32(int64_t value) { return static_cast<int32_t>(std::clamp(value, kI32Min, kI32Max)); }

// Rounds half away from zero (std::round does), at least 1, at most the u32 range.
uint32_t round_at_least_one(double value) {
  double rounded = std::round(value);
  if (!(rounded >= 1)) return 1;
  if (rounded >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<uint32_t>(rounded);
}

// a - b stopping at 0, then at least 1.
uint32_t available(uint32_t a, uint32_t b) { return std::max<uint32_t>(a > b ? a - b : 0, 1); }

struct LogicalMonitor {
  double scale;
  uint32_t width;
  uint32_t height;
};

LogicalMonitor logical_monitor(const platform::Monitor& monitor) {
  double scale = effective_scale(monitor.scale_factor);
  return {scale, to_logical_pixels(monitor.bounds.size.width, scale),
          to_logical_pixels(monitor.bounds.size.height, scale)};
}

// Docks a window of `size` at the monitor's bottom-right corner, `right_gap` and `bottom_gap`
// physical pixels in, without passing the monitor's left or top edge.
platform::PhysicalPosition docked(const platform::Monitor& monitor, platform::PhysicalSize size, int64_t right_gap,
                                  int64_t bottom_gap) {
  const auto& b = monitor.bounds;
  int64_t x = int64_t{b.position.x} + b.size.width - size.width - right_gap;
  int64_t y = int64_t{b.position.y} + b.size.height - size.height - bottom_gap;
  return {clamp_i32(std::max<int64_t>(x, b.position.x)), clamp_i32(std::max<int64_t>(y, b.position.y))};
}

// Panels and task bars cover part of the monitor: a window that reaches under one is moved into the
// work area (its top-left corner first), and cut to the work area's height so its title bar stays
// reachable. An empty work area (unknown) changes nothing.
WindowPlacement fit_work_area(const platform::Monitor& monitor, WindowPlacement placement) {
  const auto& w = monitor.work_area;
  if (w.size.width == 0 || w.size.height == 0) return placement;
  placement.size.height = std::min(placement.size.height, w.size.height);
  const int64_t left = w.position.x, top = w.position.y;
  const int64_t right = left + int64_t{w.size.width}, bottom = top + int64_t{w.size.height};
  const int64_t x = std::max(left, std::min<int64_t>(placement.position.x, right - placement.size.width));
  const int64_t y = std::max(top, std::min<int64_t>(placement.position.y, bottom - placement.size.height));
  placement.position = {clamp_i32(x), clamp_i32(y)};
  return placement;
}

}  // namespace

double effective_scale(double scale_factor) {
  // NaN fails the comparison and counts as 1 too.
  return scale_factor > 1.0 ? scale_factor : 1.0;
}

uint32_t to_logical_pixels(uint32_t physical, double scale) { return round_at_least_one(physical / scale); }

uint32_t to_physical_pixels(uint32_t logical, double scale) { return round_at_least_one(logical * scale); }

WindowPlacement widget_placement(const platform::Monitor& monitor, std::optional<uint32_t> content_height) {
  constexpr uint32_t kWidth = 420, kWidthMargin = 24, kHeightMargin = 80;
  constexpr uint32_t kDefaultHeight = 700, kLowestHeight = 480;
  const LogicalMonitor m = logical_monitor(monitor);
  const uint32_t available_width = available(m.width, kWidthMargin);
  const uint32_t available_height = available(m.height, kHeightMargin);

  const uint32_t width = std::min(kWidth, available_width);
  const uint32_t target = content_height ? std::max(*content_height, std::min(kLowestHeight, available_height))
                                         : kDefaultHeight;
  const uint32_t height = std::min(target, available_height);

  platform::PhysicalSize size{to_physical_pixels(width, m.scale), to_physical_pixels(height, m.scale)};
  // Docked left of the side-tab button's default place, so the button never covers the widget.
  return fit_work_area(monitor, {size, docked(monitor, size, 4 + int64_t{kSideTabButtonSize} + 4, 64)});
}

platform::PhysicalPosition default_side_tab_anchor(const platform::Monitor& monitor) {
  const auto& b = monitor.bounds;
  return {clamp_i32(int64_t{b.position.x} + b.size.width - 4), clamp_i32(int64_t{b.position.y} + b.size.height - 52)};
}

WindowPlacement side_tab_button_placement(const platform::Monitor& monitor,
                                          std::optional<platform::PhysicalPosition> anchor) {
  const auto& b = monitor.bounds;
  const platform::PhysicalPosition corner = anchor.value_or(default_side_tab_anchor(monitor));
  const int64_t left = b.position.x, top = b.position.y;
  const int64_t right_limit = std::max<int64_t>(left, left + b.size.width - kSideTabButtonSize);
  const int64_t bottom_limit = std::max<int64_t>(top, top + b.size.height - kSideTabButtonSize);
  const int64_t x = std::clamp<int64_t>(int64_t{corner.x} - kSideTabButtonSize, left, right_limit);
  const int64_t y = std::clamp<int64_t>(int64_t{corner.y} - kSideTabButtonSize, top, bottom_limit);
  return {{kSideTabButtonSize, kSideTabButtonSize}, {clamp_i32(x), clamp_i32(y)}};
}

platform::PhysicalPosition side_tab_anchor_at(platform::PhysicalPosition position) {
  return {clamp_i32(int64_t{position.x} + kSideTabButtonSize), clamp_i32(int64_t{position.y} + kSideTabButtonSize)};
}

WindowPlacement side_tab_popover_placement(const platform::Monitor& monitor, std::optional<uint32_t> content_height) {
  constexpr uint32_t kWidth = 430, kWidthExtra = 20, kWidthMargin = 32, kHeightMargin = 68;
  constexpr uint32_t kDefaultHeight = 720, kContentExtra = 20;
  const LogicalMonitor m = logical_monitor(monitor);
  const uint32_t available_width = available(m.width, kWidthMargin);
  const uint32_t available_height = available(m.height, kHeightMargin);

  const uint32_t width = std::min(kWidth, available_width) + kWidthExtra;
  const uint32_t target =
      content_height ? static_cast<uint32_t>(std::min<uint64_t>(uint64_t{*content_height} + kContentExtra, kU32Max))
                     : kDefaultHeight;
  const uint32_t height = std::min(target, available_height);

  platform::PhysicalSize size{to_physical_pixels(width, m.scale), to_physical_pixels(height, m.scale)};
  return fit_work_area(monitor, {size, docked(monitor, size, 4, 52)});
}

}  // namespace velmora::desktop
